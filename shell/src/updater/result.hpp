#pragma once
// The error type of the updater: a failed step gives a display text, which
// the shell prints after "[updater] ..." or hands to a page as the error of
// its call. Each layer puts its context in front ("download failed: ...").
#include <expected>
#include <string>

namespace vantorel::updater {

template <class T>
using Result = std::expected<T, std::string>;

inline std::unexpected<std::string> fail(std::string message) { return std::unexpected(std::move(message)); }

}  // namespace vantorel::updater
