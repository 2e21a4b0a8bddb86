/*
 * Builds the replies that handlers return and reads typed values out of their requests. Errors
 * from the layers below pass through ApiError, whose kind picks the status and the message prefix,
 * and end as a JSON body; refusals of malformed input are plain text instead. RequestContext works
 * on the connection's parsed request, and its query() parses the raw text once and keeps the
 * result. The typed readers of Query build on Query::text, so an absent key, a repeated key and a
 * bad value stay three distinct outcomes. Several accessors return views or references into the
 * request or context, which must outlive them.
 */
#include "server/http.hpp"

#include <openssl/crypto.h>

#include <cctype>
#include <charconv>
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "common/text.hpp"
#include "infra/url_query.hpp"
#include "model/json.hpp"
#include "server/router_impl.hpp"

namespace vantorel::server {

// ---------------------------------------------------------------------------
// Reply

Reply& Reply::set_header(std::string_view name, std::string value) {
  // The flag lives outside the lambda and is captured by reference, since the algorithm may copy
  // its predicate. The first match keeps its position and takes the new value, and later matches
  // are erased: setting "a" on [A, b, a] leaves [A, b].
  bool done = false;
  std::erase_if(headers_, [&](auto& h) {
    if (!text::iequals_ascii(h.first, name)) return false;
    if (!done) {
      h.second = std::move(value);
      done = true;
      return false;
    }
    return true;
  });
  // Reached with value still intact, because it is moved from above only when a header matched.
  if (!done) add_header(name, std::move(value));
  return *this;
}

Reply& Reply::add_header(std::string_view name, std::string value) {
  // Room for the usual few (a type, the CORS pair) in one allocation.
  if (headers_.empty()) headers_.reserve(4);
  headers_.emplace_back(std::string(name), std::move(value));
  return *this;
}

void Reply::remove_header(std::string_view name) {
  std::erase_if(headers_, [&](auto& h) { return text::iequals_ascii(h.first, name); });
}

// The pointer leads into headers_, so adding, setting or removing a header can invalidate it. Null
// means no such header, while an empty value gives a pointer to an empty string.
const std::string* Reply::header(std::string_view name) const {
  for (const auto& h : headers_)
    if (text::iequals_ascii(h.first, name)) return &h.second;
  return nullptr;
}

Reply json_reply(std::string json, unsigned status) {
  Reply r(status);
  r.add_header("content-type", "application/json");
  r.set_body(std::move(json));
  return r;
}

Reply text_reply(unsigned status, std::string text) {
  Reply r(status);
  r.add_header("content-type", "text/plain; charset=utf-8");
  r.set_body(std::move(text));
  return r;
}

Reply empty_reply(unsigned status) { return Reply(status); }

Reply not_implemented_reply() { return json_reply(R"({"error":"not implemented"})", 501); }

// ---------------------------------------------------------------------------
// JSON texts

std::string json_quote(std::string_view text) {
  std::string out;
  text::append_json_string(out, text);
  return out;
}

std::string error_body(std::string_view message) {
  std::string out = "{\"error\":";
  // The message goes through json_quote, so a quote or backslash inside it cannot break the JSON
  // around it.
  out += json_quote(message);
  out += '}';
  return out;
}

// ---------------------------------------------------------------------------
// ApiError

ApiError::Kind api_error_kind(ErrorKind kind) {
  // The switch has no default, which lets the compiler warn when a new ErrorKind is not mapped.
  // The return after it serves values outside the enumeration.
  switch (kind) {
    case ErrorKind::BadInput: return ApiError::Kind::BadRequest;
    case ErrorKind::NotFound: return ApiError::Kind::NotFound;
    case ErrorKind::Conflict: return ApiError::Kind::Conflict;
    case ErrorKind::Forbidden: return ApiError::Kind::Forbidden;
    case ErrorKind::Unavailable: return ApiError::Kind::ServiceUnavailable;
    case ErrorKind::Database: return ApiError::Kind::Database;
    case ErrorKind::Busy: return ApiError::Kind::DatabaseBusy;
    // These four share one kind, so they answer 500 with the "clip engine error: " prefix and
    // differ only in their text.
    case ErrorKind::NotLive:
    case ErrorKind::Cooldown:
    case ErrorKind::NoRecording:
    case ErrorKind::NoTimestampMapping: return ApiError::Kind::ClipEngineError;
    case ErrorKind::Internal:
    case ErrorKind::Outside: return ApiError::Kind::Internal;
  }
  return ApiError::Kind::Internal;
}

// A Busy error's own message is dropped for the fixed text, so the body matches that of
// database_busy().
ApiError::ApiError(const Error& e)
    : kind_(api_error_kind(e.kind)), text_(e.kind == ErrorKind::Busy ? std::string(kDatabaseBusyText) : e.message) {}

unsigned ApiError::status() const {
  switch (kind_) {
    case Kind::NotFound: return 404;
    case Kind::BadRequest: return 400;
    case Kind::Forbidden: return 403;
    case Kind::ServiceUnavailable:
    case Kind::DatabaseBusy: return 503;
    case Kind::Conflict: return 409;
    // Database, ClipEngineError and Internal land here.
    default: return 500;
  }
}

std::string ApiError::message() const {
  // DatabaseBusy, BadRequest and Internal go out without a prefix, so their text must read well
  // alone. The others gain one: NotFound with "clip 7" gives "not found: clip 7".
  switch (kind_) {
    case Kind::Database: return "database error: " + text_;
    case Kind::DatabaseBusy: return text_;
    case Kind::ClipEngineError: return "clip engine error: " + text_;
    case Kind::NotFound: return "not found: " + text_;
    case Kind::BadRequest: return text_;
    case Kind::Forbidden: return "forbidden: " + text_;
    case Kind::ServiceUnavailable: return "service unavailable: " + text_;
    case Kind::Conflict: return "conflict: " + text_;
    case Kind::Internal: return text_;
  }
  return text_;
}

Reply api_error_into_response(const ApiError& e) { return json_reply(error_body(e.message()), e.status()); }

ApiError::operator Reply() const { return api_error_into_response(*this); }

// ---------------------------------------------------------------------------
// Refusals

Reply query_refusal(std::string_view reason) {
  return text_reply(400, "Failed to deserialize query string: " + std::string(reason));
}
Reply json_syntax_refusal(std::string_view reason) {
  return text_reply(400, "Failed to parse the request body as JSON: " + std::string(reason));
}
Reply json_shape_refusal(std::string_view reason) {
  return text_reply(422, "Failed to deserialize the JSON body into the target type: " + std::string(reason));
}
Reply json_content_type_refusal() { return text_reply(415, "Expected request with `Content-Type: application/json`"); }
Reply invalid_url_refusal(std::string_view reason) { return text_reply(400, "Invalid URL: " + std::string(reason)); }

// ---------------------------------------------------------------------------
// Comparison

bool constant_time_equals(std::string_view a, std::string_view b) {
  // CRYPTO_memcmp reads the same count from both sides, so the lengths must agree first. The time
  // therefore depends on the lengths but not on where the bytes differ.
  if (a.size() != b.size()) return false;
  // An empty view may hold a null data pointer, so it is settled before the call.
  if (a.empty()) return true;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// ---------------------------------------------------------------------------
// Query

Query Query::parse(std::string_view raw) {
  // Splitting comes before decoding, so an encoded "%26" or "%3D" stays inside its name or value.
  // "a=1&&b&c=x=y" gives (a, "1"), (b, ""), (c, "x=y"): empty pieces are skipped, a name without
  // "=" gets an empty value, and only the first "=" divides.
  Query q;
  while (!raw.empty()) {
    auto amp = raw.find('&');
    auto piece = raw.substr(0, amp);
    if (!piece.empty()) {
      auto eq = piece.find('=');
      std::string name = percent_decode(piece.substr(0, eq), true);
      std::string value = eq == std::string_view::npos ? std::string() : percent_decode(piece.substr(eq + 1), true);
      q.pairs_.emplace_back(std::move(name), std::move(value));
    }
    // Needed before the next line: npos + 1 wraps to 0, which would take the same text again
    // without end.
    if (amp == std::string_view::npos) break;
    raw = raw.substr(amp + 1);
  }
  return q;
}

std::expected<std::optional<std::string>, Reply> Query::text(std::string_view key) const {
  // The scan runs on after a match to find a repeat. Only the requested key is checked: with
  // "a=1&a=2&b=3", text("b") gives "3" and text("a") is refused. "k=" counts as present with an
  // empty value.
  const std::string* found = nullptr;
  for (const auto& [k, v] : pairs_) {
    if (k != key) continue;
    if (found) return std::unexpected(query_refusal("duplicate field `" + std::string(key) + "`"));
    found = &v;
  }
  if (!found) return std::optional<std::string>{};
  return std::optional<std::string>{*found};
}

std::expected<std::optional<std::int64_t>, Reply> Query::i64(std::string_view key) const {
  auto t = text(key);
  if (!t) return std::unexpected(std::move(t.error()));
  // An absent key is a success holding nullopt, so the caller chooses the default. The outer error
  // is kept for refusals.
  if (!*t) return std::optional<std::int64_t>{};
  const std::string& s = **t;
  auto bad = [&](std::string_view why) {
    return std::unexpected(query_refusal("invalid value for `" + std::string(key) + "`: " + std::string(why)));
  };
  auto v = url::parse_query_integer<std::int64_t>(s);
  if (!v) return bad(text::describe(v.error()));
  return std::optional<std::int64_t>{*v};
}

std::expected<std::optional<double>, Reply> Query::number(std::string_view key) const {
  auto t = text(key);
  if (!t) return std::unexpected(std::move(t.error()));
  if (!*t) return std::optional<double>{};
  const std::string& s = **t;
  char* end = nullptr;
  // Empty text skips strtod and leaves end null; the s.empty() test that comes first below then
  // refuses it before end or s[0] is looked at.
  double v = s.empty() ? 0 : std::strtod(s.c_str(), &end);
  // strtod skips leading blanks and stops at the first character it cannot use, so both ends are
  // checked: " 1.5" and "1.5x" are refused, "1.5" passes.
  if (s.empty() || end != s.c_str() + s.size() || std::isspace(static_cast<unsigned char>(s[0])))
    return std::unexpected(query_refusal("invalid value for `" + std::string(key) + "`: invalid float literal"));
  return std::optional<double>{v};
}

std::expected<std::optional<bool>, Reply> Query::boolean(std::string_view key) const {
  auto t = text(key);
  if (!t) return std::unexpected(std::move(t.error()));
  if (!*t) return std::optional<bool>{};
  // The match is exact, so "1", "True" and an empty value are refused.
  if (**t == "true") return std::optional<bool>{true};
  if (**t == "false") return std::optional<bool>{false};
  return std::unexpected(
      query_refusal("invalid value for `" + std::string(key) + "`: provided string was not `true` or `false`"));
}

// ---------------------------------------------------------------------------
// RequestContext

RequestContext::RequestContext(std::shared_ptr<AppState> state, const ServerContext& server,
                               const detail::RawRequest& raw, std::string_view path, std::string_view query,
                               std::vector<std::pair<std::string_view, std::string>> params)
    : state_(std::move(state)), server_(server), raw_(raw), path_(path), query_(query), params_(std::move(params)) {}

std::string_view RequestContext::method() const { return raw_.msg->method_string(); }

bool RequestContext::is_head() const { return raw_.msg->method() == http::verb::head; }

// Looks at the whole target because query_ is empty both for "/x" and for "/x?".
bool RequestContext::has_query() const { return raw_.msg->target().find('?') != std::string_view::npos; }

std::optional<std::string_view> RequestContext::header(std::string_view name) const {
  auto it = raw_.msg->find(name);
  if (it == raw_.msg->end()) return std::nullopt;
  return it->value();
}

const std::string& RequestContext::body() const { return raw_.msg->body(); }

// The view points into params_, so it must not outlive this context.
std::string_view RequestContext::param(std::string_view name) const {
  for (const auto& [k, v] : params_)
    if (k == name) return v;
  return {};
}

std::int64_t RequestContext::id() const {
  auto v = param("id");
  std::int64_t out = 0;
  // std::from_chars takes a leading "-" but not a "+", so "+42" is read as "42".
  if (!v.empty() && v[0] == '+') v.remove_prefix(1);
  // The result is not checked, which relies on the router having validated the parameter. If the
  // route has no id, out stays 0.
  std::from_chars(v.data(), v.data() + v.size(), out);
  return out;
}

const Query& RequestContext::query() const {
  // This const method writes the cache, so two threads must not make the first call at once. The
  // returned reference lives as long as the context.
  if (!parsed_query_) parsed_query_ = Query::parse(query_);
  return *parsed_query_;
}

namespace {
// "application/json", or any "application/<x>+json", parameters allowed.
bool is_json_content_type(std::string_view v) {
  auto semi = v.find(';');
  // Without a ";" semi is npos and substr takes the whole value. "application/problem+json;
  // charset=utf-8" is cut to "application/problem+json", whose "+json" ending is accepted below.
  auto essence = v.substr(0, semi);
  while (!essence.empty() && (essence.back() == ' ' || essence.back() == '\t')) essence.remove_suffix(1);
  while (!essence.empty() && (essence.front() == ' ' || essence.front() == '\t')) essence.remove_prefix(1);
  auto slash = essence.find('/');
  if (slash == std::string_view::npos) return false;
  auto type = essence.substr(0, slash), sub = essence.substr(slash + 1);
  if (!text::iequals_ascii(type, "application")) return false;
  if (text::iequals_ascii(sub, "json")) return true;
  // More than five characters are required, so a bare "application/+json" with nothing before the
  // suffix is refused.
  return sub.size() > 5 && text::iequals_ascii(sub.substr(sub.size() - 5), "+json");
}
}  // namespace

std::expected<std::string_view, Reply> RequestContext::json_text() const {
  auto ct = header("content-type");
  // A missing header is refused like a wrong one. This runs before the syntax check, so a
  // malformed body of another type answers 415 rather than 400.
  if (!ct || !is_json_content_type(*ct)) return std::unexpected(json_content_type_refusal());
  const std::string& b = body();
  if (auto checked = model::check_json(b); !checked)
    return std::unexpected(json_syntax_refusal(checked.error().message));
  // The view refers to the request's own body, not to a copy, so a reader must copy what it keeps
  // beyond the request.
  return std::string_view(b);
}

}  // namespace vantorel::server
