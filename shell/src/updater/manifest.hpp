#pragma once
// The release manifest ("latest.json") and version comparison.
//
//   {
//     "version": "0.2.22",                       (a leading "v" is allowed)
//     "notes": "...", "pub_date": "...",         (optional, not used)
//     "platforms": {
//       "linux-x86_64": {
//         "url": "https://.../vantorel-shell-0.2.22-x86_64",
//         "signature": "<the package's .minisig text, base64-encoded>"
//       }
//     }
//   }
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "updater/result.hpp"

namespace vantorel::updater {

// A semantic version: MAJOR.MINOR.PATCH, an optional "-" pre-release and an
// optional "+" build part (ignored in comparisons).
struct Version {
  unsigned long major = 0, minor = 0, patch = 0;
  std::vector<std::string> pre_release;
  std::string text;  // as written, without a leading "v"
};

Result<Version> parse_version(std::string_view text);
// <0, 0, >0 in semantic-version precedence.
int compare_versions(const Version& a, const Version& b);

// The manifest's key for the package of this machine, e.g. "linux-x86_64".
std::string_view platform_key();

struct Release {
  Version version;
  std::string url;        // https only
  std::string signature;  // as the manifest holds it; checked at install
};

// The release that the manifest offers when it is newer than `current`,
// nullopt when it is not; an error when the manifest cannot be read or
// offers a newer version without a usable package for `platform`.
Result<std::optional<Release>> newer_release(std::string_view manifest_json, const Version& current,
                                             std::string_view platform = platform_key());

}  // namespace vantorel::updater
