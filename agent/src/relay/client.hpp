#pragma once
// Every request the agent sends to the maker's relay starts here: the relay
// the agent may ask (its address, the pairing code and the agent token, all
// set) and the request to one of its routes, with its body. The caller sends
// the request with its own http::Client and reads the answer.
//
// The relay knows the agent either by two headers (x-relay-code,
// x-agent-token: the cloud storage routes) or by the code and token inside
// the body, which the caller writes (managed AI, speech-to-text).
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/config.hpp"
#include "infra/http_client.hpp"

namespace vantorel {
class AppState;
}

namespace vantorel::relay {

// A relay the agent may ask; access() gives one only when the address, the
// code and the token are all set.
struct Access {
  std::string url;  // base address; trailing slashes are ignored
  std::string code;
  std::string token;
};

// The access the credentials give; none unless all three are set.
std::optional<Access> access(const RelayCredentials& creds);
// The access of get_relay_credentials.
std::optional<Access> access(const AppState& state);

// "{base without its trailing slashes}{path}".
std::string address(std::string_view base, std::string_view path);

// Where the agent names itself in a request.
enum class Identity { headers, body };

// Where a JSON body's type header goes: "Content-Type" ahead of the other
// headers, or "content-type" after them. The relay sees each route's form as
// it always has.
enum class JsonType { first, last };

struct JsonBody {
  std::string text;
  JsonType type = JsonType::first;
};
// multipart/form-data; the HTTP client writes its type header.
struct FormBody {
  std::vector<http::MultipartPart> parts;
};
// Streamed from the file, with its size as Content-Length.
struct FileBody {
  std::string path;
  std::string content_type;
};
using Body = std::variant<std::monostate, JsonBody, FormBody, FileBody>;

// A request to `url` with `headers` and then `body`.
http::Request request(std::string method, std::string url, http::Headers headers, Body body = {});

// A request to the relay's `path`; with Identity::headers it carries the code
// and token as x-relay-code and x-agent-token.
http::Request request(const Access& relay, std::string method, std::string_view path, Identity identity,
                      Body body = {});

}  // namespace vantorel::relay
