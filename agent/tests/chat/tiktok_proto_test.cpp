// The TikTok frame codec against hand-made byte strings.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "chat/tiktok_proto.hpp"
#include "fakes/tiktok_frames.hpp"

namespace vantorel::tiktok {
namespace {

namespace frames = test::tiktok_frames;
using K = ProtoError::Kind;

// "08 01 2A" -> bytes.
Bytes hex(std::string_view text) {
  // Only hex digits count. Every other character is skipped, so spaces in a literal are for
  // reading only. An empty text gives empty bytes, and a digit left without a partner at the end
  // is dropped, so each byte in a table needs both of its digits.
  Bytes out;
  // Holds the high digit while its low digit is awaited; -1 means none is pending.
  int nib = -1;
  for (char c : text) {
    int v;
    if (c >= '0' && c <= '9')
      v = c - '0';
    else if (c >= 'a' && c <= 'f')
      v = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F')
      v = c - 'A' + 10;
    else
      continue;
    if (nib < 0)
      nib = v;
    else {
      // The earlier digit is the high half: for "2A", nib is 2 and v is 10, so 2 * 16 + 10 = 42.
      out.push_back(static_cast<std::uint8_t>(nib * 16 + v));
      nib = -1;
    }
  }
  return out;
}

// Joins byte strings in order with nothing between them. Since fields in the wire format simply
// follow one another, this appends hand-written fields to a body made by an encoder, or builds
// inputs too long for a literal.
Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

TEST(TikTokProto, ErrorTextsAndDiagnostics) {
  struct Case {
    ProtoError e;
    const char* text;
    const char* diag;
  };
  // Only UnknownWireType carries a number, and both of its texts print it. The other kinds leave
  // that second member at its default, and neither text shows it.
  const Case cases[] = {
      {{K::UnexpectedEof}, "unexpected end of input", "UnexpectedEof"},
      {{K::InvalidVarint}, "invalid varint encoding", "InvalidVarint"},
      {{K::InvalidUtf8}, "invalid UTF-8 in string field", "InvalidUtf8"},
      {{K::UnknownWireType, 6}, "unknown wire type 6", "UnknownWireType(6)"},
      {{K::Truncated}, "truncated field data", "Truncated"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.e.text(), c.text);
    EXPECT_EQ(c.e.diagnostic(), c.diag);
  }
}

TEST(TikTokProto, ReadVarint) {
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  struct Case {
    const char* bytes;
    std::optional<std::uint64_t> value;
    K error;
    std::size_t end;
  };
  // Each byte gives seven bits, lowest group first, and its top bit says that another byte
  // follows. AC 02 is 44 + (2 << 7) = 300. Nine bytes give 63 bits, which leaves one bit for the
  // tenth. A tenth byte that still asks for more is InvalidVarint, while input that ends before a
  // final byte is UnexpectedEof.
  const Case cases[] = {
      {"00", 0, {}, 1},
      {"01 FF", 1, {}, 1},
      {"AC 02", 300, {}, 2},
      {"FF FF FF FF FF FF FF FF FF 01", kMax, {}, 10},
      // The tenth byte gives only bit 63: 0x7F reads like 0x01.
      {"FF FF FF FF FF FF FF FF FF 7F", kMax, {}, 10},
      {"80 80 80 80 80 80 80 80 80 01", std::uint64_t{1} << 63, {}, 10},
      {"FF FF FF FF FF FF FF FF FF FF", std::nullopt, K::InvalidVarint, 0},
      {"FF FF FF FF FF FF FF FF FF FF 01", std::nullopt, K::InvalidVarint, 0},
      {"80", std::nullopt, K::UnexpectedEof, 0},
      {"", std::nullopt, K::UnexpectedEof, 0},
      {"FF FF", std::nullopt, K::UnexpectedEof, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    const Bytes in = hex(c.bytes);
    std::size_t pos = 0;
    auto r = read_varint(in, pos);
    // On success, pos must stand just behind the varint: "01 FF" ends at 1 and leaves FF unread.
    // After a failure only the kind is checked, so the table's end of 0 says nothing about where
    // pos stops.
    if (c.value) {
      ASSERT_TRUE(r) << r.error().text();
      EXPECT_EQ(*r, *c.value);
      EXPECT_EQ(pos, c.end);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().kind, c.error);
    }
  }
}

TEST(TikTokProto, SkipFieldByWireType) {
  struct Case {
    const char* bytes;
    std::uint32_t wire_type;
    std::optional<std::size_t> end;  // none: error
    ProtoError error;
  };
  // The bytes begin with the field's value, since the caller has already read the key and passes
  // its wire type. A length-delimited value includes its prefix: 03 plus three bytes ends at 4.
  // Keys inside groups are field << 3 | wire type, so 0C is end-group for field 1 and 0E is wire
  // type 6. For the largest length, pos is 10 after the prefix, and 10 + (2^64 - 1) would wrap to
  // 9, which looks as if it were inside the 11 bytes.
  const Case cases[] = {
      {"AC 02 99", 0, 2, {}},
      {"80", 0, std::nullopt, {K::UnexpectedEof}},
      {"01 02 03 04 05 06 07 08 09", 1, 8, {}},
      {"01 02 03 04 05 06 07", 1, std::nullopt, {K::Truncated}},
      {"01 02 03 04 05", 5, 4, {}},
      {"01 02 03", 5, std::nullopt, {K::Truncated}},
      {"03 61 62 63 64", 2, 4, {}},
      {"05 61", 2, std::nullopt, {K::Truncated}},
      // The largest possible length must not wrap the bounds check.
      {"FF FF FF FF FF FF FF FF FF 01 00", 2, std::nullopt, {K::Truncated}},
      // Group: field 1 = 1, then the end-group key.
      {"08 01 0C FF", 3, 3, {}},
      // Nested group; the end's field number is not compared with the start's.
      {"13 08 01 24 0C", 3, 5, {}},
      {"08 01", 3, std::nullopt, {K::UnexpectedEof}},
      {"0E", 3, std::nullopt, {K::UnknownWireType, 6}},
      {"", 4, 0, {}},
      {"", 6, std::nullopt, {K::UnknownWireType, 6}},
      {"", 7, std::nullopt, {K::UnknownWireType, 7}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.bytes) + " wt " + std::to_string(c.wire_type));
    const Bytes in = hex(c.bytes);
    std::size_t pos = 0;
    auto r = skip_protobuf_field(in, pos, c.wire_type);
    if (c.end) {
      ASSERT_TRUE(r) << r.error().text();
      EXPECT_EQ(pos, *c.end);
    } else {
      ASSERT_FALSE(r);
      // Compares the whole error, so for UnknownWireType the number must match as well as the
      // kind.
      EXPECT_EQ(r.error(), c.error);
    }
  }
}

TEST(TikTokProto, DeeplyNestedGroupsCostNoStack) {
  // A million group starts: a recursive skipper would overflow the stack.
  Bytes in(1'000'000, 0x0B);
  // The wire type 3 argument already opens one group, and each 0x0B opens another. None is closed,
  // so the skipper reads to the end of the input and reports UnexpectedEof.
  std::size_t pos = 0;
  auto r = skip_protobuf_field(in, pos, 3);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, K::UnexpectedEof);
  // Balanced: starts, then as many ends.
  Bytes balanced(200'000, 0x0B);
  // One more end than there are starts in the buffer, because the group named by the wire type
  // argument needs its own. With 200,000 ends the outermost group would stay open and the call
  // would fail.
  balanced.insert(balanced.end(), 200'001, 0x0C);
  pos = 0;
  ASSERT_TRUE(skip_protobuf_field(balanced, pos, 3));
  EXPECT_EQ(pos, balanced.size());
  // The same inside a push frame decodes (the group is skipped as an unknown field).
  Bytes frame = cat({hex("0B"), Bytes(100'000, 0x0B), Bytes(100'001, 0x0C), hex("32 02 70 62")});
  // Here the opening key is in the bytes too: one 0B, then 100,000 nested starts, closed by
  // 100,001 ends. The field after them, 32 02 70 62, can be read only if the skip stops exactly
  // behind the last end.
  auto f = decode_push_frame(frame);
  ASSERT_TRUE(f) << f.error().text();
  EXPECT_EQ(f->payload_encoding, "pb");
}

TEST(TikTokProto, PushFrameFields) {
  struct Case {
    const char* name;
    Bytes bytes;
    std::optional<ProtoError> error;
    std::string encoding, type;
    Bytes payload;
  };
  // The keys are 32 for the encoding (field 6), 3A for the type (field 7) and 42 for the payload
  // (field 8), all length-delimited. 30 is field 6 as a varint, so its value is skipped and the
  // later 32 still sets the encoding. In the unknown-field case, 08, 11 and 1D are a varint, a
  // fixed64 and a fixed32. C3 28 is not UTF-8, because C3 needs a continuation byte and 28 is not
  // one; text fields reject it and the payload keeps it.
  const Case cases[] = {
      {"heartbeat", hex("32 02 70 62 3A 02 68 62"), {}, "pb", "hb", {}},
      {"empty", {}, {}, "", "", {}},
      {"payload", hex("32 02 70 62 3A 03 61 63 6B 42 02 01 02"), {}, "pb", "ack", hex("01 02")},
      {"last occurrence wins", hex("32 02 78 78 32 02 70 62"), {}, "pb", "", {}},
      {"wrong wire type skipped", hex("30 05 32 02 70 62"), {}, "pb", "", {}},
      {"unknown fields skipped", hex("08 96 01 11 01 02 03 04 05 06 07 08 1D 01 02 03 04 32 01 61"), {}, "a", "", {}},
      {"lone end-group key", hex("0C 32 02 70 62"), {}, "pb", "", {}},
      {"wire type 6", hex("32 02 70 62 0E 01"), ProtoError{K::UnknownWireType, 6}, "", "", {}},
      {"wire type 7 key", hex("0F"), ProtoError{K::UnknownWireType, 7}, "", "", {}},
      {"length past end", hex("42 05 01 02"), ProtoError{K::Truncated}, "", "", {}},
      {"bad utf-8 type", hex("3A 02 C3 28"), ProtoError{K::InvalidUtf8}, "", "", {}},
      {"key cut short", hex("32 02 70 62 80"), ProtoError{K::UnexpectedEof}, "", "", {}},
      {"payload bytes need not be utf-8", hex("42 02 C3 28"), {}, "", "", hex("C3 28")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto f = decode_push_frame(c.bytes);
    // An error gives no partial frame: "wire type 6" and "key cut short" both fail although a good
    // encoding field came first.
    if (c.error) {
      ASSERT_FALSE(f);
      EXPECT_EQ(f.error(), *c.error);
      EXPECT_EQ(f.error().text(), c.error->text());
      continue;
    }
    ASSERT_TRUE(f) << f.error().text();
    EXPECT_EQ(f->payload_encoding, c.encoding);
    EXPECT_EQ(f->payload_type, c.type);
    EXPECT_EQ(f->payload, c.payload);
  }
}

TEST(TikTokProto, UserNames) {
  struct Case {
    Bytes bytes;
    std::uint64_t id;
    const char* username;
    const char* display;
  };
  // unique_id is field 38: key 38<<3|2 = 0x132 -> B2 02.
  const Case cases[] = {
      {{}, 0, "0", "0"},
      {hex("12 08 41 6C 69 63 65 20 41 2E B2 02 05 61 6C 69 63 65"), 0, "alice", "Alice A."},
      {hex("12 03 42 6F 62"), 0, "Bob", "Bob"},
      {hex("B2 02 03 62 6F 62"), 0, "bob", "bob"},
      {hex("08 2A"), 42, "42", "42"},
      {hex("08 2A 12 00 B2 02 00"), 42, "42", "42"},
  };
  for (const auto& c : cases) {
    auto u = decode_protobuf_user(c.bytes);
    ASSERT_TRUE(u) << u.error().text();
    EXPECT_EQ(u->id, c.id);
    EXPECT_EQ(username_of_user(*u), c.username);
    EXPECT_EQ(display_name_of_user(*u), c.display);
  }
  auto bad = decode_protobuf_user(hex("12 02 C3 28"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "invalid UTF-8 in string field");
}

TEST(TikTokProto, GiftMessage) {
  const Bytes u = frames::user(7, "Nick", "nick7");
  // Gift twice: the second wins (and the last user).
  const Bytes first_gift = hex("60 05 82 01 04 52 6F 73 65");  // 12:5, 16:"Rose"
  const Bytes second_gift = hex("60 09 82 01 03 43 61 72");    // 12:9, 16:"Car"
  ProtoWriter w;
  // The fields are 5 for the repeat count, 7 for the user and 15 for the gift. The repeated ones
  // are written old, then new, with other fields between them, so the result depends on the last
  // occurrence and not on neighbouring ones.
  w.varint_field(5, 3);
  w.bytes_field(7, frames::user(1, "Old", ""));
  w.bytes_field(15, first_gift);
  w.bytes_field(7, u);
  w.bytes_field(15, second_gift);
  auto g = decode_gift_message(w.bytes());
  ASSERT_TRUE(g) << g.error().text();
  EXPECT_EQ(g->repeat_count, 3u);
  ASSERT_TRUE(g->gift);
  EXPECT_EQ(g->gift->diamond_count, 9u);
  EXPECT_EQ(g->gift->name, "Car");
  // The later user has id 7 and name "nick7", while the earlier one has an empty unique_id, so
  // this value can come only from the second occurrence.
  EXPECT_EQ(g->user.unique_id, "nick7");

  // No gift field, and an empty one, both mean no gift.
  auto none = decode_gift_message(hex("28 01"));
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->gift);
  EXPECT_EQ(username_of_user(none->user), "0");
  // 7A is field 15 with wire type 2, and 00 is its length: the field is present but has no
  // content. Testing for the field alone would report a gift without name or value.
  auto empty = decode_gift_message(hex("28 01 7A 00"));
  ASSERT_TRUE(empty);
  EXPECT_FALSE(empty->gift);

  // A broken embedded user fails the message, even when it is not the last field.
  auto bad_user = decode_gift_message(cat({hex("3A 04 12 02 C3 28"), hex("28 01")}));
  // The bytes are field 7 with length 4, holding a nickname of C3 28. The count that follows is
  // valid, but the message still fails as a whole.
  ASSERT_FALSE(bad_user);
  EXPECT_EQ(bad_user.error().kind, K::InvalidUtf8);
  // Only the last user occurrence is decoded: an earlier broken one is ignored.
  auto later_good = decode_gift_message(cat({hex("3A 04 12 02 C3 28"), hex("3A 02 08 05")}));
  // Both occurrences are field 7. The second holds 08 05, which is id 5, and replaces the first
  // before any decoding of its content. Decoding each user as it arrives would turn this result
  // into InvalidUtf8.
  ASSERT_TRUE(later_good);
  EXPECT_EQ(later_good->user.id, 5u);
}

TEST(TikTokProto, SmallMessages) {
  auto chat = decode_chat_message(frames::chat(frames::user(0, "Zed", "zed"), "hello"));
  ASSERT_TRUE(chat);
  EXPECT_EQ(chat->content, "hello");
  EXPECT_EQ(chat->user.nickname, "Zed");

  auto like = decode_like_message(frames::like(4, 5000, frames::user(9, "", "")));
  ASSERT_TRUE(like);
  EXPECT_EQ(like->count, 4u);
  EXPECT_EQ(like->total, 5000u);
  EXPECT_EQ(like->user.id, 9u);

  // 18 is field 3 as a varint, and C8 01 is 72 + (1 << 7) = 200.
  auto seq = decode_room_user_seq_message(hex("18 C8 01"));
  ASSERT_TRUE(seq);
  EXPECT_EQ(seq->viewer_count, 200u);
  // An empty message is valid: an absent number reads as 0, so a decoder cannot tell a missing
  // count from a count of zero.
  auto seq0 = decode_room_user_seq_message({});
  ASSERT_TRUE(seq0);
  EXPECT_EQ(seq0->viewer_count, 0u);

  // 10 is field 2 as a varint, and its value 3 is the action that the constant names.
  auto ctl = decode_control_message(hex("10 03"));
  ASSERT_TRUE(ctl);
  EXPECT_EQ(ctl->action, kControlActionStreamEnded);
}

TEST(TikTokProto, WebcastResponse) {
  const Bytes body = frames::response({{"WebcastChatMessage", frames::chat(frames::user(1, "A", "a"), "one")},
                                       {"WebcastRoomUserSeqMessage", frames::viewers(12)}},
                                      "ext-1", true, "cur");
  auto r = decode_webcast_response(body);
  ASSERT_TRUE(r) << r.error().text();
  ASSERT_EQ(r->messages.size(), 2u);
  EXPECT_EQ(r->messages[0].method, "WebcastChatMessage");
  EXPECT_EQ(r->messages[1].method, "WebcastRoomUserSeqMessage");
  // An embedded message keeps its payload as raw bytes, so the response decodes without knowing
  // what the method's own message looks like.
  EXPECT_EQ(r->messages[1].payload, frames::viewers(12));
  EXPECT_EQ(r->internal_ext, "ext-1");
  EXPECT_EQ(r->cursor, "cur");
  EXPECT_TRUE(r->needs_ack);

  // needs_ack is any non-zero varint; absent means false.
  auto ack2 = decode_webcast_response(hex("48 02"));
  ASSERT_TRUE(ack2);
  EXPECT_TRUE(ack2->needs_ack);
  auto none = decode_webcast_response({});
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->needs_ack);
  EXPECT_TRUE(none->messages.empty());

  // An error inside one embedded message fails the whole response.
  auto bad = decode_webcast_response(cat({body, hex("0A 04 0A 02 C3 28")}));
  // The appended 0A 04 is one more message of four bytes, whose method text is C3 28. The two good
  // messages in front of it are lost as well, since the result is an error and not a shorter list.
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind, K::InvalidUtf8);
  // The cursor must be valid UTF-8 too.
  auto bad_cursor = decode_webcast_response(hex("12 01 FF"));
  ASSERT_FALSE(bad_cursor);
  EXPECT_EQ(bad_cursor.error().kind, K::InvalidUtf8);
}

// A known field number that arrives with another wire type than its member
// reads is skipped like an unknown field, whatever the member's kind.
TEST(TikTokProto, KnownFieldWithOtherWireTypeIsSkipped) {
  // The decoders return different types, so each case wraps one in a function that turns its
  // result into a short string. An error becomes its diagnostic text, which lets successes and
  // failures share one column.
  struct Case {
    const char* name;
    std::function<std::string(ByteView)> decode;
    Bytes bytes;
    std::string expected;
  };
  auto user = [](ByteView b) {
    auto u = decode_protobuf_user(b);
    return u ? std::to_string(u->id) + "/" + u->nickname : u.error().diagnostic();
  };
  auto chat = [](ByteView b) {
    auto m = decode_chat_message(b);
    return m ? username_of_user(m->user) + ":" + m->content : m.error().diagnostic();
  };
  auto gift = [](ByteView b) {
    auto m = decode_gift_message(b);
    return m ? std::string(m->gift ? "gift" : "none") : m.error().diagnostic();
  };
  auto response = [](ByteView b) {
    auto r = decode_webcast_response(b);
    return r ? std::to_string(r->messages.size()) + (r->needs_ack ? " ack" : "") : r.error().diagnostic();
  };
  // The key's low three bits are the wire type. In the first case 0A is field 1 as bytes, so 05 is
  // skipped and 08 07 then sets the id to 7. The group case uses 13 and 14, start and end of field
  // 2. Skipping must still succeed: 15 promises four bytes, so two are Truncated, and 16 has wire
  // type 6, whose size cannot be known.
  const Case cases[] = {
      {"varint member as bytes", user, hex("0A 01 05 08 07"), "7/"},
      {"text member as varint", user, hex("10 05 12 01 61"), "0/a"},
      {"text member as fixed32", user, hex("15 01 02 03 04"), "0/"},
      {"embedded message as varint", chat, hex("10 05 1A 02 68 69"), "0:hi"},
      {"embedded message as group", chat, hex("13 08 01 14 1A 01 61"), "0:a"},
      {"optional message as varint", gift, hex("78 01"), "none"},
      {"repeated message as varint", response, hex("08 01"), "0"},
      {"flag as bytes", response, hex("4A 01 01"), "0"},
      {"skipped value cut short", user, hex("15 01 02"), "Truncated"},
      {"skipped wire type 6", chat, hex("16"), "UnknownWireType(6)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.decode(c.bytes), c.expected);
  }
}

TEST(TikTokProto, EncodeFrames) {
  // With an empty payload, field 8 is left out altogether instead of being written with length 0.
  EXPECT_EQ(encode_push_frame("hb", {}), hex("32 02 70 62 3A 02 68 62"));
  EXPECT_EQ(encode_push_frame("ack", {}), hex("32 02 70 62 3A 03 61 63 6B"));
  EXPECT_EQ(encode_push_frame("ack", frames::bytes_of("X")), hex("32 02 70 62 3A 03 61 63 6B 42 01 58"));
  // A payload of 200 bytes needs a two-byte length varint.
  const Bytes big(200, 0xAB);
  const Bytes framed = encode_push_frame("ack", big);
  // The encoding takes four bytes and the type five, so the payload key 42 is at offset 9. The
  // length 200 needs C8 01, which puts the payload itself at offset 12.
  EXPECT_EQ(Bytes(framed.begin() + 9, framed.begin() + 12), hex("42 C8 01"));
  EXPECT_EQ(framed.size(), 12u + 200u);

  // The inner length 13 is hex for 19 bytes: 2 for the room id, 2 for 20 0C, 10 for "audience", 2
  // for 40 00 and 3 for 4A 01 30. With 19 bytes for encoding and type and 2 for the payload's key
  // and length, the frame has 40. The zero in field 8 is written out, although a reader would take
  // an absent number as 0.
  const Bytes room1 =
      hex("32 02 70 62 3A 0D 69 6D 5F 65 6E 74 65 72 5F 72 6F 6F 6D 42 13 "
          "08 01 20 0C 2A 08 61 75 64 69 65 6E 63 65 40 00 4A 01 30");
  EXPECT_EQ(room1.size(), 40u);
  EXPECT_EQ(encode_enter_room("1"), room1);
}

TEST(TikTokProto, EnterRoomIdText) {
  struct Case {
    const char* text;
    std::uint64_t id;
  };
  // The whole text must be decimal digits after at most one plus sign. Anything else gives 0, as
  // does 18446744073709551616, which is 2^64 and one too large. So 0 stands for failure, and the
  // enter-room frame is still built with it.
  const Case cases[] = {
      {"1", 1},
      {"+17", 17},
      {"7301234567890123456", 7301234567890123456ull},
      {"18446744073709551615", std::numeric_limits<std::uint64_t>::max()},
      {"18446744073709551616", 0},
      {"abc", 0},
      {"-5", 0},
      {"", 0},
      {"+", 0},
      {"12a", 0},
      {" 12", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_room_id(c.text), c.id);
    // The id is the first field of the frame's payload.
    auto f = decode_push_frame(encode_enter_room(c.text));
    ASSERT_TRUE(f);
    EXPECT_EQ(f->payload_type, "im_enter_room");
    // Steps over the one-byte key 08. An id of 0 must be written too: were it left out, the
    // payload would begin with 20 0C and this read would give 12.
    std::size_t pos = 1;
    auto v = read_varint(f->payload, pos);
    ASSERT_TRUE(v);
    EXPECT_EQ(*v, c.id);
  }
}

TEST(TikTokProto, GzipDetection) {
  const Bytes body = frames::response({{"WebcastRoomUserSeqMessage", frames::viewers(5)}});
  const Bytes packed = frames::gzip(body);

  auto r = decompress_if_gzip(packed);
  ASSERT_TRUE(r.ok()) << *r.error;
  // The result has three outcomes: an error, inflated bytes, or neither, which means that the
  // input was not gzip.
  ASSERT_TRUE(r.inflated);
  EXPECT_EQ(*r.inflated, body);

  // Not gzip: used unchanged.
  auto plain = decompress_if_gzip(body);
  ASSERT_TRUE(plain.ok());
  EXPECT_FALSE(plain.inflated);
  // When nothing was inflated, data() hands back the input given to it, so the caller passes the
  // same bytes that it had tested.
  EXPECT_EQ(Bytes(plain.data(body).begin(), plain.data(body).end()), body);
  const Bytes magic_only = hex("1F 8B");
  // Two magic bytes without the method byte behind them are not enough to count as gzip, so they
  // pass through as plain data instead of failing.
  auto two = decompress_if_gzip(magic_only);
  EXPECT_TRUE(two.ok());
  EXPECT_FALSE(two.inflated);

  // Magic and method but no valid data.
  auto corrupt = decompress_if_gzip(hex("1F 8B 08 00 FF FF FF FF FF FF FF FF"));
  EXPECT_FALSE(corrupt.ok());
  // Cut short.
  const Bytes cut(packed.begin(), packed.begin() + static_cast<long>(packed.size() / 2));
  // The first half still has the gzip header, so it is taken as gzip. A stream that ends early is
  // then an error, and no partial output is passed on as a message.
  auto truncated = decompress_if_gzip(cut);
  EXPECT_FALSE(truncated.ok());
}

TEST(TikTokProto, GzipOutputIsCapped) {
  // 4 MiB of zeros packs into a few KiB; a 1 MiB cap refuses it.
  const Bytes zeros(4u << 20, 0);
  const Bytes bomb = frames::gzip(zeros);
  // Shows that the input is far below the cap, so the refusal that follows can come only from the
  // size of the output.
  ASSERT_LT(bomb.size(), 64u << 10);
  auto r = decompress_if_gzip(bomb, 1u << 20);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error->find("exceeds"), std::string::npos);
  // Exactly at the cap is fine.
  auto ok = decompress_if_gzip(bomb, 4u << 20);
  ASSERT_TRUE(ok.ok()) << *ok.error;
  EXPECT_EQ(ok.inflated->size(), 4u << 20);
}

TEST(TikTokProto, Utf8Validation) {
  struct Case {
    const char* bytes;
    bool valid;
  };
  // Overlong means more bytes than the code point needs: C0 AF and E0 80 AF both spell U+002F,
  // which takes one byte. ED A0 80 would be the surrogate U+D800, and F4 90 80 80 would be
  // U+110000, one past the last code point. 80 is a continuation byte without a lead, and FF
  // occurs nowhere in UTF-8.
  const Case cases[] = {
      {"", true},
      {"41 42", true},
      {"C3 A9", true},         // é
      {"E2 82 AC", true},      // €
      {"F0 9F 98 80", true},   // emoji
      {"C3", false},           // cut
      {"C0 AF", false},        // overlong
      {"E0 80 AF", false},     // overlong
      {"ED A0 80", false},     // surrogate
      {"F4 90 80 80", false},  // above U+10FFFF
      {"80", false},
      {"FF", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    EXPECT_EQ(is_valid_utf8(hex(c.bytes)), c.valid);
  }
}

}  // namespace
}  // namespace vantorel::tiktok
