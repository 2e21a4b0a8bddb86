#pragma once
// The local cache of subtitle fonts: one TrueType file per family in the
// fonts directory, fetched once from the font catalogue (base address:
// endpoint(Service::font_catalog)) and kept for good.
#include <optional>
#include <string>
#include <string_view>

#include "infra/async.hpp"
#include "infra/result.hpp"

namespace vantorel::reels {

// The cache file name of a family: letters, digits, "-" and "_" kept, spaces
// turned into "_", everything else dropped, ".ttf" added ("Arial Black" →
// "Arial_Black.ttf"); none when nothing is left.
std::optional<std::string> font_file_name(std::string_view family);

// The catalogue's query for a family: "family=" + the family URL-encoded
// with spaces as "+", then ":wght@400;700&display=swap".
std::string font_css_query(std::string_view family);

// The first url(...) of the stylesheet, line by line, that names a .ttf file.
std::optional<std::string> find_ttf_url(std::string_view css);

// Whether the bytes begin like a TrueType or OpenType font (or collection).
bool looks_like_font(std::string_view bytes);

// Makes sure the family's font file is in `fonts_dir`; its path. A download
// is kept only when both replies were 2xx and the file looks like a font; it
// is written to a temporary name first and renamed into place.
awaitable<Result<std::string>> ensure_subtitle_font(asio::thread_pool& pool, std::string family, std::string fonts_dir);

}  // namespace vantorel::reels
