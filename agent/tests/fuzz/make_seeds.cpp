// Writes the seed inputs of the fuzz targets: frames built by the tests'
// encoder (plain and gzipped) and Pusher messages of each Kick event kind.
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "fakes/tiktok_frames.hpp"

namespace frames = vantorel::test::tiktok_frames;
using vantorel::Bytes;

namespace {
// Creates missing parent directories and replaces a file of the same name. Binary mode keeps the
// bytes unchanged, which the gzip seed depends on.
void put(const std::filesystem::path& dir, const std::string& name, const std::string& bytes) {
  std::filesystem::create_directories(dir);
  std::ofstream(dir / name, std::ios::binary) << bytes;
}
std::string str(const Bytes& b) { return std::string(b.begin(), b.end()); }
}  // namespace

int main(int argc, char** argv) {
  // Exactly one argument is needed, the directory under which each fuzz target gets its own
  // folder.
  if (argc != 2) return 2;
  const std::filesystem::path root = argv[1];

  const Bytes u = frames::user(42, "Alice A.", "alice");
  // Puts five message kinds into one response, so a single seed leads the fuzzer into each of
  // their decoders.
  const Bytes resp = frames::response({{"WebcastChatMessage", frames::chat(u, "hello")},
                                       {"WebcastGiftMessage", frames::gift(3, u, 5, "Rose")},
                                       {"WebcastLikeMessage", frames::like(2, 500, u)},
                                       {"WebcastRoomUserSeqMessage", frames::viewers(120)},
                                       {"WebcastControlMessage", frames::control(3)}},
                                      "ext", true, "cursor");
  const auto tt = root / "tiktok_frame";
  put(tt, "plain", str(frames::push_frame("pb", "msg", resp)));
  put(tt, "gzip", str(frames::push_frame("pb", "msg", frames::gzip(resp))));
  // Stored without a push frame, because the fuzz target wraps its input in one itself.
  put(tt, "response", str(resp));
  put(tt, "user", str(u));
  put(tt, "enter_room", str(vantorel::tiktok::encode_enter_room("7301234567890")));
  // Eight escaped bytes and the letters "pb" make the length of 10, which has to change along with
  // the literal.
  put(tt, "group", std::string("\x0b\x08\x01\x13\x24\x0c\x32\x02pb", 10));

  const auto kick = root / "kick_event";
  // The data field is JSON text inside a JSON string, hence the escaped quotes; the inner text
  // must stay valid JSON too.
  put(kick, "chat",
      R"({"event":"App\\Events\\ChatMessageEvent","data":"{\"id\":\"m1\",\"content\":\"hi\",\"sender\":{\"username\":\"bob\",\"identity\":{\"badges\":[{\"type\":\"moderator\"},{\"type\":\"subscriber\"}]}}}"})");
  put(kick, "sub", R"({"event":"App\\Events\\SubscriptionEvent","data":"{\"username\":\"sam\",\"months\":3}"})");
  put(kick, "gifts",
      R"({"event":"App\\Events\\GiftedSubscriptionsEvent","data":"{\"gifter_username\":\"g\",\"gifted_usernames\":[\"a\",\"b\"]}"})");
  put(kick, "host",
      R"({"event":"App\\Events\\StreamHostEvent","data":"{\"host_username\":\"h\",\"number_viewers\":57,\"optional_message\":\"yo\"}"})");
  // A message of the Pusher protocol itself, so the seeds also cover an event that is not a Kick
  // one.
  put(kick, "control", R"({"event":"pusher:connection_established","data":"{\"socket_id\":\"1.2\"}"})");
  return 0;
}
