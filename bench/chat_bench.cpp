// Chat mapping throughput: Twitch IRC lines to chat records, and YouTube
// live-chat replies of 100 items to chat records.
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>

#include "chat/twitch_irc.hpp"
#include "chat/youtube_items.hpp"

namespace {

using namespace vantorel;

// Measures how fast raw chat input is turned into chat records, with input built in memory so that
// no network takes part. One benchmark maps a single Twitch line per iteration; the other two map
// the same YouTube reply, parsed inside the timed loop in one and ahead of it in the other. The
// gap between those two rates is therefore the cost of the JSON parse. Results are handed to
// DoNotOptimize, or the compiler could drop the work being timed.
const std::string kTaggedLine =
    "@badge-info=subscriber/14;badges=subscriber/12,glhf-pledge/1;client-nonce=5a2e3f6b9c1d4e7f8a0b;color=#1E90FF;"
    "display-name=SomeViewer;emotes=25:0-4,12-16;first-msg=0;flags=;id=b34ccfc7-4977-403a-8a94-33c6bac34fb8;mod=0;"
    "returning-chatter=0;room-id=1337;subscriber=1;tmi-sent-ts=1700000000000;turbo=0;user-id=98765;user-type= "
    ":someviewer!someviewer@someviewer.tmi.twitch.tv PRIVMSG #channel :Kappa that was a great play Kappa";

void BM_IrcLineToChatMessage(benchmark::State& state) {
  // The same number as the line's tmi-sent-ts tag; the loop itself never advances it.
  std::int64_t now = 1700000000000;
  for (auto _ : state) {
    auto action = twitch::handle_irc_line(kTaggedLine, now);
    benchmark::DoNotOptimize(action);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_IrcLineToChatMessage);

std::string youtube_reply(int items) {
  nlohmann::json actions = nlohmann::json::array();
  for (int i = 0; i < items; ++i) {
    // nlohmann::json turns a brace list into an object when its elements are all pairs led by a
    // string, and into an array otherwise, so the depth of the braces decides the shape of the
    // reply.
    nlohmann::json runs = nlohmann::json::array(
        {{{"text", "message number " + std::to_string(i) + " "}},
         {{"emoji",
           {{"emojiId", "UCkszU2WH9gy1mb0dV-11UJg/abc"},
            {"shortcuts", {":yt:"}},
            {"searchTerms", {"yt"}},
            {"image", {{"thumbnails", {{{"url", "https://yt3.example/emoji.png"}, {"width", 24}}}}}},
            {"isCustomEmoji", true}}}},
         {{"text", " nice"}}});
    // The index makes id, name, text and time differ between items. Adding 100000 keeps the
    // microseconds at six digits: item 7 gets 1700000000100007.
    nlohmann::json renderer = {
        {"message", {{"runs", runs}}},
        {"authorName", {{"simpleText", "Viewer " + std::to_string(i)}}},
        {"authorPhoto", {{"thumbnails", {{{"url", "https://yt3.example/photo.jpg"}, {"width", 32}}}}}},
        {"id", "ChwKGkNJSHJ5cE9hX1BFQ0ZVd0YxZ0FkWFpvUzZn" + std::to_string(i)},
        {"timestampUsec", "1700000000" + std::to_string(100000 + i)},
        {"authorBadges", {{{"liveChatAuthorBadgeRenderer", {{"customThumbnail", nlohmann::json::object()}}}}}},
        {"authorExternalChannelId", "UCabcdefghijklmnopqrstuv"}};
    actions.push_back(
        {{"clickTrackingParams", "CAEQl98BIhMI"},
         {"addChatItemAction", {{"item", {{"liveChatTextMessageRenderer", renderer}}}, {"clientId", "x"}}}});
  }
  nlohmann::json reply;
  reply["continuationContents"]["liveChatContinuation"]["actions"] = actions;
  reply["continuationContents"]["liveChatContinuation"]["continuations"] = {
      {{"invalidationContinuationData",
        {{"continuation", "0ofMyANhGlhDaWtxSndvWVZVTk9jRFZ5U1VkeU9HUTJkRkJEVldkWlNtSk5OMmxq"}, {"timeoutMs", 10000}}}}};
  return reply.dump();
}

void BM_YoutubeReplyToMessages(benchmark::State& state) {
  const std::string body = youtube_reply(100);
  std::int64_t now = 1700000000000;
  std::size_t messages = 0;
  for (auto _ : state) {
    auto reply = nlohmann::json::parse(body);
    const auto& actions = reply["continuationContents"]["liveChatContinuation"]["actions"];
    for (const auto& a : actions) {
      auto r = youtube::map_youtube_action(a, now);
      messages += r.message ? 1 : 0;
      benchmark::DoNotOptimize(r);
    }
  }
  // One iteration maps the whole reply, so the factor 100 must stay equal to the count given to
  // youtube_reply above.
  state.SetItemsProcessed(state.iterations() * 100);
  benchmark::DoNotOptimize(messages);
}
BENCHMARK(BM_YoutubeReplyToMessages);

void BM_YoutubeItemsOnly(benchmark::State& state) {
  auto reply = nlohmann::json::parse(youtube_reply(100));
  // A reference into `reply`, which has to stay alive and unchanged while the loop runs.
  const auto& actions = reply["continuationContents"]["liveChatContinuation"]["actions"];
  std::int64_t now = 1700000000000;
  for (auto _ : state) {
    for (const auto& a : actions) {
      auto r = youtube::map_youtube_action(a, now);
      benchmark::DoNotOptimize(r);
    }
  }
  state.SetItemsProcessed(state.iterations() * 100);
}
BENCHMARK(BM_YoutubeItemsOnly);

}  // namespace

BENCHMARK_MAIN();
