// The HTTP client on the event loop against a fake server that answers
// slowly or never and streams large bodies: transfers in flight hold no
// thread, the limits and cancellation end them, bodies stream both ways in
// bounded memory, and error texts keep the request's secrets out.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>
#include <variant>

#include "fakes/stream_server.hpp"
#include "http_test_runtime.hpp"
#include "infra/async_race.hpp"
#include "infra/http_client.hpp"
#include "support.hpp"

namespace vantorel {
namespace {

using namespace std::chrono_literals;
using test::FakeStreamServer;
using Runtime = test::HttpTestRuntime;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

// The size of each big body, 1073741824 bytes; the memory checks below allow growth of only 100
// MiB, about a tenth of it.
constexpr std::uint64_t kGiB = std::uint64_t{1} << 30;

// Linux lists one entry per thread under /proc/self/task, so this counts the threads of the whole
// process, whoever started them.
std::size_t thread_count() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// Resident memory of this process, in bytes.
std::uint64_t resident_bytes() {
  std::ifstream status("/proc/self/status");
  std::string line;
  // The kernel gives the figure in kB: for "VmRSS:  2048 kB" the label of six characters is cut
  // off, stoull skips the blanks and stops at the unit, and 2048 * 1024 gives 2097152.
  while (std::getline(status, line))
    if (line.starts_with("VmRSS:")) return std::stoull(line.substr(6)) * 1024;
  return 0;
}

// A directory for the gigabyte files: in memory (/dev/shm) when it has the
// room, so that the disk's speed stays out of the test; else a temporary
// directory on disk.
class BigFileDir {
  // Set only when the disk is used, and then the owner of the directory. Empty means that path_
  // lies in /dev/shm and the destructor has to remove it.
  std::optional<test::TempDir> disk_;
  fs::path path_;

public:
  BigFileDir() {
    struct statvfs v {};
    // f_bavail counts blocks of f_frsize bytes that an unprivileged process may use. The test
    // keeps at most one full gigabyte file at a time, so 3 GiB leaves a margin.
    if (::statvfs("/dev/shm", &v) == 0 && std::uint64_t{v.f_bavail} * v.f_frsize >= 3 * kGiB) {
      std::string name = "/dev/shm/vantorel-http-XXXXXX";
      // mkdtemp writes the chosen name over the six X's, hence the mutable string. When it fails,
      // control falls through to the directory on disk.
      if (::mkdtemp(name.data())) {
        path_ = name;
        return;
      }
    }
    disk_.emplace();
    path_ = disk_->path();
  }
  ~BigFileDir() {
    // With an error_code, remove_all reports a failure there instead of throwing out of the
    // destructor.
    std::error_code ec;
    if (!disk_) fs::remove_all(path_, ec);
  }
  // A copy would remove the directory while the other object still uses it.
  BigFileDir(const BigFileDir&) = delete;
  BigFileDir& operator=(const BigFileDir&) = delete;
  fs::path operator/(const std::string& name) const { return path_ / name; }
};

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

http::Request get(std::string url) {
  http::Request r;
  r.url = std::move(url);
  return r;
}

TEST(HttpClient, TransfersInFlightHoldNoThreadAndWaitForTheirServicesSlots) {
  FakeStreamServer server;
  Runtime rt;
  http::Client client(rt.pool);
  auto stop = std::make_shared<std::atomic<bool>>(false);
  // Counted once the server, the runtime and the client exist, so that only threads added by the
  // transfers can show up later.
  const std::size_t threads_before = thread_count();

  // 64 transfers to a server that never answers: the first of each group
  // in flight up to its bound, the rest waiting for a slot.
  std::vector<std::future<Result<http::Response>>> sent;
  for (int i = 0; i < 64; ++i) {
    http::Request r = get(server.url() + "/never/" + std::to_string(i));
    // Odd numbers go to "ai" and even ones to the unnamed service, 32 each; a bound must be below
    // 32 for any of its group to wait.
    r.service = i % 2 ? "ai" : "";
    // Zero switches the stall limit off, which leaves the flag as the one thing that ends these
    // transfers.
    r.stall_timeout = 0ms;
    r.cancel = stop;
    sent.push_back(rt.spawn(client.send(std::move(r))));
  }
  const std::size_t in_flight = http::service_limit("ai") + http::service_limit("");
  ASSERT_TRUE(server.wait_for_requests(in_flight));
  // The wait above returns as soon as enough requests have arrived. The pause gives a transfer
  // beyond the bound time to arrive too, or the equality below would prove nothing.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(server.request_count(), in_flight) << "a service's bound holds the rest back";
  // One extra thread is tolerated; a thread per transfer would add in_flight of them.
  EXPECT_LE(thread_count(), threads_before + 1) << "the transfers hold no thread of their own";

  // The blocking pool, where SQLite runs, is free all the while.
  const auto t0 = Clock::now();
  // The runtime's pool has two threads. Were transfers blocking in it, this small job would sit
  // behind them.
  EXPECT_EQ(rt.run(blocking(rt.pool, [] { return 42; })), 42);
  EXPECT_LT(seconds_since(t0), 1.0);

  // The flag ends them all, in flight and waiting alike.
  stop->store(true);
  // A transfer still queued for its slot must report the same error as one that was cut on the
  // wire, so the loop makes no difference between them.
  for (auto& f : sent) {
    ASSERT_EQ(f.wait_for(5s), std::future_status::ready);
    auto r = f.get();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "http: transfer aborted");
  }
  EXPECT_TRUE(server.wait_for_connections_at_most(0, 5s)) << "every connection was closed";
  // Asked again after the end: slots freed by the aborted transfers must not let a queued one slip
  // out to the server.
  EXPECT_EQ(server.request_count(), in_flight) << "the waiting ones never went out";
}

TEST(HttpClient, TheStallLimitEndsASilentTransferButNotASlowOne) {
  FakeStreamServer server;
  Runtime rt;
  http::Client client(rt.pool);

  http::Request silent = get(server.url() + "/never");
  silent.stall_timeout = 1000ms;
  auto t0 = Clock::now();
  auto r = rt.run(client.send(silent));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "http: stalled: no byte moved for 1000 ms");
  // The lower bound shows that the limit was really waited for, with 0.1 s of tolerance; the upper
  // one leaves two seconds for a loaded machine.
  EXPECT_GE(seconds_since(t0), 0.9);
  EXPECT_LT(seconds_since(t0), 3.0);

  // A byte every 400 ms is slow, not stalled, though the whole takes longer than the limit.
  http::Request slow = get(server.url() + "/drip?bytes=4&every_ms=400");
  slow.stall_timeout = 1000ms;
  auto dripped = rt.run(client.send(slow));
  ASSERT_TRUE(dripped) << dripped.error().message;
  EXPECT_EQ(dripped->body, "abcd");

  // The overall limit only where it is set.
  http::Request limited = get(server.url() + "/drip?bytes=10&every_ms=300");
  // Ten bytes 300 ms apart need at least 2.7 s, so this limit falls in the middle of the body.
  // Bytes keep moving, so a stall cannot be what ends it.
  limited.timeout = 700ms;
  auto cut = rt.run(client.send(limited));
  ASSERT_FALSE(cut);
  EXPECT_NE(cut.error().message.find("Timeout was reached"), std::string::npos) << cut.error().message;
}

TEST(HttpClient, ATransferThatLosesARaceEndsAtOnceAndFreesItsSlot) {
  FakeStreamServer server;
  Runtime rt;
  http::Client client(rt.pool);
  const std::size_t bound = http::service_limit("ai");

  // The coroutine reaches its captures through the lambda object, so `race` has to stay alive
  // until the futures below are ready.
  auto race = [&](int i) -> awaitable<double> {
    http::Request r = get(server.url() + "/never/" + std::to_string(i));
    r.service = "ai";
    r.stall_timeout = 0ms;
    auto t0 = Clock::now();
    auto send = client.send(std::move(r));
    auto timer = sleep_for(1500ms);
    // The outcome's index tells the winner: 0 for the send, 1 for the timer. The time is taken
    // after the whole race has returned, so a cancelled send that is slow to wind up counts too.
    auto outcome = co_await (std::move(send) || std::move(timer));
    EXPECT_EQ(outcome.index(), 1u) << "the timer wins";
    co_return seconds_since(t0);
  };
  std::vector<std::future<double>> races;
  // Exactly as many races as the service has slots, so that the next request of "ai" finds none
  // free.
  for (std::size_t i = 0; i < bound; ++i) races.push_back(rt.spawn(race(static_cast<int>(i))));
  ASSERT_TRUE(server.wait_for_requests(bound));

  // One more of the same service waits for a slot until a race is lost.
  http::Request next = get(server.url() + "/source?bytes=5");
  next.service = "ai";
  auto after = rt.spawn(client.send(std::move(next)));
  // 300 ms is well short of the 1500 ms timers, so no slot has come back yet; the unchanged
  // request count shows that the extra request is queued and not merely unanswered.
  EXPECT_EQ(after.wait_for(300ms), std::future_status::timeout);
  EXPECT_EQ(server.request_count(), bound);

  for (auto& f : races) {
    ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
    // 1.5 s for the timer and one more for the cancelled send to end.
    EXPECT_LT(f.get(), 1.5 + 1.0) << "the send ended within a second of losing";
  }
  ASSERT_EQ(after.wait_for(5s), std::future_status::ready);
  auto got = after.get();
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(got->body, "abcde");
  // One connection and not zero: that of the answered request may be kept alive for reuse.
  EXPECT_TRUE(server.wait_for_connections_at_most(1, 2s)) << "the lost transfers closed their connections";
}

TEST(HttpClient, TheCancelFlagEndsATransferFromAnotherThread) {
  FakeStreamServer server;
  Runtime rt;
  http::Client client(rt.pool);
  http::Request r = get(server.url() + "/never");
  r.stall_timeout = 0ms;
  r.cancel = std::make_shared<std::atomic<bool>>(false);
  // Copied before the request is moved into send(), since `r` can no longer be relied on for the
  // flag afterwards.
  auto flag = r.cancel;
  auto sent = rt.spawn(client.send(std::move(r)));
  // Setting the flag only after the request has arrived makes sure that it ends a transfer in
  // flight, not one about to start.
  ASSERT_TRUE(server.wait_for_requests(1));
  const auto t0 = Clock::now();
  std::thread([flag] { flag->store(true); }).join();
  ASSERT_EQ(sent.wait_for(5s), std::future_status::ready);
  EXPECT_LT(seconds_since(t0), 1.0);
  auto got = sent.get();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message, "http: transfer aborted");
}

TEST(HttpClient, AGigabyteStreamsBothWaysInBoundedMemory) {
  FakeStreamServer server;
  Runtime rt;
  http::Client client(rt.pool);
  BigFileDir dir;

  // Up: a sparse file of 1 GiB.
  const fs::path big = dir / "big.bin";
  {
    const int fd = ::open(big.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    // ftruncate sets the length without writing data: the file reads as zeros and takes next to no
    // room.
    ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(kGiB)), 0);
    ::close(fd);
  }
  std::uint64_t rss_before = resident_bytes();
  std::uint64_t uploaded = 0;
  int reports = 0;
  http::Request put;
  put.method = "PUT";
  put.url = server.url() + "/sink";
  put.body_file = big.string();
  put.service = "upload";
  // The callback writes plain locals of the test; they are read only after run() has returned,
  // when the transfer is over.
  put.progress = [&](const http::Progress& p) {
    // The highest figure is kept, so a report that repeats or falls back does no harm.
    uploaded = std::max(uploaded, p.upload_done);
    ++reports;
    return true;
  };
  // The runtime's default limit is 30 s; a gigabyte gets twice that on a slow machine.
  auto stored = rt.run(client.send(std::move(put)), 60s);
  ASSERT_TRUE(stored) << stored.error().message;
  // The sink answers with the number of bytes it took, so this checks the receiving side, while
  // the progress figure below checks the sending side.
  EXPECT_EQ(stored->body, std::to_string(kGiB));
  EXPECT_EQ(server.requests().back().header("content-length"), std::to_string(kGiB));
  EXPECT_EQ(uploaded, kGiB);
  EXPECT_GT(reports, 1);
  EXPECT_LT(resident_bytes(), rss_before + (100u << 20)) << "the upload was not held in memory";
  fs::remove(big);

  // Down: 1 GiB into a file.
  rss_before = resident_bytes();
  std::uint64_t downloaded = 0;
  const fs::path out = dir / "down.bin";
  http::Request down = get(server.url() + "/source?bytes=" + std::to_string(kGiB));
  down.download_to = out.string();
  down.service = "download";
  down.progress = [&](const http::Progress& p) {
    downloaded = std::max(downloaded, p.download_done);
    return true;
  };
  auto saved = rt.run(client.send(std::move(down)), 60s);
  ASSERT_TRUE(saved) << saved.error().message;
  // With download_to set the bytes go to the file, and the response carries no second copy of
  // them.
  EXPECT_TRUE(saved->body.empty());
  EXPECT_EQ(downloaded, kGiB);
  EXPECT_LT(resident_bytes(), rss_before + (100u << 20)) << "the download was not held in memory";
  ASSERT_EQ(fs::file_size(out), kGiB);
  EXPECT_FALSE(fs::exists(dir / "down.bin.part"));
  {
    const int fd = ::open(out.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    // The first byte, one inside and the last, at 1073741823. Bytes lost or doubled on the way
    // would shift the later ones against the pattern, even where the file size came out right.
    for (std::uint64_t at : {std::uint64_t{0}, std::uint64_t{12345678}, kGiB - 1}) {
      char c = 0;
      ASSERT_EQ(::pread(fd, &c, 1, static_cast<off_t>(at)), 1);
      EXPECT_EQ(c, FakeStreamServer::pattern_byte(at)) << "byte " << at;
    }
    ::close(fd);
  }

  // The server drops the connection half-way: the old file stays as it was, no part is left.
  test::write_file(out, "the old file");
  // The server announces 1 GiB and closes after 104857600 bytes, so a good deal has arrived by the
  // time the transfer fails.
  http::Request dropped =
      get(server.url() + "/source?bytes=" + std::to_string(kGiB) + "&drop_at=" + std::to_string(100u << 20));
  dropped.download_to = out.string();
  auto failed = rt.run(client.send(std::move(dropped)), 60s);
  ASSERT_FALSE(failed);
  EXPECT_EQ(test::read_file(out), "the old file");
  EXPECT_FALSE(fs::exists(dir / "down.bin.part"));
}

TEST(HttpClient, FileRangesAndCallbacksSendExactlyTheirBytes) {
  FakeStreamServer server;
  Runtime rt;
  http::Client client(rt.pool);
  test::TempDir dir;
  std::string content;
  // The characters run from '0' to 'l' and repeat every 61 bytes. No power of two is a multiple of
  // 61, so a block sent from an offset wrong by a buffer of such a size differs from the expected
  // text.
  for (int i = 0; i < 300000; ++i) content.push_back(static_cast<char>('0' + i % 61));
  test::write_file(dir / "body.bin", content);

  struct Case {
    const char* name;
    std::uint64_t offset;
    // Without a length the range runs to the end of the file: from offset 299990 of 300000 that is
    // the last 10 bytes. An offset equal to the size is valid with length 0 and sends an empty
    // body.
    std::optional<std::uint64_t> length;
    std::string sent;
  } cases[] = {
      {"the whole file", 0, std::nullopt, content},
      {"a range inside", 1000, 5000, content.substr(1000, 5000)},
      {"from an offset to the end", 299990, std::nullopt, content.substr(299990)},
      {"an empty range at the end", 300000, 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const char* method : {"POST", "PUT"}) {
      http::Request r;
      r.method = method;
      r.url = server.url() + "/sink";
      r.body_file = (dir / "body.bin").string();
      r.body_file_offset = c.offset;
      r.body_file_length = c.length;
      auto got = rt.run(client.send(std::move(r)));
      ASSERT_TRUE(got) << got.error().message;
      const auto seen = server.requests().back();
      EXPECT_EQ(seen.method, method);
      EXPECT_EQ(seen.header("content-length"), std::to_string(c.sent.size()));
      // The whole body is compared, so the fake server has to record at least 300000 bytes in
      // body_head.
      EXPECT_EQ(seen.body_head, c.sent);
    }
  }

  // A range past the end of the file is refused before anything is sent.
  const auto asked = server.request_count();
  http::Request past;
  past.method = "PUT";
  past.url = server.url() + "/sink";
  past.body_file = (dir / "body.bin").string();
  // 299000 + 2000 = 301000, which is 1000 bytes more than the file holds.
  past.body_file_offset = 299000;
  past.body_file_length = 2000;
  auto refused = rt.run(client.send(std::move(past)));
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message.find("runs past the end"), std::string::npos) << refused.error().message;
  EXPECT_EQ(server.request_count(), asked);

  // A body made by a callback, in uneven pieces: chunked when its size is
  // unknown, with a Content-Length when it is given.
  for (bool sized : {false, true}) {
    SCOPED_TRACE(sized ? "sized" : "chunked");
    // Declared inside the loop so that the second round starts again at the first byte.
    std::size_t at = 0;
    std::size_t piece = 1;
    http::Request r;
    r.method = "POST";
    r.url = server.url() + "/sink";
    r.body_source = [&](std::span<char> buffer) -> Result<std::size_t> {
      // The piece is cut to the buffer and to what is left. Once everything is sent n is 0, which
      // tells the client that the body has ended.
      const std::size_t n = std::min({buffer.size(), content.size() - at, piece});
      std::copy_n(content.data() + at, n, buffer.data());
      at += n;
      // The wanted sizes are 1, 10, 37, 118 and so on, so the pieces do not line up with the
      // client's buffer.
      piece = piece * 3 + 7;
      return n;
    };
    if (sized) r.body_source_size = content.size();
    auto got = rt.run(client.send(std::move(r)));
    ASSERT_TRUE(got) << got.error().message;
    const auto seen = server.requests().back();
    EXPECT_EQ(seen.body_head, content);
    if (sized)
      EXPECT_EQ(seen.header("content-length"), std::to_string(content.size()));
    else
      EXPECT_EQ(seen.header("transfer-encoding"), "chunked");
  }

  // A callback that fails ends the transfer with its error.
  http::Request broken;
  broken.method = "PUT";
  broken.url = server.url() + "/sink";
  broken.body_source = [](std::span<char>) -> Result<std::size_t> { return fail("the encoder gave up"); };
  auto ended = rt.run(client.send(std::move(broken)));
  ASSERT_FALSE(ended);
  EXPECT_EQ(ended.error().message, "http: body source: the encoder gave up");
}

TEST(HttpClient, ErrorTextsHoldNoQueryNorHeaderValue) {
  struct Case {
    const char* name;
    std::string url;
    http::Headers headers;
    std::string text;
    std::string want;
  } cases[] = {
      {"the query of a URL in the text",
       "https://h.example/up?X-Sig=abcdef&X-Exp=3600",
       {},
       "failed https://h.example/up?X-Sig=abcdef&X-Exp=3600 here",
       "failed https://h.example/up?<redacted> here"},
      {"a query value on its own", "https://h.example/up?key=s3cr3tkey", {}, "bad key s3cr3tkey", "bad key <redacted>"},
      {"a header value and its credential",
       "https://h.example/",
       {{"Authorization", "Bearer tok-123456"}},
       "sent Bearer tok-123456, then tok-123456",
       "sent <redacted>, then <redacted>"},
      {"short values stay", "https://h.example/?a=1", {{"X-N", "42"}}, "port 1 of 42", "port 1 of 42"},
      {"nothing to hide",
       "https://h.example/p",
       {},
       "Could not resolve host: h.example",
       "Could not resolve host: h.example"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    http::Request r;
    r.url = c.url;
    r.headers = c.headers;
    // Query values and header values are hidden wherever they turn up, a credential also without
    // its "Bearer". Very short ones stay, or "port 1 of 42" would lose its numbers.
    EXPECT_EQ(http::redact_request(c.text, r), c.want);
  }
  http::Request r;
  r.url = "https://h.example/";
  // The request has no headers of its own here; the value to hide comes only through the third
  // argument, the way a client's default headers do.
  EXPECT_EQ(http::redact_request("key=default-key-9", r, {{"X-Api-Key", "default-key-9"}}), "key=<redacted>");

  // Through the client: the error of a body file that cannot be opened.
  Runtime rt;
  http::Client client(rt.pool, {.default_headers = {{"X-Api-Key", "client-secret-77"}}, .user_agent = {}});
  const std::string base = "http://127.0.0.1:" + std::to_string(test::free_port());
  http::Request missing = get(base + "/x?token=query-secret-42");
  missing.headers = {{"Authorization", "Bearer header-secret-99"}};
  // The path contains a query value, a header value and a default header of the client, so an
  // error that names the file would give away all three if one source were forgotten.
  missing.body_file = "/nonexistent/query-secret-42/header-secret-99/client-secret-77";
  missing.method = "PUT";
  auto got = rt.run(client.send(std::move(missing)));
  ASSERT_FALSE(got);
  for (const char* secret : {"query-secret-42", "header-secret-99", "client-secret-77"})
    EXPECT_EQ(got.error().message.find(secret), std::string::npos) << got.error().message;
  // The harmless start of the path must survive, so that the message still tells which file was
  // meant.
  EXPECT_NE(got.error().message.find("cannot open /nonexistent/"), std::string::npos) << got.error().message;
}

TEST(HttpClient, TheIoContextMayGoAwayWithTransfersInFlight) {
  FakeStreamServer server;
  asio::thread_pool pool(1);
  {
    // Declared before the client, so destroyed after it: the suspended transfers go away with io
    // when the client object is already gone. The pool and the server outlive both.
    asio::io_context io;
    http::Client client(pool);
    for (int i = 0; i < 3; ++i) {
      http::Request r = get(server.url() + "/never");
      r.stall_timeout = 0ms;
      asio::co_spawn(io, client.send(std::move(r)), asio::detached);
    }
    std::thread runner([&] { io.run(); });
    ASSERT_TRUE(server.wait_for_requests(3));
    // stop() makes run() return with the three coroutines still suspended. The join must come
    // before the block ends, since io may not be destroyed while a thread runs it.
    io.stop();
    runner.join();
  }
  EXPECT_TRUE(server.wait_for_connections_at_most(0, 5s)) << "the connections closed with the io_context";
  pool.join();
}

}  // namespace
}  // namespace vantorel
