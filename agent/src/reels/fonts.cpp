/*
 * Finds or downloads the font file of a subtitle family. The family is turned into a file name,
 * and a file already there ends the work without a network request. Otherwise the catalogue's
 * stylesheet is fetched, a .ttf address is picked out of it, and that file is downloaded, checked
 * by its first bytes and written. The checks come before the write because later calls accept a
 * cached file by its existence alone.
 */
#include "reels/fonts.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <system_error>

#include "common/text.hpp"
#include "infra/atomic_file.hpp"
#include "infra/endpoints.hpp"
#include "infra/http_client.hpp"
#include "infra/log.hpp"

namespace vantorel::reels {

namespace fs = std::filesystem;

namespace {

// Applies to the stylesheet and the font request separately, not to both together.
constexpr std::chrono::milliseconds kFontRequestLimit{60000};

// The characters a URL may carry unencoded; the explicit ASCII ranges do not depend on the locale.
bool is_unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         c == '.' || c == '~';
}

// Writes `bytes` over `target` atomically (mode 0600).
Status write_font_file(const fs::path& target, const std::string& bytes) {
  if (!write_file_atomically(target.string(), bytes, 0600))
    return fail("failed to write font file: " + target.string());
  return {};
}

}  // namespace

std::optional<std::string> font_file_name(std::string_view family) {
  std::string name;
  for (unsigned char c : family) {
    // Dots and slashes fall through and are dropped, so the name has no path part: "../Inter"
    // gives "Inter.ttf".
    if (c == ' ')
      name.push_back('_');
    else if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_')
      name.push_back(static_cast<char>(c));
  }
  // Also true for an empty name, so a family of nothing but spaces gives none instead of a file
  // called "_.ttf".
  if (name.find_first_not_of('_') == std::string::npos) return std::nullopt;
  return name + ".ttf";
}

std::string font_css_query(std::string_view family) {
  std::string q = "family=";
  // Read as unsigned bytes so that each non-ASCII byte is encoded as two hex digits: "é" in UTF-8
  // becomes %C3%A9.
  for (unsigned char c : family) {
    if (c == ' ')
      q.push_back('+');
    else if (is_unreserved(c))
      q.push_back(static_cast<char>(c));
    else
      q += fmt::format("%{:02X}", c);
  }
  q += ":wght@400;700&display=swap";
  return q;
}

std::optional<std::string> find_ttf_url(std::string_view css) {
  while (!css.empty()) {
    auto nl = css.find('\n');
    std::string_view line = css.substr(0, nl);
    // The rest is cut off before the line is examined, so each continue below still moves on and
    // the loop ends.
    css = nl == std::string_view::npos ? std::string_view{} : css.substr(nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    auto at = line.find("url(");
    if (at == std::string_view::npos) continue;
    auto rest = line.substr(at + 4);
    auto close = rest.find(')');
    if (close == std::string_view::npos) continue;
    std::string_view candidate = text::trim(rest.substr(0, close));
    if (candidate.find(".ttf") != std::string_view::npos) return std::string(candidate);
  }
  return std::nullopt;
}

bool looks_like_font(std::string_view b) {
  // Twelve bytes is the size of the header that opens a TrueType or OpenType file.
  if (b.size() < 12) return false;
  auto head = b.substr(0, 4);
  // The length is given because the first byte is NUL and would end the literal at once. WOFF
  // files and HTML pages match none of these tags.
  return head == std::string_view("\x00\x01\x00\x00", 4) || head == "OTTO" || head == "true" || head == "ttcf";
}

awaitable<Result<std::string>> ensure_subtitle_font(asio::thread_pool& pool, std::string family,
                                                    std::string fonts_dir) {
  auto name = font_file_name(family);
  if (!name) co_return fail("font family '" + family + "' has no letters or digits for a file name");
  const fs::path file = fs::path(fonts_dir) / *name;
  std::error_code ec;
  // The error_code overload does not throw; a path that cannot be examined counts as absent and
  // leads to a download.
  if (fs::exists(file, ec)) co_return file.string();
  fs::create_directories(fonts_dir, ec);
  if (ec) co_return fail("failed to create fonts dir: " + fonts_dir);

  http::Client client(pool);
  http::Request css_req;
  css_req.url = endpoint(Service::font_catalog) + "/css2?" + font_css_query(family);
  // The catalogue chooses the font format by User-Agent; an old browser's name gets plain .ttf
  // addresses, which find_ttf_url needs, in place of WOFF2.
  css_req.headers = {{"User-Agent", "Mozilla/4.0"}};
  css_req.timeout = kFontRequestLimit;
  css_req.max_response_bytes = 1 << 20;
  auto css = co_await client.send(std::move(css_req));
  if (!css) co_return fail("failed to fetch Google Font CSS: " + css.error().message);
  if (!css->ok()) co_return fail(fmt::format("font catalogue returned {} for the CSS of '{}'", css->status, family));
  auto url = find_ttf_url(css->body);
  if (!url) co_return fail("no .ttf URL found in Google Fonts CSS for '" + family + "'");

  http::Request ttf_req;
  ttf_req.url = *url;
  ttf_req.timeout = kFontRequestLimit;
  // The font may take 32 MiB, against 1 MiB for the stylesheet.
  ttf_req.max_response_bytes = 32 << 20;
  ttf_req.service = "download";
  auto ttf = co_await client.send(std::move(ttf_req));
  if (!ttf) co_return fail("failed to download .ttf file: " + ttf.error().message);
  if (!ttf->ok()) co_return fail(fmt::format("font download returned {} for '{}'", ttf->status, family));
  if (!looks_like_font(ttf->body)) co_return fail("the download for '" + family + "' is not a font file");
  // The file write runs on the pool. Capturing by reference works because this coroutine, which
  // owns both values, is suspended until the write is done.
  auto written = co_await blocking(pool, [&] { return write_font_file(file, ttf->body); });
  if (!written) co_return fail(written.error());
  log::info(fmt::format("[render] downloaded Google Font '{}' \xE2\x86\x92 {}", family, file.string()));
  co_return file.string();
}

}  // namespace vantorel::reels
