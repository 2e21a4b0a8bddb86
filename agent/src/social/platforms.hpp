#pragma once
// The social platforms posts go to, by the texts the routes, the accounts and
// the posts use: "youtube", "twitter" (X), "tiktok", "facebook",
// "instagram". Compared exactly, byte for byte.
#include <array>
#include <string_view>

namespace vantorel::social {

inline constexpr std::array<std::string_view, 5> kPlatforms{"youtube", "twitter", "tiktok", "facebook", "instagram"};

inline bool is_social_platform(std::string_view p) {
  for (auto known : kPlatforms)
    if (p == known) return true;
  return false;
}

}  // namespace vantorel::social
