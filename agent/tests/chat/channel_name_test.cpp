// The channel names the connectors write: one check per platform, and the
// places that write a name (Kick's curl address, TikTok's room page and
// query, YouTube's live page) refusing one that did not pass, before
// anything is sent.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "chat/channel_name.hpp"
#include "chat/kick.hpp"
#include "chat/tiktok_room.hpp"
#include "chat/twitch_irc.hpp"
#include "chat/youtube.hpp"
#include "fakes/http_server.hpp"
#include "fakes/kick_tiktok_support.hpp"
#include "fakes/tls.hpp"

namespace vantorel {
namespace {

using namespace std::chrono_literals;
using test::run_with_limit;

// Runs each name through the four platform checks, then through the lookup by platform, whose
// refusals must be BadInput and must not repeat the name.
TEST(ChannelNames, EachPlatformTakesOnlyNamesThatFitWhereItWritesThem) {
  struct Case {
    std::string name;
    bool twitch, kick, youtube, tiktok;
  };
  // Twitch is the strictest: a hyphen, a dot or a letter outside ASCII fails there and passes
  // elsewhere. One leading @ passes only for YouTube, and only with a name after it. The no-break
  // space case is written as two literals because \xa0b would be read as one longer hex escape.
  const std::vector<Case> cases = {
      {"", true, true, true, true},  // switched off
      {"Some_Streamer42", true, true, true, true},
      {"some-streamer.tv", false, true, true, true},
      {"@handle", false, false, true, false},
      {"@", false, false, false, false},
      {"@@handle", false, false, false, false},
      {"caf\xc3\xa9", false, true, true, true},
      {"\xe5\xae\x9f\xe6\xb3\x81", false, true, true, true},
      {"a\r\nPRIVMSG #victim :x", false, false, false, false},
      {"a\nb", false, false, false, false},
      {std::string("a\0b", 3), false, false, false, false},
      {"a b", false, false, false, false},
      {"a\tb", false, false, false, false},
      {"a\xc2\xa0"
       "b",
       false, false, false, false},  // a no-break space
      {"#chan", false, false, false, false},
      {"a,b", false, false, false, false},
      {"a:b", false, false, false, false},
      {"a/b", false, false, false, false},
      {"a?b", false, false, false, false},
      {"a&sourceType=1", false, false, false, false},
      {"a%0D", false, false, false, false},
      {"a{b,c}", false, false, false, false},
      {"..", false, false, false, false},
      {"-_.", false, false, false, false},
      {"a\xff", false, false, false, false},  // not UTF-8
  };
  for (const auto& c : cases) {
    // PrintToString escapes line breaks and zero bytes, so a failing case stays readable.
    SCOPED_TRACE(::testing::PrintToString(c.name));
    EXPECT_EQ(check_twitch_channel(c.name).has_value(), c.twitch);
    EXPECT_EQ(check_kick_channel(c.name).has_value(), c.kick);
    EXPECT_EQ(check_youtube_channel(c.name).has_value(), c.youtube);
    EXPECT_EQ(check_tiktok_channel(c.name).has_value(), c.tiktok);
    for (const ChannelSetting& s : channel_settings()) {
      auto checked = check_channel_name(s.platform, c.name);
      if (checked) continue;
      EXPECT_EQ(checked.error().kind, ErrorKind::BadInput);
      // The message names the setting, never the name.
      EXPECT_TRUE(checked.error().message.starts_with(std::string(s.key) + " may hold only "))
          << checked.error().message;
      // A very short name such as "@" or ".." could occur in the message by chance, so only names
      // of three bytes or more are searched for.
      if (c.name.size() >= 3) {
        EXPECT_EQ(checked.error().message.find(c.name), std::string::npos);
      }
    }
  }
}

TEST(IrcLines, ATextNeverAddsACommandAndALoginWordStaysOneWord) {
  struct Case {
    std::string text;
    std::string line;
  };
  // Each CR, LF and zero byte becomes one space, so "\r\n" leaves two. The string with a zero byte
  // is built with its length, because a plain literal would end at "a".
  const std::vector<Case> cases = {
      {"hello", "PRIVMSG #chan :hello\r\n"},
      {"a\r\nPRIVMSG #victim :x", "PRIVMSG #chan :a  PRIVMSG #victim :x\r\n"},
      {"a\nJOIN #other", "PRIVMSG #chan :a JOIN #other\r\n"},
      {std::string("a\0b", 3), "PRIVMSG #chan :a b\r\n"},
      {"", "PRIVMSG #chan :\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.text));
    const std::string line = twitch::privmsg_line("#chan", c.text);
    EXPECT_EQ(line, c.line);
    // The first CR, LF or zero byte must be the CR of the ending. For "hello" the line has 22
    // bytes and the search must give 20.
    EXPECT_EQ(line.find_first_of(std::string("\r\n\0", 3)), line.size() - 2) << "one line ending, at the end";
  }
  for (const char* word : {"oauth:abc123", "abc", "justinfan12345"}) EXPECT_TRUE(twitch::fits_irc_word(word)) << word;
  // A login word is refused, not repaired as a chat text is, and an empty one is refused too.
  for (std::string word :
       {std::string(), std::string("abc\r\nJOIN #x"), std::string("a b"), std::string("a\nb"), std::string("a\0b", 3)})
    EXPECT_FALSE(twitch::fits_irc_word(word)) << ::testing::PrintToString(word);
}

// The writers of an address refuse a name that did not pass before they
// send anything: curl is never run, the room page never asked for.
TEST(ChannelNames, TheWritersRefuseAnUncheckedNameBeforeSendingAnything) {
  asio::io_context io;
  test::LogCapture logs;
  test::FakeCurl curl;
  KickOptions kick;
  kick.curl_program = curl.program().string();
  kick.api_base = "https://kick.example";
  // The fake curl has a valid answer ready, so a name that slipped through would resolve and fail
  // the test instead of ending in some other error.
  curl.body("v1", R"({"chatroom":{"id":1}})");

  test::FakeHttpServer web;
  asio::thread_pool pool(1);
  http::Client client(pool);
  TikTokRoomOptions tiktok{.web_base = web.url()};
  test::ScopedEnv yt("VANTOREL_ENDPOINT_YOUTUBE_WEB", "https://yt.example");

  // The names try to leave the path, split the address, add a query parameter or end a header
  // line. The empty name means "switched off" to the checks, but the Kick and TikTok lookups have
  // nothing to ask for and must refuse it.
  for (const std::string name : {"a/../../b", "a b", "x&sourceType=1", "a\r\nb", "", ".."}) {
    SCOPED_TRACE(::testing::PrintToString(name));
    auto room = run_with_limit(io, resolve_kick_chatroom(name, kick), 20s);
    ASSERT_FALSE(room);
    EXPECT_EQ(room.error().kind, ErrorKind::BadInput);
    auto tiktok_room = run_with_limit(io, resolve_tiktok_room(client, name, tiktok), 20s);
    ASSERT_FALSE(tiktok_room);
    EXPECT_EQ(tiktok_room.error().kind, ErrorKind::BadInput);
    // The empty name is left out for YouTube, so this test says nothing about what live_page_url
    // does with it.
    if (!name.empty()) {
      EXPECT_FALSE(youtube::live_page_url(name, std::nullopt));
    }
  }
  // Both counts cover all six names. An error after a request had gone out would pass the checks
  // in the loop but not these.
  EXPECT_EQ(curl.calls("v1"), 0);
  EXPECT_EQ(web.request_count(), 0u);

  // A checked name goes out as it is.
  auto room = run_with_limit(io, resolve_kick_chatroom("some-streamer", kick), 20s);
  ASSERT_TRUE(room) << room.error().message;
  EXPECT_EQ(curl.last_args().back(), "https://kick.example/api/v1/channels/some-streamer");
}

}  // namespace
}  // namespace vantorel
