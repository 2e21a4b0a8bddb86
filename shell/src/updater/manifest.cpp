/*
 * Decides whether a JSON release manifest offers something newer than the running version, and if
 * so returns where to get it. newer_release parses the manifest, reads its version with
 * parse_version and ranks it with compare_versions before it looks at any package. An up-to-date
 * program therefore gets an empty result even from a manifest without packages. Nothing here uses
 * the network or checks a signature, and no state is kept between calls.
 */
#include "updater/manifest.hpp"

#include <charconv>

#include <nlohmann/json.hpp>

namespace vantorel::updater {

namespace manifest_detail {

bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

bool identifier_chars(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-')) return false;
  return true;
}

// Takes a decimal without leading zeros, so "0" and "10" pass while "01" and an empty string do
// not. A value too large for unsigned long makes from_chars report an error and is refused instead
// of wrapping.
std::optional<unsigned long> number(std::string_view s) {
  if (!all_digits(s) || (s.size() > 1 && s[0] == '0')) return std::nullopt;
  unsigned long v = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || ptr != s.data() + s.size()) return std::nullopt;
  return v;
}

// Keeps empty parts, which the callers then reject: "1..2" gives "1", "" and "2", and an empty
// input gives one empty part. The parts are views into the caller's text and must not outlive it.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  for (;;) {
    auto at = s.find(sep);
    parts.push_back(s.substr(0, at));
    if (at == std::string_view::npos) return parts;
    s.remove_prefix(at + 1);
  }
}

}  // namespace manifest_detail

using namespace manifest_detail;

Result<Version> parse_version(std::string_view text) {
  std::string_view s = text;
  if (s.starts_with('v')) s.remove_prefix(1);
  Version v;
  v.text = std::string(s);
  // The build part is cut off first because it may itself hold a dash: in "1.2.3+a-b" the dash
  // must not start a pre-release. It is checked, but survives only in v.text.
  if (auto plus = s.find('+'); plus != std::string_view::npos) {
    for (auto part : split(s.substr(plus + 1), '.'))
      if (!identifier_chars(part)) return fail("invalid version \"" + std::string(text) + "\"");
    s = s.substr(0, plus);
  }
  if (auto dash = s.find('-'); dash != std::string_view::npos) {
    // All-digit identifiers must also pass number(), which bars leading zeros; compare_versions
    // relies on that. "rc.1" passes, "rc.01" fails.
    for (auto part : split(s.substr(dash + 1), '.')) {
      if (!identifier_chars(part) || (all_digits(part) && !number(part)))
        return fail("invalid version \"" + std::string(text) + "\"");
      v.pre_release.emplace_back(part);
    }
    s = s.substr(0, dash);
  }
  auto core = split(s, '.');
  if (core.size() != 3) return fail("invalid version \"" + std::string(text) + "\"");
  auto major = number(core[0]), minor = number(core[1]), patch = number(core[2]);
  if (!major || !minor || !patch) return fail("invalid version \"" + std::string(text) + "\"");
  v.major = *major;
  v.minor = *minor;
  v.patch = *patch;
  return v;
}

int compare_versions(const Version& a, const Version& b) {
  auto cmp = [](auto x, auto y) { return x < y ? -1 : (x > y ? 1 : 0); };
  if (int c = cmp(a.major, b.major)) return c;
  if (int c = cmp(a.minor, b.minor)) return c;
  if (int c = cmp(a.patch, b.patch)) return c;
  // A version without a pre-release ranks above the same version with one.
  if (a.pre_release.empty() || b.pre_release.empty())
    return cmp(a.pre_release.empty() ? 1 : 0, b.pre_release.empty() ? 1 : 0);
  // The first differing identifier decides. For two numeric ones the length is compared before the
  // text: "9" against "10" is 1 character against 2 and ranks lower, where plain text order would
  // say the opposite.
  for (std::size_t i = 0; i < a.pre_release.size() && i < b.pre_release.size(); ++i) {
    const auto &x = a.pre_release[i], &y = b.pre_release[i];
    bool xn = all_digits(x), yn = all_digits(y);
    int c = 0;
    if (xn && yn)
      c = cmp(x.size(), y.size()) ? cmp(x.size(), y.size()) : cmp(x.compare(y), 0);  // no leading zeros
    else if (xn != yn)
      c = xn ? -1 : 1;  // numeric identifiers rank below alphanumeric ones
    else
      c = cmp(x.compare(y), 0);
    if (c) return c;
  }
  // With a shared beginning the longer list wins: "1.0.0-rc" ranks below "1.0.0-rc.1".
  return cmp(a.pre_release.size(), b.pre_release.size());
}

std::string_view platform_key() {
#if defined(__x86_64__)
  return "linux-x86_64";
#elif defined(__aarch64__)
  return "linux-aarch64";
#elif defined(__i386__)
  return "linux-i686";
#elif defined(__arm__)
  return "linux-armv7";
#else
  return "linux-unknown";
#endif
}

Result<std::optional<Release>> newer_release(std::string_view manifest_json, const Version& current,
                                             std::string_view platform) {
  // With exceptions turned off, a syntax error comes back as a discarded value, which becomes an
  // ordinary failure below.
  auto doc = nlohmann::json::parse(manifest_json, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return fail("the update manifest is not a JSON object");
  auto version_it = doc.find("version");
  if (version_it == doc.end() || !version_it->is_string()) return fail("the update manifest has no version");
  auto version = parse_version(version_it->get<std::string>());
  if (!version) return fail("the update manifest holds an " + version.error());
  if (compare_versions(*version, current) <= 0) return std::optional<Release>{};

  auto platforms = doc.find("platforms");
  if (platforms == doc.end() || !platforms->is_object())
    return fail("the update manifest has no packages (\"platforms\")");
  auto entry = platforms->find(std::string(platform));
  if (entry == platforms->end() || !entry->is_object())
    return fail("the update manifest has no package for " + std::string(platform));
  auto url = entry->find("url");
  auto signature = entry->find("signature");
  if (url == entry->end() || !url->is_string() || signature == entry->end() || !signature->is_string())
    return fail("the update manifest's package for " + std::string(platform) + " lacks its url or signature");
  Release release{std::move(*version), url->get<std::string>(), signature->get<std::string>()};
  if (!release.url.starts_with("https://")) return fail("the update manifest's package address is not https");
  return std::optional<Release>(std::move(release));
}

}  // namespace vantorel::updater
