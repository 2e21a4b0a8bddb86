/*
 * Reads and writes the part of the protobuf wire format that webcast frames need, and unpacks gzip
 * payloads. Decoding is driven by tables: one generic walk reads a key, finds the field number in
 * the message's table and lets that row store the value, with embedded messages going through the
 * same walk again. The walk shares one position with the read and skip helpers, which check it
 * against the end of the input, and the first error ends the whole decode. Encoding goes the other
 * way for a single message, entering a room, which is wrapped in a push frame.
 */
#include "chat/tiktok_proto.hpp"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <limits>
#include <type_traits>

namespace vantorel::tiktok {

namespace {

// The low three bits of a key, which say how the value after it is laid out and so how far to
// skip.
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
  // A view into the input and not a copy, so it lasts as long as the caller's buffer.
  ByteView out = in.subspan(pos, static_cast<std::size_t>(*len));
  pos += static_cast<std::size_t>(*len);
  return out;
}

ProtoResult<std::string> read_text(ByteView in, std::size_t& pos) {
  auto b = read_length_delimited(in, pos);
  if (!b) return b.error();
  // One badly encoded string fails the message that holds it; the text is not repaired.
  if (!is_valid_utf8(*b)) return err(ProtoError::Kind::InvalidUtf8);
  return std::string(reinterpret_cast<const char*>(b->data()), b->size());
}

// ---------------------------------------------------------------------------
// The field tables. Each message type read has one const table of the fields
// it keeps, in field-number order; one decoder walks a message's keys and
// hands each known field with the expected wire type to its reader. Any other
// field (unknown number, or a known number with another wire type) is skipped,
// and any error ends the walk.
//
// How a field is read follows from the type of its member:
//   std::uint64_t  varint
//   bool           varint, true when not zero
//   std::string    length-delimited, valid UTF-8
//   Bytes          length-delimited, copied
//   a message      length-delimited; the last occurrence is decoded after the
//                  walk (such fields in table order), one that did not occur
//                  from zero bytes
//   optional<msg>  the same, but left empty when absent or empty
//   vector<msg>    length-delimited, repeated; each decoded where it occurs

template <class Msg>
struct Field {
  std::uint32_t number;
  std::uint32_t wire_type;
  // Reads the value at pos into the message, advancing pos.
  ProtoResult<void> (*read)(ByteView in, std::size_t& pos, Msg& out) = nullptr;
  // Instead of `read`: an embedded message kept as the bytes of its last
  // occurrence (none when absent) and decoded once the walk has ended.
  ProtoResult<void> (*decode_after)(const std::optional<ByteView>& bytes, Msg& out) = nullptr;
};

// The table of each message type read; specialised below.
template <class Msg>
struct FieldTable;

template <class Msg>
ProtoResult<Msg> decode_message(ByteView in) {
  constexpr auto& table = FieldTable<Msg>::fields;
  Msg out;
  // One slot for each table row; the slots of rows with a read function stay empty.
  std::array<std::optional<ByteView>, table.size()> kept{};
  std::size_t pos = 0;
  while (pos < in.size()) {
    auto key = read_varint(in, pos);
    if (!key) return key.error();
    // Key 0x42 is 66: the number is 66 >> 3 = 8 and the wire type 66 & 7 = 2, which in a PushFrame
    // selects the payload row.
    const auto number = static_cast<std::uint32_t>(*key >> 3);
    const auto wire_type = static_cast<std::uint32_t>(*key & 7);
    const auto row = std::find_if(table.begin(), table.end(), [&](const auto& f) { return f.number == number; });
    if (row == table.end() || row->wire_type != wire_type) {
      // The position is already past the key, so just the value is skipped.
      auto s = skip_protobuf_field(in, pos, wire_type);
      if (!s) return s.error();
    } else if (row->read) {
      auto r = row->read(in, pos, out);
      if (!r) return r.error();
    } else {
      auto v = read_length_delimited(in, pos);
      if (!v) return v.error();
      // An earlier occurrence is overwritten without being decoded, so its contents cannot fail
      // the message.
      kept[static_cast<std::size_t>(row - table.begin())] = *v;
    }
  }
  for (std::size_t i = 0; i < table.size(); ++i) {
    // Rows of absent fields are called too, with an empty slot; decode_after settles what absence
    // means.
    if (!table[i].decode_after) continue;
    auto r = table[i].decode_after(kept[i], out);
    if (!r) return r.error();
  }
  return out;
}

// Splits a pointer to member into its class and the member's type, so a table row can be written
// with the member alone, as in field<&PushFrame::payload>(8).
template <class M>
struct MemberPointer;
template <class C, class T>
struct MemberPointer<T C::*> {
  using Class = C;
  using Type = T;
};
template <auto M>
using ClassOf = typename MemberPointer<decltype(M)>::Class;
template <auto M>
using TypeOf = typename MemberPointer<decltype(M)>::Type;

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsVector : std::false_type {};
template <class T>
struct IsVector<std::vector<T>> : std::true_type {};

// The member is fixed at compile time, which gives each instance the plain signature that
// Field::read points to. The member's type picks the branch, and a failed read returns before the
// member is changed.
template <auto M>
ProtoResult<void> read_member(ByteView in, std::size_t& pos, ClassOf<M>& out) {
  using T = TypeOf<M>;
  if constexpr (std::is_same_v<T, std::uint64_t>) {
    auto v = read_varint(in, pos);
    if (!v) return v.error();
    out.*M = *v;
  } else if constexpr (std::is_same_v<T, bool>) {
    auto v = read_varint(in, pos);
    if (!v) return v.error();
    out.*M = *v != 0;
  } else if constexpr (std::is_same_v<T, std::string>) {
    auto v = read_text(in, pos);
    if (!v) return v.error();
    out.*M = std::move(*v);
  } else if constexpr (std::is_same_v<T, Bytes>) {
    auto v = read_length_delimited(in, pos);
    if (!v) return v.error();
    out.*M = Bytes(v->begin(), v->end());
  } else {
    // What is left has to be a repeated message; a member of another type stops the build here.
    static_assert(IsVector<T>::value);
    auto v = read_length_delimited(in, pos);
    if (!v) return v.error();
    // This calls the walk again for the nested type. The depth follows the nesting of the C++
    // types, so the input cannot drive it deeper.
    auto item = decode_message<typename T::value_type>(*v);
    if (!item) return item.error();
    (out.*M).push_back(std::move(*item));
  }
  return {};
}

// Decides what an absent embedded message becomes. A gift message without a user still gets one,
// decoded from zero bytes, so the name functions have something to work on. A missing or empty
// gift leaves its optional empty, and on_gift tests for that.
template <auto M>
ProtoResult<void> decode_member_after(const std::optional<ByteView>& bytes, ClassOf<M>& out) {
  using T = TypeOf<M>;
  if constexpr (IsOptional<T>::value) {
    if (!bytes || bytes->empty()) return {};
    auto v = decode_message<typename T::value_type>(*bytes);
    if (!v) return v.error();
    out.*M = std::move(*v);
  } else {
    auto v = decode_message<T>(bytes ? *bytes : ByteView{});
    if (!v) return v.error();
    out.*M = std::move(*v);
  }
  return {};
}

// The table row of member M at field `number`.
template <auto M>
constexpr Field<ClassOf<M>> field(std::uint32_t number) {
  using T = TypeOf<M>;
  // Wire type and reader are both derived from the member's type, so a table row cannot pair them
  // wrongly.
  if constexpr (std::is_same_v<T, std::uint64_t> || std::is_same_v<T, bool>)
    return {number, kVarint, &read_member<M>};
  else if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, Bytes> || IsVector<T>::value)
    return {number, kLengthDelimited, &read_member<M>};
  else
    return {number, kLengthDelimited, nullptr, &decode_member_after<M>};
}

template <>
struct FieldTable<PushFrame> {
  // The lookup stops at the first match, so a number may stand just once in a table.
  static constexpr std::array fields{
      field<&PushFrame::payload_encoding>(6),
      field<&PushFrame::payload_type>(7),
      field<&PushFrame::payload>(8),
  };
};

template <>
struct FieldTable<WebcastMessage> {
  static constexpr std::array fields{
      field<&WebcastMessage::method>(1),
      field<&WebcastMessage::payload>(2),
  };
};

template <>
struct FieldTable<WebcastResponse> {
  // Entries of messages are decoded where they occur, so one broken entry fails the whole
  // response. The payload inside an entry stays raw bytes until its handler decodes it, and a
  // failure there costs that message alone.
  static constexpr std::array fields{
      field<&WebcastResponse::messages>(1),
      field<&WebcastResponse::cursor>(2),
      field<&WebcastResponse::internal_ext>(5),
      field<&WebcastResponse::needs_ack>(9),
  };
};

template <>
struct FieldTable<WebcastUser> {
  static constexpr std::array fields{
      field<&WebcastUser::id>(1),
      field<&WebcastUser::nickname>(2),
      field<&WebcastUser::unique_id>(38),
  };
};

template <>
struct FieldTable<WebcastChatMessage> {
  static constexpr std::array fields{
      field<&WebcastChatMessage::user>(2),
      field<&WebcastChatMessage::content>(3),
  };
};

template <>
struct FieldTable<WebcastGift> {
  static constexpr std::array fields{
      field<&WebcastGift::diamond_count>(12),
      field<&WebcastGift::name>(16),
  };
};

template <>
struct FieldTable<WebcastGiftMessage> {
  static constexpr std::array fields{
      field<&WebcastGiftMessage::repeat_count>(5),
      field<&WebcastGiftMessage::user>(7),
      field<&WebcastGiftMessage::gift>(15),
  };
};

template <>
struct FieldTable<WebcastLikeMessage> {
  static constexpr std::array fields{
      field<&WebcastLikeMessage::count>(2),
      field<&WebcastLikeMessage::total>(3),
      field<&WebcastLikeMessage::user>(5),
  };
};

template <>
struct FieldTable<WebcastRoomUserSeqMessage> {
  static constexpr std::array fields{field<&WebcastRoomUserSeqMessage::viewer_count>(3)};
};

template <>
struct FieldTable<WebcastControlMessage> {
  static constexpr std::array fields{field<&WebcastControlMessage::action>(2)};
};

}  // namespace

// The wire type is part of the text for UnknownWireType; the other kinds do not use it.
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

// Builds the number from groups of seven bits, lowest first; the high bit of a byte says that
// another follows. The bytes 0xAC 0x02 give 44 + (2 << 7) = 300. Nine groups cover bits 0 to 62,
// so ten bytes are the longest form. The position has moved past the bytes read even when the
// result is an error, so a caller has to stop there.
ProtoResult<std::uint64_t> read_varint(ByteView in, std::size_t& pos) {
  std::uint64_t value = 0;
  for (unsigned i = 0; i < 10; ++i) {
    if (pos >= in.size()) return err(ProtoError::Kind::UnexpectedEof);
    const std::uint8_t b = in[pos++];
    if (i == 9) {
      // The tenth byte holds only bit 63; a continuation bit here is invalid.
      if (b & 0x80) return err(ProtoError::Kind::InvalidVarint);
      // Bits 1 to 6 of this byte would lie beyond 64 bits and are dropped without an error.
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
      // Read for its effect on the position; the value is not used.
      auto v = read_varint(in, pos);
      if (!v) return v.error();
      return {};
    }
    case kFixed64:
    case kFixed32: {
      const std::size_t n = wire_type == kFixed64 ? 8 : 4;
      // Compares what is left, which cannot wrap because the position stays within the input.
      if (in.size() - pos < n) return err(ProtoError::Kind::Truncated);
      pos += n;
      return {};
    }
    case kLengthDelimited: {
      auto v = read_length_delimited(in, pos);
      if (!v) return v.error();
      return {};
    }
    // Of the values three bits can hold, 6 and 7 arrive here, as the caller deals with groups
    // itself.
    default: return err(ProtoError::Kind::UnknownWireType, static_cast<std::uint8_t>(wire_type));
  }
}
}  // namespace

ProtoResult<void> skip_protobuf_field(ByteView in, std::size_t& pos, std::uint32_t wire_type) {
  // An end marker outside a group has no value to skip, so the walk goes on with the next key.
  if (wire_type == kEndGroup) return {};
  if (wire_type != kStartGroup) return skip_scalar(in, pos, wire_type);
  // A group: read keys until the matching end. The end's field number is not
  // compared with the start's, so the nesting is just a counter.
  std::size_t depth = 1;
  // Counting instead of recursing means that deeply nested input uses no extra stack. Start,
  // start, end, end takes depth through 1, 2, 1 and 0. Input that stops before 0 is reached fails
  // in a read and cannot loop forever.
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

ProtoResult<PushFrame> decode_push_frame(ByteView in) { return decode_message<PushFrame>(in); }
ProtoResult<WebcastResponse> decode_webcast_response(ByteView in) { return decode_message<WebcastResponse>(in); }
ProtoResult<WebcastUser> decode_protobuf_user(ByteView in) { return decode_message<WebcastUser>(in); }
ProtoResult<WebcastChatMessage> decode_chat_message(ByteView in) { return decode_message<WebcastChatMessage>(in); }
ProtoResult<WebcastGift> decode_gift(ByteView in) { return decode_message<WebcastGift>(in); }
ProtoResult<WebcastGiftMessage> decode_gift_message(ByteView in) { return decode_message<WebcastGiftMessage>(in); }
ProtoResult<WebcastLikeMessage> decode_like_message(ByteView in) { return decode_message<WebcastLikeMessage>(in); }
ProtoResult<WebcastRoomUserSeqMessage> decode_room_user_seq_message(ByteView in) {
  return decode_message<WebcastRoomUserSeqMessage>(in);
}
ProtoResult<WebcastControlMessage> decode_control_message(ByteView in) {
  return decode_message<WebcastControlMessage>(in);
}

// Ends with the numeric id, so the name is not empty even for a user decoded from zero bytes.
std::string username_of_user(const WebcastUser& u) {
  if (!u.unique_id.empty()) return u.unique_id;
  if (!u.nickname.empty()) return u.nickname;
  return std::to_string(u.id);
}

// The same fallbacks with the nickname tried first.
std::string display_name_of_user(const WebcastUser& u) {
  if (!u.nickname.empty()) return u.nickname;
  if (!u.unique_id.empty()) return u.unique_id;
  return std::to_string(u.id);
}

// ---------------------------------------------------------------------------

void ProtoWriter::varint(std::uint64_t v) {
  // Writes seven bits at a time, lowest first, with the high bit set while more follow. For 300
  // the first byte is the low eight bits of 300 | 0x80, which is 0xAC, and then 300 >> 7 = 2 ends
  // the number. Zero is written as a single byte.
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
  // Key 0x32 is field 6 with wire type 2, the payload encoding. It is followed by the length 2 and
  // "pb", the same encoding that process_webcast_frame expects of incoming frames.
  w.raw(0x32);
  w.raw(0x02);
  w.raw('p');
  w.raw('b');
  // Key 0x3A is field 7, the payload type. Its length fits one byte up to 127, which is why longer
  // names are cut above.
  w.raw(0x3A);
  w.raw(static_cast<std::uint8_t>(payload_type.size()));
  w.raw(as_bytes(payload_type));
  // Key 0x42 is field 8. The payload can be longer than 127 bytes, so its length is a real varint;
  // an empty payload leaves the field out, which reads back as empty.
  if (!payload.empty()) {
    w.raw(0x42);
    w.varint(payload.size());
    w.raw(payload);
  }
  return w.take();
}

// Reads decimal digits after an optional plus sign. Text that is empty, holds another character or
// does not fit 64 bits gives 0, so a caller cannot tell these from a real "0".
std::uint64_t parse_room_id(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return 0;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return 0;
    const std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    // Asks whether v * 10 + d would pass the maximum without computing it. With v =
    // 1844674407370955161 a final digit of 5 gives exactly the maximum and is accepted, while 6
    // returns 0.
    if (v > (std::numeric_limits<std::uint64_t>::max() - d) / 10) return 0;
    v = v * 10 + d;
  }
  return v;
}

// The room id is the one part that varies; a text that does not parse is sent as 0 and not refused
// here.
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
  // A gzip stream starts with 1F 8B and then 08 for deflate. Without these bytes the result holds
  // neither data nor an error, and the payload is used as it came.
  if (payload.size() < 3 || payload[0] != 0x1F || payload[1] != 0x8B || payload[2] != 0x08) return out;

  z_stream z{};
  // Adding 16 to the window bits makes zlib expect a gzip header and trailer.
  if (inflateInit2(&z, 16 + MAX_WBITS) != Z_OK) {
    out.error = "gzip: cannot initialise the decompressor";
    return out;
  }
  Bytes buf;
  // Starts at four times the input but at least 4096 bytes: 100 bytes get 4096, 2000 get 8000. The
  // cap is one byte above max_output, so that an output of exactly the limit can be told from a
  // longer one.
  buf.resize(std::min<std::size_t>(std::max<std::size_t>(payload.size() * 4, 4096), max_output + 1));
  // zlib declares its input pointer without const in this setting, but inflate just reads from it.
  z.next_in = const_cast<Bytef*>(payload.data());
  z.avail_in = static_cast<uInt>(std::min<std::size_t>(payload.size(), std::numeric_limits<uInt>::max()));
  std::size_t produced = 0;
  int rc = Z_OK;
  for (;;) {
    if (produced == buf.size()) {
      // A full buffer of this size already holds more than the limit, so there is no point in
      // growing it.
      if (buf.size() > max_output) break;
      buf.resize(std::min<std::size_t>(buf.size() * 2, max_output + 1));
    }
    z.next_out = buf.data() + produced;
    z.avail_out = static_cast<uInt>(std::min<std::size_t>(buf.size() - produced, std::numeric_limits<uInt>::max()));
    const uInt before = z.avail_out;
    rc = inflate(&z, Z_NO_FLUSH);
    // inflate lowers avail_out by the number of bytes it wrote.
    produced += before - z.avail_out;
    if (rc == Z_STREAM_END) break;
    // Z_BUF_ERROR is not final by itself: with input left it means that there was no room for
    // output, and the next round provides some.
    if (rc == Z_BUF_ERROR && z.avail_in == 0) break;  // input ended inside the stream
    if (rc != Z_OK && rc != Z_BUF_ERROR) break;
    if (produced > max_output) break;
  }
  // Copied while the stream is still open, because inflateEnd releases its state.
  const std::string zmsg = z.msg ? z.msg : "";
  inflateEnd(&z);

  // Tested first, so an output over the limit is an error even when the stream ended properly.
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
