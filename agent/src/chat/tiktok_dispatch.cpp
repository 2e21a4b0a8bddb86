/*
 * Unpacks one binary webcast frame in layers: the push-frame envelope, a gzip layer if there is
 * one, and the response whose messages are matched by method name against a table of handlers. A
 * failure in a layer ends the frame with an error text, while a message whose payload does not
 * decode is dropped and the others go on. The one thing carried from frame to frame is the
 * caller's last_internal_ext.
 */
#include "chat/tiktok_dispatch.hpp"

#include <string_view>

namespace vantorel::tiktok {

namespace {

using Handler = std::optional<TikTokEvent> (*)(ByteView payload);

std::optional<TikTokEvent> on_chat(ByteView payload) {
  auto m = decode_chat_message(payload);
  if (!m) return std::nullopt;
  return TikTokChat{username_of_user(m->user), display_name_of_user(m->user), std::move(m->content)};
}

std::optional<TikTokEvent> on_gift(ByteView payload) {
  auto m = decode_gift_message(payload);
  // The minimum applies to the value of a single gift, before the repeat count: 50 gifts of 1
  // diamond give no event.
  if (!m || !m->gift || m->gift->diamond_count < kMinGiftDiamonds) return std::nullopt;
  return TikTokGift{username_of_user(m->user), display_name_of_user(m->user), std::move(m->gift->name), m->repeat_count,
                    m->gift->diamond_count};
}

std::optional<TikTokEvent> on_like(ByteView payload) {
  auto m = decode_like_message(payload);
  if (!m) return std::nullopt;
  return TikTokLike{username_of_user(m->user), m->count, m->total};
}

std::optional<TikTokEvent> on_viewers(ByteView payload) {
  auto m = decode_room_user_seq_message(payload);
  if (!m) return std::nullopt;
  return TikTokViewers{m->viewer_count};
}

std::optional<TikTokEvent> on_control(ByteView payload) {
  auto m = decode_control_message(payload);
  if (!m || m->action != kControlActionStreamEnded) return std::nullopt;
  return TikTokStreamEnded{};
}

struct MethodRow {
  std::string_view method;
  Handler handler;
};

// The methods the reader understands; any other is passed over.
constexpr MethodRow kMethods[] = {
    {"WebcastChatMessage", on_chat},           {"WebcastGiftMessage", on_gift},       {"WebcastLikeMessage", on_like},
    {"WebcastRoomUserSeqMessage", on_viewers}, {"WebcastControlMessage", on_control},
};

}  // namespace

std::optional<TikTokEvent> event_of_message(const WebcastMessage& message) {
  for (const auto& row : kMethods)
    if (row.method == message.method) return row.handler(message.payload);
  return std::nullopt;
}

FrameOutcome process_webcast_frame(ByteView frame, std::string& last_internal_ext, std::size_t max_inflated) {
  FrameOutcome out;
  auto push = decode_push_frame(frame);
  if (!push) {
    out.error = push.error().text();
    return out;
  }
  // Filled before the later steps, so it is present even when decompression or decoding then
  // fails.
  out.envelope = FrameOutcome::Envelope{push->payload_encoding, push->payload_type, push->payload.size()};
  // Another encoding or an empty payload is no error: the frame comes back with its envelope and
  // no events.
  if (push->payload_encoding != "pb" || push->payload.empty()) return out;

  auto inflated = decompress_if_gzip(push->payload, max_inflated);
  if (!inflated.ok()) {
    out.error = *inflated.error;
    return out;
  }
  auto resp = decode_webcast_response(inflated.data(push->payload));
  if (!resp) {
    out.error = resp.error().text();
    return out;
  }
  // Replaced once the whole response has decoded, so a failing frame leaves the caller's value
  // alone.
  if (!resp->internal_ext.empty()) last_internal_ext = resp->internal_ext;
  out.send_ack = resp->needs_ack;
  out.events.reserve(resp->messages.size());
  for (const auto& m : resp->messages)
    if (auto ev = event_of_message(m)) out.events.push_back(std::move(*ev));
  return out;
}

}  // namespace vantorel::tiktok
