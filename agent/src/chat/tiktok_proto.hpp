#pragma once
// A small hand-written codec for the protocol-buffer frames of the TikTok
// webcast WebSocket: it reads exactly the messages and fields the reader
// needs, skips everything else, and writes the frames the reader sends.
// Everything here is pure computation on byte buffers.
//
// This header deliberately sticks to C++20 library features (no
// std::expected) so the fuzz targets can build it with clang 14.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>
#include "common/text.hpp"
#include "infra/result.hpp"

namespace vantorel::tiktok {

using ByteView = std::span<const std::uint8_t>;

inline ByteView as_bytes(std::string_view s) {
  return ByteView(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
}

// The error of every decoding operation.
struct ProtoError {
  enum class Kind : std::uint8_t { UnexpectedEof, InvalidVarint, InvalidUtf8, UnknownWireType, Truncated };
  Kind kind = Kind::UnexpectedEof;
  std::uint8_t wire_type = 0;  // only for UnknownWireType

  // "unexpected end of input", ..., "unknown wire type 6".
  std::string text() const;
  // The variant name, with the wire type in parentheses for UnknownWireType.
  std::string diagnostic() const;
  bool operator==(const ProtoError&) const = default;
};

// A decoded value or one ProtoError.
template <class T>
class ProtoResult {
public:
  ProtoResult(T v) : v_(std::in_place_index<0>, std::move(v)) {}
  ProtoResult(ProtoError e) : v_(std::in_place_index<1>, e) {}
  bool has_value() const { return v_.index() == 0; }
  explicit operator bool() const { return has_value(); }
  T& operator*() { return std::get<0>(v_); }
  const T& operator*() const { return std::get<0>(v_); }
  T* operator->() { return &std::get<0>(v_); }
  const T* operator->() const { return &std::get<0>(v_); }
  T& value() { return std::get<0>(v_); }
  const ProtoError& error() const { return std::get<1>(v_); }

private:
  std::variant<T, ProtoError> v_;
};

template <>
class ProtoResult<void> {
public:
  ProtoResult() = default;
  ProtoResult(ProtoError e) : e_(e) {}
  bool has_value() const { return !e_; }
  explicit operator bool() const { return has_value(); }
  const ProtoError& error() const { return *e_; }

private:
  std::optional<ProtoError> e_;
};

// ---------------------------------------------------------------------------
// Messages read.

// The outer envelope of every binary WebSocket message.
struct PushFrame {
  std::string payload_encoding;  // 6
  std::string payload_type;      // 7
  Bytes payload;                 // 8
};

struct WebcastMessage {
  std::string method;  // 1
  Bytes payload;       // 2
};

// A push frame's payload, after decompression.
struct WebcastResponse {
  std::vector<WebcastMessage> messages;  // 1, repeated
  std::string cursor;                    // 2
  std::string internal_ext;              // 5
  bool needs_ack = false;                // 9
};

struct WebcastUser {
  std::uint64_t id = 0;   // 1
  std::string nickname;   // 2
  std::string unique_id;  // 38
};

struct WebcastChatMessage {
  WebcastUser user;     // 2
  std::string content;  // 3
};

struct WebcastGift {
  std::uint64_t diamond_count = 0;  // 12
  std::string name;                 // 16
};

struct WebcastGiftMessage {
  std::uint64_t repeat_count = 0;   // 5
  WebcastUser user;                 // 7
  std::optional<WebcastGift> gift;  // 15; none when absent or empty
};

struct WebcastLikeMessage {
  std::uint64_t count = 0;  // 2
  std::uint64_t total = 0;  // 3
  WebcastUser user;         // 5
};

struct WebcastRoomUserSeqMessage {
  std::uint64_t viewer_count = 0;  // 3
};

struct WebcastControlMessage {
  std::uint64_t action = 0;  // 2
};

// The action of a control message that announces the end of the stream.
inline constexpr std::uint64_t kControlActionStreamEnded = 3;

// ---------------------------------------------------------------------------
// Wire primitives.

// Reads a varint at `pos` and advances past it.
ProtoResult<std::uint64_t> read_varint(ByteView in, std::size_t& pos);

// Skips the value of a field whose key (with `wire_type`) was already read.
// Groups are skipped iteratively, so nesting depth costs no stack.
ProtoResult<void> skip_protobuf_field(ByteView in, std::size_t& pos, std::uint32_t wire_type);

// ---------------------------------------------------------------------------
// Decoders: the whole byte string of one message in, the record or an error out.

ProtoResult<PushFrame> decode_push_frame(ByteView in);
ProtoResult<WebcastResponse> decode_webcast_response(ByteView in);
ProtoResult<WebcastUser> decode_protobuf_user(ByteView in);
ProtoResult<WebcastChatMessage> decode_chat_message(ByteView in);
ProtoResult<WebcastGiftMessage> decode_gift_message(ByteView in);
ProtoResult<WebcastGift> decode_gift(ByteView in);
ProtoResult<WebcastLikeMessage> decode_like_message(ByteView in);
ProtoResult<WebcastRoomUserSeqMessage> decode_room_user_seq_message(ByteView in);
ProtoResult<WebcastControlMessage> decode_control_message(ByteView in);

// unique_id, else nickname, else the id in decimal. Never empty.
std::string username_of_user(const WebcastUser& u);
// nickname, else unique_id, else the id in decimal. Never empty.
std::string display_name_of_user(const WebcastUser& u);

// ---------------------------------------------------------------------------
// Writing.

// A growing buffer of protocol-buffer fields.
class ProtoWriter {
public:
  void raw(std::uint8_t b) { out_.push_back(b); }
  void raw(ByteView b) { out_.insert(out_.end(), b.begin(), b.end()); }
  void varint(std::uint64_t v);
  void key(std::uint32_t field, std::uint32_t wire_type) { varint((std::uint64_t{field} << 3) | wire_type); }
  void varint_field(std::uint32_t field, std::uint64_t v) {
    key(field, 0);
    varint(v);
  }
  void bytes_field(std::uint32_t field, ByteView b) {
    key(field, 2);
    varint(b.size());
    raw(b);
  }
  void string_field(std::uint32_t field, std::string_view s) { bytes_field(field, as_bytes(s)); }
  const Bytes& bytes() const& { return out_; }
  Bytes take() { return std::move(out_); }

private:
  Bytes out_;
};

// A push frame: encoding "pb", the type (at most 127 bytes), the payload when not empty.
Bytes encode_push_frame(std::string_view payload_type, ByteView payload);

// The complete "im_enter_room" push frame for a room id given as decimal text
// (optional leading "+"; anything else gives room 0).
Bytes encode_enter_room(std::string_view room_id);

// The room id text as an unsigned 64-bit number, or 0.
std::uint64_t parse_room_id(std::string_view room_id);

// ---------------------------------------------------------------------------
// gzip.

// Inflated payloads larger than this are refused.
inline constexpr std::size_t kMaxInflatedBytes = 16u << 20;

// The outcome of decompress_if_gzip: the inflated bytes (when the payload was
// gzip), or the failure text.
struct InflateResult {
  std::optional<Bytes> inflated;
  std::optional<std::string> error;
  bool ok() const { return !error; }
  // The bytes to decode: the inflated buffer, else the original payload.
  ByteView data(ByteView original) const { return inflated ? ByteView(*inflated) : original; }
};

// A payload of at least 3 bytes starting with 1F 8B 08 is inflated as one
// gzip member; any other payload is left as it is. Output beyond `max_output`
// bytes fails, so a small hostile frame cannot claim a lot of memory.
InflateResult decompress_if_gzip(ByteView payload, std::size_t max_output = kMaxInflatedBytes);

// True when `s` is valid UTF-8.
inline bool is_valid_utf8(ByteView s) {
  return text::is_valid_utf8(std::string_view(reinterpret_cast<const char*>(s.data()), s.size()));
}

}  // namespace vantorel::tiktok
