// One received webcast frame -> events, acknowledgement and internal_ext.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "chat/tiktok_dispatch.hpp"
#include "fakes/tiktok_frames.hpp"

namespace vantorel::tiktok {
namespace {

namespace frames = test::tiktok_frames;

// Wraps an uncompressed response in an envelope of the encoding that is processed, so that the
// tests using it vary only the response.
Bytes pb_frame(const Bytes& response_bytes) { return frames::push_frame("pb", "msg", response_bytes); }

TEST(TikTokDispatch, MessagesToEvents) {
  const Bytes alice = frames::user(11, "Alice A.", "alice");
  // With no name to show, the chat event falls back to the user's number for both names, here "0".
  const Bytes nameless = frames::user(0, "", "");
  struct Case {
    const char* name;
    frames::Message message;
    // Empty means that the message is dropped without an event, which is not an error of the
    // frame.
    std::optional<TikTokEvent> event;
  };
  // The gift rows pin the limit to the price of one gift, not to the total: 3 gifts of 1 diamond
  // (total 3) are dropped, while 1 gift of 2 diamonds (total 2) is reported. Count and price stay
  // separate in the event, as in 3 and 5 for "gift 5 x 3".
  const std::vector<Case> cases = {
      {"chat", {"WebcastChatMessage", frames::chat(alice, "hi")}, TikTokChat{"alice", "Alice A.", "hi"}},
      {"chat without names", {"WebcastChatMessage", frames::chat(nameless, "x")}, TikTokChat{"0", "0", "x"}},
      {"gift 5 x 3",
       {"WebcastGiftMessage", frames::gift(3, alice, 5, "Rose")},
       TikTokGift{"alice", "Alice A.", "Rose", 3, 5}},
      {"gift of 1 diamond", {"WebcastGiftMessage", frames::gift(3, alice, 1, "Rose")}, std::nullopt},
      {"gift of 2 diamonds, no name",
       {"WebcastGiftMessage", frames::gift(1, alice, 2, "")},
       TikTokGift{"alice", "Alice A.", "", 1, 2}},
      {"gift without gift field", {"WebcastGiftMessage", frames::like(1, 1, alice)}, std::nullopt},
      {"like", {"WebcastLikeMessage", frames::like(4, 5000, alice)}, TikTokLike{"alice", 4, 5000}},
      {"viewers", {"WebcastRoomUserSeqMessage", frames::viewers(120)}, TikTokViewers{120}},
      {"viewers, empty payload", {"WebcastRoomUserSeqMessage", {}}, TikTokViewers{0}},
      {"stream ended", {"WebcastControlMessage", frames::control(3)}, TikTokStreamEnded{}},
      {"other control action", {"WebcastControlMessage", frames::control(4)}, std::nullopt},
      {"unknown method", {"WebcastMemberMessage", frames::chat(alice, "hi")}, std::nullopt},
      {"method case differs", {"webcastchatmessage", frames::chat(alice, "hi")}, std::nullopt},
      {"payload that does not decode", {"WebcastChatMessage", frames::bytes_of("\x1a\x02\xc3\x28")}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string ext;
    auto out = process_webcast_frame(pb_frame(frames::response({c.message})), ext);
    // The message after the assertion is evaluated only when it fails, which is when the error is
    // set and may be dereferenced.
    ASSERT_FALSE(out.error) << *out.error;
    if (c.event) {
      ASSERT_EQ(out.events.size(), 1u);
      EXPECT_EQ(out.events[0], *c.event);
    } else {
      EXPECT_TRUE(out.events.empty());
    }
  }
}

TEST(TikTokDispatch, BrokenMessageDropsOnlyItself) {
  const Bytes u = frames::user(1, "N", "n");
  // The byte 0xff can't occur in UTF-8, which makes this text undecodable. The space after it ends
  // the hex escape; without it, the letters of "bad" would be read as further hex digits.
  const Bytes resp = frames::response({{"WebcastChatMessage", frames::chat(u, "\xff bad")},
                                       {"WebcastChatMessage", frames::chat(u, "good")},
                                       {"WebcastRoomUserSeqMessage", frames::viewers(3)}});
  std::string ext;
  auto out = process_webcast_frame(pb_frame(resp), ext);
  ASSERT_FALSE(out.error);
  // Three messages give two events and no frame error, and the survivors keep their order.
  ASSERT_EQ(out.events.size(), 2u);
  EXPECT_EQ(out.events[0], TikTokEvent(TikTokChat{"n", "N", "good"}));
  EXPECT_EQ(out.events[1], TikTokEvent(TikTokViewers{3}));
}

TEST(TikTokDispatch, AcknowledgementAndInternalExt) {
  // The caller owns this string and passes it to every call, so the steps build on each other: it
  // goes from empty to "X", stays "X" and ends as "Y". Reordering them changes what each one
  // proves.
  std::string ext;
  // needs_ack before any internal_ext: an ack with an empty payload.
  auto first = process_webcast_frame(pb_frame(frames::response({}, "", true)), ext);
  EXPECT_TRUE(first.send_ack);
  EXPECT_EQ(ext, "");
  // A frame with internal_ext X replaces it; later frames without one keep X.
  auto second = process_webcast_frame(pb_frame(frames::response({}, "X", false)), ext);
  EXPECT_FALSE(second.send_ack);
  EXPECT_EQ(ext, "X");
  auto third = process_webcast_frame(pb_frame(frames::response({}, "", true)), ext);
  EXPECT_TRUE(third.send_ack);
  EXPECT_EQ(ext, "X");
  // A frame may ask for an acknowledgement and bring a new value at once. The string is already
  // updated when the call returns, so an acknowledgement built from it afterwards carries "Y"
  // rather than "X".
  process_webcast_frame(pb_frame(frames::response({}, "Y", true)), ext);
  EXPECT_EQ(ext, "Y");
}

TEST(TikTokDispatch, EnvelopeRules) {
  // This response shows all three effects when it is processed: one event, a request for an
  // acknowledgement and the value "E". A frame that is passed over or fails must show none of
  // them.
  const Bytes asks_ack = frames::response({{"WebcastRoomUserSeqMessage", frames::viewers(9)}}, "E", true);
  struct Case {
    const char* name;
    Bytes frame;
    bool error, ack;
    std::size_t events;
  };
  // Two kinds of frame yield nothing. Another encoding (the name is case-sensitive) or an empty
  // payload is passed over silently, while data that can't be unpacked or decoded sets the error.
  // The gzip row uses the same "pb" name as the plain one, so that name doesn't tell whether a
  // payload is compressed.
  const std::vector<Case> cases = {
      {"pb", frames::push_frame("pb", "msg", asks_ack), false, true, 1},
      {"gzip", frames::push_frame("pb", "msg", frames::gzip(asks_ack)), false, true, 1},
      {"other encoding", frames::push_frame("json", "msg", asks_ack), false, false, 0},
      {"encoding in capitals", frames::push_frame("PB", "msg", asks_ack), false, false, 0},
      {"empty payload", frames::push_frame("pb", "msg", {}), false, false, 0},
      {"corrupt gzip", frames::push_frame("pb", "msg", frames::bytes_of("\x1f\x8b\x08garbage")), true, false, 0},
      {"response does not decode", frames::push_frame("pb", "msg", frames::bytes_of("\x0f")), true, false, 0},
      {"envelope does not decode", frames::bytes_of("\x42\x10"), true, false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Starting from a non-empty value reveals a wrong clearing as well as a wrong replacement.
    std::string ext = "keep";
    auto out = process_webcast_frame(c.frame, ext);
    EXPECT_EQ(out.error.has_value(), c.error);
    EXPECT_EQ(out.send_ack, c.ack);
    EXPECT_EQ(out.events.size(), c.events);
    // internal_ext changes only when a response decoded and carried one.
    EXPECT_EQ(ext, c.events ? "E" : "keep");
  }
  std::string ext;
  auto env = process_webcast_frame(frames::push_frame("pb", "WebcastResponse", asks_ack), ext);
  ASSERT_TRUE(env.envelope);
  EXPECT_EQ(env.envelope->payload_type, "WebcastResponse");
  // The length is that of the payload inside the envelope, not of the whole frame.
  EXPECT_EQ(env.envelope->payload_len, asks_ack.size());
  auto bad = process_webcast_frame(frames::bytes_of("\x42\x10"), ext);
  // The envelope is reported only if it decoded itself; here the caller gets just the error text.
  EXPECT_FALSE(bad.envelope);
  EXPECT_EQ(*bad.error, "truncated field data");
}

}  // namespace
}  // namespace vantorel::tiktok
