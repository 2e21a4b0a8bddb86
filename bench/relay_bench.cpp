// The relay link under load, against the tests' fake relay (TLS on
// 127.0.0.1):
//
//   BM_RelayClipProxy: a 200 MB clip fetched through the running agent's
//   link (request -> local API -> Binary frames), against the same file sent
//   by a bare WebSocket client to the same fake relay in the same run, in
//   the same frame size; the agent's resident memory before and after.
//   BM_RelayEventLatency: events published on the bus of an in-process
//   agent at 1,000 a second; the time from the publication to the fake
//   relay holding the forwarded message.
#include <benchmark/benchmark.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <random>
#include <thread>

#include "bench_agent.hpp"
#include "db/schema.hpp"
#include "db/sqlite.hpp"
#include "fakes/fake_relay.hpp"
#include "fakes/running_agent.hpp"
#include "fakes/tls.hpp"
#include "infra/websocket.hpp"
#include "proc_status.hpp"
#include "relay/link.hpp"
#include "relay/local_api.hpp"

namespace vantorel::bench {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Decimal megabytes, to agree with the division by 1e6 in the MBps counters.
constexpr std::size_t kClipBytes = 200u * 1000 * 1000;
constexpr const char* kKeyId = "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0";

// Fills the file from a fixed seed, so each run sends the same bytes. A block is 131,072 words of
// 8 bytes, or 1 MiB; 190 whole blocks leave a last write of 770,560 bytes.
void write_clip(const fs::path& path) {
  std::ofstream out(path, std::ios::binary);
  std::mt19937_64 gen(42);
  std::vector<std::uint64_t> block(1 << 17);
  for (std::size_t written = 0; written < kClipBytes;) {
    for (auto& w : block) w = gen();
    const std::size_t n = std::min(kClipBytes - written, block.size() * sizeof(std::uint64_t));
    out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(n));
    written += n;
  }
}

// Reads one file stream of `id` off the link; its payload bytes, 0 on failure.
std::size_t receive_stream(test::RelayPeer& link, const std::string& key) {
  std::size_t bytes = 0;
  for (;;) {
    // The 120 s limit applies to each message, not to the whole stream.
    auto m = link.recv(120s);
    if (!m) return 0;
    if (!m->binary) continue;  // the header message
    // Every binary frame must open with the stream's 16-byte key; a short frame or another key
    // fails the whole read.
    if (m->data.size() < 16 || m->data.compare(0, 16, key) != 0) return 0;
    // A frame holding the key alone ends the stream. Otherwise only what follows the key counts,
    // so a 1,016-byte frame adds 1,000.
    if (m->data.size() == 16) return bytes;
    bytes += m->data.size() - 16;
  }
}

// The same file sent by a bare WebSocket client: its frames as the agent
// writes them (key + piece of LocalApi::kPiece bytes, then the key alone).
double bare_send_seconds(test::FakeRelay& relay, const fs::path& file, const std::string& key) {
  asio::io_context io;
  // Fulfilled on both ways out of the sender, failed connect or finished send, so that the wait
  // further down can end.
  std::promise<double> took;
  auto fut = took.get_future();
  // Named, so that the coroutine's captures outlive it.
  auto sender = [&]() -> awaitable<void> {
    ws::ConnectOptions o;
    o.headers.push_back({"Authorization", "Bearer " + relay.token()});
    auto c = co_await ws::Connection::connect(
        "wss://localhost:" + std::to_string(relay.port()) + "/ws/relay/" + relay.code(), o);
    if (!c) {
      took.set_value(-1);
      co_return;
    }
    std::ifstream in(file, std::ios::binary);
    std::string piece(relay::LocalApi::kPiece, '\0');
    const auto t0 = Clock::now();
    while (in) {
      // The last read usually comes up short and puts the stream in a failed state, but gcount()
      // still tells how much arrived, so that piece is sent before the loop ends. If the size is
      // an exact multiple of the piece, one more read returns nothing and breaks out.
      in.read(piece.data(), static_cast<std::streamsize>(piece.size()));
      const auto n = static_cast<std::size_t>(in.gcount());
      if (n == 0) break;
      co_await (*c)->send_binary(key + piece.substr(0, n));
    }
    co_await (*c)->send_binary(key);
    took.set_value(std::chrono::duration<double>(Clock::now() - t0).count());
    co_await (*c)->close();
  };
  asio::co_spawn(asio::make_strand(io), sender, asio::detached);
  // The sender needs a thread of its own, because accepting the connection and receiving the
  // frames block this one.
  std::thread t([&] { io.run(); });
  auto peer = relay.accept(30s);
  std::size_t got = 0;
  // Timed at the receiving end and after the connection is accepted, as the proxied transfer is,
  // so that the handshake counts on neither side.
  const auto t0 = Clock::now();
  if (peer) got = receive_stream(*peer, key);
  const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  // The coroutine holds references to locals of this function, so it must have finished before
  // they go away.
  fut.wait();
  t.join();
  // A partial transfer gives -1, which the caller rejects along with any other value not above
  // zero.
  return got == kClipBytes ? seconds : -1;
}

void BM_RelayClipProxy(benchmark::State& st) {
  test::TempDir dir;
  test::FakeRelay relay;
  test::ScopedCertFile trust(test::shared_test_certificate());
  const fs::path clips = dir / "clips";
  fs::create_directories(clips);
  const fs::path clip = clips / "big.mp4";
  write_clip(clip);
  const std::string key = test::uuid_bytes(kKeyId);

  test::RunningAgent agent;
  for (const auto& [k, v] : relay.agent_env()) agent.env[k] = v;
  agent.env["VANTOREL_CLIPS_DIR"] = clips.string();
  if (!agent.start()) {
    st.SkipWithError("agent did not start");
    return;
  }
  auto link = relay.accept(30s);
  if (!link) {
    st.SkipWithError("no relay link");
    return;
  }
  {
    // The row goes straight into the running agent's database; the inner scope closes this
    // connection before anything is timed.
    auto conn = db::open_db(agent.db_path());
    auto done = conn->execute(
        "INSERT INTO clips (recording_path, clip_path, start_seconds, end_seconds, trigger_type) "
        "VALUES ('/rec.mkv', ?1, 0, 1, 'manual')",
        clip.string());
    if (!done) {
      st.SkipWithError("cannot plant the clip");
      return;
    }
  }
  // The row just inserted has the highest id, which makes it the clip to ask for.
  const std::string path =
      "/api/clips/" + std::to_string(agent.scalar("SELECT MAX(id) FROM clips").value_or(0)) + "/file";
  const int pid = agent.proc->pid();
  const long rss_before = status_kib(pid, "VmRSS:");
  std::vector<double> ratios, proxied_mbs, bare_mbs;
  long rss_peak = 0;
  for (auto _ : st) {
    link->request(kKeyId, path);
    const auto t0 = Clock::now();
    const std::size_t got = receive_stream(*link, key);
    const double proxied = std::chrono::duration<double>(Clock::now() - t0).count();
    // Sampled once after each transfer, when the last frame has arrived. The kernel's own
    // high-water mark is reported separately as hwm_MiB.
    rss_peak = std::max(rss_peak, status_kib(pid, "VmRSS:"));
    if (got != kClipBytes) {
      st.SkipWithError("the proxied file came back short");
      return;
    }
    // The bare transfer follows its proxied one directly, so each ratio compares two runs made
    // under similar conditions.
    const double bare = bare_send_seconds(relay, clip, key);
    if (bare <= 0) {
      st.SkipWithError("the bare transfer failed");
      return;
    }
    proxied_mbs.push_back(kClipBytes / proxied / 1e6);
    bare_mbs.push_back(kClipBytes / bare / 1e6);
    // Time over time, which equals proxied speed over bare speed: 1 s bare against 1.25 s proxied
    // gives 0.8, and 1 would mean the proxy costs nothing.
    ratios.push_back(bare / proxied);
  }
  // Takes the vector by value, so sorting leaves the caller's order alone. Five iterations give
  // index 2, the middle one; an even count would give the upper of the two middle values.
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0.0 : v[v.size() / 2];
  };
  st.counters["proxied_MBps"] = median(proxied_mbs);
  st.counters["bare_MBps"] = median(bare_mbs);
  st.counters["ratio"] = median(ratios);
  st.counters["rss_before_MiB"] = rss_before / 1024.0;
  st.counters["rss_during_max_MiB"] = rss_peak / 1024.0;
  st.counters["rss_after_MiB"] = status_kib(pid, "VmRSS:") / 1024.0;
  st.counters["hwm_MiB"] = status_kib(pid, "VmHWM:") / 1024.0;
}
// An iteration's reported time spans both transfers, so the comparison is to be read from the
// counters.
BENCHMARK(BM_RelayClipProxy)->Iterations(5)->Unit(benchmark::kSecond)->UseRealTime();

void BM_RelayEventLatency(benchmark::State& st) {
  const int rate = static_cast<int>(st.range(0));
  const int seconds = static_cast<int>(st.range(1));
  test::TempDir dir;
  test::FakeRelay relay;
  test::ScopedCertFile trust(test::shared_test_certificate());
  auto conn = db::init_database(dir / "vantorel.db");
  if (!conn) {
    st.SkipWithError("no database");
    return;
  }
  BenchAgent agent(std::move(*conn), dir / "vantorel.db", dir.path(), {});
  // The override has to be in place before the relay client is spawned, as it tells the client
  // which relay to reach.
  set_relay_override(*agent.state, RelayOverride{relay.url(), relay.code(), relay.token(), 443});
  asio::co_spawn(asio::make_strand(agent.io()),
                 relay::run_relay_client(agent.state, agent.state->settings_watches->relay.subscribe(),
                                         agent.state->shutdown_flag->subscribe()),
                 asio::detached);
  auto link = relay.accept(30s);
  if (!link) {
    st.SkipWithError("no relay link");
    return;
  }
  // The link subscribes to the bus right after its handshake.
  while (agent.state->event_bus.receiver_count() == 0) std::this_thread::sleep_for(1ms);
  std::vector<double> lat_ms;
  std::size_t lost = 0;
  for (auto _ : st) {
    const int total = rate * seconds;
    // Sized in full beforehand, so the publisher never reallocates it while this thread reads.
    // Each slot is written before its event is published, so a sequence number that comes back has
    // its time stored.
    std::vector<Clock::time_point> sent(static_cast<std::size_t>(total));
    std::thread publisher([&] {
      const auto start = Clock::now();
      for (int i = 0; i < total; ++i) {
        // Deadlines count from the common start, so one late event does not push back the rest: at
        // 1,000 a second, event 1,500 is due at 1,500,000 µs. The LL keeps the product in 64 bits.
        std::this_thread::sleep_until(start + std::chrono::microseconds(1000000LL * i / rate));
        sent[static_cast<std::size_t>(i)] = Clock::now();
        publish_event(*agent.state, SseEvent{SseKind::FeaturedChat, R"({"seq":)" + std::to_string(i) + "}"});
      }
    });
    int got = 0;
    while (got < total) {
      // Ten seconds without a message end the wait, and whatever has not arrived by then is
      // counted as lost.
      auto m = link->recv(10s);
      if (!m) break;
      // Taken before parsing, to keep the cost of reading the JSON out of the latency.
      const auto now = Clock::now();
      // With exceptions off, bad JSON yields a discarded value, which is not an object and is
      // skipped like messages of other events.
      auto j = json::parse(m->data, nullptr, false);
      if (!j.is_object() || j.value("event", "") != "featured-chat") continue;
      // The payload travels as a string inside the message, so it is parsed a second time to reach
      // the sequence number.
      const int seq = json::parse(j["data"].get<std::string>())["seq"];
      lat_ms.push_back(std::chrono::duration<double, std::milli>(now - sent[static_cast<std::size_t>(seq)]).count());
      ++got;
    }
    // Joined before sent goes out of scope, since the publisher may still be writing to it after
    // the receive loop gives up.
    publisher.join();
    lost += static_cast<std::size_t>(total - got);
  }
  std::sort(lat_ms.begin(), lat_ms.end());
  // Picks from the sorted samples by truncated index. With 10,000 samples, 0.99 reads index 9,900,
  // while 1.0 would read 10,000 and is clamped to 9,999, the maximum.
  auto pct = [&](double p) {
    return lat_ms.empty() ? 0.0 : lat_ms[std::min(lat_ms.size() - 1, static_cast<std::size_t>(p * lat_ms.size()))];
  };
  st.counters["events"] = static_cast<double>(lat_ms.size());
  st.counters["lost"] = static_cast<double>(lost);
  st.counters["p50_ms"] = pct(0.50);
  st.counters["p99_ms"] = pct(0.99);
  st.counters["max_ms"] = pct(1.0);
}
// 1,000 events a second for 10 seconds, so 10,000 samples in the single iteration.
BENCHMARK(BM_RelayEventLatency)->Args({1000, 10})->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
}  // namespace vantorel::bench

BENCHMARK_MAIN();
