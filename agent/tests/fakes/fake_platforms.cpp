/*
 * Answers HTTP requests in place of the Google, YouTube, X, TikTok and Meta APIs, so that tests
 * can log in, upload and publish against a local server. The server hands a request to
 * Impl::handle, which names its step with platform_step, numbers it, calls the observer, and lets
 * respond choose between a rule set by the test and the step's own method. Those methods check
 * credentials against the Script and leave records that later steps look up; a thumbnail, for
 * example, is refused until its video's upload is complete. The methods of FakePlatforms at the
 * end set the rules and copy the records out. One mutex in Impl guards this shared state on both
 * sides.
 */
#include "fakes/fake_platforms.hpp"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "fakes/sha256.hpp"
#include "fakes/tls.hpp"

namespace vantorel::test {

using PJson = nlohmann::ordered_json;
using Step = FakePlatforms::Step;

namespace {

// The limit given to the server's keep_bodies_up_to, 65536 bytes. The chunk methods compare
// Content-Range with r.body.size(), so the request passed to handle has to carry its whole body
// whatever this limit is.
constexpr std::size_t kPlatformKeptBodyBytes = 64 * 1024;

// PJson is the ordered JSON type, so dump writes the keys in the order in which the answers below
// list them.
FakeResponse platform_json_answer(int status, const PJson& body) { return FakeResponse::json(status, body.dump()); }

// Standard base64 with padding, needed for the Basic header that x_token compares. Four characters
// come out for three bytes begun, so 4 bytes of input need 4 * ((4 + 2) / 3) = 8 characters.
std::string fake_base64(std::string_view in) {
  // The extra byte is for the terminating NUL that EVP_EncodeBlock writes after the text; without
  // it the call would write past the string.
  std::string out(4 * ((in.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size()));
  // The returned length leaves out the NUL, so this cuts it off; otherwise the comparison with the
  // request's header would fail.
  out.resize(static_cast<std::size_t>(n));
  return out;
}

// The token after "Bearer ", whose length is the 7 below. The scheme is matched with exact case,
// and a missing header or another scheme such as Basic gives none.
std::optional<std::string> fake_bearer_of(const FakeRequest& r) {
  auto auth = r.header("authorization");
  if (!auth || !auth->starts_with("Bearer ")) return std::nullopt;
  return auth->substr(7);
}

// Gives none for malformed text and also for valid JSON that is not an object. Callers can
// therefore look fields up by key without a type error.
std::optional<PJson> fake_json_body(const FakeRequest& r) {
  try {
    auto j = PJson::parse(r.body);
    if (j.is_object()) return j;
  } catch (const std::exception&) {}
  return std::nullopt;
}

// Strict decimal parse: empty text, signs, blanks and other characters give none. The limit of 19
// digits stands in for an overflow check, since 9999999999999999999 still fits in 64 bits while
// some 20-digit numbers do not.
std::optional<std::uint64_t> fake_to_u64(std::string_view s) {
  if (s.empty() || s.size() > 19) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    // "206" builds up as 2, then 20, then 206.
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return v;
}

// Both ends are inclusive, as in the HTTP header, so the length is last - first + 1: "bytes
// 0-4/10" covers 5 bytes of 10.
struct FakeByteRange {
  std::uint64_t first = 0, last = 0, total = 0;
};

// "bytes a-b/total"
std::optional<FakeByteRange> fake_content_range(const std::optional<std::string>& header) {
  if (!header || !header->starts_with("bytes ")) return std::nullopt;
  std::string_view s = std::string_view(*header).substr(6);
  const auto dash = s.find('-'), slash = s.find('/');
  if (dash == std::string_view::npos || slash == std::string_view::npos || slash < dash) return std::nullopt;
  // For "0-4/10" the dash is at 1 and the slash at 3, which cuts out "0", "4" and "10".
  auto a = fake_to_u64(s.substr(0, dash)), b = fake_to_u64(s.substr(dash + 1, slash - dash - 1)),
       t = fake_to_u64(s.substr(slash + 1));
  // Refusing an end before the start keeps last - first + 1 from wrapping in the callers. Whether
  // the end lies inside the total is left to them.
  if (!a || !b || !t || *b < *a) return std::nullopt;
  return FakeByteRange{*a, *b, *t};
}

// One part of a form body, copied out of the request. The filename and content type stay empty
// when the part's headers do not give them.
struct FakeFormPart {
  std::string name, filename, content_type, data;
};

// The parts of a multipart/form-data body; none when it does not parse.
std::optional<std::vector<FakeFormPart>> fake_multipart_parts(const FakeRequest& r) {
  auto type = r.header("content-type");
  if (!type || !type->starts_with("multipart/form-data")) return std::nullopt;
  auto at = type->find("boundary=");
  if (at == std::string::npos) return std::nullopt;
  // The boundary is taken up to the end of the header (9 is the length of "boundary="), so it has
  // to be the last parameter there.
  std::string boundary = type->substr(at + 9);
  // A quoted boundary is used without its quotes, because the delimiters in the body do not carry
  // them.
  if (boundary.size() >= 2 && boundary.front() == '"') boundary = boundary.substr(1, boundary.size() - 2);
  const std::string delim = "--" + boundary;
  const std::string& body = r.body;
  std::vector<FakeFormPart> parts;
  std::size_t pos = body.find(delim);
  if (pos == std::string::npos) return std::nullopt;
  // On entry to each round pos stands at the start of a delimiter. What follows it decides: two
  // dashes end the body, a line break starts another part, and anything else makes the whole body
  // invalid.
  for (;;) {
    pos += delim.size();
    if (body.compare(pos, 2, "--") == 0) return parts;
    if (body.compare(pos, 2, "\r\n") != 0) return std::nullopt;
    pos += 2;
    const auto head_end = body.find("\r\n\r\n", pos);
    if (head_end == std::string::npos) return std::nullopt;
    FakeFormPart part;
    // A view into the request's body, not a copy; it stays valid because r outlives this
    // function's work.
    std::string_view head(body.data() + pos, head_end - pos);
    while (!head.empty()) {
      auto eol = head.find("\r\n");
      std::string_view line = head.substr(0, eol);
      // The search for the blank line stopped before its first line break, so the last header line
      // has none of its own. Then eol is npos and head is emptied, which ends the loop.
      head = eol == std::string_view::npos ? std::string_view() : head.substr(eol + 2);
      auto colon = line.find(':');
      if (colon == std::string_view::npos) continue;
      std::string name(line.substr(0, colon));
      // Header names are case-insensitive, so they are lowered before the comparisons below.
      for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      std::string_view value = line.substr(colon + 1);
      while (value.starts_with(' ')) value.remove_prefix(1);
      if (name == "content-type") part.content_type = std::string(value);
      if (name == "content-disposition") {
        // Returns the text from the end of key, which includes the opening quote, up to the next
        // quote. A missing key gives an empty string, and a missing closing quote takes the rest
        // of the line.
        auto quoted = [&](std::string_view key) -> std::string {
          auto k = value.find(key);
          if (k == std::string_view::npos) return {};
          auto start = k + key.size();
          auto end = value.find('"', start);
          return std::string(value.substr(start, end - start));
        };
        // The leading blank keeps this key from matching inside filename=". From the value
        // form-data; name="media"; filename="a.mp4" the two calls get media and a.mp4.
        part.name = quoted(" name=\"");
        part.filename = quoted("filename=\"");
      }
    }
    // Skips the four characters of the blank line that ends the headers.
    const std::size_t data_start = head_end + 4;
    // The line break before a delimiter belongs to the delimiter, so it is searched for together
    // with it and left out of the data. Binary content that itself ends in a line break keeps that
    // one.
    const auto next = body.find("\r\n" + delim, data_start);
    if (next == std::string::npos) return std::nullopt;
    part.data = body.substr(data_start, next - data_start);
    parts.push_back(std::move(part));
    // Steps over the line break to the delimiter itself, where the next round expects pos.
    pos = next + 2;
  }
}

// One upload session, used for YouTube and TikTok alike. The hash is fed chunk by chunk as bytes
// are accepted, and goes into the copies of the record when a test asks for them in
// fake_uploads_of.
struct FakeUploadState {
  FakePlatforms::Upload record;
  Sha256 hash;
  std::string video_id;  // YouTube: the id given when it completed
  std::uint64_t chunk_size = 0;
  int status_queries = 0;  // YouTube: "bytes */<size>" asked
};

// One Facebook reel from start to finish. The page id is kept so that facebook_finish can refuse a
// video that was started on another page.
struct FakeFacebookState {
  FakePlatforms::FacebookReel record;
  std::string page_id;
};

// One Instagram container. instagram_publish goes by last_status, so a container becomes
// publishable through a poll that answered FINISHED and not through the upload alone.
struct FakeInstagramState {
  FakePlatforms::InstagramContainer record;
  std::string ig_user_id;
  std::string last_status;  // what the last poll answered
  std::string media_id;     // once published
};

// The HMAC-SHA256 of message under key as 64 lower-case hex digits. It serves both the check in
// graph_refused and meta_proof, so tests and the fake compute the proof the same way.
std::string fake_hmac_sha256_hex(const std::string& key, const std::string& message) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(message.data()),
       message.size(), md, &n);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < n; ++i) {
    // High half first: the byte 0xAF gives hex[10] and hex[15], "af".
    out += hex[md[i] >> 4];
    out += hex[md[i] & 15];
  }
  return out;
}

// "/v25.0/<id>" with one segment after the version: the id; none otherwise.
std::optional<std::string> fake_graph_node(const std::string& path) {
  // "/v25.0/123" gives "123", while "/v25.0/" and "/v25.0/123/media" give none. platform_step uses
  // this as a test and the handlers use it again to get the id.
  constexpr std::string_view prefix = "/v25.0/";
  if (!path.starts_with(prefix)) return std::nullopt;
  std::string rest = path.substr(prefix.size());
  if (rest.empty() || rest.find('/') != std::string::npos) return std::nullopt;
  return rest;
}

// "/v25.0/<id>/<edge>": the id; none otherwise.
std::optional<std::string> fake_graph_edge_owner(const std::string& path, std::string_view edge) {
  constexpr std::string_view prefix = "/v25.0/";
  const std::string tail = "/" + std::string(edge);
  // Requires at least one character of id and keeps prefix and tail from sharing a slash.
  // "/v25.0/media" with the edge "media" passes both other tests, but it has 12 characters against
  // 7 + 6, and the length below would wrap.
  if (!path.starts_with(prefix) || !path.ends_with(tail) || path.size() <= prefix.size() + tail.size())
    return std::nullopt;
  // For "/v25.0/42/media" and the edge "media" the length is 15 - 7 - 6 = 2, which leaves "42".
  std::string id = path.substr(prefix.size(), path.size() - prefix.size() - tail.size());
  if (id.find('/') != std::string::npos) return std::nullopt;
  return id;
}

// One X media upload. It can be attached to a tweet once it is both finalized and processed.
struct FakeMediaState {
  FakePlatforms::XMedia record;
  Sha256 hash;
  // False for an entry that x_append had to create by itself. No announced size exists then, so
  // x_finalize skips the comparison of sizes.
  bool total_known = true;
  bool processed = false;  // STATUS said "succeeded", or there was nothing to process
};

}  // namespace

// The state behind the fake. The server's fallback holds a shared pointer to it as well, so it
// lives as long as either owner. The handlers and lookups here do not lock; they rely on handle
// holding m. As m is not recursive, they must not call the public methods of FakePlatforms.
struct FakePlatforms::Impl {
  mutable std::mutex m;
  // The server's own address, set in the constructor. Upload links are built from it, so the
  // client's next request comes back to this fake.
  std::string base;
  Script script;
  // The three maps here are rules that replace an answer: for a step as a whole, for one numbered
  // request of it, and for repeating the credential. replaced decides which one wins.
  std::map<Step, FakeResponse> every;
  std::map<std::pair<Step, std::size_t>, FakeResponse> nth;
  std::map<Step, Echo> echoes;
  // Unlike the replacements above, this set and the next map are applied after the step's method
  // has run, so the client sees a failure although the request took effect.
  std::set<std::pair<Step, std::size_t>> dropped;
  std::map<std::pair<Step, std::size_t>, FakeResponse> acted_answers;
  std::map<Step, std::shared_ptr<FakeHold>> holds;
  // Requests seen so far per step. The first request of a step has number 0, and the numbered
  // rules use the same count.
  std::map<Step, std::size_t> counts;
  Observer observer;
  std::vector<FakeUploadState> youtube;
  std::vector<FakeUploadState> tiktok;
  std::vector<FakeMediaState> media;
  std::vector<Thumbnail> thumbs;
  std::vector<Tweet> tweets;
  // Runs parallel to tweets: both grow together in x_tweet, and x_user_tweets reads them with one
  // index.
  std::vector<std::string> tweet_ids;  // of each tweet, as given
  std::vector<FakeFacebookState> facebook;
  std::vector<FakeInstagramState> instagram;
  // Token lifetimes: when each access token issued with one stops working;
  // the tokens the refreshes issued, and the X refresh tokens spent.
  std::map<std::string, std::chrono::steady_clock::time_point> token_deadline;
  std::set<std::string> issued_access, issued_refresh, spent_refresh;
  // Numbers the refreshes of each token endpoint separately, which keeps the tokens made in
  // refresh_answer distinct.
  std::map<Step, std::size_t> refreshes;
  std::size_t meta_renewals = 0;

  // Starts the token's lifetime now; issuing the same token again replaces its deadline. With a
  // lifetime of 0 the token is already expired at its first use. The steady clock keeps changes of
  // the system time out of it.
  void issue(const std::string& token, std::int64_t expires_in) {
    token_deadline[token] = std::chrono::steady_clock::now() + std::chrono::seconds(expires_in);
  }
  // An access token of the script or one a refresh issued, within its lifetime.
  bool token_live(const std::optional<std::string>& token, const std::string& scripted) const {
    if (!token || (*token != scripted && !issued_access.contains(*token))) return false;
    auto it = token_deadline.find(*token);
    // A token without a deadline counts as live. Scripted tokens therefore work from the start, in
    // tests that skip the login, until a token endpoint issues them with a lifetime.
    return it == token_deadline.end() || std::chrono::steady_clock::now() < it->second;
  }
  // A refresh token the fake gave and did not see spent.
  bool refresh_live(const std::string& token, const std::string& scripted) const {
    // Issued tokens stay in their set after use, so the second test is what ends them. Spending a
    // token is up to refresh_answer and happens just for platforms that rotate.
    return (token == scripted || issued_refresh.contains(token)) && !spent_refresh.contains(token);
  }
  FakeResponse refresh_answer(Step step, const std::string& used, const std::string& access, std::int64_t expires_in,
                              const std::string& refresh, bool rotates, PJson extra);
  FakeResponse meta_long_lived(const FakeRequest& r);

  FakeResponse handle(const FakeRequest& r);
  FakeResponse respond(Step step, std::size_t n, const FakeRequest& r);

  // The answer that replaces the fake's own for the n-th request of `step`.
  std::optional<FakeResponse> replaced(Step step, std::size_t n, const FakeRequest& r) {
    // The most specific rule wins: one numbered request, then the step as a whole, then the echo.
    if (auto it = nth.find({step, n}); it != nth.end()) return it->second;
    if (auto it = every.find(step); it != every.end()) return it->second;
    if (auto it = echoes.find(step); it != echoes.end()) return echo_answer(r, it->second);
    return std::nullopt;
  }
  static FakeResponse echo_answer(const FakeRequest& r, Echo how);

  // Finds the session by the upload_id of the link that youtube_open handed out. The pointer goes
  // into the vector and is valid until the next push_back, so it must not be kept beyond the
  // request.
  FakeUploadState* youtube_session(const std::optional<std::string>& id) {
    for (auto& u : youtube)
      if (id && u.record.id == *id) return &u;
    return nullptr;
  }
  FakeUploadState* tiktok_upload(std::string_view path) {
    // What follows the prefix is the upload's index in the vector: "/upload/tiktok/0" is the first
    // one. platform_step has already checked the prefix, so the cut is within the path.
    const auto index = fake_to_u64(path.substr(std::string_view("/upload/tiktok/").size()));
    if (!index || *index >= tiktok.size()) return nullptr;
    return &tiktok[*index];
  }
  FakeUploadState* tiktok_by_publish_id(const std::string& id) {
    // Searches from the newest. tiktok_init gives each upload the publish id of the script, so
    // several entries can share one, and the latest is the one meant. The lookups by id below go
    // backwards for the same reason.
    for (auto it = tiktok.rbegin(); it != tiktok.rend(); ++it)
      if (it->record.id == id) return &*it;
    return nullptr;
  }
  FakeFacebookState* facebook_by_id(const std::string& id) {
    for (auto it = facebook.rbegin(); it != facebook.rend(); ++it)
      if (it->record.video_id == id) return &*it;
    return nullptr;
  }
  FakeInstagramState* container_by_id(const std::string& id) {
    for (auto it = instagram.rbegin(); it != instagram.rend(); ++it)
      if (it->record.id == id) return &*it;
    return nullptr;
  }
  FakeInstagramState* container_by_media_id(const std::string& id) {
    for (auto it = instagram.rbegin(); it != instagram.rend(); ++it)
      if (it->record.published && it->media_id == id) return &*it;
    return nullptr;
  }
  FakeMediaState* media_by_id(const std::string& id) {
    for (auto it = media.rbegin(); it != media.rend(); ++it)
      if (it->record.media_id == id) return &*it;
    return nullptr;
  }

  // Token endpoints.
  FakeResponse google_token(const FakeRequest& r);
  FakeResponse x_token(const FakeRequest& r);
  FakeResponse tiktok_token(const FakeRequest& r);
  // YouTube.
  FakeResponse youtube_open(const FakeRequest& r);
  FakeResponse youtube_chunk(const FakeRequest& r, std::optional<FakeResponse> replacement);
  FakeResponse youtube_thumbnail(const FakeRequest& r);
  // X.
  FakeResponse x_init(const FakeRequest& r);
  FakeResponse x_append(const FakeRequest& r, std::optional<FakeResponse> replacement);
  FakeResponse x_finalize(const FakeRequest& r);
  FakeResponse x_status(const FakeRequest& r);
  FakeResponse x_tweet(const FakeRequest& r);
  FakeResponse x_user_tweets(const FakeRequest& r);
  // TikTok.
  FakeResponse tiktok_init(const FakeRequest& r);
  FakeResponse tiktok_chunk(const FakeRequest& r, std::optional<FakeResponse> replacement);
  FakeResponse tiktok_status(const FakeRequest& r);
  // Meta.
  std::optional<FakeResponse> graph_refused(const std::optional<std::string>& token,
                                            const std::optional<std::string>& proof, const std::string& expected) const;
  // Graph calls that carry token and proof in the query come through here. facebook_start and
  // facebook_finish take them from the form body and call graph_refused directly.
  std::optional<FakeResponse> graph_refused_query(const FakeRequest& r, const std::string& expected) const {
    return graph_refused(r.query_param("access_token"), r.query_param("appsecret_proof"), expected);
  }
  FakeResponse meta_token(const FakeRequest& r);
  FakeResponse meta_graph_read(Step step, const FakeRequest& r);
  FakeResponse facebook_start(const FakeRequest& r);
  FakeResponse facebook_upload(const FakeRequest& r);
  FakeResponse facebook_finish(const FakeRequest& r);
  FakeResponse instagram_container(const FakeRequest& r);
  FakeResponse instagram_upload(const FakeRequest& r);
  FakeResponse instagram_status(const FakeRequest& r);
  FakeResponse instagram_publish(const FakeRequest& r);
  FakeResponse instagram_media_list(const FakeRequest& r);
  FakeResponse facebook_status(const FakeRequest& r);

  // Google has two scripted access tokens, one from the login and one from a refresh. Each has its
  // own deadline, so a refresh does not end the first token early.
  bool youtube_token_ok(const FakeRequest& r) const {
    auto t = fake_bearer_of(r);
    return token_live(t, script.google_access_token) || token_live(t, script.google_refreshed_access_token);
  }
  // Besides the scripted token this accepts the ones refresh_answer made, which token_live finds
  // among the issued tokens.
  bool x_token_ok(const FakeRequest& r) const { return token_live(fake_bearer_of(r), script.x_access_token); }
  bool tiktok_token_ok(const FakeRequest& r) const { return token_live(fake_bearer_of(r), script.tiktok_access_token); }
};

namespace {

FakeResponse fake_google_error(int status, const std::string& message) {
  return platform_json_answer(status, {{"error", {{"code", status}, {"message", message}}}});
}
// The status appears in the body too, and the title depends on it: 401 is "Unauthorized", other
// values are "Invalid Request".
FakeResponse fake_x_error(int status, const std::string& detail) {
  return platform_json_answer(status, {{"title", status == 401 ? "Unauthorized" : "Invalid Request"},
                                       {"detail", detail},
                                       {"status", status},
                                       {"errors", PJson::array({{{"message", detail}}})}});
}
FakeResponse fake_tiktok_error(int status, const std::string& code, const std::string& message) {
  return platform_json_answer(status, {{"data", PJson::object()},
                                       {"error", {{"code", code}, {"message", message}, {"log_id", "fake-log-id"}}}});
}
// TikTok's successful answers carry an error object as well, with the code "ok", so a client has
// to look at the code and not at whether the object is there.
PJson fake_tiktok_ok() { return {{"code", "ok"}, {"message", ""}, {"log_id", "fake-log-id"}}; }

}  // namespace

// Builds an error that repeats the credential the request came with. The credential is the part of
// the Authorization header after its scheme, or else the first token or secret found in the query
// or form.
FakeResponse FakePlatforms::Impl::echo_answer(const FakeRequest& r, Echo how) {
  const auto auth = r.header("authorization");
  const auto form = r.form();
  std::string credential;
  if (auth) {
    const auto blank = auth->find(' ');
    // "Bearer abc" and "Basic abc" both give "abc"; a header without a blank is taken whole.
    credential = blank == std::string::npos ? *auth : auth->substr(blank + 1);
  } else {
    // The order of the names is the order of preference, and for one name the query comes before
    // the form. The break below stops at the first find; with none of them present the credential
    // stays empty.
    for (const char* name : {"access_token", "refresh_token", "client_secret"}) {
      if (auto q = r.query_param(name)) {
        credential = *q;
      } else if (auto it = form.find(name); it != form.end()) {
        credential = it->second;
      } else {
        continue;
      }
      break;
    }
  }
  if (how == Echo::bearer_text) return FakeResponse::text(401, "Bad token: " + auth.value_or("Bearer " + credential));
  // Other kinds of body, such as video bytes, are not repeated; the form field is an empty string
  // for them.
  const bool form_body = r.header("content-type").value_or("").find("x-www-form-urlencoded") != std::string::npos;
  return platform_json_answer(400, {{"error", {{"message", "Invalid token " + credential}, {"code", 190}}},
                                    {"access_token", credential},
                                    {"request", r.method + " " + r.target},
                                    {"form", form_body ? r.body : std::string()}});
}

// Runs in two locked stretches with the observer between them. The first numbers the request, the
// second produces the answer and applies the failure rules.
FakeResponse FakePlatforms::Impl::handle(const FakeRequest& r) {
  const auto step = platform_step(r);
  // An unknown request is answered before any counting, so it shifts no numbers and does not reach
  // the observer.
  if (!step) return FakeResponse::json(404, R"({"error":"not found"})");
  std::size_t n = 0;
  Observer watching;
  {
    std::lock_guard lk(m);
    // The old value is the request's number, so counting starts at 0.
    n = counts[*step]++;
    // Copied so that it can be called without the lock. An observer may then call script, answer
    // or another method that locks m, which would deadlock if m were still held.
    watching = observer;
  }
  if (watching) watching(*step, n, r);
  // Changes the observer made to the script or the rules count for this very request. Between the
  // two locks another request can get in, so requests handled at the same time may be answered in
  // a different order than numbered.
  std::lock_guard lk(m);
  FakeResponse out = respond(*step, n, r);
  // The failure rules act after the fake has done what the request asked.
  if (auto it = acted_answers.find({*step, n}); it != acted_answers.end()) out = it->second;
  // The answer is marked for dropping after the records have changed. A status that a chunk method
  // logged stays the one the fake gave, not what the client saw.
  if (dropped.contains({*step, n})) out.drop = true;
  // A gate belongs to the step and goes with the answer to each of its requests, unlike the
  // numbered rules above.
  if (auto it = holds.find(*step); it != holds.end()) out.hold = it->second;
  return out;
}

// Chooses between a rule's answer and the step's own method. The chunk steps are called in both
// cases, since they log the attempt with the status it got.
FakeResponse FakePlatforms::Impl::respond(Step step, std::size_t n, const FakeRequest& r) {
  auto replacement = replaced(step, n, r);
  switch (step) {
    case Step::youtube_chunk: return youtube_chunk(r, std::move(replacement));
    case Step::x_append: return x_append(r, std::move(replacement));
    case Step::tiktok_chunk: return tiktok_chunk(r, std::move(replacement));
    default: break;
  }
  // For the remaining steps a replacement is returned before their method runs. So a replaced open
  // or token request leaves no upload and issues no token.
  if (replacement) return *replacement;
  switch (step) {
    case Step::google_token: return google_token(r);
    case Step::youtube_open: return youtube_open(r);
    case Step::youtube_thumbnail: return youtube_thumbnail(r);
    case Step::x_token: return x_token(r);
    case Step::x_me:
      if (!x_token_ok(r)) return fake_x_error(401, "Unauthorized");
      return platform_json_answer(
          200, {{"data", {{"id", script.x_user_id}, {"name", "Fake Streamer"}, {"username", script.x_username}}}});
    case Step::x_init: return x_init(r);
    case Step::x_finalize: return x_finalize(r);
    case Step::x_status: return x_status(r);
    case Step::x_tweet: return x_tweet(r);
    case Step::tiktok_token: return tiktok_token(r);
    case Step::tiktok_user:
      if (!tiktok_token_ok(r)) return fake_tiktok_error(401, "access_token_invalid", "The access token is invalid.");
      return platform_json_answer(200, {{"data",
                                         {{"user",
                                           {{"open_id", script.tiktok_open_id},
                                            {"display_name", script.tiktok_display_name},
                                            {"avatar_url", base + "/avatar.jpg"}}}}},
                                        {"error", fake_tiktok_ok()}});
    case Step::tiktok_init: return tiktok_init(r);
    case Step::tiktok_status: return tiktok_status(r);
    case Step::meta_token: return meta_token(r);
    case Step::meta_long_lived: return meta_long_lived(r);
    // These reads change no records, so one method serves the four; the step tells it which fields
    // to return.
    case Step::meta_pages:
    case Step::meta_page_instagram:
    case Step::instagram_user:
    case Step::instagram_permalink: return meta_graph_read(step, r);
    case Step::facebook_start: return facebook_start(r);
    case Step::facebook_upload: return facebook_upload(r);
    case Step::facebook_finish: return facebook_finish(r);
    case Step::instagram_container: return instagram_container(r);
    case Step::instagram_upload: return instagram_upload(r);
    case Step::instagram_status: return instagram_status(r);
    case Step::instagram_publish: return instagram_publish(r);
    case Step::x_user_tweets: return x_user_tweets(r);
    case Step::instagram_media_list: return instagram_media_list(r);
    case Step::facebook_status: return facebook_status(r);
    default: return FakeResponse::json(404, R"({"error":"not found"})");
  }
}

// Takes both grants at one address. A field missing from the form reads as an empty string, so
// absent and empty fields are refused alike.
FakeResponse FakePlatforms::Impl::google_token(const FakeRequest& r) {
  auto form = r.form();
  if (form["client_id"] != script.google_client_id || form["client_secret"] != script.google_client_secret)
    return platform_json_answer(401, {{"error", "invalid_client"}, {"error_description", "Unauthorized"}});
  const PJson scope = "https://www.googleapis.com/auth/youtube.upload https://www.googleapis.com/auth/youtube.readonly";
  // Any non-empty code and redirect address count as a finished login. The scripted access token
  // gets its lifetime here.
  if (form["grant_type"] == "authorization_code" && !form["code"].empty() && !form["redirect_uri"].empty()) {
    issue(script.google_access_token, script.google_expires_in);
    return platform_json_answer(200, {{"access_token", script.google_access_token},
                                      {"expires_in", script.google_expires_in},
                                      {"refresh_token", script.google_refresh_token},
                                      {"scope", scope},
                                      {"token_type", "Bearer"}});
  }
  // Google does not rotate here: the answer holds no refresh token, and the scripted one keeps
  // working. Repeated refreshes return the same second access token and restart its lifetime.
  if (form["grant_type"] == "refresh_token" && form["refresh_token"] == script.google_refresh_token) {
    issue(script.google_refreshed_access_token, script.google_expires_in);
    return platform_json_answer(200, {{"access_token", script.google_refreshed_access_token},
                                      {"expires_in", script.google_expires_in},
                                      {"scope", scope},
                                      {"token_type", "Bearer"}});
  }
  return platform_json_answer(400, {{"error", "invalid_grant"}, {"error_description", "Bad Request"}});
}

FakeResponse FakePlatforms::Impl::x_token(const FakeRequest& r) {
  // X wants the client's id and secret in a Basic header, as base64 of "id:secret", and not in the
  // form. A missing header is unequal too and gets the 401.
  if (r.header("authorization") != "Basic " + fake_base64(script.x_client_id + ":" + script.x_client_secret))
    return platform_json_answer(
        401, {{"error", "invalid_client"}, {"error_description", "Missing valid authorization header"}});
  auto form = r.form();
  // A login at X must also bring the code_verifier of PKCE.
  const bool exchange = form["grant_type"] == "authorization_code" && !form["code"].empty() &&
                        !form["redirect_uri"].empty() && !form["code_verifier"].empty();
  const bool refresh =
      form["grant_type"] == "refresh_token" && refresh_live(form["refresh_token"], script.x_refresh_token);
  if (!exchange && !refresh)
    return platform_json_answer(
        400, {{"error", "invalid_request"}, {"error_description", "Value passed for the token was invalid."}});
  const PJson scope = "tweet.read tweet.write users.read media.write offline.access";
  // The value true makes X rotate: the refresh token just used is spent, and a second use gets the
  // 400 above.
  if (refresh)
    return refresh_answer(Step::x_token, form["refresh_token"], script.x_access_token, script.x_expires_in,
                          script.x_refresh_token, true, {{"token_type", "bearer"}, {"scope", scope}});
  issue(script.x_access_token, script.x_expires_in);
  // A new login hands out the scripted refresh token again. If it stayed on the spent list from an
  // earlier refresh, the first refresh after this login would be refused.
  spent_refresh.erase(script.x_refresh_token);
  return platform_json_answer(200, {{"token_type", "bearer"},
                                    {"expires_in", script.x_expires_in},
                                    {"access_token", script.x_access_token},
                                    {"scope", scope},
                                    {"refresh_token", script.x_refresh_token}});
}

// A refresh grant's answer: a new access token (and refresh token) with the
// platform's lifetime; a rotating platform refuses `used` from now on.
FakeResponse FakePlatforms::Impl::refresh_answer(Step step, const std::string& used, const std::string& access,
                                                 std::int64_t expires_in, const std::string& refresh, bool rotates,
                                                 PJson extra) {
  // The suffix is added to the scripted token, not to the one used, so suffixes do not pile up:
  // with the access token "A" the first refresh gives "A-r1" and the second "A-r2".
  const std::string n = std::to_string(++refreshes[step]);
  const std::string new_access = access + "-r" + n;
  const std::string new_refresh = refresh + "-r" + n;
  // token_live and refresh_live know the new tokens through these two sets; without the entries
  // the next request with them would be refused.
  issued_access.insert(new_access);
  issued_refresh.insert(new_refresh);
  issue(new_access, expires_in);
  // Refuses just the used refresh token from now on. Access tokens given earlier run until their
  // own deadlines.
  if (rotates) spent_refresh.insert(used);
  // extra arrives with the fields particular to the platform, and the three common ones are added
  // to it.
  extra["access_token"] = new_access;
  extra["expires_in"] = expires_in;
  extra["refresh_token"] = new_refresh;
  return platform_json_answer(200, extra);
}

// TikTok calls the client's id client_key and takes it in the form together with the secret.
FakeResponse FakePlatforms::Impl::tiktok_token(const FakeRequest& r) {
  auto form = r.form();
  if (form["client_key"] != script.tiktok_client_key || form["client_secret"] != script.tiktok_client_secret)
    return platform_json_answer(
        401, {{"error", "invalid_client"}, {"error_description", "Client key or secret is invalid."}});
  if (form["grant_type"] == "refresh_token") {
    if (!refresh_live(form["refresh_token"], script.tiktok_refresh_token))
      return platform_json_answer(
          400, {{"error", "invalid_grant"}, {"error_description", "Refresh token is invalid or expired."}});
    // The value false means no rotation: a new refresh token is issued, and the one just used
    // stays valid beside it.
    return refresh_answer(Step::tiktok_token, form["refresh_token"], script.tiktok_access_token,
                          script.tiktok_expires_in, script.tiktok_refresh_token, false,
                          {{"open_id", script.tiktok_open_id},
                           {"refresh_expires_in", 31536000},
                           {"scope", "user.info.basic,video.publish,video.upload"},
                           {"token_type", "Bearer"}});
  }
  if (form["grant_type"] != "authorization_code" || form["code"].empty() || form["redirect_uri"].empty())
    return platform_json_answer(
        400, {{"error", "invalid_request"}, {"error_description", "Authorization code is invalid."}});
  issue(script.tiktok_access_token, script.tiktok_expires_in);
  return platform_json_answer(200, {{"access_token", script.tiktok_access_token},
                                    {"expires_in", script.tiktok_expires_in},
                                    {"open_id", script.tiktok_open_id},
                                    {"refresh_expires_in", 31536000},
                                    {"refresh_token", script.tiktok_refresh_token},
                                    {"scope", "user.info.basic,video.publish,video.upload"},
                                    {"token_type", "Bearer"}});
}

FakeResponse FakePlatforms::Impl::youtube_open(const FakeRequest& r) {
  if (!youtube_token_ok(r)) return fake_google_error(401, "Request had invalid authentication credentials.");
  // A missing parameter compares unequal as well, so it gets the same 400 as a wrong one.
  if (r.query_param("uploadType") != "resumable") return fake_google_error(400, "uploadType must be resumable");
  // The size is needed before the first chunk: youtube_chunk checks each range against it and
  // finishes the upload when it is reached.
  const auto declared = fake_to_u64(r.header("x-upload-content-length").value_or(""));
  if (!declared) return fake_google_error(400, "X-Upload-Content-Length is required");
  auto meta = fake_json_body(r);
  if (!meta || !meta->contains("snippet")) return fake_google_error(400, "the metadata needs a snippet");
  FakeUploadState u;
  // The number follows from the sessions so far, "fake-upload-1" for the first. Sessions are not
  // removed, so the ids stay distinct.
  u.record.id = "fake-upload-" + std::to_string(youtube.size() + 1);
  u.record.declared_size = *declared;
  u.record.metadata = r.body;
  FakeResponse answer{200, "", {}};
  // With youtube_location off, the session is still recorded and the answer is still 200, but the
  // client gets no link to send its chunks to.
  if (script.youtube_location)
    answer.headers.emplace_back("Location",
                                base + "/upload/youtube/v3/videos?uploadType=resumable&upload_id=" + u.record.id);
  // Moved in last, because the link above still needs the id from u.
  youtube.push_back(std::move(u));
  return answer;
}

// Handles both a chunk and the question how far the upload got. A chunk is accepted just where the
// received bytes end, and a refusal leaves the session unchanged, so the client can go on from
// there.
FakeResponse FakePlatforms::Impl::youtube_chunk(const FakeRequest& r, std::optional<FakeResponse> replacement) {
  FakeUploadState* u = youtube_session(r.query_param("upload_id"));
  Chunk chunk{r.header("content-range").value_or(""), 0, r.body_size, r.body_sha256, 0};
  auto range = fake_content_range(r.header("content-range"));
  // Without a readable range the logged offset stays 0; the raw header is kept beside it.
  if (range) chunk.offset = range->first;
  // The returns of this method go through done, so the log shows refused and replaced attempts
  // too, in order and with their status. For an unknown session there is nowhere to log them.
  auto done = [&](FakeResponse answer) {
    chunk.status = answer.status;
    if (u) u->record.chunks.push_back(chunk);
    return answer;
  };
  // Comes after the lookup so that the attempt is logged, and before the checks so that its bytes
  // do not count. A client that resumes afterwards finds the same received size as before.
  if (replacement) return done(*replacement);
  if (!u) return done(fake_google_error(404, "upload session not found"));
  if (!youtube_token_ok(r)) return done(fake_google_error(401, "Request had invalid authentication credentials."));
  if (const auto asked = r.header("content-range"); asked && asked->starts_with("bytes */") && r.body_size == 0) {
    // The status of the session: what it holds, or the video once complete.
    if (fake_to_u64(asked->substr(8)) != u->record.declared_size)
      return done(fake_google_error(400, "Content-Range does not match the upload's size"));
    ++u->status_queries;
    if (u->record.complete)
      return done(platform_json_answer(
          200, {{"kind", "youtube#video"}, {"id", u->video_id}, {"status", {{"uploadStatus", "uploaded"}}}}));
    FakeResponse held{308, "", {}};
    // The end is inclusive: 500 bytes received give "bytes=0-499". With nothing received the
    // header is left out, as 0 - 1 would wrap.
    if (u->record.received > 0) held.headers.emplace_back("Range", "bytes=0-" + std::to_string(u->record.received - 1));
    return done(held);
  }
  if (u->record.complete) return done(fake_google_error(400, "the upload is complete"));
  // With 10 bytes declared and 5 received, "bytes 5-9/10" with a body of 5 bytes fits: it starts
  // at 5, 9 - 5 + 1 is 5, and 9 is below 10. A gap, an overlap or another total is refused.
  if (!range || range->first != u->record.received || range->last - range->first + 1 != r.body.size() ||
      range->total != u->record.declared_size || range->last >= range->total)
    return done(fake_google_error(400, "Content-Range does not continue the upload"));
  // Hash and count move together and after the checks, so the hash covers the accepted bytes once
  // and in order.
  u->hash.update(r.body);
  u->record.received += r.body.size();
  if (u->record.received < u->record.declared_size) {
    FakeResponse more{308, "", {{"Range", "bytes=0-" + std::to_string(u->record.received - 1)}}};
    return done(more);
  }
  // Reached with exactly the declared size, since a range ending at or past the total was refused
  // above.
  u->record.complete = true;
  // Kept with the session, so the thumbnail check and a later status query still use this id if
  // the script's id changes.
  u->video_id = script.youtube_video_id;
  return done(platform_json_answer(
      200, {{"kind", "youtube#video"}, {"id", u->video_id}, {"status", {{"uploadStatus", "uploaded"}}}}));
}

FakeResponse FakePlatforms::Impl::youtube_thumbnail(const FakeRequest& r) {
  if (!youtube_token_ok(r)) return fake_google_error(401, "Request had invalid authentication credentials.");
  const auto video = r.query_param("videoId");
  // The video has to come from a completed upload; an id that is merely in the script is answered
  // with 404.
  const bool known = video && std::any_of(youtube.begin(), youtube.end(), [&](const FakeUploadState& u) {
                       return u.record.complete && u.video_id == *video;
                     });
  if (!known) return fake_google_error(404, "The video that you are trying to set a thumbnail for cannot be found.");
  const auto type = r.header("content-type").value_or("");
  // The whole header is compared, so a type with parameters after it is refused too.
  if (type != "image/jpeg" && type != "image/png") return fake_google_error(400, "The media type is not supported.");
  // Keeps the size and hash of the picture, which is enough for a test to compare it with the file
  // it sent.
  thumbs.push_back({*video, type, r.body_size, r.body_sha256});
  return platform_json_answer(
      200, {{"kind", "youtube#thumbnailSetResponse"},
            {"items", PJson::array({{{"default", {{"url", base + "/vi/" + *video + "/default.jpg"}}}}})}});
}

FakeResponse FakePlatforms::Impl::x_init(const FakeRequest& r) {
  if (!x_token_ok(r)) return fake_x_error(401, "Unauthorized");
  auto body = fake_json_body(r);
  // Looking up a missing key adds a null to this local copy, and null fails the type tests. So an
  // absent field gets the 400, as does a size that is negative or given as a string.
  if (!body || !(*body)["total_bytes"].is_number_unsigned() || !(*body)["media_type"].is_string() ||
      !(*body)["media_category"].is_string())
    return fake_x_error(400, "media_type, total_bytes and media_category are required");
  FakeMediaState s;
  s.record.media_id = script.x_media_id;
  // The announced size; x_finalize compares it with the sum of the segments.
  s.record.total_bytes = (*body)["total_bytes"].get<std::uint64_t>();
  media.push_back(std::move(s));
  // The media key is "7_" and the id, built the same way in the answers of x_finalize, x_status
  // and x_user_tweets, so a client can match a post's attachment to its upload.
  return platform_json_answer(
      200,
      {{"data", {{"id", script.x_media_id}, {"media_key", "7_" + script.x_media_id}, {"expires_after_secs", 86400}}}});
}

namespace {
// The media id of "/2/media/upload/<id>/<what>".
std::string fake_media_id_of(const std::string& path) {
  // In "/2/media/upload/77/append" the last slash is at 18 and the prefix has 16 characters, so 2
  // characters remain, "77". A path with no id between the two gives an empty string.
  const std::string prefix = "/2/media/upload/";
  const auto end = path.rfind('/');
  return end > prefix.size() ? path.substr(prefix.size(), end - prefix.size()) : std::string();
}
}  // namespace

FakeResponse FakePlatforms::Impl::x_append(const FakeRequest& r, std::optional<FakeResponse> replacement) {
  const std::string id = fake_media_id_of(r.path);
  FakeMediaState* s = media_by_id(id);
  if (!s) {
    // Not announced through this fake (its INIT answer was replaced): take it as it comes.
    FakeMediaState fresh;
    fresh.record.media_id = id;
    fresh.total_known = false;
    media.push_back(std::move(fresh));
    // Taken after push_back, because growing the vector can move its elements.
    s = &media.back();
  }
  Segment seg;
  auto parts = fake_multipart_parts(r);
  // Points into parts, which therefore has to stay unchanged until the method returns.
  const FakeFormPart* media_part = nullptr;
  if (parts)
    for (const auto& p : *parts) {
      // The index is kept as the text that was sent, so the log shows it unaltered and the check
      // below compares text.
      if (p.name == "segment_index") seg.segment_index = p.data;
      if (p.name == "media") media_part = &p;
    }
  if (media_part) {
    seg.filename = media_part->filename;
    seg.content_type = media_part->content_type;
    seg.size = media_part->data.size();
    seg.sha256 = sha256_hex(media_part->data);
  }
  // Logs the segment with the status of its answer. As seg is added here, the count of accepted
  // segments below does not yet include it.
  auto done = [&](FakeResponse answer) {
    seg.status = answer.status;
    s->record.segments.push_back(seg);
    return answer;
  };
  if (replacement) return done(*replacement);
  if (!x_token_ok(r)) return done(fake_x_error(401, "Unauthorized"));
  if (!parts || !media_part) return done(fake_x_error(400, "a multipart body with media is required"));
  // The next index equals the number of segments answered with 2xx. After the statuses 200 and 503
  // the expected index is "1", so a failed segment has to be repeated under its own number.
  std::size_t accepted = 0;
  for (const auto& g : s->record.segments) accepted += g.status / 100 == 2 ? 1 : 0;
  if (seg.segment_index != std::to_string(accepted)) return done(fake_x_error(400, "segment_index out of order"));
  if (s->record.finalized) return done(fake_x_error(400, "the media is finalized"));
  // Reached after all checks, so hash and received size cover the accepted segments alone.
  s->hash.update(media_part->data);
  s->record.received += media_part->data.size();
  return done(platform_json_answer(200, {{"data", {{"expires_at", 1893456000}}}}));
}

FakeResponse FakePlatforms::Impl::x_finalize(const FakeRequest& r) {
  if (!x_token_ok(r)) return fake_x_error(401, "Unauthorized");
  FakeMediaState* s = media_by_id(fake_media_id_of(r.path));
  if (!s) return fake_x_error(400, "unknown media id");
  // Missing bytes show up here at the latest. An entry created by x_append has no announced size
  // to compare with.
  if (s->total_known && s->record.received != s->record.total_bytes)
    return fake_x_error(400, "Segments do not add up to provided total file size.");
  s->record.finalized = true;
  PJson data = {{"id", s->record.media_id},
                {"media_key", "7_" + s->record.media_id},
                {"size", s->record.received},
                {"expires_after_secs", 86400}};
  // Without scripted states the media is ready at once and the answer has no processing_info.
  // Otherwise it starts as pending, and x_tweet refuses it until a poll of x_status has answered
  // "succeeded".
  if (script.x_processing.empty())
    s->processed = true;
  else
    data["processing_info"] = {{"state", "pending"}, {"check_after_secs", 1}};
  return platform_json_answer(200, {{"data", data}});
}

FakeResponse FakePlatforms::Impl::x_status(const FakeRequest& r) {
  if (!x_token_ok(r)) return fake_x_error(401, "Unauthorized");
  if (r.query_param("command") != "STATUS") return fake_x_error(400, "command must be STATUS");
  FakeMediaState* s = media_by_id(r.query_param("media_id").value_or(""));
  if (!s || !s->record.finalized) return fake_x_error(400, "unknown or unfinalized media id");
  // Counted before the state is chosen, so the first poll has the number 1.
  ++s->record.status_polls;
  PJson data = {{"id", s->record.media_id}, {"media_key", "7_" + s->record.media_id}};
  if (!script.x_processing.empty()) {
    // The polls walk through the script and then stay at its last state. With three states, poll 1
    // takes index 0, poll 3 takes index 2, and poll 5 also takes min(5, 3) - 1 = 2.
    const auto& st = script.x_processing[std::min<std::size_t>(s->record.status_polls, script.x_processing.size()) - 1];
    PJson info = {{"state", st.state}};
    if (st.progress_percent) info["progress_percent"] = *st.progress_percent;
    if (st.error_message) info["error"] = {{"code", 1}, {"name", "InvalidMedia"}, {"message", *st.error_message}};
    // A client is told to come back just while the state can still change.
    if (st.state != "succeeded" && st.state != "failed") info["check_after_secs"] = 1;
    // This is what lets x_tweet accept the media; a client that posts without polling this far is
    // refused.
    if (st.state == "succeeded") s->processed = true;
    data["processing_info"] = info;
  }
  return platform_json_answer(200, {{"data", data}});
}

FakeResponse FakePlatforms::Impl::x_tweet(const FakeRequest& r) {
  if (!x_token_ok(r)) return fake_x_error(401, "Unauthorized");
  auto body = fake_json_body(r);
  if (!body || !(*body)["text"].is_string()) return fake_x_error(400, "text is required");
  Tweet t;
  t.text = (*body)["text"].get<std::string>();
  // A missing media object or list becomes an empty array, which makes a post of text alone.
  const PJson ids = body->contains("media") ? (*body)["media"].value("media_ids", PJson::array()) : PJson::array();
  // The post is stored after this loop, so one unusable id refuses it as a whole and leaves no
  // record.
  for (const auto& id : ids) {
    if (!id.is_string()) return fake_x_error(400, "media_ids must be strings");
    FakeMediaState* s = media_by_id(id.get<std::string>());
    if (!s || !s->record.finalized || !s->processed) return fake_x_error(400, "Your media IDs are invalid.");
    t.media_ids.push_back(id.get<std::string>());
  }
  tweets.push_back(t);
  // The id is stored per tweet because a test may change the script's id between two posts.
  tweet_ids.push_back(script.x_tweet_id);
  return platform_json_answer(
      201,
      {{"data",
        {{"id", script.x_tweet_id}, {"text", t.text}, {"edit_history_tweet_ids", PJson::array({script.x_tweet_id})}}}});
}

// The account's latest posts, newest first, each with the media keys of
// its attachments when asked for with expansions=attachments.media_keys.
FakeResponse FakePlatforms::Impl::x_user_tweets(const FakeRequest& r) {
  if (!x_token_ok(r)) return fake_x_error(401, "Unauthorized");
  const std::string prefix = "/2/users/";
  // Cuts the id from the middle: "/2/users/42/tweets" has 18 characters, and 18 - 9 - 7 = 2 leaves
  // "42".
  const std::string user = r.path.substr(prefix.size(), r.path.size() - prefix.size() - std::string("/tweets").size());
  if (user != script.x_user_id) return fake_x_error(400, "The `id` query parameter value [" + user + "] is not valid");
  const bool keys = r.query_param("expansions").value_or("").find("attachments.media_keys") != std::string::npos;
  PJson data = PJson::array();
  PJson media = PJson::array();
  // Counts down without going below zero in the unsigned index: two tweets are visited as 1 and 0,
  // and with none the loop does not run.
  for (std::size_t i = tweets.size(); i-- > 0;) {
    PJson t = {{"id", tweet_ids[i]}, {"text", tweets[i].text}};
    if (keys && !tweets[i].media_ids.empty()) {
      PJson k = PJson::array();
      for (const auto& id : tweets[i].media_ids) {
        k.push_back("7_" + id);
        // Collects the attachments of the posts in one list, which goes out under includes; the
        // posts themselves hold just the keys.
        media.push_back({{"media_key", "7_" + id}, {"type", "video"}});
      }
      t["attachments"] = {{"media_keys", k}};
    }
    data.push_back(std::move(t));
  }
  // With no posts the answer has no data field at all, so a client has to go by result_count or
  // cope with the missing field.
  if (data.empty()) return platform_json_answer(200, {{"meta", {{"result_count", 0}}}});
  PJson out = {{"data", data}, {"meta", {{"result_count", data.size()}}}};
  if (keys) out["includes"] = {{"media", media}};
  return platform_json_answer(200, out);
}

FakeResponse FakePlatforms::Impl::tiktok_init(const FakeRequest& r) {
  if (!tiktok_token_ok(r)) return fake_tiktok_error(401, "access_token_invalid", "The access token is invalid.");
  auto body = fake_json_body(r);
  if (!body) return fake_tiktok_error(400, "invalid_params", "the body is not JSON");
  const PJson& post = (*body)["post_info"];
  const PJson& source = (*body)["source_info"];
  if (!post.is_object() || !post.value("title", PJson()).is_string() ||
      !post.value("privacy_level", PJson()).is_string())
    return fake_tiktok_error(400, "invalid_params", "post_info needs title and privacy_level");
  if (!source.is_object() || source.value("source", "") != "FILE_UPLOAD" ||
      !source.value("video_size", PJson()).is_number_unsigned() ||
      !source.value("chunk_size", PJson()).is_number_unsigned() ||
      !source.value("total_chunk_count", PJson()).is_number_unsigned())
    return fake_tiktok_error(400, "invalid_params", "source_info is incomplete");
  // The type tests above have turned away missing, negative and non-numeric values, so these three
  // conversions cannot throw.
  const auto size = source["video_size"].get<std::uint64_t>();
  const auto chunk = source["chunk_size"].get<std::uint64_t>();
  const auto count = source["total_chunk_count"].get<std::uint64_t>();
  // TikTok's own rule: chunks of at least 5 MB (the whole file below that),
  // as many as fit whole.
  const bool plan_ok = size > 0 && chunk > 0 && (size < 5242880 ? chunk == size : chunk >= 5242880 && chunk <= size) &&
                       count == std::max<std::uint64_t>(1, size / chunk);
  // For 12000000 bytes in chunks of 5242880 the count must be 12000000 / 5242880 = 2, and the
  // remainder goes into the last chunk. A file of 3000000 bytes must be planned as one chunk of
  // exactly that size.
  if (!plan_ok) return fake_tiktok_error(400, "invalid_params", "The chunk plan does not fit the video size.");
  FakeUploadState u;
  u.record.id = script.tiktok_publish_id;
  u.record.declared_size = size;
  u.record.metadata = r.body;
  u.chunk_size = chunk;
  // The path holds the index the upload is about to get, so this must come before push_back.
  // tiktok_upload turns it back into the entry.
  const std::string url = base + "/upload/tiktok/" + std::to_string(tiktok.size()) +
                          "?upload_token=fake-upload-token-" + std::to_string(tiktok.size());
  tiktok.push_back(std::move(u));
  return platform_json_answer(
      200, {{"data", {{"publish_id", script.tiktok_publish_id}, {"upload_url", url}}}, {"error", fake_tiktok_ok()}});
}

// Works like youtube_chunk, with the upload found by the index in its link. No bearer token is
// looked at here; the upload_token in the query takes that place.
FakeResponse FakePlatforms::Impl::tiktok_chunk(const FakeRequest& r, std::optional<FakeResponse> replacement) {
  FakeUploadState* u = tiktok_upload(r.path);
  Chunk chunk{r.header("content-range").value_or(""), 0, r.body_size, r.body_sha256, 0};
  auto range = fake_content_range(r.header("content-range"));
  if (range) chunk.offset = range->first;
  // Logs the attempt with its status whatever the outcome, as long as the upload is known.
  auto done = [&](FakeResponse answer) {
    chunk.status = answer.status;
    if (u) u->record.chunks.push_back(chunk);
    return answer;
  };
  if (replacement) return done(*replacement);
  if (!u || !r.query_param("upload_token")) return done(fake_tiktok_error(404, "invalid_params", "unknown upload"));
  if (u->record.complete) return done(fake_tiktok_error(400, "invalid_params", "the upload is complete"));
  // The chunk has to start where the received bytes end, match its body's length and name the
  // declared total. Otherwise it gets 416 and the upload stays as it was.
  if (!range || range->first != u->record.received || range->last - range->first + 1 != r.body.size() ||
      range->total != u->record.declared_size || range->last >= range->total)
    return done(fake_tiktok_error(416, "invalid_params", "Content-Range does not continue the upload"));
  u->hash.update(r.body);
  u->record.received += r.body.size();
  // 206 asks for more and 201 below marks the last chunk; neither has a body.
  if (u->record.received < u->record.declared_size) return done(FakeResponse{206, "", {}});
  u->record.complete = true;
  return done(FakeResponse{201, "", {}});
}

FakeResponse FakePlatforms::Impl::tiktok_status(const FakeRequest& r) {
  if (!tiktok_token_ok(r)) return fake_tiktok_error(401, "access_token_invalid", "The access token is invalid.");
  auto body = fake_json_body(r);
  // A body that is not JSON, a missing publish_id and an unknown one end in the same 400.
  FakeUploadState* u = body && (*body)["publish_id"].is_string()
                           ? tiktok_by_publish_id((*body)["publish_id"].get<std::string>())
                           : nullptr;
  if (!u) return fake_tiktok_error(400, "invalid_params", "publish_id not found");
  ++u->record.status_fetches;
  std::string status = "PROCESSING_UPLOAD";
  // The scripted states are taken in order and the last one repeats: with two states, polls 2 and
  // 3 both take index 1. With no script the upload stays in processing.
  if (!script.tiktok_statuses.empty())
    status = script.tiktok_statuses[std::min<std::size_t>(u->record.status_fetches, script.tiktok_statuses.size()) - 1];
  std::string reason = script.tiktok_fail_reason;
  // Overrides a script that reports success too early, so a test cannot pass with a file that was
  // not fully sent.
  if (status == "PUBLISH_COMPLETE" && !u->record.complete) {
    // A post cannot be complete before its file is.
    status = "FAILED";
    reason = "video_pull_failed";
  }
  PJson data = {{"status", status}, {"uploaded_bytes", u->record.received}};
  // The reason is sent with a failure alone, either the scripted one or the one set just above.
  if (status == "FAILED") data["fail_reason"] = reason;
  return platform_json_answer(200, {{"data", data}, {"error", fake_tiktok_ok()}});
}

// ---------------------------------------------------------------------------
// Meta

namespace {

FakeResponse fake_graph_error(int status, int code, const std::string& type, const std::string& message) {
  return platform_json_answer(
      status, {{"error", {{"message", message}, {"type", type}, {"code", code}, {"fbtrace_id", "AFakeTraceId0"}}}});
}
// An unknown object is a 400 with code 100 here and not a 404, so a client has to read the error's
// code.
FakeResponse fake_graph_unknown(const std::string& id) {
  return fake_graph_error(400, 100, "GraphMethodException",
                          "Unsupported get request. Object with ID '" + id +
                              "' does not exist, cannot be loaded due to missing permissions, or does not support "
                              "this operation.");
}

}  // namespace

// Meta's checks of a Graph API call: a token it issued for this call, and
// the proof of that very token.
std::optional<FakeResponse> FakePlatforms::Impl::graph_refused(const std::optional<std::string>& token,
                                                               const std::optional<std::string>& proof,
                                                               const std::string& expected) const {
  // Gives none when the call may go on, and otherwise the error to return. The checks run from
  // token missing (104) to wrong token (190) to wrong proof (100), so the code tells which one
  // failed.
  if (!token || token->empty())
    return fake_graph_error(400, 104, "OAuthException", "An access token is required to request this resource.");
  if (*token != expected)
    return fake_graph_error(400, 190, "OAuthException", "Invalid OAuth access token - Cannot parse access token");
  // The proof is an HMAC of the token under the app's secret. After a token has been renewed, the
  // proof for the old one no longer fits and must be computed again.
  if (!proof || *proof != fake_hmac_sha256_hex(script.meta_app_secret, *token))
    return fake_graph_error(400, 100, "GraphMethodException", "Invalid appsecret_proof provided in the API argument");
  return std::nullopt;
}

FakeResponse FakePlatforms::Impl::meta_token(const FakeRequest& r) {
  if (r.query_param("client_id") != script.meta_app_id || r.query_param("client_secret") != script.meta_app_secret)
    return fake_graph_error(400, 1, "OAuthException", "Error validating client secret.");
  const auto grant = r.query_param("grant_type");
  // A missing parameter and an empty one count the same. The grant type may be left out, but if
  // given it must be authorization_code.
  if (!r.query_param("code").value_or("").size() || !r.query_param("redirect_uri").value_or("").size() ||
      (grant && *grant != "authorization_code"))
    return fake_graph_error(400, 100, "OAuthException", "Invalid verification code format.");
  // Gives the short-lived token, which the Graph reads do not accept; the client has to exchange
  // it through meta_long_lived first.
  return platform_json_answer(
      200, {{"access_token", script.meta_short_lived_token}, {"token_type", "bearer"}, {"expires_in", 5183}});
}

// Meta's exchange for a long-lived user token: of the short-lived token a
// login gave, or of the long-lived token in use, which a new one replaces.
FakeResponse FakePlatforms::Impl::meta_long_lived(const FakeRequest& r) {
  if (r.query_param("client_id") != script.meta_app_id || r.query_param("client_secret") != script.meta_app_secret)
    return fake_graph_error(400, 1, "OAuthException", "Error validating client secret.");
  const std::string token = r.query_param("fb_exchange_token").value_or("");
  // Two tokens can be exchanged: the one from the login, and the long-lived one currently valid.
  // One that has already been replaced gets the 190.
  if (token.empty() || (token != script.meta_short_lived_token && token != script.meta_user_token))
    return fake_graph_error(400, 190, "OAuthException", "Error validating access token: Session has expired.");
  // Renewing changes the script itself, so graph_refused rejects the old token at once and
  // settings() shows the new one. The names build on each other: "T", "T-renewed-1",
  // "T-renewed-1-renewed-2". Exchanging the login's token returns the current one unchanged.
  if (token == script.meta_user_token)
    script.meta_user_token = script.meta_user_token + "-renewed-" + std::to_string(++meta_renewals);
  return platform_json_answer(200, {{"access_token", script.meta_user_token},
                                    {"token_type", "bearer"},
                                    {"expires_in", script.meta_long_lived_expires_in}});
}

FakeResponse FakePlatforms::Impl::meta_graph_read(Step step, const FakeRequest& r) {
  // Empty for the page list, whose path has two segments; that case does not use it.
  const std::string node = fake_graph_node(r.path).value_or("");
  switch (step) {
    case Step::meta_pages: {
      // The list is read with the user's token and hands out the page's token, which the Facebook
      // steps and the next case require.
      if (auto refused = graph_refused_query(r, script.meta_user_token)) return *refused;
      return platform_json_answer(
          200, {{"data", PJson::array({{{"access_token", script.meta_page_token},
                                        {"category", "Video Game"},
                                        {"name", script.facebook_page_name},
                                        {"id", script.facebook_page_id},
                                        {"tasks", PJson::array({"ANALYZE", "CREATE_CONTENT", "MANAGE"})}}})},
                {"paging", {{"cursors", {{"before", "QVFIUfake0"}, {"after", "QVFIUfake1"}}}}}});
    }
    case Step::meta_page_instagram:
      if (node != script.facebook_page_id) return fake_graph_unknown(node);
      // Expects the page's token, while the Instagram reads below expect the user's.
      if (auto refused = graph_refused_query(r, script.meta_page_token)) return *refused;
      return platform_json_answer(
          200, {{"instagram_business_account", {{"id", script.instagram_user_id}}}, {"id", script.facebook_page_id}});
    case Step::instagram_user:
      if (node != script.instagram_user_id) return fake_graph_unknown(node);
      if (auto refused = graph_refused_query(r, script.meta_user_token)) return *refused;
      return platform_json_answer(200, {{"username", script.instagram_username}, {"id", script.instagram_user_id}});
    case Step::instagram_permalink: {
      // Looks for the id given at publishing. The container's id is not a media id, so an
      // unpublished reel has no permalink yet.
      if (!container_by_media_id(node)) return fake_graph_unknown(node);
      if (auto refused = graph_refused_query(r, script.meta_user_token)) return *refused;
      return platform_json_answer(200,
                                  {{"permalink", base + "/reel/" + script.instagram_shortcode + "/"}, {"id", node}});
    }
    default: return fake_graph_unknown(node);
  }
}

FakeResponse FakePlatforms::Impl::facebook_start(const FakeRequest& r) {
  const std::string page = fake_graph_edge_owner(r.path, "video_reels").value_or("");
  if (page != script.facebook_page_id) return fake_graph_unknown(page);
  auto form = r.form();
  // Token and proof come from the form here. A missing field becomes an empty string, which
  // graph_refused treats like a missing token.
  if (auto refused = graph_refused(form["access_token"], form["appsecret_proof"], script.meta_page_token))
    return *refused;
  FakeFacebookState fb;
  // The id is repeated in the upload link below, and facebook_upload cuts it out of the path again
  // to find this record.
  fb.record.video_id = script.facebook_video_id;
  fb.page_id = page;
  facebook.push_back(std::move(fb));
  return platform_json_answer(200, {{"video_id", script.facebook_video_id},
                                    {"upload_url", base + "/video-upload/v25.0/" + script.facebook_video_id}});
}

FakeResponse FakePlatforms::Impl::facebook_upload(const FakeRequest& r) {
  const std::string id = r.path.substr(std::string_view("/video-upload/v25.0/").size());
  FakeFacebookState* fb = facebook_by_id(id);
  if (!fb) return fake_graph_error(400, 6000, "OAuthException", "There was a problem uploading your video file.");
  // The upload takes the page's token under the scheme "OAuth" instead of "Bearer", and asks for
  // no proof.
  if (r.header("authorization") != "OAuth " + script.meta_page_token)
    return fake_graph_error(401, 190, "OAuthException", "Invalid OAuth access token - Cannot parse access token");
  const auto size = fake_to_u64(r.header("file_size").value_or(""));
  // The file comes whole in one request, so the offset must be 0 and file_size must equal the
  // body's length.
  if (r.header("offset") != "0" || !size || *size != r.body.size())
    return fake_graph_error(400, 6000, "OAuthException", "offset and file_size do not match the bytes sent");
  // A second upload is refused, so the recorded size and hash stay those of the first.
  if (fb->record.uploaded) return fake_graph_error(400, 6000, "OAuthException", "The video is already uploaded.");
  fb->record.declared_size = *size;
  fb->record.received = r.body.size();
  fb->record.sha256 = sha256_hex(r.body);
  fb->record.uploaded = true;
  return platform_json_answer(200, {{"success", true}});
}

FakeResponse FakePlatforms::Impl::facebook_finish(const FakeRequest& r) {
  const std::string page = fake_graph_edge_owner(r.path, "video_reels").value_or("");
  if (page != script.facebook_page_id) return fake_graph_unknown(page);
  auto form = r.form();
  if (auto refused = graph_refused(form["access_token"], form["appsecret_proof"], script.meta_page_token))
    return *refused;
  FakeFacebookState* fb = facebook_by_id(form["video_id"]);
  // The null check has to come first, as the page is read through the pointer.
  if (!fb || fb->page_id != page) return fake_graph_unknown(form["video_id"]);
  // Publishing needs the bytes first. A refused finish leaves the reel open, so the client can
  // upload and try again.
  if (!fb->record.uploaded)
    return fake_graph_error(400, 6000, "OAuthException",
                            "The video file you selected is in a format that we don't "
                            "support.");
  if (fb->record.finished) return fake_graph_error(400, 100, "OAuthException", "The video is already published.");
  // Keeps a field that was not sent apart from one sent empty. contains must run before
  // form["description"], which would add the missing key.
  fb->record.description = form.contains("description") ? std::optional(form["description"]) : std::nullopt;
  fb->record.video_state = form["video_state"];
  fb->record.finished = true;
  return platform_json_answer(200, {{"success", true}});
}

FakeResponse FakePlatforms::Impl::instagram_container(const FakeRequest& r) {
  const std::string user = fake_graph_edge_owner(r.path, "media").value_or("");
  if (user != script.instagram_user_id) return fake_graph_unknown(user);
  if (auto refused = graph_refused_query(r, script.meta_user_token)) return *refused;
  // The caption has to be present but may be empty; the other two must have exactly these values.
  if (r.query_param("media_type") != "REELS" || r.query_param("upload_type") != "resumable" ||
      !r.query_param("caption"))
    return fake_graph_error(400, 100, "OAuthException", "Invalid parameter: media_type, upload_type and caption");
  FakeInstagramState ig;
  ig.record.id = script.instagram_container_id;
  ig.record.caption = *r.query_param("caption");
  // Kept so that publishing and the media list go by the account that created the container.
  ig.ig_user_id = user;
  instagram.push_back(std::move(ig));
  return platform_json_answer(200, {{"id", script.instagram_container_id},
                                    {"uri", base + "/ig-api-upload/v25.0/" + script.instagram_container_id}});
}

FakeResponse FakePlatforms::Impl::instagram_upload(const FakeRequest& r) {
  const std::string id = r.path.substr(std::string_view("/ig-api-upload/v25.0/").size());
  FakeInstagramState* ig = container_by_id(id);
  // This upload address reports errors in a debug_info object, unlike the Graph calls with their
  // error object.
  if (!ig) return platform_json_answer(400, {{"debug_info", {{"type", "ProcessingFailedError"}, {"message", id}}}});
  if (r.header("authorization") != "OAuth " + script.meta_user_token)
    return platform_json_answer(
        401, {{"debug_info", {{"type", "OAuthException"}, {"message", "Invalid OAuth access token"}}}});
  if (r.header("file_offset") != "0" || r.body.empty())
    return platform_json_answer(400, {{"debug_info", {{"type", "ProcessingFailedError"}, {"message", "bad offset"}}}});
  // The record takes the size and hash of the latest upload; sending the file again replaces them.
  ig->record.received = r.body.size();
  ig->record.sha256 = sha256_hex(r.body);
  ig->record.uploaded = true;
  return platform_json_answer(200, {{"success", true}, {"message", "Upload successful."}});
}

FakeResponse FakePlatforms::Impl::instagram_status(const FakeRequest& r) {
  const std::string id = fake_graph_node(r.path).value_or("");
  FakeInstagramState* ig = container_by_id(id);
  if (!ig) return fake_graph_unknown(id);
  if (auto refused = graph_refused_query(r, script.meta_user_token)) return *refused;
  // Counts the poll before a status is chosen, which makes the first poll number 1 in the index
  // below.
  ++ig->record.status_polls;
  // Once published, the scripted states no longer matter.
  if (ig->record.published) {
    ig->last_status = "PUBLISHED";
    return platform_json_answer(200, {{"status_code", "PUBLISHED"}, {"id", id}});
  }
  std::string status = "IN_PROGRESS";
  // Walks through the scripted states and stays at the last: with two states, polls 1, 2 and 3
  // take the indexes 0, 1 and 1. An empty script leaves the container in progress.
  if (!script.instagram_statuses.empty())
    status =
        script.instagram_statuses[std::min<std::size_t>(ig->record.status_polls, script.instagram_statuses.size()) - 1];
  PJson reply = {{"status_code", status}, {"id", id}};
  if ((status == "FINISHED" || status == "PUBLISHED") && !ig->record.uploaded) {
    // A container cannot be ready before its bytes are.
    status = "ERROR";
    reply = {{"status_code", status}, {"status", "Error: no video file was uploaded"}, {"id", id}};
  }
  // Stored after the correction above, so it is what the client was really told. A container
  // without its file therefore cannot be published on a scripted FINISHED.
  ig->last_status = status;
  return platform_json_answer(200, reply);
}

FakeResponse FakePlatforms::Impl::instagram_publish(const FakeRequest& r) {
  const std::string user = fake_graph_edge_owner(r.path, "media_publish").value_or("");
  if (user != script.instagram_user_id) return fake_graph_unknown(user);
  if (auto refused = graph_refused_query(r, script.meta_user_token)) return *refused;
  FakeInstagramState* ig = container_by_id(r.query_param("creation_id").value_or(""));
  if (!ig || ig->ig_user_id != user) return fake_graph_unknown(r.query_param("creation_id").value_or(""));
  // Goes by the last poll. A container that has not been polled has an empty status and is
  // refused, even if its bytes are there.
  if (ig->last_status != "FINISHED" && ig->last_status != "PUBLISHED")
    return fake_graph_error(400, 9007, "OAuthException", "Media ID is not available");
  if (ig->record.published) return fake_graph_error(400, 9007, "OAuthException", "The media is already published");
  // From here on container_by_media_id finds the reel, the status answers PUBLISHED and the media
  // list shows it.
  ig->record.published = true;
  ig->media_id = script.instagram_media_id;
  return platform_json_answer(200, {{"id", script.instagram_media_id}});
}

// The account's published reels, newest first.
FakeResponse FakePlatforms::Impl::instagram_media_list(const FakeRequest& r) {
  const std::string user = fake_graph_edge_owner(r.path, "media").value_or("");
  if (user != script.instagram_user_id) return fake_graph_unknown(user);
  if (auto refused = graph_refused_query(r, script.meta_user_token)) return *refused;
  PJson data = PJson::array();
  for (auto it = instagram.rbegin(); it != instagram.rend(); ++it) {
    // Containers still unpublished or of another account are passed over; with none left, the
    // answer holds an empty list.
    if (!it->record.published || it->ig_user_id != user) continue;
    data.push_back({{"id", it->media_id},
                    {"caption", it->record.caption},
                    {"media_product_type", "REELS"},
                    {"permalink", base + "/reel/" + script.instagram_shortcode + "/"},
                    {"timestamp", "2031-01-01T12:00:00+0000"}});
  }
  return platform_json_answer(200,
                              {{"data", data}, {"paging", {{"cursors", {{"before", "QVFIUa"}, {"after", "QVFIUb"}}}}}});
}

// A Facebook reel's phases: its bytes taken, and published by FINISH.
FakeResponse FakePlatforms::Impl::facebook_status(const FakeRequest& r) {
  const std::string id = fake_graph_node(r.path).value_or("");
  FakeFacebookState* fb = facebook_by_id(id);
  if (!fb) return fake_graph_unknown(id);
  if (auto refused = graph_refused_query(r, script.meta_page_token)) return *refused;
  // There is no state in between: a phase is complete or not started. Processing follows the
  // upload directly, so a client has nothing to wait for there.
  auto phase = [](bool done) { return PJson{{"status", done ? "complete" : "not_started"}}; };
  return platform_json_answer(200, {{"status",
                                     {{"video_status", fb->record.finished   ? "ready"
                                                       : fb->record.uploaded ? "upload_complete"
                                                                             : "uploading"},
                                      {"uploading_phase", phase(fb->record.uploaded)},
                                      {"processing_phase", phase(fb->record.uploaded)},
                                      {"publishing_phase", phase(fb->record.finished)}}},
                                    {"id", id}});
}

// ---------------------------------------------------------------------------

std::optional<Step> platform_step(const FakeRequest& r) {
  // Decides from the request alone and reads no state of the fake. So the same test can sort
  // requests on arrival in handle and later in the log, in requests(Step).
  const std::string& p = r.path;
  const std::string& m = r.method;
  if (m == "POST" && p == "/token") return Step::google_token;
  if (p == "/upload/youtube/v3/videos") {
    if (m == "POST") return Step::youtube_open;
    if (m == "PUT") return Step::youtube_chunk;
  }
  if (m == "POST" && p == "/upload/youtube/v3/thumbnails/set") return Step::youtube_thumbnail;
  if (m == "POST" && p == "/2/oauth2/token") return Step::x_token;
  if (m == "GET" && p == "/2/users/me") return Step::x_me;
  if (m == "POST" && p == "/2/media/upload/initialize") return Step::x_init;
  if (m == "POST" && p.starts_with("/2/media/upload/") && p.ends_with("/append")) return Step::x_append;
  if (m == "POST" && p.starts_with("/2/media/upload/") && p.ends_with("/finalize")) return Step::x_finalize;
  if (m == "GET" && p == "/2/media/upload") return Step::x_status;
  if (m == "POST" && p == "/2/tweets") return Step::x_tweet;
  if (m == "GET" && p.starts_with("/2/users/") && p.ends_with("/tweets")) return Step::x_user_tweets;
  if (m == "POST" && p == "/v2/oauth/token/") return Step::tiktok_token;
  if (m == "GET" && p == "/v2/user/info/") return Step::tiktok_user;
  if (m == "POST" && p == "/v2/post/publish/video/init/") return Step::tiktok_init;
  if (m == "PUT" && p.starts_with("/upload/tiktok/")) return Step::tiktok_chunk;
  if (m == "POST" && p == "/v2/post/publish/status/fetch/") return Step::tiktok_status;
  // Login and renewal share one address and differ in grant_type; a request without it counts as
  // the login.
  if (m == "GET" && p == "/v25.0/oauth/access_token")
    return r.query_param("grant_type") == "fb_exchange_token" ? Step::meta_long_lived : Step::meta_token;
  if (m == "GET" && p == "/v25.0/me/accounts") return Step::meta_pages;
  // Reads of one object look alike, so the exact list of fields names the step. A client asking
  // for "id,username" matches none of them and gets the 404 from handle.
  if (m == "GET" && fake_graph_node(p)) {
    const auto fields = r.query_param("fields").value_or("");
    if (fields == "instagram_business_account") return Step::meta_page_instagram;
    if (fields == "username") return Step::instagram_user;
    if (fields == "status_code") return Step::instagram_status;
    if (fields == "permalink") return Step::instagram_permalink;
    if (fields == "status") return Step::facebook_status;
    return std::nullopt;
  }
  // Start and finish are posted to the same address. Whatever is not marked "finish" counts as a
  // start.
  if (m == "POST" && fake_graph_edge_owner(p, "video_reels"))
    return r.form()["upload_phase"] == "finish" ? Step::facebook_finish : Step::facebook_start;
  if (m == "POST" && p.starts_with("/video-upload/v25.0/")) return Step::facebook_upload;
  // The same path creates a container with POST and lists the published reels with GET. The edge
  // has to match to the end of the path, so media_publish does not fall in here.
  if (m == "POST" && fake_graph_edge_owner(p, "media")) return Step::instagram_container;
  if (m == "GET" && fake_graph_edge_owner(p, "media")) return Step::instagram_media_list;
  if (m == "POST" && fake_graph_edge_owner(p, "media_publish")) return Step::instagram_publish;
  if (m == "PUT" && p.starts_with("/ig-api-upload/v25.0/")) return Step::instagram_upload;
  return std::nullopt;
}

FakePlatforms::FakePlatforms() : server_(std::make_unique<FakeHttpServer>()), impl_(std::make_shared<Impl>()) {
  server_->keep_bodies_up_to(kPlatformKeptBodyBytes);
  // Set before the fallback is installed, since the handlers build their links from it.
  impl_->base = server_->url();
  // The lambda holds its own shared pointer, so the state stays alive as long as the server can
  // still call it, whatever the order in which the members go.
  server_->set_fallback([impl = impl_](const FakeRequest& r) { return impl->handle(r); });
}

FakePlatforms::~FakePlatforms() = default;

std::string FakePlatforms::url() const { return server_->url(); }
FakeHttpServer& FakePlatforms::server() { return *server_; }

std::map<std::string, std::string> FakePlatforms::env() const {
  // A copy taken under the lock, so the values below belong to one state of the script. Later
  // edits of the script do not reach variables already handed out.
  const Script s = settings();
  std::map<std::string, std::string> out;
  // The services share one address; platform_step can tell them apart because their paths differ.
  for (const char* service :
       {"GOOGLE_OAUTH", "GOOGLE_ACCOUNTS", "YOUTUBE_API", "YOUTUBE_WEB", "X_API", "X_WEB", "TIKTOK_OPEN_API",
        "TIKTOK_WEB", "META_GRAPH", "META_UPLOAD", "FACEBOOK_WEB", "INSTAGRAM_WEB"})
    out[std::string("VANTOREL_ENDPOINT_") + service] = url();
  out["GOOGLE_CLIENT_ID"] = s.google_client_id;
  out["GOOGLE_CLIENT_SECRET"] = s.google_client_secret;
  out["X_CLIENT_ID"] = s.x_client_id;
  out["X_CLIENT_SECRET"] = s.x_client_secret;
  out["TIKTOK_CLIENT_KEY"] = s.tiktok_client_key;
  out["TIKTOK_CLIENT_SECRET"] = s.tiktok_client_secret;
  out["META_APP_ID"] = s.meta_app_id;
  out["META_APP_SECRET"] = s.meta_app_secret;
  out["VANTOREL_SOCIAL_POLL_MS"] = "1";
  return out;
}

// The guards sit behind unique pointers, so neither growth of the vector nor a move of this object
// moves a guard itself.
FakePlatforms::PointedEnv::PointedEnv(const std::map<std::string, std::string>& vars) {
  for (const auto& [k, v] : vars) vars_.push_back(std::make_unique<ScopedEnv>(k, v));
}
FakePlatforms::PointedEnv::~PointedEnv() {
  // Restored in the reverse order of setting.
  while (!vars_.empty()) vars_.pop_back();
}
// The moved-from object is left with no guards, so its destructor restores nothing and the
// variables stay set until the new owner goes.
FakePlatforms::PointedEnv::PointedEnv(PointedEnv&&) noexcept = default;

FakePlatforms::PointedEnv FakePlatforms::point_env() const { return PointedEnv(env()); }

// Runs edit with the lock held, so a request sees the change as a whole. The function must not
// call other methods that lock, such as settings(), or it deadlocks.
void FakePlatforms::script(const std::function<void(Script&)>& edit) {
  std::lock_guard lk(impl_->m);
  edit(impl_->script);
}

FakePlatforms::Script FakePlatforms::settings() const {
  std::lock_guard lk(impl_->m);
  return impl_->script;
}

// Replaces the earlier observer; an empty one turns watching off. A request that has already
// copied the old one still calls it.
void FakePlatforms::observe(Observer observer) {
  std::lock_guard lk(impl_->m);
  impl_->observer = std::move(observer);
}

// Replaces the answer for the step from now on. Requests matched by answer_nth keep their own, and
// the step's method is skipped except for chunk steps, which log the attempt.
void FakePlatforms::answer(Step step, FakeResponse response) {
  std::lock_guard lk(impl_->m);
  impl_->every[step] = std::move(response);
}

// n counts from 0 over the requests of this step since the fake was created, not from this call.
void FakePlatforms::answer_nth(Step step, std::size_t n, FakeResponse response) {
  std::lock_guard lk(impl_->m);
  impl_->nth[{step, n}] = std::move(response);
}

// Simulates a lost answer: the n-th request, counted from 0, takes effect, but its connection is
// marked to be dropped. This shows whether a client repeats work that was already done.
void FakePlatforms::act_then_drop(Step step, std::size_t n) {
  std::lock_guard lk(impl_->m);
  impl_->dropped.insert({step, n});
}

// Unlike answer_nth, the request takes effect first and then gets this answer, for instance a 500
// for a tweet that was in fact stored.
void FakePlatforms::act_then_answer(Step step, std::size_t n, FakeResponse response) {
  std::lock_guard lk(impl_->m);
  impl_->acted_answers[{step, n}] = std::move(response);
}

void FakePlatforms::hold(Step step, std::shared_ptr<FakeHold> gate) {
  std::lock_guard lk(impl_->m);
  impl_->holds[step] = std::move(gate);
}

// Has the lowest rank among the replacing rules, so it does not show while answer or answer_nth
// covers the same request.
void FakePlatforms::echo(Step step, Echo how) {
  std::lock_guard lk(impl_->m);
  impl_->echoes[step] = how;
}

std::vector<FakeRequest> FakePlatforms::requests() const { return server_->requests(); }

// Sorts the server's log anew with platform_step instead of using the counts in Impl, so it needs
// no lock of its own here.
std::vector<FakeRequest> FakePlatforms::requests(Step step) const {
  std::vector<FakeRequest> out;
  for (auto& r : server_->requests())
    if (platform_step(r) == step) out.push_back(std::move(r));
  return out;
}

std::size_t FakePlatforms::count(Step step) const { return requests(step).size(); }

// Looks every 5 ms until the log holds at least n requests of the step. The count is checked
// before the time, so a limit of 0 still succeeds if they are already there.
bool FakePlatforms::wait_for(Step step, std::size_t n, std::chrono::milliseconds limit) const {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (count(step) < n) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

namespace {
// Copies the records and fills in the hash from the running state. For an unfinished upload it
// covers the bytes accepted so far.
std::vector<FakePlatforms::Upload> fake_uploads_of(const std::vector<FakeUploadState>& states) {
  std::vector<FakePlatforms::Upload> out;
  for (const auto& s : states) {
    out.push_back(s.record);
    out.back().sha256 = s.hash.hex();
  }
  return out;
}
}  // namespace

std::vector<FakePlatforms::Upload> FakePlatforms::youtube_uploads() const {
  std::lock_guard lk(impl_->m);
  return fake_uploads_of(impl_->youtube);
}

std::vector<FakePlatforms::Upload> FakePlatforms::tiktok_uploads() const {
  std::lock_guard lk(impl_->m);
  return fake_uploads_of(impl_->tiktok);
}

// The hash is put into the copy, as with the uploads above. Entries that x_append created by
// itself are included, with their announced size unset.
std::vector<FakePlatforms::XMedia> FakePlatforms::x_media() const {
  std::lock_guard lk(impl_->m);
  std::vector<XMedia> out;
  for (const auto& s : impl_->media) {
    out.push_back(s.record);
    out.back().sha256 = s.hash.hex();
  }
  return out;
}

std::vector<FakePlatforms::Thumbnail> FakePlatforms::thumbnails() const {
  std::lock_guard lk(impl_->m);
  return impl_->thumbs;
}

std::vector<FakePlatforms::Tweet> FakePlatforms::tweets() const {
  std::lock_guard lk(impl_->m);
  return impl_->tweets;
}

// Returns copies, so a test can look at them while requests go on changing the originals. Reels
// that were started but not finished are in the list too.
std::vector<FakePlatforms::FacebookReel> FakePlatforms::facebook_reels() const {
  std::lock_guard lk(impl_->m);
  std::vector<FacebookReel> out;
  for (const auto& s : impl_->facebook) out.push_back(s.record);
  return out;
}

std::vector<FakePlatforms::InstagramContainer> FakePlatforms::instagram_containers() const {
  std::lock_guard lk(impl_->m);
  std::vector<InstagramContainer> out;
  for (const auto& s : impl_->instagram) out.push_back(s.record);
  return out;
}

// The proof graph_refused expects for this token, under the app secret the script has now.
std::string FakePlatforms::meta_proof(const std::string& token) const {
  return fake_hmac_sha256_hex(settings().meta_app_secret, token);
}

// The same link as in the permalink and media list answers, whose base is this server's address.
std::string FakePlatforms::instagram_permalink() const {
  return url() + "/reel/" + settings().instagram_shortcode + "/";
}

}  // namespace vantorel::test
