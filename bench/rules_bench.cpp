// Keyword rule benchmarks.
//
//   BM_LoadKeywordRules/N     the matcher rebuilt from N rules while it holds
//                             the same N, so that every rule is paired with
//                             its loaded twin and keeps its hits
//   BM_KeywordRuleCreate/N    POST /api/keyword-rules over a table of N rules
//   BM_KeywordRuleDelete/N    DELETE /api/keyword-rules/{id} of such a rule
//                             (target for both: at most 60 ms at 10,000 rules)
//
// The two routes run through the agent's real router on a keep-alive
// connection; each write stores the row, reads every rule back and hands the
// enabled set to the running matcher. Every answer's status is checked.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "bench_agent.hpp"
#include "bench_database.hpp"
#include "bench_net.hpp"
#include "clip/keywords.hpp"
#include "common/test_files.hpp"
#include "db/sqlite.hpp"
#include "model/records.hpp"

namespace {

using namespace vantorel;
namespace fs = std::filesystem;

// `total` keyword rules in all: the seeded ones and numbered chat rules,
// every fifth case-sensitive and every tenth disabled.
void fill_keyword_rules(db::Db& d, std::int64_t total) {
  auto seeded = d.query_value<std::int64_t>("SELECT COUNT(*) FROM keyword_rules");
  if (!seeded || !*seeded) std::abort();
  auto n = d.execute(
      "WITH RECURSIVE k(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM k WHERE n < ?1) "
      "INSERT INTO keyword_rules (pattern, case_sensitive, min_count, window_seconds, source, enabled) "
      "SELECT 'rule ' || n, n % 5 = 0, 1 + n % 7, 10 + n % 20, 'chat', n % 10 != 0 FROM k",
      total - **seeded);
  if (!n || *n != total - **seeded) std::abort();
}

std::vector<model::KeywordRule> numbered_rules(std::int64_t total) {
  std::vector<model::KeywordRule> rows;
  rows.reserve(static_cast<std::size_t>(total));
  for (std::int64_t i = 1; i <= total; ++i)
    rows.push_back({i, "rule " + std::to_string(i % 2000), i % 5 == 0, 1 + i % 7, 10 + i % 20, "chat", true});
  return rows;
}

void BM_LoadKeywordRules(benchmark::State& st) {
  const auto rows = numbered_rules(st.range(0));
  KeywordMatcher m;
  load_keyword_rules(m, rows);
  for (auto _ : st) {
    load_keyword_rules(m, rows);
    benchmark::DoNotOptimize(m.rules.data());
  }
  if (m.rules.size() != rows.size()) st.SkipWithError("rules were lost");
}
BENCHMARK(BM_LoadKeywordRules)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

// The agent over a database of `total` rules, one per size for the program.
struct RulesAgent {
  explicit RulesAgent(std::int64_t total)
      : data(dir / "data"), database([total](db::Db& d) { fill_keyword_rules(d, total); }) {
    fs::create_directories(data);
    auto conn = db::open_db(database.path());
    if (!conn) std::abort();
    agent = std::make_unique<bench::BenchAgent>(std::move(*conn), database.path(), data, bench::BenchAgent::Options{});
    fd = bench::connect_loopback(agent->port);
    if (fd < 0) std::abort();
  }
  ~RulesAgent() {
    if (fd >= 0) ::close(fd);
  }

  bench::KeepAliveReply call(const std::string& method, const std::string& target, const std::string& body = {}) {
    std::string req =
        method + " " + target + " HTTP/1.1\r\nhost: 127.0.0.1\r\nauthorization: Bearer " + bench::kBenchToken + "\r\n";
    if (!body.empty()) req += "content-type: application/json\r\n";
    req += "content-length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    return bench::keep_alive_exchange(fd, req);
  }

  // A new rule; its id, or 0 when the route refused it.
  std::int64_t create(std::uint64_t n) {
    auto r = call("POST", "/api/keyword-rules", R"({"pattern":"bench )" + std::to_string(n) + R"(","source":"chat"})");
    if (r.status != 200) return 0;
    auto j = nlohmann::json::parse(r.body, nullptr, false);
    return j.is_object() ? j.value("id", std::int64_t{0}) : 0;
  }
  bool remove(std::int64_t id) {
    auto r = call("DELETE", "/api/keyword-rules/" + std::to_string(id));
    return r.status == 200 && r.body == R"({"ok":true})";
  }

  test_files::TempDir dir;
  fs::path data;
  bench::BenchDatabase database;
  std::unique_ptr<bench::BenchAgent> agent;
  int fd = -1;
};

RulesAgent& rules_agent(std::int64_t total) {
  static std::map<std::int64_t, std::unique_ptr<RulesAgent>> agents;
  auto& a = agents[total];
  if (!a) {
    a = std::make_unique<RulesAgent>(total);
    // The first write loads the matcher, which the test state starts without.
    const auto id = a->create(0);
    if (!id || !a->remove(id)) std::abort();
  }
  return *a;
}

void BM_KeywordRuleCreate(benchmark::State& st) {
  RulesAgent& a = rules_agent(st.range(0));
  std::uint64_t n = 1;
  for (auto _ : st) {
    const auto id = a.create(n++);
    st.PauseTiming();
    if (!id || !a.remove(id)) {
      st.SkipWithError("the rule write was refused");
      break;
    }
    st.ResumeTiming();
  }
}
BENCHMARK(BM_KeywordRuleCreate)->Arg(10000)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_KeywordRuleDelete(benchmark::State& st) {
  RulesAgent& a = rules_agent(st.range(0));
  std::uint64_t n = 1;
  for (auto _ : st) {
    st.PauseTiming();
    const auto id = a.create(n++);
    st.ResumeTiming();
    if (!id || !a.remove(id)) {
      st.SkipWithError("the rule write was refused");
      break;
    }
  }
}
BENCHMARK(BM_KeywordRuleDelete)->Arg(10000)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
