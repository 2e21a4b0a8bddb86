// JSON nested past the depth limit is refused with a 400 on every kind of
// body reader, and the server keeps answering: nothing parses, writes or
// frees such a value by recursion.
#include <gtest/gtest.h>

#include <string>

#include "server_fixture.hpp"

namespace vantorel::test {
namespace {

std::string nested_arrays(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

std::string nested_objects(std::size_t depth) {
  std::string out;
  for (std::size_t i = 0; i < depth; ++i) out += "{\"a\":";
  out += "1";
  out.append(depth, '}');
  return out;
}

class DeepJsonTest : public ::testing::Test {
protected:
  void SetUp() override { srv.start(); }
  Response post(std::string_view method, std::string_view target, std::string_view body) {
    return fetch(srv.port, method, target, {bearer(), "content-type: application/json"}, body);
  }
  TestServer srv;
};

TEST_F(DeepJsonTest, HundredThousandLevelsAreRefusedEverywhere) {
  struct Case {
    const char* method;
    const char* target;
    std::string body;
  };
  const std::string arrays = std::string(100000, '[');  // 100 kB, never closed
  const std::string closed_arrays = nested_arrays(100000);
  const std::string objects = nested_objects(100000);
  const Case cases[] = {
      {"POST", "/api/overlay/feature", arrays},  // the body is kept as a value and written again
      {"POST", "/api/overlay/feature", closed_arrays},
      {"POST", "/api/overlay/feature", objects},
      {"POST", "/api/overlay/feature", std::string(100000, '{')},
      {"PUT", "/api/events/1", closed_arrays},  // typed body readers
      {"PUT", "/api/events/1", objects},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target + " " + c.body.substr(0, 12));
    auto r = post(c.method, c.target, c.body);
    EXPECT_EQ(r.status, 400u) << r.body;
    EXPECT_NE(r.body.find("recursion limit exceeded"), std::string::npos) << r.body;
  }
  EXPECT_EQ(fetch(srv.port, "GET", "/api/health", {bearer()}).status, 200u);
}

TEST_F(DeepJsonTest, TheLimitIs128Levels) {
  EXPECT_EQ(post("POST", "/api/overlay/feature", nested_arrays(128)).status, 200u);
  EXPECT_EQ(post("POST", "/api/overlay/feature", nested_objects(128)).status, 200u);
  auto over = post("POST", "/api/overlay/feature", nested_arrays(129));
  EXPECT_EQ(over.status, 400u);
  EXPECT_EQ(over.body, "Failed to parse the request body as JSON: recursion limit exceeded at line 1 column 129");
  // Brackets inside texts are not nesting.
  EXPECT_EQ(post("POST", "/api/overlay/feature", "\"" + std::string(1000, '[') + "\"").status, 200u);
}

}  // namespace
}  // namespace vantorel::test
