#pragma once
// The overlap of consecutive chunks: each chunk holds the last seconds of the
// one before, so the words its text repeats from the previous tail go.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vantorel {

inline constexpr std::uint32_t CHUNK_OVERLAP_SECONDS = 2;

// The segment text after removing the words the previous tail repeats (at
// least 2, compared lower-cased).
std::string remove_overlap(const std::optional<std::string>& previous_tail, const std::string& text);
// The last min(n, word count) words of `text`, joined with single spaces.
std::string tail_words(std::string_view text, std::size_t n);

}  // namespace vantorel
