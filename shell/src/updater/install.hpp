#pragma once
// Where the running program lives and how a verified package replaces it.
#include <atomic>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "updater/fetch.hpp"
#include "updater/manifest.hpp"
#include "updater/result.hpp"
#include "updater/signature.hpp"

namespace vantorel::updater {

// An executable under "/opt/", or under "/usr/" when the path does not hold
// "AppImage", belongs to the system's package manager: it only announces
// updates. Byte prefixes, case-sensitive.
bool is_package_managed(std::string_view executable_path);

// The running executable (/proc/self/exe), or nullopt when it cannot be read.
std::optional<std::filesystem::path> running_executable();

// The file an install replaces: the AppImage named by $APPIMAGE when that is
// an absolute path to a regular file, else the running executable.
std::optional<std::filesystem::path> install_target(const std::optional<std::filesystem::path>& executable);

// Removes what a killed install left beside `target`: the regular files
// named like its temporary download (".<name>.update-XXXXXX"). Returns the
// names removed.
std::vector<std::string> remove_install_leftovers(const std::filesystem::path& target);

// The version the signer bound to the package: the field `version:<V>` of
// the signature's trusted comment (minisign -S -t "version:1.4.0"). It must
// verify with `key`, equal the manifest's version and be newer than
// `current`, so a manifest cannot pass off an older signed package as new.
Result<void> check_signed_version(const Signature& signature, const PublicKey& key, const Version& offered,
                                  const Version& current);

// Downloads the release's package into a temporary file beside `target`,
// verifies its signature and signed version with `key`, makes it executable
// and renames it over `target`. On any failure `target` is left as it was
// and the temporary file is removed.
Result<void> install_release(const Release& release, const PublicKey& key, const Version& current,
                             const std::filesystem::path& target, const FetchLimits& limits,
                             const std::atomic<bool>& cancel);

}  // namespace vantorel::updater
