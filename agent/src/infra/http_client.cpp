#include "infra/http_client.hpp"

#include <curl/curl.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <deque>
#include <filesystem>
#include <map>
#include <mutex>
#include <unordered_map>

#include "common/text.hpp"
#include "infra/atomic_file.hpp"
#include "infra/io_context_of.hpp"
#include "infra/tls.hpp"

namespace vantorel::http {

namespace {

using Clock = std::chrono::steady_clock;
using Channel = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

// How often the engine looks for stalled and flagged transfers.
constexpr auto kTick = std::chrono::milliseconds(250);
// curl's buffers for transfers to and from files (its defaults are 16 and 64 kB).
constexpr long kFileBufferBytes = 1024 * 1024;

struct GroupLimit {
  std::string_view name;
  std::size_t limit;
};
constexpr GroupLimit kGroupLimits[] = {{"ai", 8}, {"upload", 4}, {"download", 4}, {"relay", 8}};
constexpr std::size_t kDefaultGroupLimit = 16;

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

std::string errno_text(int e) { return std::strerror(e); }

// What a connection that died before the answer means for a request that is
// never sent twice.
constexpr std::string_view kAnswerLost = "the platform may have acted: the answer was lost";

bool has_body_file(const Request& r) { return r.body_file || r.body_file_fd >= 0; }

bool cancelled(const asio::cancellation_state& cs) { return cs.cancelled() != asio::cancellation_type::none; }

// ---------------------------------------------------------------------------
// The slots of one concurrency group. A request takes a slot before its
// transfer starts and gives it back when the transfer leaves the multi
// handle; a request that finds none waits in line on a channel of its own.
class Gate {
public:
  struct Waiter {
    explicit Waiter(const asio::any_io_executor& ex) : ch(ex, 1) {}
    Channel ch;
    bool granted = false;  // guarded by the gate's mutex
  };

  explicit Gate(std::size_t limit) : limit_(limit) {}

  // A slot at once (nullptr), or the place in line to wait on.
  std::shared_ptr<Waiter> take_or_queue(const asio::any_io_executor& ex) {
    std::lock_guard lk(m_);
    if (used_ < limit_ && queue_.empty()) {
      ++used_;
      return nullptr;
    }
    auto w = std::make_shared<Waiter>(ex);
    queue_.push_back(w);
    return w;
  }
  // After the wait (woken or cancelled): whether the slot was handed over.
  // A waiter that got none leaves the line.
  bool settle(const std::shared_ptr<Waiter>& w) {
    std::lock_guard lk(m_);
    if (w->granted) return true;
    std::erase(queue_, w);
    return false;
  }
  // Hands the slot to the first in line, or frees it.
  void release() {
    std::lock_guard lk(m_);
    if (!queue_.empty()) {
      auto w = std::move(queue_.front());
      queue_.pop_front();
      w->granted = true;
      w->ch.try_send(boost::system::error_code{});
      return;
    }
    --used_;
  }

private:
  std::mutex m_;
  const std::size_t limit_;
  std::size_t used_ = 0;
  std::deque<std::shared_ptr<Waiter>> queue_;
};

// A slot held; given back when it goes.
class Slot {
public:
  Slot() = default;
  explicit Slot(std::shared_ptr<Gate> gate) : gate_(std::move(gate)) {}
  Slot(Slot&& o) noexcept = default;
  Slot& operator=(Slot&& o) noexcept {
    if (this != &o) {
      reset();
      gate_ = std::move(o.gate_);
    }
    return *this;
  }
  Slot(const Slot&) = delete;
  Slot& operator=(const Slot&) = delete;
  ~Slot() { reset(); }
  void reset() {
    if (auto g = std::move(gate_)) g->release();
    gate_.reset();
  }

private:
  std::shared_ptr<Gate> gate_;
};

// ---------------------------------------------------------------------------
// One request in flight: the easy handle, what its callbacks write into and
// the files it reads and writes. Owned by the awaiting coroutine and, while
// it is in the multi handle, by the engine too.
enum class Ending { none, cancelled, stalled };

struct Transfer {
  Transfer(Request r, const asio::any_io_executor& ex) : request(std::move(r)), done(ex, 1) {}
  ~Transfer() {
    if (easy) curl_easy_cleanup(easy);
    if (mime) curl_mime_free(mime);
    if (header_list) curl_slist_free_all(header_list);
    if (source_fd >= 0 && owns_source) ::close(source_fd);
    if (digest) EVP_MD_CTX_free(digest);
    discard_part();
  }
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;

  bool uses_files() const {
    return request.download_to ||
           (!request.multipart.empty() &&
            std::any_of(request.multipart.begin(), request.multipart.end(),
                        [](const MultipartPart& p) { return p.file_path.has_value(); })) ||
           (request.multipart.empty() && !request.body_source && has_body_file(request));
  }
  // The body file's name in messages.
  std::string source_name() const { return request.body_file ? *request.body_file : std::string("the body file"); }

  Status prepare(const ClientOptions& options);
  Status open_source();
  Status commit();

  // The caller gave up on the transfer: no callback of the caller's runs
  // after this, and the partial download is gone.
  void abandon() {
    std::lock_guard lk(guard);
    abandoned = true;
    discard_part();
  }
  void discard_part() {
    if (sink) {
      std::fclose(sink);
      sink = nullptr;
    }
    if (!part_path.empty()) {
      std::error_code ec;
      std::filesystem::remove(part_path, ec);
      part_path.clear();
    }
  }
  void moved() { last_moved = Clock::now(); }
  std::string error_text() const;
  // Whether a request that is never sent twice lost its connection once
  // it had gone out, so that the server may have acted on it.
  bool answer_lost() const {
    if (is_idempotent(request.method)) return false;
    return code == CURLE_GOT_NOTHING || code == CURLE_RECV_ERROR || code == CURLE_PARTIAL_FILE ||
           (code == CURLE_SEND_ERROR && last_up > 0);
  }

  Request request;
  CURL* easy = nullptr;
  curl_slist* header_list = nullptr;
  curl_mime* mime = nullptr;
  char errbuf[CURL_ERROR_SIZE] = {0};
  Response response;

  // The body file (its range) and the download's ".part" file.
  // Read with pread from source_pos, so that a descriptor the caller lends
  // may serve several transfers at once.
  int source_fd = -1;
  bool owns_source = false;
  std::uint64_t source_start = 0, source_length = 0, source_left = 0, source_pos = 0;
  std::FILE* sink = nullptr;
  std::string part_path;
  // The running SHA-256 of the download (hash_download).
  EVP_MD_CTX* digest = nullptr;

  // Written on the engine's strand before `done` is signalled.
  Channel done;
  CURLcode code = CURLE_OK;
  Ending ending = Ending::none;
  bool too_large = false;
  bool write_failed = false;
  bool aborted = false;
  std::string source_error;
  Slot slot;
  Clock::time_point last_moved = Clock::now();
  curl_off_t last_up = 0, last_down = 0;

  // Held while a callback of the caller's runs or the download file is
  // written, and while the caller abandons the transfer.
  std::mutex guard;
  bool abandoned = false;
};

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  t->moved();
  if (t->request.download_to) {
    std::lock_guard lk(t->guard);
    if (t->abandoned || !t->sink) return 0;
    if (std::fwrite(data, 1, n, t->sink) != n) {
      t->write_failed = true;
      return 0;
    }
    if (t->digest && EVP_DigestUpdate(t->digest, data, n) != 1) {
      t->write_failed = true;
      return 0;
    }
    return n;
  }
  if (t->response.body.size() + n > t->request.max_response_bytes) {
    t->too_large = true;
    return 0;
  }
  t->response.body.append(data, n);
  return n;
}

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  t->moved();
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
  const std::size_t room = size * count;
  if (t->request.body_source) {
    std::lock_guard lk(t->guard);
    if (t->abandoned) return CURL_READFUNC_ABORT;
    auto got = t->request.body_source(std::span<char>(buffer, room));
    if (!got) {
      t->source_error = "body source: " + got.error().message;
      return CURL_READFUNC_ABORT;
    }
    if (*got > room) {
      t->source_error = "body source: gave more bytes than there was room for";
      return CURL_READFUNC_ABORT;
    }
    if (*got) t->moved();
    return *got;
  }
  const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(room, t->source_left));
  if (want == 0) return 0;
  ssize_t got;
  do {
    got = ::pread(t->source_fd, buffer, want, static_cast<off_t>(t->source_pos));
  } while (got < 0 && errno == EINTR);
  if (got < 0) {
    t->source_error = "cannot read " + t->source_name() + ": " + errno_text(errno);
    return CURL_READFUNC_ABORT;
  }
  if (got == 0) {
    t->source_error = t->source_name() + " ended before the bytes to send";
    return CURL_READFUNC_ABORT;
  }
  t->source_left -= static_cast<std::uint64_t>(got);
  t->source_pos += static_cast<std::uint64_t>(got);
  t->moved();
  return static_cast<std::size_t>(got);
}

// Rewinds the body file when curl sends it again (a redirect that keeps the method).
int on_seek(void* user, curl_off_t offset, int origin) {
  auto* t = static_cast<Transfer*>(user);
  if (t->source_fd < 0 || origin != SEEK_SET || offset < 0 || static_cast<std::uint64_t>(offset) > t->source_length)
    return CURL_SEEKFUNC_CANTSEEK;
  t->source_pos = t->source_start + static_cast<std::uint64_t>(offset);
  t->source_left = t->source_length - static_cast<std::uint64_t>(offset);
  return CURL_SEEKFUNC_OK;
}

int on_progress(void* user, curl_off_t dltotal, curl_off_t dlnow, curl_off_t ultotal, curl_off_t ulnow) {
  auto* t = static_cast<Transfer*>(user);
  if (dlnow != t->last_down || ulnow != t->last_up) {
    t->last_down = dlnow;
    t->last_up = ulnow;
    t->moved();
  }
  const Request& r = t->request;
  if (r.cancel && r.cancel->load()) {
    t->aborted = true;
    return 1;
  }
  if (r.progress) {
    std::lock_guard lk(t->guard);
    if (t->abandoned) return 1;
    Progress p{static_cast<std::uint64_t>(ulnow), static_cast<std::uint64_t>(ultotal),
               static_cast<std::uint64_t>(dlnow), static_cast<std::uint64_t>(dltotal)};
    if (!r.progress(p)) {
      t->aborted = true;
      return 1;
    }
  }
  return 0;
}

Status Transfer::open_source() {
  const std::string path = source_name();
  if (request.body_file_fd >= 0) {
    source_fd = request.body_file_fd;
  } else {
    source_fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (source_fd < 0) return fail("http: cannot open " + path + ": " + errno_text(errno));
    owns_source = true;
  }
  struct stat st {};
  if (::fstat(source_fd, &st) != 0) return fail("http: cannot read " + path + ": " + errno_text(errno));
  const auto size = static_cast<std::uint64_t>(st.st_size);
  const std::uint64_t offset = request.body_file_offset;
  if (offset > size)
    return fail("http: offset " + std::to_string(offset) + " lies beyond the end of " + path + " (" +
                std::to_string(size) + " bytes)");
  std::uint64_t length = size - offset;
  if (request.body_file_length) {
    if (*request.body_file_length > length)
      return fail("http: the range of " + std::to_string(*request.body_file_length) + " bytes at " +
                  std::to_string(offset) + " runs past the end of " + path + " (" + std::to_string(size) + " bytes)");
    length = *request.body_file_length;
  }
  source_start = offset;
  source_pos = offset;
  source_length = length;
  source_left = length;
  return {};
}

Status Transfer::prepare(const ClientOptions& options) {
  easy = curl_easy_init();
  if (!easy) return fail("http: could not create a transfer");
  CURL* c = easy;
  const Request& req = request;

  curl_easy_setopt(c, CURLOPT_PRIVATE, this);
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
  if (req.timeout.count() > 0) curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(req.timeout.count()));
  if (req.connect_timeout.count() > 0)
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(req.connect_timeout.count()));
  if (options.user_agent) curl_easy_setopt(c, CURLOPT_USERAGENT, options.user_agent->c_str());

  // Headers: the client's defaults, then the request's own. "Expect:" turns
  // off the 100-continue round trip unless the caller asks for it.
  bool has_expect = false;
  auto add_header = [&](const Header& h) {
    if (text::iequals_ascii(h.name, "expect")) has_expect = true;
    std::string line = h.value.empty() ? h.name + ";" : h.name + ": " + h.value;
    header_list = curl_slist_append(header_list, line.c_str());
  };
  for (const auto& h : options.default_headers) add_header(h);
  for (const auto& h : req.headers) add_header(h);
  if (!has_expect) header_list = curl_slist_append(header_list, "Expect:");
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, header_list);

  // A reused keep-alive connection that closes before the answer makes curl
  // send the request again on a new one. That is right for a read and wrong
  // for a request that creates something, which the server may have acted
  // on: such a request goes out on a connection of its own, which curl never
  // retries, so a connection that dies is an error of this attempt.
  if (!is_idempotent(req.method)) curl_easy_setopt(c, CURLOPT_FRESH_CONNECT, 1L);

  // Body.
  const std::string& method = req.method;
  auto streamed = [&](std::optional<std::uint64_t> size) {
    curl_easy_setopt(c, CURLOPT_READFUNCTION, &on_read);
    curl_easy_setopt(c, CURLOPT_READDATA, this);
    curl_easy_setopt(c, CURLOPT_SEEKFUNCTION, &on_seek);
    curl_easy_setopt(c, CURLOPT_SEEKDATA, this);
    curl_easy_setopt(c, CURLOPT_UPLOAD_BUFFERSIZE, kFileBufferBytes);
    const curl_off_t length = size ? static_cast<curl_off_t>(*size) : -1;
    if (method == "POST") {
      curl_easy_setopt(c, CURLOPT_POST, 1L);
      curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, length);
    } else {
      curl_easy_setopt(c, CURLOPT_UPLOAD, 1L);
      curl_easy_setopt(c, CURLOPT_INFILESIZE_LARGE, length);
      if (method != "PUT") curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
    }
  };
  if (!req.multipart.empty()) {
    mime = curl_mime_init(c);
    for (const auto& part : req.multipart) {
      curl_mimepart* p = curl_mime_addpart(mime);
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
    curl_easy_setopt(c, CURLOPT_MIMEPOST, mime);
    curl_easy_setopt(c, CURLOPT_UPLOAD_BUFFERSIZE, kFileBufferBytes);
    if (method != "POST") curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
  } else if (req.body_source) {
    streamed(req.body_source_size);
  } else if (has_body_file(req)) {
    if (auto opened = open_source(); !opened) return opened;
    streamed(source_length);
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
  if (req.download_to) {
    const std::string path = *req.download_to + ".part";
    sink = std::fopen(path.c_str(), "wb");
    if (!sink) return fail("http: cannot create " + path + ": " + errno_text(errno));
    part_path = path;
    curl_easy_setopt(c, CURLOPT_BUFFERSIZE, kFileBufferBytes);
    if (req.hash_download) {
      digest = EVP_MD_CTX_new();
      if (!digest || EVP_DigestInit_ex(digest, EVP_sha256(), nullptr) != 1) return fail("http: cannot start SHA-256");
    }
  }
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &on_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, this);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, &on_header);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, this);
  // Always on: the progress counts are what tells a slow transfer from a stalled one.
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, &on_progress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, this);
  return {};
}

// Closes the download and renames it over its target (on the blocking pool).
Status Transfer::commit() {
  const bool flushed = std::fflush(sink) == 0;
  const bool closed = std::fclose(sink) == 0;
  sink = nullptr;
  const std::string part = std::exchange(part_path, std::string());
  if (!flushed || !closed) {
    std::error_code ec;
    std::filesystem::remove(part, ec);
    return fail("http: cannot write " + *request.download_to);
  }
  if (auto committed = commit_file(part, *request.download_to); !committed)
    return fail("http: cannot write " + *request.download_to + ": " + committed.error().message);
  return {};
}

std::string Transfer::error_text() const {
  if (ending == Ending::stalled)
    return "http: stalled: no byte moved for " + std::to_string(request.stall_timeout.count()) + " ms";
  if (ending == Ending::cancelled || aborted) return "http: transfer aborted";
  if (too_large) return "http: response body exceeds " + std::to_string(request.max_response_bytes) + " bytes";
  if (write_failed) return "http: cannot write " + *request.download_to + ".part";
  if (!source_error.empty()) return "http: " + source_error;
  std::string msg = curl_easy_strerror(code);
  if (errbuf[0]) msg += std::string(": ") + errbuf;
  if (answer_lost()) msg.append(" (").append(kAnswerLost).append(")");
  return msg;
}

// ---------------------------------------------------------------------------
// The multi handle of one io_context and the loop that drives it. Every
// call into the multi handle runs on the engine's strand, and none from
// inside a curl callback: curl's socket and timer callbacks only arm waits,
// whose completions call curl_multi_socket_action.
class Engine : public asio::execution_context::service {
public:
  static inline asio::execution_context::id id;

  explicit Engine(asio::io_context& io)
      : service(io), base_(io.get_executor()), strand_(asio::make_strand(base_)), curl_timer_(strand_), tick_(strand_) {
    {
      // The services this one stands on register before it, so they shut
      // down after it and outlive what it holds.
      asio::posix::stream_descriptor descriptors(strand_);
      Channel channels(base_, 1);
    }
    multi_ = curl_multi_init();
    curl_multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, &Engine::on_socket);
    curl_multi_setopt(multi_, CURLMOPT_SOCKETDATA, this);
    curl_multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, &Engine::on_timer);
    curl_multi_setopt(multi_, CURLMOPT_TIMERDATA, this);
  }
  ~Engine() override { close_all(); }

  std::shared_ptr<Gate> gate(const std::string& name) {
    std::lock_guard lk(gates_m_);
    auto it = gates_.find(name);
    if (it == gates_.end()) it = gates_.emplace(name, std::make_shared<Gate>(service_limit(name))).first;
    return it->second;
  }

  // Puts the transfer into the multi handle (it holds its slot by now).
  void start(std::shared_ptr<Transfer> t) {
    asio::post(strand_, [this, t = std::move(t)]() mutable { add(std::move(t)); });
  }
  // Takes an abandoned transfer out of the multi handle.
  void stop(std::shared_ptr<Transfer> t) {
    asio::post(strand_, [this, t = std::move(t)] {
      if (auto it = running_.find(t->easy); it != running_.end() && it->second == t)
        finish(t->easy, CURLE_ABORTED_BY_CALLBACK, Ending::cancelled);
    });
  }

private:
  struct Socket {
    Socket(const asio::any_io_executor& ex, bool own) : desc(ex), owned(own) {}
    asio::posix::stream_descriptor desc;
    bool owned;    // opened through on_open; else a descriptor of curl's own, watched through a duplicate
    int want = 0;  // the CURL_POLL_* bits curl asked for
    bool reading = false, writing = false;  // a wait is pending
    unsigned read_gen = 0, write_gen = 0;   // a completion of an older wait is stale
    bool closed = false;
  };
  using Sockets = std::unordered_map<curl_socket_t, std::shared_ptr<Socket>>;

  void shutdown() override { close_all(); }

  void close_all() {
    if (shut_) return;
    shut_ = true;
    curl_timer_.cancel();
    tick_.cancel();
    auto running = std::move(running_);
    running_.clear();
    for (auto& [easy, t] : running) {
      curl_multi_remove_handle(multi_, easy);
      t->slot.reset();
    }
    running.clear();
    // Closes the connections it keeps: their descriptors leave through on_close.
    if (multi_) curl_multi_cleanup(multi_);
    multi_ = nullptr;
    for (auto& [fd, s] : sockets_) forget(*s);
    sockets_.clear();
  }

  void add(std::shared_ptr<Transfer> t) {
    if (shut_) return;
    {
      std::lock_guard lk(t->guard);
      if (t->abandoned) return;
    }
    curl_easy_setopt(t->easy, CURLOPT_OPENSOCKETFUNCTION, &Engine::on_open);
    curl_easy_setopt(t->easy, CURLOPT_OPENSOCKETDATA, this);
    curl_easy_setopt(t->easy, CURLOPT_CLOSESOCKETFUNCTION, &Engine::on_close);
    curl_easy_setopt(t->easy, CURLOPT_CLOSESOCKETDATA, this);
    t->moved();
    if (curl_multi_add_handle(multi_, t->easy) != CURLM_OK) {
      t->code = CURLE_FAILED_INIT;
      std::snprintf(t->errbuf, sizeof t->errbuf, "%s", "could not start the transfer");
      t->slot.reset();
      t->done.try_send(boost::system::error_code{});
      return;
    }
    running_.emplace(t->easy, std::move(t));
    keep_ticking();
  }

  // The transfer leaves the multi handle, gives back its slot and wakes its coroutine.
  void finish(CURL* easy, CURLcode code, Ending ending) {
    auto it = running_.find(easy);
    if (it == running_.end()) return;
    std::shared_ptr<Transfer> t = std::move(it->second);
    running_.erase(it);
    curl_multi_remove_handle(multi_, easy);
    t->code = code;
    if (ending != Ending::none) t->ending = ending;
    t->slot.reset();
    t->done.try_send(boost::system::error_code{});
  }

  void act(curl_socket_t fd, int events) {
    if (shut_) return;
    int still_running = 0;
    curl_multi_socket_action(multi_, fd, events, &still_running);
    int left = 0;
    while (CURLMsg* m = curl_multi_info_read(multi_, &left)) {
      if (m->msg != CURLMSG_DONE) continue;
      CURL* easy = m->easy_handle;
      const CURLcode code = m->data.result;
      finish(easy, code, Ending::none);
    }
  }

  // Stall limits and cancel flags, looked at a few times a second while transfers run.
  void keep_ticking() {
    if (ticking_ || running_.empty() || shut_) return;
    ticking_ = true;
    tick_.expires_after(kTick);
    tick_.async_wait([this](boost::system::error_code ec) {
      ticking_ = false;
      if (ec || shut_) return;
      const auto now = Clock::now();
      std::vector<std::pair<CURL*, Ending>> ended;
      for (const auto& [easy, t] : running_) {
        const Request& r = t->request;
        if (r.cancel && r.cancel->load())
          ended.emplace_back(easy, Ending::cancelled);
        else if (r.stall_timeout.count() > 0 && now - t->last_moved >= r.stall_timeout)
          ended.emplace_back(easy, Ending::stalled);
      }
      for (auto [easy, why] : ended) finish(easy, CURLE_ABORTED_BY_CALLBACK, why);
      keep_ticking();
    });
  }

  // curl's socket callback: what to watch on `fd` now.
  static int on_socket(CURL*, curl_socket_t fd, int what, void* user, void*) {
    static_cast<Engine*>(user)->watch(fd, what);
    return 0;
  }

  void watch(curl_socket_t fd, int what) {
    auto it = sockets_.find(fd);
    if (what == CURL_POLL_REMOVE) {
      if (it == sockets_.end()) return;
      if (it->second->owned) {
        it->second->want = 0;
        quiet(*it->second);
      } else {
        forget(*it->second);
        sockets_.erase(it);
      }
      return;
    }
    std::shared_ptr<Socket> s;
    if (it != sockets_.end()) {
      s = it->second;
    } else {
      // A descriptor curl made itself (the resolver's wake-up pipe). Curl
      // may close it before it says so: watch a duplicate, ours to close.
      const int dup = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
      if (dup < 0) return;
      s = std::make_shared<Socket>(strand_, false);
      boost::system::error_code ec;
      s->desc.assign(dup, ec);
      if (ec) {
        ::close(dup);
        return;
      }
      sockets_.emplace(fd, s);
    }
    const int dropped = s->want & ~what;
    s->want = what;
    if (dropped & (CURL_POLL_IN | CURL_POLL_OUT)) quiet(*s);
    arm(s, fd);
  }

  // Ends the waits on a socket (curl wants less of it, or nothing).
  static void quiet(Socket& s) {
    ++s.read_gen;
    ++s.write_gen;
    s.reading = s.writing = false;
    boost::system::error_code ec;
    s.desc.cancel(ec);
  }

  // Lets go of a socket's descriptor: closes the duplicate of one of curl's
  // own, releases one opened through on_open (curl closes it).
  static void forget(Socket& s) {
    quiet(s);
    s.closed = true;
    boost::system::error_code ec;
    if (s.owned)
      s.desc.release();
    else
      s.desc.close(ec);
  }

  void arm(const std::shared_ptr<Socket>& s, curl_socket_t fd) {
    if (shut_ || s->closed) return;
    if ((s->want & CURL_POLL_IN) && !s->reading) {
      s->reading = true;
      const unsigned gen = ++s->read_gen;
      s->desc.async_wait(asio::posix::descriptor_base::wait_read, [this, s, fd, gen](boost::system::error_code ec) {
        if (gen != s->read_gen) return;
        s->reading = false;
        if (ec || s->closed || shut_ || !(s->want & CURL_POLL_IN)) return;
        act(fd, CURL_CSELECT_IN);
        arm(s, fd);
      });
    }
    if ((s->want & CURL_POLL_OUT) && !s->writing) {
      s->writing = true;
      const unsigned gen = ++s->write_gen;
      s->desc.async_wait(asio::posix::descriptor_base::wait_write, [this, s, fd, gen](boost::system::error_code ec) {
        if (gen != s->write_gen) return;
        s->writing = false;
        if (ec || s->closed || shut_ || !(s->want & CURL_POLL_OUT)) return;
        act(fd, CURL_CSELECT_OUT);
        arm(s, fd);
      });
    }
  }

  // curl's timer callback: call back in `ms` (0: at once, from the loop; -1: never).
  static int on_timer(CURLM*, long ms, void* user) {
    auto* e = static_cast<Engine*>(user);
    if (e->shut_) return 0;
    if (ms < 0) {
      e->curl_timer_.cancel();
      return 0;
    }
    e->curl_timer_.expires_after(std::chrono::milliseconds(ms));
    e->curl_timer_.async_wait([e](boost::system::error_code ec) {
      if (!ec) e->act(CURL_SOCKET_TIMEOUT, 0);
    });
    return 0;
  }

  // curl's own socket() and close(), so that a descriptor is watched from
  // the moment it exists and released before its socket closes.
  static curl_socket_t on_open(void* user, curlsocktype purpose, curl_sockaddr* addr) {
    auto* e = static_cast<Engine*>(user);
    if (e->shut_ || purpose != CURLSOCKTYPE_IPCXN) return CURL_SOCKET_BAD;
    const int fd = ::socket(addr->family, addr->socktype | SOCK_CLOEXEC, addr->protocol);
    if (fd < 0) return CURL_SOCKET_BAD;
    if (auto it = e->sockets_.find(fd); it != e->sockets_.end()) {
      // A duplicate still kept for a descriptor of curl's that is gone.
      forget(*it->second);
      e->sockets_.erase(it);
    }
    auto s = std::make_shared<Socket>(e->strand_, true);
    boost::system::error_code ec;
    s->desc.assign(fd, ec);
    if (ec) {
      ::close(fd);
      return CURL_SOCKET_BAD;
    }
    e->sockets_.emplace(fd, std::move(s));
    return fd;
  }

  static int on_close(void* user, curl_socket_t fd) {
    auto* e = static_cast<Engine*>(user);
    if (auto it = e->sockets_.find(fd); it != e->sockets_.end()) {
      forget(*it->second);
      e->sockets_.erase(it);
    }
    return ::close(fd);
  }

  asio::any_io_executor base_;
  asio::strand<asio::any_io_executor> strand_;
  asio::steady_timer curl_timer_;
  asio::steady_timer tick_;
  bool ticking_ = false;
  bool shut_ = false;
  CURLM* multi_ = nullptr;
  std::unordered_map<CURL*, std::shared_ptr<Transfer>> running_;
  Sockets sockets_;
  std::mutex gates_m_;
  std::map<std::string, std::shared_ptr<Gate>, std::less<>> gates_;
};

void add_secret(std::vector<std::string>& out, std::string_view s) {
  // Short values ("1", "en", "gzip") are no secret and would blot out ordinary words.
  if (s.size() >= 4) out.emplace_back(s);
}

}  // namespace

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool answer_was_lost(const Error& error) { return error.message.find(kAnswerLost) != std::string::npos; }

bool is_idempotent(std::string_view method) {
  for (std::string_view m : {"GET", "HEAD", "OPTIONS", "PUT", "DELETE"})
    if (text::iequals_ascii(method, m)) return true;
  return false;
}

std::size_t service_limit(std::string_view service) {
  for (const auto& g : kGroupLimits)
    if (g.name == service) return g.limit;
  // "upload:youtube": a group of its own, as large as "upload".
  if (const auto colon = service.find(':'); colon != std::string_view::npos)
    for (const auto& g : kGroupLimits)
      if (g.name == service.substr(0, colon)) return g.limit;
  return kDefaultGroupLimit;
}

std::string redact_request(std::string text, const Request& request, const Headers& extra) {
  std::vector<std::string> secrets;
  const std::string_view url = request.url;
  if (auto q = url.find('?'); q != std::string_view::npos) {
    std::string_view query = url.substr(q + 1);
    query = query.substr(0, query.find('#'));
    add_secret(secrets, query);
    while (!query.empty()) {
      const auto amp = query.find('&');
      std::string_view pair = query.substr(0, amp);
      const auto eq = pair.find('=');
      add_secret(secrets, eq == std::string_view::npos ? pair : pair.substr(eq + 1));
      if (amp == std::string_view::npos) break;
      query.remove_prefix(amp + 1);
    }
  }
  auto header_values = [&](const Headers& headers) {
    for (const auto& h : headers) {
      const std::string_view v = trim(h.value);
      add_secret(secrets, v);
      // "Bearer <token>", "Basic <credentials>": the credential on its own too.
      if (auto sp = v.rfind(' '); sp != std::string_view::npos) add_secret(secrets, trim(v.substr(sp + 1)));
    }
  };
  header_values(request.headers);
  header_values(extra);
  // Longest first, so that a whole query goes before the values inside it.
  std::sort(secrets.begin(), secrets.end(), [](const auto& a, const auto& b) { return a.size() > b.size(); });
  static constexpr std::string_view kMark = "<redacted>";
  for (const auto& s : secrets) {
    for (auto at = text.find(s); at != std::string::npos; at = text.find(s, at + kMark.size()))
      text.replace(at, s.size(), kMark);
  }
  return text;
}

std::optional<std::string> Response::header(std::string_view name) const {
  for (const auto& h : headers)
    if (text::iequals_ascii(h.name, name)) return h.value;
  return std::nullopt;
}

Client::Client(asio::thread_pool& pool, ClientOptions options) : pool_(pool), options_(std::move(options)) {
  global_init();
}

Client::~Client() = default;

awaitable<Result<Response>> Client::send(Request request) {
  const auto ex = co_await asio::this_coro::executor;
  asio::io_context* io = io_context_of(ex);
  if (!io) co_return fail("http: the calling coroutine does not run on an io_context");
  Engine& engine = asio::use_service<Engine>(*io);
  auto t = std::make_shared<Transfer>(std::move(request), ex);
  const Request& req = t->request;
  auto failed = [&](std::string message) {
    return fail(redact_request(std::move(message), req, options_.default_headers));
  };
  const std::string aborted = "http: transfer aborted";
  if (req.cancel && req.cancel->load()) co_return failed(aborted);

  // Files are opened on the blocking pool; the rest is set up here.
  Status ready;
  if (t->uses_files())
    ready = co_await blocking(pool_, [&] { return t->prepare(options_); });
  else
    ready = t->prepare(options_);
  if (!ready) co_return failed(ready.error().message);

  // After a cancellation every further co_await would throw: each wait
  // below looks first.
  if (cancelled(co_await asio::this_coro::cancellation_state)) co_return failed(aborted);
  auto gate = engine.gate(req.service);
  if (auto waiter = gate->take_or_queue(ex)) {
    auto [ec] = co_await waiter->ch.async_receive(asio::as_tuple(use_awaitable));
    if (!gate->settle(waiter)) co_return failed(aborted);
    t->slot = Slot(gate);
    if (ec) co_return failed(aborted);
  } else {
    t->slot = Slot(gate);
  }
  if (req.cancel && req.cancel->load()) co_return failed(aborted);

  engine.start(t);
  if (cancelled(co_await asio::this_coro::cancellation_state)) {
    t->abandon();
    engine.stop(t);
    co_return failed(aborted);
  }
  auto [ec] = co_await t->done.async_receive(asio::as_tuple(use_awaitable));
  if (ec) {
    // Cancelled: no callback of the caller's runs after this, and the
    // engine drops the handle on its next turn.
    t->abandon();
    engine.stop(t);
    co_return failed(aborted);
  }
  if (t->code != CURLE_OK) {
    t->discard_part();
    co_return failed(t->error_text());
  }
  long status = 0;
  curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &status);
  t->response.status = static_cast<int>(status);
  char* effective = nullptr;
  if (curl_easy_getinfo(t->easy, CURLINFO_EFFECTIVE_URL, &effective) == CURLE_OK && effective)
    t->response.effective_url = effective;
  if (t->sink) {
    if (cancelled(co_await asio::this_coro::cancellation_state)) {
      t->abandon();
      co_return failed(aborted);
    }
    auto committed = co_await blocking(pool_, [&] { return t->commit(); });
    if (!committed) co_return failed(committed.error().message);
    if (t->digest) {
      unsigned char md[EVP_MAX_MD_SIZE];
      unsigned int len = 0;
      if (EVP_DigestFinal_ex(t->digest, md, &len) != 1) co_return failed("http: cannot finish SHA-256");
      static constexpr char kHex[] = "0123456789abcdef";
      for (unsigned int i = 0; i < len; ++i) {
        t->response.download_sha256.push_back(kHex[md[i] >> 4]);
        t->response.download_sha256.push_back(kHex[md[i] & 15]);
      }
    }
  }
  co_return std::move(t->response);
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
