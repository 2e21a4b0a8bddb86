#include "chat/tiktok_proto.hpp"

#include <zlib.h>

#include <algorithm>
#include <limits>

namespace vantorel::tiktok {

namespace {

constexpr std::uint32_t kVarint = 0;
constexpr std::uint32_t kFixed64 = 1;
constexpr std::uint32_t kLengthDelimited = 2;
constexpr std::uint32_t kStartGroup = 3;
constexpr std::uint32_t kEndGroup = 4;
constexpr std::uint32_t kFixed32 = 5;

ProtoError err(ProtoError::Kind k, std::uint8_t wire_type = 0) { return ProtoError{k, wire_type}; }

// The bytes of a length-delimited field at `pos`; advances past them.
ProtoResult<ByteView> read_length_delimited(ByteView in, std::size_t& pos) {
  auto len = read_varint(in, pos);
  if (!len) return len.error();
  // pos <= in.size() always holds here; compare without overflow.
  if (*len > in.size() - pos) return err(ProtoError::Kind::Truncated);
  ByteView out = in.subspan(pos, static_cast<std::size_t>(*len));
  pos += static_cast<std::size_t>(*len);
  return out;
}

ProtoResult<std::string> read_text(ByteView in, std::size_t& pos) {
  auto b = read_length_delimited(in, pos);
  if (!b) return b.error();
  if (!is_valid_utf8(*b)) return err(ProtoError::Kind::InvalidUtf8);
  return std::string(reinterpret_cast<const char*>(b->data()), b->size());
}

Bytes to_bytes(ByteView b) { return Bytes(b.begin(), b.end()); }

// Walks the fields of one message. `on_field(field, wire_type, pos)` reads a
// field it knows (advancing pos) and returns true, or returns false to have it
// skipped; any error ends the walk.
template <class OnField>
ProtoResult<void> for_each_field(ByteView in, OnField&& on_field) {
  std::size_t pos = 0;
  while (pos < in.size()) {
    auto key = read_varint(in, pos);
    if (!key) return key.error();
    const auto field = static_cast<std::uint32_t>(*key >> 3);
    const auto wire_type = static_cast<std::uint32_t>(*key & 7);
    ProtoResult<bool> handled = on_field(field, wire_type, pos);
    if (!handled) return handled.error();
    if (!*handled) {
      auto s = skip_protobuf_field(in, pos, wire_type);
      if (!s) return s.error();
    }
  }
  return {};
}

// Field readers used by the decoders: each returns true when it consumed the
// field, false when the wire type does not match (the field is then skipped).
struct FieldReader {
  ByteView in;
  std::size_t& pos;

  ProtoResult<bool> varint(std::uint32_t wire_type, std::uint64_t& out) {
    if (wire_type != kVarint) return false;
    auto v = read_varint(in, pos);
    if (!v) return v.error();
    out = *v;
    return true;
  }
  ProtoResult<bool> flag(std::uint32_t wire_type, bool& out) {
    std::uint64_t v = 0;
    auto r = varint(wire_type, v);
    if (r && *r) out = v != 0;
    return r;
  }
  ProtoResult<bool> text(std::uint32_t wire_type, std::string& out) {
    if (wire_type != kLengthDelimited) return false;
    auto v = read_text(in, pos);
    if (!v) return v.error();
    out = std::move(*v);
    return true;
  }
  ProtoResult<bool> view(std::uint32_t wire_type, std::optional<ByteView>& out) {
    if (wire_type != kLengthDelimited) return false;
    auto v = read_length_delimited(in, pos);
    if (!v) return v.error();
    out = *v;
    return true;
  }
  ProtoResult<bool> bytes(std::uint32_t wire_type, Bytes& out) {
    std::optional<ByteView> v;
    auto r = view(wire_type, v);
    if (r && *r) out = to_bytes(*v);
    return r;
  }
};

// An embedded user that did not occur is decoded from zero bytes.
ProtoResult<WebcastUser> decode_user_at(const std::optional<ByteView>& v) {
  return decode_protobuf_user(v ? *v : ByteView{});
}

}  // namespace

std::string ProtoError::text() const {
  switch (kind) {
    case Kind::UnexpectedEof: return "unexpected end of input";
    case Kind::InvalidVarint: return "invalid varint encoding";
    case Kind::InvalidUtf8: return "invalid UTF-8 in string field";
    case Kind::UnknownWireType: return "unknown wire type " + std::to_string(wire_type);
    case Kind::Truncated: return "truncated field data";
  }
  return "unknown error";
}

std::string ProtoError::diagnostic() const {
  switch (kind) {
    case Kind::UnexpectedEof: return "UnexpectedEof";
    case Kind::InvalidVarint: return "InvalidVarint";
    case Kind::InvalidUtf8: return "InvalidUtf8";
    case Kind::UnknownWireType: return "UnknownWireType(" + std::to_string(wire_type) + ")";
    case Kind::Truncated: return "Truncated";
  }
  return "Unknown";
}

ProtoResult<std::uint64_t> read_varint(ByteView in, std::size_t& pos) {
  std::uint64_t value = 0;
  for (unsigned i = 0; i < 10; ++i) {
    if (pos >= in.size()) return err(ProtoError::Kind::UnexpectedEof);
    const std::uint8_t b = in[pos++];
    if (i == 9) {
      // The tenth byte holds only bit 63; a continuation bit here is invalid.
      if (b & 0x80) return err(ProtoError::Kind::InvalidVarint);
      return value | (std::uint64_t{b & 0x01u} << 63);
    }
    value |= std::uint64_t{b & 0x7Fu} << (7 * i);
    if (!(b & 0x80)) return value;
  }
  return err(ProtoError::Kind::InvalidVarint);  // not reached
}

namespace {
// Skips one field that is not a group start or end.
ProtoResult<void> skip_scalar(ByteView in, std::size_t& pos, std::uint32_t wire_type) {
  switch (wire_type) {
    case kVarint: {
      auto v = read_varint(in, pos);
      if (!v) return v.error();
      return {};
    }
    case kFixed64:
    case kFixed32: {
      const std::size_t n = wire_type == kFixed64 ? 8 : 4;
      if (in.size() - pos < n) return err(ProtoError::Kind::Truncated);
      pos += n;
      return {};
    }
    case kLengthDelimited: {
      auto v = read_length_delimited(in, pos);
      if (!v) return v.error();
      return {};
    }
    default: return err(ProtoError::Kind::UnknownWireType, static_cast<std::uint8_t>(wire_type));
  }
}
}  // namespace

ProtoResult<void> skip_protobuf_field(ByteView in, std::size_t& pos, std::uint32_t wire_type) {
  if (wire_type == kEndGroup) return {};
  if (wire_type != kStartGroup) return skip_scalar(in, pos, wire_type);
  // A group: read keys until the matching end. The end's field number is not
  // compared with the start's, so the nesting is just a counter.
  std::size_t depth = 1;
  for (;;) {
    auto key = read_varint(in, pos);
    if (!key) return key.error();
    const auto wt = static_cast<std::uint32_t>(*key & 7);
    if (wt == kEndGroup) {
      if (--depth == 0) return {};
    } else if (wt == kStartGroup) {
      ++depth;
    } else {
      auto s = skip_scalar(in, pos, wt);
      if (!s) return s;
    }
  }
}

ProtoResult<PushFrame> decode_push_frame(ByteView in) {
  PushFrame f;
  auto r = for_each_field(in, [&](std::uint32_t field, std::uint32_t wt, std::size_t& pos) -> ProtoResult<bool> {
    FieldReader rd{in, pos};
    switch (field) {
      case 6: return rd.text(wt, f.payload_encoding);
      case 7: return rd.text(wt, f.payload_type);
      case 8: return rd.bytes(wt, f.payload);
      default: return false;
    }
  });
  if (!r) return r.error();
  return f;
}

ProtoResult<WebcastResponse> decode_webcast_response(ByteView in) {
  WebcastResponse resp;
  auto r = for_each_field(in, [&](std::uint32_t field, std::uint32_t wt, std::size_t& pos) -> ProtoResult<bool> {
    FieldReader rd{in, pos};
    switch (field) {
      case 1: {
        std::optional<ByteView> v;
        auto got = rd.view(wt, v);
        if (!got || !*got) return got;
        WebcastMessage m;
        auto inner = for_each_field(*v, [&](std::uint32_t f2, std::uint32_t wt2, std::size_t& p2) -> ProtoResult<bool> {
          FieldReader rd2{*v, p2};
          switch (f2) {
            case 1: return rd2.text(wt2, m.method);
            case 2: return rd2.bytes(wt2, m.payload);
            default: return false;
          }
        });
        if (!inner) return inner.error();
        resp.messages.push_back(std::move(m));
        return true;
      }
      case 2: return rd.text(wt, resp.cursor);
      case 5: return rd.text(wt, resp.internal_ext);
      case 9: return rd.flag(wt, resp.needs_ack);
      default: return false;
    }
  });
  if (!r) return r.error();
  return resp;
}

ProtoResult<WebcastUser> decode_protobuf_user(ByteView in) {
  WebcastUser u;
  auto r = for_each_field(in, [&](std::uint32_t field, std::uint32_t wt, std::size_t& pos) -> ProtoResult<bool> {
    FieldReader rd{in, pos};
    switch (field) {
      case 1: return rd.varint(wt, u.id);
      case 2: return rd.text(wt, u.nickname);
      case 38: return rd.text(wt, u.unique_id);
      default: return false;
    }
  });
  if (!r) return r.error();
  return u;
}

ProtoResult<WebcastChatMessage> decode_chat_message(ByteView in) {
  WebcastChatMessage m;
  std::optional<ByteView> user;
  auto r = for_each_field(in, [&](std::uint32_t field, std::uint32_t wt, std::size_t& pos) -> ProtoResult<bool> {
    FieldReader rd{in, pos};
    switch (field) {
      case 2: return rd.view(wt, user);
      case 3: return rd.text(wt, m.content);
      default: return false;
    }
  });
  if (!r) return r.error();
  auto u = decode_user_at(user);
  if (!u) return u.error();
  m.user = std::move(*u);
  return m;
}

ProtoResult<WebcastGift> decode_gift(ByteView in) {
  WebcastGift g;
  auto r = for_each_field(in, [&](std::uint32_t field, std::uint32_t wt, std::size_t& pos) -> ProtoResult<bool> {
    FieldReader rd{in, pos};
    switch (field) {
      case 12: return rd.varint(wt, g.diamond_count);
      case 16: return rd.text(wt, g.name);
      default: return false;
    }
  });
  if (!r) return r.error();
  return g;
}

ProtoResult<WebcastGiftMessage> decode_gift_message(ByteView in) {
  WebcastGiftMessage m;
  std::optional<ByteView> user, gift;
  auto r = for_each_field(in, [&](std::uint32_t field, std::uint32_t wt, std::size_t& pos) -> ProtoResult<bool> {
    FieldReader rd{in, pos};
    switch (field) {
      case 5: return rd.varint(wt, m.repeat_count);
      case 7: return rd.view(wt, user);
      case 15: return rd.view(wt, gift);
      default: return false;
    }
  });
  if (!r) return r.error();
  auto u = decode_user_at(user);
  if (!u) return u.error();
  m.user = std::move(*u);
  if (gift && !gift->empty()) {
    auto g = decode_gift(*gift);
    if (!g) return g.error();
    m.gift = std::move(*g);
  }
  return m;
}

ProtoResult<WebcastLikeMessage> decode_like_message(ByteView in) {
  WebcastLikeMessage m;
  std::optional<ByteView> user;
  auto r = for_each_field(in, [&](std::uint32_t field, std::uint32_t wt, std::size_t& pos) -> ProtoResult<bool> {
    FieldReader rd{in, pos};
    switch (field) {
      case 2: return rd.varint(wt, m.count);
      case 3: return rd.varint(wt, m.total);
      case 5: return rd.view(wt, user);
      default: return false;
    }
  });
  if (!r) return r.error();
  auto u = decode_user_at(user);
  if (!u) return u.error();
  m.user = std::move(*u);
  return m;
}

ProtoResult<WebcastRoomUserSeqMessage> decode_room_user_seq_message(ByteView in) {
  WebcastRoomUserSeqMessage m;
  auto r = for_each_field(in, [&](std::uint32_t field, std::uint32_t wt, std::size_t& pos) -> ProtoResult<bool> {
    FieldReader rd{in, pos};
    if (field == 3) return rd.varint(wt, m.viewer_count);
    return false;
  });
  if (!r) return r.error();
  return m;
}

ProtoResult<WebcastControlMessage> decode_control_message(ByteView in) {
  WebcastControlMessage m;
  auto r = for_each_field(in, [&](std::uint32_t field, std::uint32_t wt, std::size_t& pos) -> ProtoResult<bool> {
    FieldReader rd{in, pos};
    if (field == 2) return rd.varint(wt, m.action);
    return false;
  });
  if (!r) return r.error();
  return m;
}

std::string username_of_user(const WebcastUser& u) {
  if (!u.unique_id.empty()) return u.unique_id;
  if (!u.nickname.empty()) return u.nickname;
  return std::to_string(u.id);
}

std::string display_name_of_user(const WebcastUser& u) {
  if (!u.nickname.empty()) return u.nickname;
  if (!u.unique_id.empty()) return u.unique_id;
  return std::to_string(u.id);
}

// ---------------------------------------------------------------------------

void ProtoWriter::varint(std::uint64_t v) {
  while (v >= 0x80) {
    out_.push_back(static_cast<std::uint8_t>(v | 0x80));
    v >>= 7;
  }
  out_.push_back(static_cast<std::uint8_t>(v));
}

Bytes encode_push_frame(std::string_view payload_type, ByteView payload) {
  // The type's length is written as one byte.
  if (payload_type.size() > 127) payload_type = payload_type.substr(0, 127);
  ProtoWriter w;
  w.raw(0x32);
  w.raw(0x02);
  w.raw('p');
  w.raw('b');
  w.raw(0x3A);
  w.raw(static_cast<std::uint8_t>(payload_type.size()));
  w.raw(as_bytes(payload_type));
  if (!payload.empty()) {
    w.raw(0x42);
    w.varint(payload.size());
    w.raw(payload);
  }
  return w.take();
}

std::uint64_t parse_room_id(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return 0;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return 0;
    const std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    if (v > (std::numeric_limits<std::uint64_t>::max() - d) / 10) return 0;
    v = v * 10 + d;
  }
  return v;
}

Bytes encode_enter_room(std::string_view room_id) {
  ProtoWriter m;
  m.varint_field(1, parse_room_id(room_id));
  m.varint_field(4, 12);
  m.string_field(5, "audience");
  m.varint_field(8, 0);
  m.string_field(9, "0");
  return encode_push_frame("im_enter_room", m.bytes());
}

// ---------------------------------------------------------------------------

InflateResult decompress_if_gzip(ByteView payload, std::size_t max_output) {
  InflateResult out;
  if (payload.size() < 3 || payload[0] != 0x1F || payload[1] != 0x8B || payload[2] != 0x08) return out;

  z_stream z{};
  if (inflateInit2(&z, 16 + MAX_WBITS) != Z_OK) {
    out.error = "gzip: cannot initialise the decompressor";
    return out;
  }
  Bytes buf;
  buf.resize(std::min<std::size_t>(std::max<std::size_t>(payload.size() * 4, 4096), max_output + 1));
  z.next_in = const_cast<Bytef*>(payload.data());
  z.avail_in = static_cast<uInt>(std::min<std::size_t>(payload.size(), std::numeric_limits<uInt>::max()));
  std::size_t produced = 0;
  int rc = Z_OK;
  for (;;) {
    if (produced == buf.size()) {
      if (buf.size() > max_output) break;
      buf.resize(std::min<std::size_t>(buf.size() * 2, max_output + 1));
    }
    z.next_out = buf.data() + produced;
    z.avail_out = static_cast<uInt>(std::min<std::size_t>(buf.size() - produced, std::numeric_limits<uInt>::max()));
    const uInt before = z.avail_out;
    rc = inflate(&z, Z_NO_FLUSH);
    produced += before - z.avail_out;
    if (rc == Z_STREAM_END) break;
    if (rc == Z_BUF_ERROR && z.avail_in == 0) break;  // input ended inside the stream
    if (rc != Z_OK && rc != Z_BUF_ERROR) break;
    if (produced > max_output) break;
  }
  const std::string zmsg = z.msg ? z.msg : "";
  inflateEnd(&z);

  if (produced > max_output) {
    out.error = "gzip: decompressed payload exceeds " + std::to_string(max_output) + " bytes";
  } else if (rc == Z_STREAM_END) {
    buf.resize(produced);
    out.inflated = std::move(buf);
  } else if (rc == Z_BUF_ERROR || rc == Z_OK) {
    out.error = "gzip: unexpected end of compressed data";
  } else {
    out.error = "gzip: " + (zmsg.empty() ? std::string("invalid compressed data") : zmsg);
  }
  return out;
}

// ---------------------------------------------------------------------------

}  // namespace vantorel::tiktok
