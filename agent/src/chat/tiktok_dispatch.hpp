#pragma once
// What one received webcast frame means: the pure step between the WebSocket
// and the TikTok session. A binary frame goes in; the events it carries, the
// acknowledgement decision and the updated internal_ext come out. No socket,
// no logging, no clock (and no std::expected, so the fuzz targets can build
// it with clang 14).
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "chat/tiktok_proto.hpp"

namespace vantorel::tiktok {

// The values a webcast connection hands to its session, in declaration order.
struct TikTokConnected {
  bool operator==(const TikTokConnected&) const = default;
};
struct TikTokChat {
  std::string username, display_name, message;
  bool operator==(const TikTokChat&) const = default;
};
struct TikTokGift {
  std::string username, display_name, gift_name;
  std::uint64_t repeat_count = 0, diamond_count = 0;
  bool operator==(const TikTokGift&) const = default;
};
struct TikTokViewers {
  std::uint64_t count = 0;
  bool operator==(const TikTokViewers&) const = default;
};
struct TikTokLike {
  std::string username;
  std::uint64_t count = 0, total = 0;
  bool operator==(const TikTokLike&) const = default;
};
struct TikTokStreamEnded {
  bool operator==(const TikTokStreamEnded&) const = default;
};
struct TikTokDisconnected {
  bool operator==(const TikTokDisconnected&) const = default;
};

using TikTokEvent = std::variant<TikTokConnected, TikTokChat, TikTokGift, TikTokViewers, TikTokLike, TikTokStreamEnded,
                                 TikTokDisconnected>;

// Gifts worth less than this many diamonds produce no event.
inline constexpr std::uint64_t kMinGiftDiamonds = 2;

// The outcome of processing one binary frame.
struct FrameOutcome {
  // The decoded envelope, for the trace line (absent when it did not decode).
  struct Envelope {
    std::string payload_encoding;
    std::string payload_type;
    std::size_t payload_len = 0;
  };
  std::optional<Envelope> envelope;
  // The frame's failure (a decoding or decompression error text); nothing
  // else of the frame is used then.
  std::optional<std::string> error;
  // Send an acknowledgement carrying the (updated) last internal_ext.
  bool send_ack = false;
  // The events of the frame's messages, in order.
  std::vector<TikTokEvent> events;
};

// Processes one binary frame. `last_internal_ext` is replaced by the frame's
// internal_ext when that is not empty. `max_inflated` caps a gzip payload.
FrameOutcome process_webcast_frame(ByteView frame, std::string& last_internal_ext,
                                   std::size_t max_inflated = kMaxInflatedBytes);

// The event of one webcast message, or none (unknown method, a payload that
// does not decode, a gift below the minimum, a control action other than the end).
std::optional<TikTokEvent> event_of_message(const WebcastMessage& message);

}  // namespace vantorel::tiktok
