#pragma once
// The agent's state and HTTP server inside a benchmark program, built as the
// agent builds them: the state's factory over an open database, the real
// listener and router on a strand of an io_context run by `threads` threads
// (declared, so the strand rule of races is checked), and a blocking pool
// for the database work.
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench_net.hpp"
#include "core/app_state.hpp"
#include "core/config.hpp"
#include "db/sqlite.hpp"
#include "infra/crypto.hpp"
#include "infra/race_check.hpp"
#include "runtime/state_assembly.hpp"
#include "server/listener.hpp"

namespace vantorel::bench {

inline constexpr const char* kBenchToken = "bench-token";

class BenchAgent {
public:
  struct Options {
    unsigned threads = 4;                  // io threads
    unsigned pool_threads = 2;             // blocking pool
    unsigned short port = 0;               // 0: a free one
    std::filesystem::path clips_dir = {};  // the clips folder; none when empty
  };

  // `conn` is open on `db_path`; `data_dir` is the agent's data directory.
  BenchAgent(db::Db conn, const std::filesystem::path& db_path, const std::filesystem::path& data_dir, Options o)
      : io_(static_cast<int>(o.threads)), pool_(o.pool_threads) {
    declare_run_threads(io_, o.threads);
    Config cfg;
    cfg.host = "127.0.0.1";
    cfg.data_dir = data_dir.string();
    cfg.db_path = db_path.string();
    cfg.clips_dir = o.clips_dir.string();
    AppStateParts parts;
    parts.config = std::make_shared<const Config>(cfg);
    parts.db = std::make_unique<db::Db>(std::move(conn));
    parts.secret_key = std::make_shared<const SecretKey>();
    parts.auth_token = kBenchToken;
    state = make_app_state(io_.get_executor(), pool_, std::move(parts));
    shutdown_ = state->shutdown_flag;
    port = o.port ? o.port : pick_port();
    auto bound = std::make_shared<std::promise<void>>();
    auto fut = bound->get_future();
    server::ServerRun run;
    run.on_listening = [bound](std::uint16_t) { bound->set_value(); };
    asio::co_spawn(asio::make_strand(io_),
                   server::run_http_server(state, "127.0.0.1:" + std::to_string(port), std::move(run)),
                   [](std::exception_ptr, Status st) {
                     if (!st) {
                       std::cerr << "server: " << st.error().message << "\n";
                       std::exit(1);
                     }
                   });
    for (unsigned i = 0; i < o.threads; ++i) threads_.emplace_back([this] { io_.run(); });
    fut.wait();
  }
  BenchAgent(const BenchAgent&) = delete;
  BenchAgent& operator=(const BenchAgent&) = delete;
  ~BenchAgent() {
    shutdown_->send(true);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    work_.reset();
    io_.stop();
    for (auto& t : threads_) t.join();
    pool_.join();
    state.reset();
  }

  asio::io_context& io() { return io_; }
  asio::thread_pool& pool() { return pool_; }

  std::shared_ptr<AppState> state;
  unsigned short port = 0;

private:
  asio::io_context io_;  // outlives the state, whose channels use it
  asio::executor_work_guard<asio::io_context::executor_type> work_{io_.get_executor()};
  asio::thread_pool pool_;
  std::shared_ptr<Watch<bool>> shutdown_;
  std::vector<std::thread> threads_;
};

}  // namespace vantorel::bench
