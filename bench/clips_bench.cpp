// Clip library benchmarks.
//
//   BM_ListClips / BM_SearchClips   a page of 50 from 10,000 clips, read and
//                                   written as the routes answer it (target
//                                   under 5 ms per call)
//   BM_ClipsPageHttp / _Bare        a page of 50 from 100,000 clips through
//                                   GET /api/clips on a keep-alive connection,
//                                   against the same SQL and JSON text in a
//                                   bare loop (target at most 1.5x the loop)
//   BM_ClipFileThroughput           GET /api/clips/{id}/file of a 64 MiB clip
//                                   against nginx serving the same file in the
//                                   same run (target at least 0.8x nginx)
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "bench_agent.hpp"
#include "bench_database.hpp"
#include "bench_net.hpp"
#include "common/test_files.hpp"
#include "common/text.hpp"
#include "core/app_state.hpp"
#include "core/config.hpp"
#include "db/clips.hpp"
#include "db/rows.hpp"
#include "db/schema.hpp"
#include "db/sqlite.hpp"
#include "infra/crypto.hpp"
#include "model/json.hpp"
#include "model/records.hpp"
#include "model/request_bodies.hpp"
#include "runtime/state_assembly.hpp"
#include "server/listener.hpp"

namespace {

using namespace vantorel;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
// Times the clip library at three depths: query functions called directly, a page fetched over
// HTTP, and a whole clip file downloaded. The HTTP page is paired with a loop that steps the same
// SQL by hand, and the two texts are compared before timing starts, so both times stand for the
// same result. The download is paired with an nginx child process serving the same file, the two
// being fetched in turn within one iteration. The two clip library databases are built on first
// use and kept until the program ends, while a server lives only as long as the benchmark function
// that made it.
constexpr const char* kToken = bench::kBenchToken;

// A database of 10,000 clips over 10 streams, made once.
const fs::path& clip_database() {
  static const bench::BenchDatabase library(bench::fill_clip_library);
  return library.path();
}

void BM_ListClips(benchmark::State& st) {
  auto conn = db::open_db(clip_database());
  for (auto _ : st) {
    auto rows = db::list_clips(*conn, 50, st.range(0), std::optional<std::int64_t>(3));
    benchmark::DoNotOptimize(model::serialize_clips(*rows));
  }
}
BENCHMARK(BM_ListClips)->Arg(0)->Arg(500)->Unit(benchmark::kMillisecond);

void BM_SearchClips(benchmark::State& st) {
  auto conn = db::open_db(clip_database());
  model::ClipSearchQuery q;
  q.q = "pog";
  // Arg 0 searches for a word, which 104 of the 10,000 labels hold; Arg 1 drops the word and
  // combines filters. In each run of 30 clips, numbers 5, 10, 20 and 25 are approved chat spikes,
  // lasting 10, 15, 25 and 30 s, so about a thousand or more match and page 3 is still full.
  if (st.range(0)) {
    q.q.reset();
    q.status = "approved";
    q.min_duration = 10;
    q.trigger_type = "chat_spike";
    q.page = 3;
  }
  for (auto _ : st) {
    auto rows = db::search_clips(*conn, q);
    benchmark::DoNotOptimize(model::serialize_clips(*rows));
  }
}
BENCHMARK(BM_SearchClips)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

using vantorel::bench::connect_loopback;
using vantorel::bench::keep_alive_get;
using vantorel::bench::pick_port;

// ---------------------------------------------------------------------------
// A page of 50 clips out of 100,000 through GET /api/clips (router, handler,
// shared connection, query, records, JSON, answer) against the same SQL and
// the same JSON text in a bare loop on the SQLite C API.

// A database of 100,000 clips (2 % soft-deleted), made once.
const fs::path& large_clip_database() {
  // The directory is static as well: a plain local would be removed on return, and the database
  // with it.
  static const fs::path path = [] {
    static const test_files::TempDir dir;
    const fs::path p = dir / "vantorel.db";
    auto conn = db::init_database(p);
    if (!conn) std::exit(1);
    (void)conn->exec_batch("BEGIN");
    for (int i = 0; i < 50; ++i)
      (void)conn->execute("INSERT INTO streams (mode, started_at) VALUES ('streaming', '2024-05-01 20:00:00')");
    static const char* kTriggers[] = {"chat_spike", "audio_spike", "keyword", "manual", "raid"};
    // Prepared once and bound again for each row, inside one transaction. This spares 100,000 rows
    // a parse and a commit each.
    auto st = conn->prepare(
        "INSERT INTO clips (stream_id, recording_path, clip_path, start_seconds, end_seconds, trigger_type, label, "
        "status, starred, ai_title, ai_description, metadata, deleted_at) VALUES (?1, '/rec/2024-05-01 20-15-07.mkv', "
        "?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, 'a moment of the stream', '{\"reason\":\"hype\"}', ?10)");
    if (!st) {
      std::cerr << "prepare clip insert: " << st.error().message << "\n";
      std::exit(1);
    }
    for (int i = 0; i < 100000; ++i) {
      // The quotes in some labels make the JSON writers escape. Each 50th clip gets a deleted_at,
      // and as the stream is i % 50 + 1, these are the clips of stream 1: 2,000 rows, which leaves
      // 98,000 for the page query.
      const std::string label = i % 97 == 0 ? "POG \"moment\" " + std::to_string(i) : "clip " + std::to_string(i);
      (void)st->bind_all(std::int64_t{i % 50 + 1}, "/clips/" + std::to_string(i) + ".mkv", i * 10.0,
                         i * 10.0 + 5.5 + i % 30, kTriggers[i % 5], label, i % 3 ? "approved" : "pending",
                         std::int64_t{i % 7 == 0}, "title " + std::to_string(i),
                         i % 50 == 0 ? std::optional<std::string>("2024-05-02 10:00:00") : std::nullopt);
      if (auto r = st->run(); !r) {
        std::cerr << "insert clip: " << r.error().message << "\n";
        std::exit(1);
      }
      // SQLite refuses new bindings on a statement that has been stepped and not reset.
      st->reset();
    }
    (void)conn->exec_batch("COMMIT");
    return p;
  }();
  return path;
}

// How the bare loop writes each column of the clip list (in column order).
enum class Col { integer, real, text, boolean };
// bare_page looks kinds up by column number, so the order and number of entries must follow
// db::kClipColumns; a column added there needs its kind here. The table is needed because SQLite
// has no boolean type: a flag comes back as an integer and could not be told from a number.
constexpr Col kClipColumnKinds[] = {Col::integer, Col::integer, Col::text, Col::text, Col::text, Col::real,
                                    Col::real,    Col::text,    Col::text, Col::text, Col::text, Col::boolean,
                                    Col::text,    Col::text,    Col::text, Col::text, Col::real, Col::real,
                                    Col::text,    Col::text,    Col::text, Col::text};

// One page as the bare loop makes it: bind, step, write each column, reset.
std::string bare_page(sqlite3_stmt* stmt, std::int64_t limit, std::int64_t offset) {
  std::string out;
  // A guess of 640 bytes a row, 32,000 for a page of 50, to avoid regrowing the string. A longer
  // page still fits, as the string grows.
  out.reserve(static_cast<std::size_t>(limit) * 640);
  sqlite3_bind_int64(stmt, 1, limit);
  sqlite3_bind_int64(stmt, 2, offset);
  out.push_back('[');
  const int columns = sqlite3_column_count(stmt);
  bool first_row = true;
  while (sqlite3_step(stmt) == SQLITE_ROW) {
    if (!first_row) out.push_back(',');
    first_row = false;
    out.push_back('{');
    for (int c = 0; c < columns; ++c) {
      if (c) out.push_back(',');
      out.push_back('"');
      out += sqlite3_column_name(stmt, c);
      out += "\":";
      // Asked before the value is read: for NULL the integer reader would give 0 and the text
      // reader a null pointer. The type is also only reliable before a conversion.
      if (sqlite3_column_type(stmt, c) == SQLITE_NULL) {
        out += "null";
        continue;
      }
      // Doubles and strings go through the program's own helpers, so the result can equal the HTTP
      // answer byte for byte and the comparison isn't about number formatting or escaping.
      switch (kClipColumnKinds[c]) {
        case Col::integer: out += std::to_string(sqlite3_column_int64(stmt, c)); break;
        case Col::real: out += model::format_double(sqlite3_column_double(stmt, c)); break;
        case Col::boolean: out += sqlite3_column_int64(stmt, c) ? "true" : "false"; break;
        case Col::text:
          text::append_json_string(out, std::string_view(reinterpret_cast<const char*>(sqlite3_column_text(stmt, c)),
                                                         static_cast<std::size_t>(sqlite3_column_bytes(stmt, c))));
          break;
      }
    }
    out.push_back('}');
  }
  out.push_back(']');
  // Rewinds the statement for the next call and ends its read of the database. The bindings
  // survive a reset and are overwritten by the next call.
  sqlite3_reset(stmt);
  return out;
}

// The agent's HTTP server on an existing database.
class LibraryServer {
  // Declared ahead of server_, which is built from its path. Members are destroyed in reverse
  // order, so the server stops before its data directory goes.
  test_files::TempDir dir_;

  static db::Db open(const fs::path& db_path) {
    auto conn = db::open_db(db_path);
    if (!conn) std::exit(1);
    return std::move(*conn);
  }

public:
  // `{threads}` sets the first field of Options; the others keep their defaults, so the port is a
  // free one and is read back from server_, which must be declared before `port`.
  explicit LibraryServer(const fs::path& db_path, unsigned threads = 4)
      : server_(open(db_path), db_path, dir_.path(), {threads}), port(server_.port) {}

private:
  bench::BenchAgent server_;

public:
  unsigned short port;
};

void BM_ClipsPageHttp(benchmark::State& st) {
  LibraryServer srv(large_clip_database());
  const int fd = connect_loopback(srv.port);
  const std::string req = "GET /api/clips?limit=50&offset=" + std::to_string(st.range(0)) +
                          " HTTP/1.1\r\nhost: 127.0.0.1\r\nauthorization: Bearer " + kToken + "\r\n\r\n";
  // The answer must be the bare loop's text.
  sqlite3* raw = nullptr;
  sqlite3_open_v2(large_clip_database().c_str(), &raw, SQLITE_OPEN_READONLY, nullptr);
  sqlite3_stmt* stmt = nullptr;
  // kClipColumns brings the SELECT itself. Filter and order here have to match what the route
  // answers, or the comparison below fails.
  const std::string sql = db::kClipColumns + " FROM clips WHERE deleted_at IS NULL ORDER BY id DESC LIMIT ?1 OFFSET ?2";
  sqlite3_prepare_v3(raw, sql.c_str(), -1, SQLITE_PREPARE_PERSISTENT, &stmt, nullptr);
  const std::string expected = bare_page(stmt, 50, st.range(0));
  sqlite3_finalize(stmt);
  sqlite3_close(raw);
  // A refused connection ends here too: with fd -1 the exchange returns an empty body, which is
  // not the expected text.
  if (keep_alive_get(fd, req) != expected) {
    st.SkipWithError("the answer is not the bare loop's text");
    ::close(fd);
    return;
  }
  std::size_t bytes = 0;
  // One connection serves all iterations, so no connect is timed. Only body bytes are counted,
  // without the headers.
  for (auto _ : st) bytes += keep_alive_get(fd, req).size();
  st.SetBytesProcessed(static_cast<std::int64_t>(bytes));
  ::close(fd);
}
// Wall time, because the query runs on the server's threads while this one mostly waits in recv;
// its CPU time would hide the cost.
BENCHMARK(BM_ClipsPageHttp)->Arg(0)->Arg(5000)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_ClipsPageBare(benchmark::State& st) {
  sqlite3* raw = nullptr;
  sqlite3_open_v2(large_clip_database().c_str(), &raw, SQLITE_OPEN_READONLY, nullptr);
  sqlite3_stmt* stmt = nullptr;
  const std::string sql = db::kClipColumns + " FROM clips WHERE deleted_at IS NULL ORDER BY id DESC LIMIT ?1 OFFSET ?2";
  // Prepared once outside the loop, so an iteration pays for binding, stepping, writing and
  // resetting, but not for parsing SQL.
  if (sqlite3_prepare_v3(raw, sql.c_str(), -1, SQLITE_PREPARE_PERSISTENT, &stmt, nullptr) != SQLITE_OK) {
    st.SkipWithError("prepare failed");
    return;
  }
  std::size_t bytes = 0;
  for (auto _ : st) {
    auto page = bare_page(stmt, 50, st.range(0));
    bytes += page.size();
    benchmark::DoNotOptimize(page);
  }
  st.SetBytesProcessed(static_cast<std::int64_t>(bytes));
  sqlite3_finalize(stmt);
  sqlite3_close(raw);
}
BENCHMARK(BM_ClipsPageBare)->Arg(0)->Arg(5000)->Unit(benchmark::kMicrosecond)->UseRealTime();

// Bytes of one GET on a fresh connection, read to the end; 0 on failure.
// The bytes of a whole answer to GET `target`; 0 unless it is a 200.
std::uint64_t fetch_all(unsigned short port, const std::string& target, const std::string& extra) {
  const int fd = connect_loopback(port);
  if (fd < 0) return 0;
  // Only the closing blank line is added after `extra`, so it must be empty or end each of its
  // header lines with CRLF.
  const std::string req = "GET " + target + " HTTP/1.1\r\nhost: 127.0.0.1\r\nconnection: close\r\n" + extra + "\r\n";
  ::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
  std::vector<char> buf(1 << 20);
  std::uint64_t total = 0;
  std::string head;
  while (true) {
    const ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
    if (n <= 0) break;
    // "HTTP/1.1 200" is 12 characters, and the first recv may bring fewer. After a first piece of
    // 5 bytes up to 12 more are added; the surplus does no harm, as only the start is compared.
    if (head.size() < 12) head.append(buf.data(), std::min<std::size_t>(static_cast<std::size_t>(n), 12));
    total += static_cast<std::uint64_t>(n);
  }
  ::close(fd);
  return head.starts_with("HTTP/1.1 200") ? total : 0;
}

// The agent's HTTP server with one clip whose file is `file`.
class ClipServer {
  // Must stay above server_: database() sets it while server_ is being built, and if it were
  // declared later its own initializer would put it back to 0.
  std::int64_t inserted_ = 0;

  // Runs inside the initializer of server_, creates the schema with a single clip row pointing at
  // `file`, and hands the open connection on to the agent.
  db::Db database(const fs::path& db_path, const fs::path& file) {
    auto conn = db::init_database(db_path);
    if (!conn) std::exit(1);
    (void)conn->execute(
        "INSERT INTO clips (recording_path, clip_path, start_seconds, end_seconds, trigger_type, status) VALUES ('r', "
        "?1, 0, 1, 'manual', 'approved')",
        file.string());
    inserted_ = conn->last_insert_rowid();
    return std::move(*conn);
  }

public:
  ClipServer(const fs::path& dir, const fs::path& file)
      : server_(database(dir / "agent.db", file), dir / "agent.db", dir,
                {.threads = 4, .clips_dir = file.parent_path()}),
        clip_id(inserted_),
        port(server_.port) {}

private:
  bench::BenchAgent server_;

public:
  // Filled from inserted_ after server_ is built, hence declared below it.
  std::int64_t clip_id;
  unsigned short port;
};

void BM_ClipFileThroughput(benchmark::State& st) {
  const test_files::TempDir tmp;
  const fs::path dir = tmp.path();
  const fs::path www = dir / "www";
  fs::create_directories(www);
  const fs::path file = www / "clip.mp4";
  {
    // The inner block closes the stream, so all 67,108,864 bytes have left its buffer before
    // file_size looks.
    std::ofstream out(file, std::ios::binary);
    std::string block(1 << 20, 'v');
    for (int i = 0; i < 64; ++i) out << block;
  }
  const std::uint64_t size = fs::file_size(file);
  // nginx's workers may run as another user: the file must be readable to all.
  for (const fs::path& p : {dir, www, file})
    fs::permissions(p, fs::perms::others_read | fs::perms::others_exec, fs::perm_options::add);
  const unsigned short nginx_port = pick_port();
  // The temporary stream is closed at the end of this statement, before nginx reads the file.
  // `daemon off` keeps nginx in the foreground, so the pid from fork is the process that the later
  // kill and waitpid address.
  std::ofstream(dir / "nginx.conf") << "worker_processes 1;\npid " << (dir / "nginx.pid").string() << ";\nerror_log "
                                    << (dir / "nginx-error.log").string()
                                    << ";\ndaemon off;\nevents { worker_connections 64; }\nhttp {\n  access_log off;\n"
                                    << "  server {\n    listen 127.0.0.1:" << nginx_port << ";\n    root "
                                    << www.string() << ";\n  }\n}\n";
  // Done before the agent below starts its threads. If exec fails, _exit leaves without running
  // the exit handlers and static destructors copied from the parent, which would remove the
  // parent's temporary directories.
  const pid_t nginx = ::fork();
  if (nginx == 0) {
    ::execlp("nginx", "nginx", "-c", (dir / "nginx.conf").c_str(), "-p", dir.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  // Polls until nginx answers with the whole file: at most 100 tries with 50 ms between them,
  // about 5 s plus the fetches. A refused connection counts as 0 bytes.
  for (int i = 0; i < 100 && fetch_all(nginx_port, "/clip.mp4", "") < size; ++i) std::this_thread::sleep_for(50ms);
  if (fetch_all(nginx_port, "/clip.mp4", "") < size) {
    st.SkipWithError("nginx does not serve the file");
    ::kill(nginx, SIGTERM);
    ::waitpid(nginx, nullptr, 0);
    return;
  }

  // Declared after `tmp`, so it is destroyed first and the server is down before the directory
  // with its database and clip is removed.
  ClipServer agent(dir, file);
  const std::string target = "/api/clips/" + std::to_string(agent.clip_id) + "/file";
  const std::string auth = std::string("authorization: Bearer ") + kToken + "\r\n";
  double agent_s = 0, nginx_s = 0;
  std::uint64_t agent_bytes = 0, nginx_bytes = 0;
  // Cleared for good by the first answer, from either server, that isn't larger than the file. The
  // loop still runs on, and the verdict comes after nginx has been stopped.
  bool whole = true;
  for (auto _ : st) {
    // The downloads follow each other directly, so a change in machine load tends to touch both.
    // Both open a new connection, and that time is included.
    auto t0 = std::chrono::steady_clock::now();
    const std::uint64_t a = fetch_all(agent.port, target, auth);
    auto t1 = std::chrono::steady_clock::now();
    const std::uint64_t n = fetch_all(nginx_port, "/clip.mp4", "");
    auto t2 = std::chrono::steady_clock::now();
    // A refusal or a cut answer measures nothing.
    whole = whole && a > size && n > size;
    agent_bytes += a;
    nginx_bytes += n;
    agent_s += std::chrono::duration<double>(t1 - t0).count();
    nginx_s += std::chrono::duration<double>(t2 - t1).count();
  }
  ::kill(nginx, SIGTERM);
  ::waitpid(nginx, nullptr, 0);
  if (!whole) {
    st.SkipWithError("an answer was not a 200 with the whole file");
    return;
  }
  // Total bytes over total seconds, in units of 10^6 bytes: 64 MiB in 0.05 s is 67.1 / 0.05, about
  // 1,342 MB/s.
  const double agent_rate = static_cast<double>(agent_bytes) / agent_s / 1e6;
  const double nginx_rate = static_cast<double>(nginx_bytes) / nginx_s / 1e6;
  st.counters["agent_MBps"] = agent_rate;
  st.counters["nginx_MBps"] = nginx_rate;
  st.counters["ratio"] = nginx_rate > 0 ? agent_rate / nginx_rate : 0;
}
// The reported time of an iteration covers both downloads together; the comparison is in the
// counters.
BENCHMARK(BM_ClipFileThroughput)->Iterations(20)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
