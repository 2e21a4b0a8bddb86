#pragma once
// The setup marker: "setup-complete" (content "1") in the shell's
// configuration directory records that the first-run setup was completed.
#include <expected>
#include <filesystem>
#include <string>

namespace vantorel::shell {

inline constexpr const char* kSetupMarkerName = "setup-complete";

// Any file-system entry at the marker's path counts.
bool credentials_exist(const std::filesystem::path& dir);

// Creates `dir` with its parents and writes the marker; the system's error text
// on failure.
std::expected<void, std::string> mark_setup_complete(const std::filesystem::path& dir);

// Exactly "true" or "1" forces the setup window.
bool force_setup_requested(const char* value);

}  // namespace vantorel::shell
