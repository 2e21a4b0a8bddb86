#pragma once
// The relay's requests to the agent's API, answered over the relay link.
//
// A request {"id","method","path","headers","body"} is checked, sent to the
// local API on 127.0.0.1 with the relay's proxy credential (through the
// router and its token check, which knows the call for a relayed one and
// refuses it what the relay may not do: server/relay_refusals.hpp), and
// answered with one Text message
// {"body","id","status"}. The file routes (a clip's file, a reel's file, a
// backup download) are streamed instead:
//
//   Text    {"body":"","headers":{...},"id":...,"status":200|206}
//   Binary  request key (16 bytes) + a piece of the file     (as many as it takes)
//   Binary  request key alone                                (the end: the file is whole)
//
// A file whose body breaks off after its header message went out ends with
// a Text message in place of the end frame, so the relay never takes a cut
// file for a whole one:
//
//   Text    {"error":"relay proxy error: ...","id":...,"status":502}
//
// Refused paths get 403 "path not allowed via relay"; a local call that
// cannot be made gets 502 "relay proxy error: <cause>".
#include <nlohmann/json_fwd.hpp>

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "infra/async.hpp"

namespace vantorel::relay {

class LocalApi;

// Whether the relay may ask for `path` (the target as sent, with its query):
// under "/api/", no ".." in it, also after percent-decoding it (repeatedly,
// so double encodings count), and no control character or blank in it.
bool relay_path_allowed(std::string_view path);

enum class FileRoute { none, clip_file, reel_file, backup_download };

// Which file route `path` names, matched on its path without the query:
// /api/clips/{id}/file, /api/social-reels/{id}/file, /api/backup/download/{name}.
FileRoute file_route_of(std::string_view path);

// The 16 bytes that prefix the frames of a file stream: the id without its
// "-" characters read as hexadecimal digit pairs (a UUID gives its bytes);
// a pair that is missing or not hexadecimal gives 0.
std::array<std::uint8_t, 16> request_key(std::string_view id);

// Where the frames of proxied answers go: the link's writer, which shares
// the socket between the requests in progress and the rest of the link.
class FrameSink {
public:
  virtual ~FrameSink() = default;
  // Queues one Text message (dropped when the link is gone).
  virtual void text(std::string message) = 0;
  // Queues one Text message behind the Binary frames queued so far.
  virtual void text_after_pieces(std::string message) = 0;
  // Queues one Binary frame; waits for it to go out when several pieces
  // wait already, so that a stream holds few pieces in memory. False once
  // the link is gone (the stream then stops where it stands, without its
  // end frame).
  virtual awaitable<bool> binary(std::string frame) = 0;
};

// The 503 answer to a request the link does not take: too many wait already.
std::string busy_answer(const nlohmann::json& message);

// Answers one relay request completely, calling the local API with
// `api_token` (the link passes the relay's proxy credential).
awaitable<void> proxy_relay_request(const nlohmann::json& message, LocalApi& api, std::string_view api_token,
                                    FrameSink& sink);

}  // namespace vantorel::relay
