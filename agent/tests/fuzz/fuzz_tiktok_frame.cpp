// libFuzzer target: one received webcast frame, as the connection handles it.
// The input is tried as a whole push frame, and wrapped as the payload of a
// "pb" push frame (plain and as the bytes of each message kind), so the
// fuzzer reaches the response and message decoders quickly.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "chat/tiktok_dispatch.hpp"
#include "chat/tiktok_proto.hpp"

using namespace vantorel::tiktok;
using vantorel::Bytes;

namespace {
// A small cap so the fuzzer finds inflation limits quickly.
constexpr std::size_t kCap = 1u << 20;

void check(bool ok) {
  if (!ok) std::abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const ByteView in(data, size);
  std::string ext;

  auto whole = process_webcast_frame(in, ext, kCap);
  check(!(whole.error && !whole.events.empty()));

  // As the payload of a pb frame: the envelope must round-trip.
  const Bytes framed = encode_push_frame("msg", in);
  auto env = decode_push_frame(framed);
  check(env.has_value());
  check(env->payload_encoding == "pb" && env->payload_type == "msg");
  check(env->payload.size() == size);
  auto wrapped = process_webcast_frame(framed, ext, kCap);
  if (wrapped.error) check(wrapped.events.empty() && !wrapped.send_ack);

  // Straight into each message decoder.
  for (const char* method : {"WebcastChatMessage", "WebcastGiftMessage", "WebcastLikeMessage",
                             "WebcastRoomUserSeqMessage", "WebcastControlMessage"}) {
    WebcastMessage m{method, Bytes(in.begin(), in.end())};
    if (auto ev = event_of_message(m)) {
      if (auto* chat = std::get_if<TikTokChat>(&*ev)) check(!chat->username.empty() && !chat->display_name.empty());
      if (auto* gift = std::get_if<TikTokGift>(&*ev)) check(gift->diamond_count >= kMinGiftDiamonds);
    }
  }

  // Every primitive on raw input.
  std::size_t pos = 0;
  while (pos < size) {
    const std::size_t before = pos;
    auto key = read_varint(in, pos);
    if (!key) break;
    if (!skip_protobuf_field(in, pos, static_cast<std::uint32_t>(*key & 7))) break;
    check(pos > before && pos <= size);
  }
  (void)decompress_if_gzip(in, kCap);
  return 0;
}
