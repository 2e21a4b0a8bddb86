// URL query strings as the router and the strict query readers decode them.
#include <gtest/gtest.h>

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
