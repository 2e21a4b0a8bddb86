// The connection's own standing in the channel, read from its USERSTATE
// tags: what lifts Twitch's send limit.
#include <gtest/gtest.h>

#include <string_view>

#include "chat/twitch_irc.hpp"

namespace vantorel {
namespace {

TEST(ModerationIrcStanding, BroadcasterOrModeratorTagsLiftTheLimit) {
  struct Case {
    std::string_view line;
    twitch::LineAction::Kind kind;
    bool privileged;
  };
  using K = twitch::LineAction::Kind;
  const Case cases[] = {
      {"@badge-info=;badges=broadcaster/1;mod=0 :tmi.twitch.tv USERSTATE #chan", K::own_state, true},
      {"@badges=moderator/1;mod=1 :tmi.twitch.tv USERSTATE #chan", K::own_state, true},
      {"@badges=;mod=1 :tmi.twitch.tv USERSTATE #chan", K::own_state, true},
      {"@badges=subscriber/12,premium/1;mod=0 :tmi.twitch.tv USERSTATE #chan", K::own_state, false},
      // A badge whose name only contains the word is not the badge.
      {"@badges=notmoderator/1,broadcasterfan/1;mod=0 :tmi.twitch.tv USERSTATE #chan", K::own_state, false},
      {"@badges=vip/1,moderator/1 :tmi.twitch.tv USERSTATE #chan", K::own_state, true},
      // Without tags the line says nothing about the standing.
      {":tmi.twitch.tv USERSTATE #chan", K::ignore, false},
      // Another command carrying the same tags is no USERSTATE.
      {"@badges=moderator/1;mod=1 :tmi.twitch.tv GLOBALUSERSTATE", K::ignore, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    auto a = twitch::handle_irc_line(c.line, 0);
    EXPECT_EQ(a.kind, c.kind);
    EXPECT_EQ(a.privileged, c.privileged);
  }
}

}  // namespace
}  // namespace vantorel
