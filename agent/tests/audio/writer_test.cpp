// The transcription writer on a real database file: stream ids taken on
// receipt, one transaction per batch, failed batches kept and retried, and
// the buffer stored when the queue closes.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "db/sqlite.hpp"
#include "fakes/kick_tiktok_support.hpp"
#include "live/transcription_writer.hpp"
#include "test_state.hpp"

namespace vantorel {
namespace {

using namespace std::chrono_literals;

// Runs the transcription writer coroutine on an io_context that the tests drive by hand, against a
// database file in a temporary directory. Rows enter through the queue's sender, and the tests
// read the table back over connections of their own, so they see what was committed. The coroutine
// moves on when a test pumps the context, which fixes when a row is received. A test ends by
// resetting the sender and pumping until the ended flag is set, so the writer has finished before
// the rig goes.
struct WriterRig {
  test::TempDir dir;
  asio::io_context io;
  asio::thread_pool pool{2};
  std::shared_ptr<AppState> state;
  std::optional<Queue<db::NewTranscription>::Sender> tx;
  bool ended = false;

  explicit WriterRig(TranscriptionWriterTiming timing) {
    Config config;
    config.data_dir = dir.path().string();
    state = test::make_test_state(io.get_executor(), pool, config);
    auto [s, r] = Queue<db::NewTranscription>::make(io.get_executor(), 0);
    tx = std::move(s);
    asio::co_spawn(io, run_transcription_writer(std::move(r), state, timing), [this](std::exception_ptr e) {
      EXPECT_FALSE(e);
      ended = true;
    });
    io.poll();
  }
  // Members are destroyed in reverse order, so state would go before the pool. Joining first lets
  // jobs still on the pool finish while state and the directory exist.
  ~WriterRig() { pool.join(); }

  // The poll lets the writer take the row while current_stream_id still holds what the test set.
  // Without it, rows sent under streams 7 and 8 could all be received after the last change.
  void send(const std::string& text, std::int64_t start = 1000) {
    db::NewTranscription row;
    row.text = text;
    row.start_time = start;
    row.end_time = start + 12000;
    ASSERT_TRUE(tx->try_send(std::move(row)));
    io.poll();
  }
  void sql(const std::string& text) {
    auto conn = db::open_db(state->db_path);
    ASSERT_TRUE(conn->exec_batch(text)) << text;
  }
  std::int64_t count(const std::string& where = "1") {
    auto conn = db::open_db(state->db_path);
    return conn->query_value<std::int64_t>("SELECT COUNT(*) FROM transcriptions WHERE " + where).value().value_or(-1);
  }
};

TEST(TranscriptionWriter, StampsTheStreamOnReceiptAndStoresTheBufferAtClose) {
  WriterRig rig({std::chrono::hours(1), 5});  // only the close writes
  rig.sql("INSERT INTO streams (id, mode) VALUES (7, 'recording'), (8, 'streaming')");
  rig.state->current_stream_id.set(7);
  rig.send("first", 1000);
  rig.state->current_stream_id.set(8);
  rig.send("second", 2000);
  rig.state->current_stream_id.set(std::nullopt);
  rig.send("third", 3000);
  EXPECT_EQ(rig.count(), 0) << "nothing is written on arrival";
  rig.tx.reset();
  ASSERT_TRUE(test::pump_until(
      rig.io, [&] { return rig.ended; }, 20s));

  auto conn = db::open_db(rig.state->db_path);
  struct Row {
    std::int64_t id;
    std::optional<std::int64_t> stream;
    std::string text;
  };
  auto rows =
      conn->query("SELECT id, stream_id, text FROM transcriptions ORDER BY id", [](const db::Row& r) -> Result<Row> {
        Row out;
        if (auto st = db::read_columns(r, out.id, out.stream, out.text); !st) return fail(st.error());
        return out;
      });
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 3u);
  EXPECT_EQ((*rows)[0].stream, 7);
  EXPECT_EQ((*rows)[1].stream, 8);
  EXPECT_EQ((*rows)[2].stream, std::nullopt);
  EXPECT_EQ((*rows)[1].id, (*rows)[0].id + 1);
  EXPECT_EQ((*rows)[2].id, (*rows)[0].id + 2);
  // Fields the sender left unset must be stored as NULL, not as zero or empty text. The end time
  // is 3000 + 12000 = 15000.
  EXPECT_EQ(rig.count("text = 'third' AND rms_db IS NULL AND peak_db IS NULL AND crest_factor IS NULL AND speaker_id "
                      "IS NULL AND audio_events_json IS NULL AND entities_json IS NULL AND subtitle_content IS NULL "
                      "AND words_json IS NULL AND confidence IS NULL AND start_time = 3000 AND end_time = 15000"),
            1);
}

TEST(TranscriptionWriter, FailedBatchIsKeptRetriedAndGivenUpAfterItsAttempts) {
  test::LogCapture log;
  WriterRig rig({100ms, 3});
  // The trigger looks at fail_flag on each insert, so the test turns failures on and off by adding
  // or deleting a row there, without touching the writer or its connection.
  rig.sql(
      "CREATE TABLE fail_flag (x INTEGER); INSERT INTO fail_flag VALUES (1);"
      "CREATE TRIGGER refuse BEFORE INSERT ON transcriptions WHEN EXISTS (SELECT 1 FROM fail_flag) "
      "BEGIN SELECT RAISE(ABORT, 'disk says no'); END;");
  rig.send("a");
  rig.send("b");
  // Two failures prove that the batch was retried, and leave one of the three attempts to succeed
  // once the flag is cleared.
  ASSERT_TRUE(test::pump_until(
      rig.io, [&] { return log.count("failed to persist transcription batch: ") >= 2; }, 20s));
  EXPECT_TRUE(log.contains("disk says no"));
  EXPECT_EQ(rig.count(), 0) << "a failed batch stores none of its rows";
  rig.sql("DELETE FROM fail_flag");
  ASSERT_TRUE(test::pump_until(
      rig.io, [&] { return rig.count() == 2; }, 20s))
      << log.dump();
  EXPECT_FALSE(log.contains("given up"));

  // A batch that keeps failing is given up after its attempts, with one line per failure.
  const auto failures = log.count("failed to persist transcription batch: ");
  rig.sql("INSERT INTO fail_flag VALUES (1)");
  rig.send("c");
  ASSERT_TRUE(test::pump_until(
      rig.io, [&] { return log.contains("transcription batch given up"); }, 20s));
  // The attempts are counted per batch: if a and b failed twice before they were stored, c still
  // fails three times, for a total of 5.
  EXPECT_EQ(log.count("failed to persist transcription batch: "), failures + 3);
  rig.sql("DELETE FROM fail_flag");
  rig.send("d");
  ASSERT_TRUE(test::pump_until(
      rig.io, [&] { return rig.count("text = 'd'") == 1; }, 20s));
  EXPECT_EQ(rig.count("text = 'c'"), 0);
  rig.tx.reset();
  ASSERT_TRUE(test::pump_until(
      rig.io, [&] { return rig.ended; }, 20s));
}

// Rows that arrive while a failing batch is retried go with it into every
// write, but giving the batch up drops only its own rows.
TEST(TranscriptionWriter, GivingUpDropsOnlyTheFailedBatchNotTheRowsThatCameLater) {
  test::LogCapture log;
  WriterRig rig({100ms, 3});
  rig.sql(
      "CREATE TRIGGER refuse BEFORE INSERT ON transcriptions WHEN NEW.text = 'bad' "
      "BEGIN SELECT RAISE(ABORT, 'row refused'); END;");
  rig.send("bad", 1000);
  // The later rows are sent after the first failure so that they are not part of the failed batch.
  // Sent earlier, they could be dropped along with it.
  ASSERT_TRUE(test::pump_until(
      rig.io, [&] { return log.count("failed to persist transcription batch: ") >= 1; }, 20s));
  rig.send("later", 2000);
  rig.send("later still", 3000);
  // A transaction that contains the bad row cannot commit, so two stored rows mean that it was
  // dropped first and the others were then written without it.
  ASSERT_TRUE(test::pump_until(
      rig.io, [&] { return rig.count() == 2; }, 20s))
      << log.dump();
  EXPECT_TRUE(log.contains("transcription batch given up"));
  EXPECT_EQ(rig.count("text = 'bad'"), 0);
  EXPECT_EQ(rig.count("text IN ('later', 'later still')"), 2);
  rig.tx.reset();
  ASSERT_TRUE(test::pump_until(
      rig.io, [&] { return rig.ended; }, 20s));
}

}  // namespace
}  // namespace vantorel
