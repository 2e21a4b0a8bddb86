#include "infra/http_client.hpp"

#include <curl/curl.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <mutex>

#include "common/text.hpp"
#include "infra/atomic_file.hpp"
#include "infra/tls.hpp"

namespace vantorel::http {

namespace {

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

struct EasyDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
struct MimeDeleter {
  void operator()(curl_mime* m) const { curl_mime_free(m); }
};
struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};

// What the callbacks of one transfer write into.
struct Transfer {
  const Request* request = nullptr;
  Response response;
  std::FILE* sink = nullptr;
  std::FILE* source = nullptr;
  bool too_large = false;
  bool write_failed = false;
  bool aborted = false;
};

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::size_t n = size * count;
  if (t->sink) {
    if (std::fwrite(data, 1, n, t->sink) != n) {
      t->write_failed = true;
      return 0;
    }
    return n;
  }
  if (t->response.body.size() + n > t->request->max_response_bytes) {
    t->too_large = true;
    return 0;
  }
  t->response.body.append(data, n);
  return n;
}

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::size_t n = size * count;
  std::string_view line(data, n);
  if (line.starts_with("HTTP/")) {
    // A new response (after a redirect or an interim 1xx): start over.
    t->response.headers.clear();
    return n;
  }
  auto colon = line.find(':');
  if (colon == std::string_view::npos) return n;
  std::string name(trim(line.substr(0, colon)));
  for (char& c : name) c = lower(c);
  t->response.headers.push_back({std::move(name), std::string(trim(line.substr(colon + 1)))});
  return n;
}

std::size_t on_read(char* buffer, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::size_t got = std::fread(buffer, 1, size * count, t->source);
  if (got == 0 && std::ferror(t->source)) return CURL_READFUNC_ABORT;
  return got;
}

int on_progress(void* user, curl_off_t dltotal, curl_off_t dlnow, curl_off_t ultotal, curl_off_t ulnow) {
  auto* t = static_cast<Transfer*>(user);
  const Request& r = *t->request;
  if (r.cancel && r.cancel->load()) {
    t->aborted = true;
    return 1;
  }
  if (r.progress) {
    Progress p{static_cast<std::uint64_t>(ulnow), static_cast<std::uint64_t>(ultotal),
               static_cast<std::uint64_t>(dlnow), static_cast<std::uint64_t>(dltotal)};
    if (!r.progress(p)) {
      t->aborted = true;
      return 1;
    }
  }
  return 0;
}

}  // namespace

// The share handle: connection, DNS and TLS session caches of one Client.
struct Client::Shared {
  CURLSH* share = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;

  Shared() {
    share = curl_share_init();
    if (!share) return;
    curl_share_setopt(share, CURLSHOPT_LOCKFUNC, &Shared::lock);
    curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, &Shared::unlock);
    curl_share_setopt(share, CURLSHOPT_USERDATA, this);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  }
  ~Shared() {
    if (share) curl_share_cleanup(share);
  }
  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<Shared*>(user)->locks[static_cast<std::size_t>(data)].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* user) {
    static_cast<Shared*>(user)->locks[static_cast<std::size_t>(data)].unlock();
  }
};

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::optional<std::string> Response::header(std::string_view name) const {
  for (const auto& h : headers)
    if (text::iequals_ascii(h.name, name)) return h.value;
  return std::nullopt;
}

Client::Client(asio::thread_pool& pool, ClientOptions options) : pool_(pool), options_(std::move(options)) {
  global_init();
  shared_ = std::make_unique<Shared>();
}

Client::~Client() = default;

Result<Response> Client::perform(const Request& req) {
  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  if (!easy) return fail("http: could not create a transfer");
  CURL* c = easy.get();

  Transfer t;
  t.request = &req;
  char errbuf[CURL_ERROR_SIZE] = {0};

  curl_easy_setopt(c, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, req.follow_redirects ? 1L : 0L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(c, CURLOPT_ACCEPT_ENCODING, "");
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  if (auto file = tls::ca_file_override()) curl_easy_setopt(c, CURLOPT_CAINFO, file->c_str());
  if (auto dir = tls::ca_dir_override()) curl_easy_setopt(c, CURLOPT_CAPATH, dir->c_str());
  if (shared_ && shared_->share) curl_easy_setopt(c, CURLOPT_SHARE, shared_->share);
  if (req.timeout.count() > 0) curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(req.timeout.count()));
  if (req.connect_timeout.count() > 0)
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(req.connect_timeout.count()));
  if (req.stall_timeout.count() > 0) {
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, static_cast<long>(req.stall_timeout.count()));
  }
  if (options_.user_agent) curl_easy_setopt(c, CURLOPT_USERAGENT, options_.user_agent->c_str());

  // Headers: the client's defaults, then the request's own. "Expect:" turns
  // off the 100-continue round trip unless the caller asks for it.
  curl_slist* list = nullptr;
  bool has_expect = false;
  auto add_header = [&](const Header& h) {
    if (text::iequals_ascii(h.name, "expect")) has_expect = true;
    std::string line = h.value.empty() ? h.name + ";" : h.name + ": " + h.value;
    list = curl_slist_append(list, line.c_str());
  };
  for (const auto& h : options_.default_headers) add_header(h);
  for (const auto& h : req.headers) add_header(h);
  if (!has_expect) list = curl_slist_append(list, "Expect:");
  std::unique_ptr<curl_slist, SlistDeleter> headers(list);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());

  // Body.
  std::unique_ptr<curl_mime, MimeDeleter> mime;
  std::unique_ptr<std::FILE, FileCloser> source;
  const std::string& method = req.method;
  if (!req.multipart.empty()) {
    mime.reset(curl_mime_init(c));
    for (const auto& part : req.multipart) {
      curl_mimepart* p = curl_mime_addpart(mime.get());
      curl_mime_name(p, part.name.c_str());
      if (part.file_path) {
        if (curl_mime_filedata(p, part.file_path->c_str()) != CURLE_OK)
          return fail("http: cannot read " + *part.file_path);
      } else {
        curl_mime_data(p, part.data.data(), part.data.size());
      }
      if (part.filename) curl_mime_filename(p, part.filename->c_str());
      if (part.content_type) curl_mime_type(p, part.content_type->c_str());
    }
    curl_easy_setopt(c, CURLOPT_MIMEPOST, mime.get());
    if (method != "POST") curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
  } else if (req.body_file) {
    std::error_code ec;
    auto size = std::filesystem::file_size(*req.body_file, ec);
    if (ec) return fail("http: cannot read " + *req.body_file + ": " + ec.message());
    source.reset(std::fopen(req.body_file->c_str(), "rb"));
    if (!source) return fail("http: cannot open " + *req.body_file);
    t.source = source.get();
    curl_easy_setopt(c, CURLOPT_READFUNCTION, &on_read);
    curl_easy_setopt(c, CURLOPT_READDATA, &t);
    if (method == "POST") {
      curl_easy_setopt(c, CURLOPT_POST, 1L);
      curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(size));
    } else {
      curl_easy_setopt(c, CURLOPT_UPLOAD, 1L);
      curl_easy_setopt(c, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(size));
      if (method != "PUT") curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
    }
  } else if (method == "GET") {
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  } else if (method == "HEAD") {
    curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  } else {
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, req.body.data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
    if (method != "POST") curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
  }

  // Answer.
  std::unique_ptr<std::FILE, FileCloser> sink;
  std::string part_path;
  if (req.download_to) {
    part_path = *req.download_to + ".part";
    sink.reset(std::fopen(part_path.c_str(), "wb"));
    if (!sink) return fail("http: cannot create " + part_path);
    t.sink = sink.get();
  }
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &on_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, &on_header);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
  if (req.progress || req.cancel) {
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, &on_progress);
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, &t);
  }

  CURLcode code = curl_easy_perform(c);

  auto discard_part = [&] {
    if (!part_path.empty()) {
      sink.reset();
      std::error_code ec;
      std::filesystem::remove(part_path, ec);
    }
  };
  if (code != CURLE_OK) {
    discard_part();
    if (t.too_large) return fail("http: response body exceeds " + std::to_string(req.max_response_bytes) + " bytes");
    if (t.write_failed) return fail("http: cannot write " + part_path);
    if (t.aborted) return fail("http: transfer aborted");
    std::string msg = curl_easy_strerror(code);
    if (errbuf[0]) msg += std::string(": ") + errbuf;
    return fail(std::move(msg));
  }
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  t.response.status = static_cast<int>(status);
  char* effective = nullptr;
  if (curl_easy_getinfo(c, CURLINFO_EFFECTIVE_URL, &effective) == CURLE_OK && effective)
    t.response.effective_url = effective;
  if (!part_path.empty()) {
    const bool flushed = std::fflush(sink.get()) == 0;
    sink.reset();
    if (!flushed || !commit_file(part_path, *req.download_to)) {
      std::error_code ec;
      std::filesystem::remove(part_path, ec);
      return fail("http: cannot write " + *req.download_to);
    }
  }
  return std::move(t.response);
}

awaitable<Result<Response>> Client::send(Request request) {
  co_return co_await blocking(pool_, [&] { return perform(request); });
}

awaitable<Result<Response>> Client::get(std::string url, Headers headers) {
  Request r;
  r.url = std::move(url);
  r.headers = std::move(headers);
  co_return co_await send(std::move(r));
}

awaitable<Result<Response>> Client::post(std::string url, std::string body, std::string content_type, Headers headers) {
  Request r;
  r.method = "POST";
  r.url = std::move(url);
  r.body = std::move(body);
  r.headers.push_back({"Content-Type", std::move(content_type)});
  for (auto& h : headers) r.headers.push_back(std::move(h));
  co_return co_await send(std::move(r));
}

awaitable<Result<Response>> Client::post_json(std::string url, std::string json_text, Headers headers) {
  co_return co_await post(std::move(url), std::move(json_text), "application/json", std::move(headers));
}

awaitable<Result<Response>> Client::post_form(std::string url,
                                              const std::vector<std::pair<std::string, std::string>>& fields,
                                              Headers headers) {
  co_return co_await post(std::move(url), form_encode(fields), "application/x-www-form-urlencoded", std::move(headers));
}

std::string_view reason_phrase(int status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 103: return "Early Hints";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return "<unknown status code>";
  }
}

std::string status_text(int status) { return std::to_string(status) + " " + std::string(reason_phrase(status)); }

std::string url_encode(std::string_view text) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (unsigned char ch : text) {
    if ((ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') || ch == '-' || ch == '.' ||
        ch == '_' || ch == '~') {
      out.push_back(static_cast<char>(ch));
    } else {
      out.push_back('%');
      out.push_back(hex[ch >> 4]);
      out.push_back(hex[ch & 15]);
    }
  }
  return out;
}

std::string form_encode(const std::vector<std::pair<std::string, std::string>>& fields) {
  std::string out;
  for (const auto& [k, v] : fields) {
    if (!out.empty()) out.push_back('&');
    out += url_encode(k);
    out.push_back('=');
    out += url_encode(v);
  }
  return out;
}

}  // namespace vantorel::http
