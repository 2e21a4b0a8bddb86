/*
 * Saves which encoders an ffmpeg binary was found to support, and gives that answer back only for
 * the same binary. program_stamp identifies the binary by resolved path, size and modification
 * time; store_encoders writes the stamp with the answer, and read_stored_encoders compares it with
 * the caller's current stamp. Reading checks each field it uses and returns a whole answer or an
 * error, never a partial one. The keys and their types must stay the same in the writer and the
 * reader.
 */
#include "infra/encoder_store.hpp"

#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string_view>
#include <system_error>

#include "infra/atomic_file.hpp"
#include "infra/process.hpp"

namespace vantorel {

namespace fs = std::filesystem;
using json = nlohmann::json;

namespace {

// The layout of the file; a file of any other layout is ignored.
constexpr int kFormat = 1;
// Far more than an answer takes: a bigger file is not ours.
constexpr std::uintmax_t kMaxBytes = 64 * 1024;

std::optional<ProgramStamp> stamp_of(const fs::path& file) {
  std::error_code ec;
  // Resolves links, so that pointing a link at a different binary changes the stamp's path even if
  // size and time happen to agree.
  const fs::path real = fs::canonical(file, ec);
  if (ec) return std::nullopt;
  struct stat st {};
  if (::stat(real.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  // Seconds are widened to 64 bits before the multiplication. A time of 5 s and 20 ns becomes
  // 5'000'000'020.
  return ProgramStamp{.path = real.string(),
                      .size = static_cast<std::uint64_t>(st.st_size),
                      .mtime_ns = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec};
}

// Tells a missing or non-boolean value apart from a stored false: the return value says whether
// the key was usable, `out` what it held.
bool flag(const json& doc, const char* key, bool& out) {
  auto it = doc.find(key);
  if (it == doc.end() || !it->is_boolean()) return false;
  out = it->get<bool>();
  return true;
}

}  // namespace

std::optional<ProgramStamp> program_stamp(const std::string& program) {
  auto file = resolve_program(program);
  return file ? stamp_of(*file) : std::nullopt;
}

Result<EncoderSupport> read_stored_encoders(const std::string& file, const ProgramStamp& stamp) {
  std::error_code ec;
  const auto size = fs::file_size(file, ec);
  // A missing file has its own error kind, so a caller can tell a first run from a damaged file.
  if (ec == std::errc::no_such_file_or_directory) return fail(ErrorKind::NotFound, ec.message());
  if (ec) return fail(ErrorKind::BadInput, ec.message());
  if (size > kMaxBytes) return fail(ErrorKind::BadInput, "larger than an answer");
  std::ifstream in(file, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  // Copying through rdbuf() leaves `in` good, so what this catches is mainly a file that could not
  // be opened.
  if (!in.good() && !in.eof()) return fail(ErrorKind::Outside, "cannot be read");
  // With exceptions turned off, broken text gives a discarded value, which is not an object and is
  // rejected by the next check. An empty file ends the same way.
  const json doc = json::parse(text.str(), nullptr, false);
  if (!doc.is_object()) return fail(ErrorKind::BadInput, "not a JSON object");
  auto format = doc.find("format");
  if (format == doc.end() || !format->is_number_integer() || format->get<std::int64_t>() != kFormat)
    return fail(ErrorKind::BadInput, "of another format");
  auto ffmpeg = doc.find("ffmpeg");
  if (ffmpeg == doc.end() || !ffmpeg->is_object()) return fail(ErrorKind::BadInput, "names no ffmpeg");
  auto path = ffmpeg->find("path");
  auto bytes = ffmpeg->find("size");
  auto mtime = ffmpeg->find("mtime_ns");
  // The parser stores non-negative integers as unsigned, so a negative size is refused. The time
  // may be negative, for a file dated before 1970.
  if (path == ffmpeg->end() || !path->is_string() || bytes == ffmpeg->end() || !bytes->is_number_unsigned() ||
      mtime == ffmpeg->end() || !mtime->is_number_integer())
    return fail(ErrorKind::BadInput, "names no ffmpeg");
  const ProgramStamp stored{
      .path = path->get<std::string>(), .size = bytes->get<std::uint64_t>(), .mtime_ns = mtime->get<std::int64_t>()};
  // Compared before the encoders are looked at, so an answer for another binary is reported as a
  // conflict even if the rest of it is malformed.
  if (stored != stamp) return fail(ErrorKind::Conflict, "found with another ffmpeg");
  EncoderSupport found;
  auto gpu = doc.find("gpu");
  if (gpu == doc.end() || !gpu->is_array()) return fail(ErrorKind::BadInput, "lists no hardware encoders");
  // One unknown or repeated name rejects the file, because skipping it would pass off a shortened
  // list as the full answer. The order is kept, and an empty array is a valid answer: no hardware
  // encoders.
  for (const auto& name : *gpu) {
    if (!name.is_string() || !is_hardware_encoder_name(name.get<std::string>()))
      return fail(ErrorKind::BadInput, "names an encoder the agent does not know");
    std::string text_name = name.get<std::string>();
    if (std::find(found.gpu.begin(), found.gpu.end(), text_name) != found.gpu.end())
      return fail(ErrorKind::BadInput, "names an encoder twice");
    found.gpu.push_back(std::move(text_name));
  }
  if (!flag(doc, "libx265", found.libx265) || !flag(doc, "libsvtav1", found.libsvtav1) ||
      !flag(doc, "libopus", found.libopus))
    return fail(ErrorKind::BadInput, "lacks the software encoders");
  return found;
}

Status store_encoders(const std::string& file, const ProgramStamp& stamp, const EncoderSupport& found) {
  // Whoever changes these keys or their meaning must change read_stored_encoders too and raise
  // kFormat, so that files already written are ignored instead of misread.
  nlohmann::ordered_json doc = {
      {"format", kFormat},
      {"ffmpeg", {{"path", stamp.path}, {"size", stamp.size}, {"mtime_ns", stamp.mtime_ns}}},
      {"gpu", found.gpu},
      {"libx265", found.libx265},
      {"libsvtav1", found.libsvtav1},
      {"libopus", found.libopus},
  };
  // A path that is not UTF-8 is written with replacement characters and so
  // never matches its binary again: such an ffmpeg is probed at every start.
  const std::string text = doc.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  return write_file_atomically(file, text + "\n", 0600);
}

}  // namespace vantorel
