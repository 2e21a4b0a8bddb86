/*
 * Turns the status and error output of a finished program into one short reason. A negative status
 * is answered from the signal alone, without looking at the text; otherwise the error output is
 * scanned from its end backwards, and the exit status is the answer when that scan finds nothing.
 * The disk-full test stands apart and looks for the system's own message for ENOSPC inside a text.
 */
#include "infra/program_failure.hpp"

#include <fmt/format.h>

#include <string.h>

#include <array>

#include "common/text.hpp"

namespace vantorel {

namespace {

constexpr std::size_t kMaxReasonChars = 500;

// Lines ffmpeg and ffprobe print on every run, failed or not.
bool is_routine_line(std::string_view line) {
  static constexpr std::array<std::string_view, 8> kPrefixes = {
      "ffmpeg version ", "ffprobe version ", "ffplay version ", "built with ",
      "configuration:",  "frame=",           "size=",           "video:"};
  for (auto p : kPrefixes)
    if (line.starts_with(p)) return true;
  // "libavcodec     59. 37.100 / 59. 37.100" and the other library versions.
  static constexpr std::array<std::string_view, 8> kLibraries = {"libavutil",     "libavcodec",  "libavformat",
                                                                 "libavdevice",   "libavfilter", "libswscale",
                                                                 "libswresample", "libpostproc"};
  // The name alone is not enough: a line such as "libavcodec not found" has no '/' and is kept as
  // a possible reason.
  for (auto lib : kLibraries)
    if (line.starts_with(lib) && line.find('/') != std::string_view::npos) return true;
  return false;
}

// Closing lines that only say that something failed.
bool is_generic_line(std::string_view line) {
  return line == "Conversion failed!" || line.starts_with("Exiting normally");
}

// At most the last kMaxReasonChars characters of a line.
std::string tail_of(std::string_view line) {
  std::size_t pos = line.size(), taken = 0;
  while (pos > 0 && taken < kMaxReasonChars) {
    // Steps over one whole character: bytes of the form 10xxxxxx continue a UTF-8 character, so
    // the inner loop goes on to its lead byte and the cut never splits one. The limit counts
    // characters, not bytes.
    --pos;
    while (pos > 0 && (static_cast<unsigned char>(line[pos]) & 0xC0) == 0x80) --pos;
    ++taken;
  }
  return std::string(line.substr(pos));
}

}  // namespace

std::optional<std::string> last_meaningful_line(std::string_view err) {
  const std::string text = text::utf8_lossy(err);
  std::optional<std::string> generic;
  std::string_view rest = text;
  while (!rest.empty()) {
    // Progress is rewritten in place with carriage returns: both end a line.
    auto cut = rest.find_last_of("\r\n");
    // "a\r\nb" yields "b", then the empty text between the two marks, which is skipped, then "a".
    std::string_view line = cut == std::string_view::npos ? rest : rest.substr(cut + 1);
    rest = cut == std::string_view::npos ? std::string_view() : rest.substr(0, cut);
    line = text::trim(line);
    if (line.empty() || is_routine_line(line)) continue;
    if (is_generic_line(line)) {
      // The scan runs backwards, so the first one kept is the last in the output.
      if (!generic) generic = std::string(line);
      continue;
    }
    return tail_of(line);
  }
  return generic;
}

bool reports_disk_full(std::string_view text) {
  return text.find(std::error_code(ENOSPC, std::generic_category()).message()) != std::string_view::npos;
}

std::string program_failure_reason(ExitStatus status, std::string_view err) {
  if (status < 0) {
    // Status -11 gives signal 11 and the abbreviation "SEGV", without its "SIG"; an unknown number
    // gives null.
    const int sig = -status;
    const char* abbrev = ::sigabbrev_np(sig);
    if (abbrev) return fmt::format("killed by signal {} (SIG{})", sig, abbrev);
    return fmt::format("killed by signal {}", sig);
  }
  if (auto line = last_meaningful_line(err)) return *line;
  return exit_status_text(status);
}

}  // namespace vantorel
