/*
 * Encodes messages from the inside out. The bytes of user() go into chat, gift or like; those
 * payloads are paired with a method name as Message, response() gathers them, and push_frame()
 * wraps the result, gzipped before if the test wants that. The builders keep no state between
 * calls, and the field numbers in them are the wire layout.
 */
#pragma once
// Builders of TikTok webcast frames for the tests, the fake webcast server and
// the benchmark: each returns the protocol-buffer bytes of one message, built
// with the agent's own field writer. Header-only so the benchmark can use it.
#include <zlib.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "chat/tiktok_proto.hpp"

namespace vantorel::test::tiktok_frames {

using tiktok::ByteView;
using tiktok::ProtoWriter;

// An id of 0 and empty texts are left out altogether, the way protocol buffers treat default
// values, so a test can build a user that lacks a field.
inline Bytes user(std::uint64_t id, std::string_view nickname, std::string_view unique_id) {
  ProtoWriter w;
  if (id) w.varint_field(1, id);
  if (!nickname.empty()) w.string_field(2, nickname);
  if (!unique_id.empty()) w.string_field(38, unique_id);
  return w.take();
}

inline Bytes chat(const Bytes& user_bytes, std::string_view content) {
  ProtoWriter w;
  w.bytes_field(2, user_bytes);
  w.string_field(3, content);
  return w.take();
}

// Diamonds and name form a nested message in field 15, while the repeat count sits beside it in
// the outer one.
inline Bytes gift(std::uint64_t repeat_count, const Bytes& user_bytes, std::uint64_t diamonds, std::string_view name) {
  ProtoWriter g;
  g.varint_field(12, diamonds);
  g.string_field(16, name);
  ProtoWriter w;
  w.varint_field(5, repeat_count);
  w.bytes_field(7, user_bytes);
  w.bytes_field(15, g.bytes());
  return w.take();
}

inline Bytes like(std::uint64_t count, std::uint64_t total, const Bytes& user_bytes) {
  ProtoWriter w;
  w.varint_field(2, count);
  w.varint_field(3, total);
  w.bytes_field(5, user_bytes);
  return w.take();
}

inline Bytes viewers(std::uint64_t count) {
  ProtoWriter w;
  w.varint_field(3, count);
  return w.take();
}

inline Bytes control(std::uint64_t action) {
  ProtoWriter w;
  w.varint_field(2, action);
  return w.take();
}

struct Message {
  std::string method;
  Bytes payload;
};

// Each message becomes one more occurrence of the repeated field 1, in the order given. The
// cursor, internal_ext and the ack flag are written only when set.
inline Bytes response(const std::vector<Message>& messages, std::string_view internal_ext = {}, bool needs_ack = false,
                      std::string_view cursor = {}) {
  ProtoWriter w;
  for (const auto& m : messages) {
    ProtoWriter inner;
    inner.string_field(1, m.method);
    inner.bytes_field(2, m.payload);
    w.bytes_field(1, inner.bytes());
  }
  if (!cursor.empty()) w.string_field(2, cursor);
  if (!internal_ext.empty()) w.string_field(5, internal_ext);
  if (needs_ack) w.varint_field(9, 1);
  return w.take();
}

// A push frame with any encoding text and type.
inline Bytes push_frame(std::string_view encoding, std::string_view type, const Bytes& payload) {
  ProtoWriter w;
  w.string_field(6, encoding);
  w.string_field(7, type);
  // An empty payload leaves the field out instead of writing one of length zero.
  if (!payload.empty()) w.bytes_field(8, payload);
  return w.take();
}

// One gzip member of `data`.
inline Bytes gzip(ByteView data) {
  z_stream z{};
  // Adding 16 to the window bits makes zlib write a gzip header and trailer instead of its own.
  if (deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    throw std::runtime_error("deflateInit2");
  // deflateBound gives the worst-case size, so a single deflate call with Z_FINISH can complete
  // the stream.
  Bytes out(deflateBound(&z, data.size()) + 32);
  z.next_in = const_cast<Bytef*>(data.data());
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(out.size());
  const int rc = deflate(&z, Z_FINISH);
  out.resize(static_cast<std::size_t>(z.total_out));
  deflateEnd(&z);
  // Checked after deflateEnd, so the throw does not leave zlib's state allocated.
  if (rc != Z_STREAM_END) throw std::runtime_error("deflate");
  return out;
}

inline Bytes bytes_of(std::string_view s) { return Bytes(s.begin(), s.end()); }

}  // namespace vantorel::test::tiktok_frames
