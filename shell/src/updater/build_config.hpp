#pragma once
// The updater's settings, compiled into the program: the running version,
// the manifest address and the minisign public key. They come from the CMake
// cache (VANTOREL_UPDATE_MANIFEST_URL, VANTOREL_UPDATE_PUBLIC_KEY) and are
// never read from the environment or a file at run time.
#include <string>

namespace vantorel::updater {

struct Config {
  std::string current_version;  // "0.2.21"
  std::string manifest_url;     // https address of latest.json; empty: updates are off
  std::string public_key;       // minisign public key text; empty: updates are refused
};

// The settings this program was built with.
Config build_config();

}  // namespace vantorel::updater
