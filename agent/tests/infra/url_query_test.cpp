// URL query strings as the router and the strict query readers decode them.
#include <gtest/gtest.h>

#include <optional>

#include "infra/url_query.hpp"

namespace vantorel {
namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

TEST(UrlQuery, PairsAreFormDecoded) {
  struct Case {
    std::string_view query;
    Pairs want;
  };
  const std::vector<Case> cases = {
      {"", {}},
      {"?a=1&b=x+y", {{"a", "1"}, {"b", "x y"}}},
      {"&&a&=v&", {{"a", ""}, {"", "v"}}},
      {"a=1=2&a=3", {{"a", "1=2"}, {"a", "3"}}},
      // Escapes that are not two hex digits stay as they are.
      {"k%3D=%41%zz%4", {{"k=", "A%zz%4"}}},
      // A decoded byte that is not UTF-8 becomes the replacement character.
      {"t=%FF", {{"t", "\xEF\xBF\xBD"}}},
  };
  for (const auto& c : cases) EXPECT_EQ(url::parse_query_pairs(c.query), c.want) << c.query;
}

TEST(UrlQuery, PercentDecodeKeepsPlusUnlessAsked) {
  EXPECT_EQ(url::percent_decode("a+b%2B%2f"), "a+b+/");
  EXPECT_EQ(url::percent_decode("a+b%2B%2f", true), "a b+/");
  EXPECT_EQ(url::percent_decode("%FF%"), "\xFF%");
}

}  // namespace
}  // namespace vantorel

namespace vantorel::url {
namespace {

// A number typed into an address bar: "+150" arrives as " 150" once the
// form decoding has made its "+" a blank.
TEST(UrlQuery, IntegersReadTheirSignAsBrowsersWriteIt) {
  struct Case {
    const char* query;
    std::optional<std::int64_t> value;  // nullopt: refused
  };
  const Case cases[] = {
      {"n=150", 150},   {"n=+150", 150},  {"n=%2B150", 150}, {"n=-150", -150}, {"n=%20150", 150},
      {"n=++150", {}},  {"n=+-150", {}},  {"n=+", {}},       {"n=", {}},       {"n=%20%20150", {}},
      {"n=150%20", {}}, {"n=%09150", {}}, {"n=1+5", {}},
  };
  for (const auto& c : cases) {
    auto pairs = parse_query_pairs(c.query);
    ASSERT_EQ(pairs.size(), 1u) << c.query;
    std::int64_t out = 0;
    auto st = parse_query_value(pairs[0].second, out);
    EXPECT_EQ(static_cast<bool>(st), c.value.has_value()) << c.query;
    if (st && c.value) {
      EXPECT_EQ(out, *c.value) << c.query;
    }
  }
}

}  // namespace
}  // namespace vantorel::url
