#include "infra/log_address.hpp"

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include <algorithm>

namespace vantorel {

std::string address_for_log(std::string_view url) {
  // Boost.URL 1.81 also reads "https://user:p/w@host" as the host "user"
  // followed by the path "p/w@host"; a path after an authority begins with
  // "/", so such a reading goes to the scan below.
  auto parsed = boost::urls::parse_uri_reference(url);
  if (parsed && parsed->has_authority() &&
      (parsed->encoded_path().empty() || parsed->encoded_path().starts_with("/"))) {
    if (!parsed->has_userinfo()) return std::string(url);
    boost::urls::url u(*parsed);
    u.remove_userinfo();
    return std::string(u.buffer());
  }
  // Not an address the parser takes (a password with a "/" in it, say):
  // after a "//", everything up to the last "@" before the query is taken
  // as user information; without one (a bare "user:password@host"), only
  // an "@" before any "/".
  const std::size_t slashes = url.find("//");
  const std::size_t start = slashes == std::string_view::npos ? 0 : slashes + 2;
  const std::size_t end = std::min(url.find_first_of("?#", start), url.size());
  const std::size_t at = url.substr(0, end).rfind('@');
  if (at == std::string_view::npos || at < start) return std::string(url);
  if (slashes == std::string_view::npos && url.substr(0, at).find('/') != std::string_view::npos)
    return std::string(url);
  std::string out(url.substr(0, start));
  out.append(url.substr(at + 1));
  return out;
}

}  // namespace vantorel
