/*
 * Prepares the model request for a clip's social media texts and reads the reply. Facts about the
 * clip are gathered from the database and the configuration, then laid out in a user message that
 * goes with a fixed system prompt. The reply is parsed strictly into one record per platform key,
 * and a reply that cannot be parsed can be turned into a bounded error text. The functions share
 * no state; the caller passes the result of one step to the next.
 */
#include "ai/social_content.hpp"

#include <fmt/format.h>

#include "clip/watcher.hpp"
#include "common/text.hpp"
#include "db/settings.hpp"
#include "db/social_content.hpp"
#include "db/streams.hpp"
#include "library/subtitles.hpp"

namespace vantorel::ai {

namespace {

// The user message leaves the fields of each platform to this text, and the reply reader expects a
// bare JSON object keyed by platform, so a change to the fields or the format here has to be
// matched in both.
constexpr std::string_view kSocialContentSystemPrompt =
    "You are a social media content writer for gaming streamers. You create engaging, platform-optimized titles, "
    "descriptions, and hashtags for short-form video clips.\n"
    "\n"
    "You will receive a clip's transcript, chat messages during the clip, and metadata. Generate content for each "
    "requested platform, respecting their constraints:\n"
    "\n"
    "IMPORTANT: Each platform handles hashtags differently. Follow these rules exactly:\n"
    "\n"
    "- YouTube Shorts: Return \"title\" (max 100 chars), \"description\" (up to 5000 chars, NO hashtags in "
    "description), and \"hashtags\" as a separate JSON array of strings. YouTube uses hashtags as separate tags, not "
    "inline.\n"
    "- X/Twitter: Return \"text\" (max 280 chars total). Hashtags go INLINE at the end of the text. Do NOT return a "
    "separate hashtags array.\n"
    "- TikTok: Return \"description\" (max 2200 chars). Hashtags go INLINE at the end of description (include #fyp). "
    "Do NOT return a separate hashtags array.\n"
    "- Instagram Reels: Return \"description\" (max 2200 chars). Hashtags go INLINE at the end (max 30). Do NOT "
    "return a separate hashtags array.\n"
    "- Facebook Reels: Return \"description\". Hashtags optional, inline if used.\n"
    "\n"
    "Only YouTube should have a separate \"hashtags\" array. All other platforms put hashtags inline in their "
    "text/description.\n"
    "\n"
    "Guidelines:\n"
    "- Be punchy, engaging, and authentic to streaming culture\n"
    "- Use the transcript and chat reaction to understand what makes the moment interesting\n"
    "- Adapt tone per platform (YouTube = searchable, Twitter = witty/viral, TikTok = casual/trendy)\n"
    "- Never fabricate events not in the transcript\n"
    "- Include the streamer's name naturally where appropriate\n"
    "- Do NOT use emojis unless they fit the streamer's style\n"
    "\n"
    "Respond with valid JSON only. Use the exact platform keys requested.";

constexpr std::string_view kParseFailurePrefix = "Failed to parse AI content response: ";
constexpr std::size_t kRawReplyShown = 500;

// A platform record read strictly (duplicate known fields refused by the record reader).
using ContentReader = model::JsonValueReader<model::PlatformGeneratedContent>;

}  // namespace

// Chat lines are looked up by wall-clock time, while a clip knows only its seconds within the
// recording, so the recording's start is taken from its path. When the path yields none, the span
// is counted from 0 and does not correspond to the time of the stream.
ChatWindowMs clip_chat_window(const model::Clip& clip) {
  const std::int64_t start = parse_recording_start(clip.recording_path).value_or(0);
  const auto span = library::clip_span_ms(start, clip.start_seconds, clip.end_seconds);
  return {span.start_ms, span.end_ms};
}

// Gathers what it can: a failed query or a missing row leaves that fact empty and is not reported.
// A clip without a stream gets neither game nor chat, but the streamer's name is still looked up,
// as it comes from the configuration.
SocialClipFacts gather_social_clip_facts(db::Db& conn, const Config& config, const model::Clip& clip) {
  SocialClipFacts out;
  if (clip.stream_id) {
    if (auto stream = db::get_stream_with_counts(conn, *clip.stream_id); stream && *stream) out.game = (*stream)->game;
    const auto window = clip_chat_window(clip);
    if (auto lines = db::list_chat_lines_in_window(conn, *clip.stream_id, window.from_ms, window.to_ms)) {
      out.chat_lines.reserve(lines->size());
      for (auto& l : *lines) out.chat_lines.push_back(l.username + ": " + l.message);
    }
  }
  if (auto name = setting_text(config, "channel_name")) out.streamer = std::move(*name);
  return out;
}

// Only presence is tested, so an ai_title that is set but empty still wins over the label.
std::string social_clip_title(const model::Clip& clip) {
  if (clip.ai_title) return *clip.ai_title;
  if (clip.label) return *clip.label;
  return "Untitled Clip";
}

std::string_view social_content_system_prompt() { return kSocialContentSystemPrompt; }

// Missing facts are replaced by neutral wording, so the clip info block has the same lines for
// every clip. The duration is rounded to whole seconds: 29.6 is written as "30s".
std::string social_content_user_message(const std::vector<std::string>& platforms, const SocialClipContext& clip) {
  const std::string listed = text::join(platforms, ", ");
  std::string out = fmt::format(
      "Generate social media content for these platforms: {}\n\n## Clip Info\n- Title: {}\n- Streamer: {}\n- Game: "
      "{}\n- Duration: {:.0f}s\n\n",
      listed, clip.title, clip.facts.streamer.value_or("the streamer"), clip.facts.game.value_or("Unknown Game"),
      clip.duration_seconds);
  // An empty transcript or chat drops its whole section, heading included, so the model is not
  // shown a blank one.
  if (!clip.transcript.empty()) out += "## Transcript\n" + clip.transcript + "\n\n";
  if (!clip.facts.chat_lines.empty())
    out += "## Chat Messages During Clip\n" + text::join(clip.facts.chat_lines, "\n") + "\n\n";
  // The platform names are repeated here because they are the keys the reply must use.
  out += "## Required Output Format\nReturn a JSON object with keys for each requested platform (" + listed +
         "). Each platform object should have the fields appropriate for that platform as described in the system "
         "prompt.";
  return out;
}

// Reads the object key by key instead of through a parsed document, so that a repeated platform
// can be refused and the reply's order is kept. The keys are not compared with the requested
// platforms; that is left to the caller. An object without members gives an empty result, not an
// error.
model::ReadResult<GeneratedContent> read_generated_content_reply(std::string_view reply) {
  model::JsonIn in(text::strip_code_fences(reply), true, false);
  in.skip_ws();
  // Tells a reply that ends before any value, such as an empty one, from a value of another kind:
  // "[" gives the type error, no text at all the end-of-input error.
  if (const int c = in.peek(); c != '{') {
    if (c < 0) return std::unexpected(in.eof_value());
    return std::unexpected(in.invalid_type("a map"));
  }
  if (auto st = in.enter(); !st) return std::unexpected(st.error());
  GeneratedContent out;
  bool first = true;
  for (;;) {
    auto key = in.next_key(first);
    if (!key) return std::unexpected(key.error());
    if (!*key) break;
    // Checked before the value is read, so a second "tiktok" key fails whatever follows it.
    // Entries are appended without a look at earlier ones, so without this check both records
    // would be kept.
    if (out.find(**key)) return std::unexpected(in.data_error("duplicate platform `" + **key + "`"));
    if (auto st = in.parse_colon(); !st) return std::unexpected(st.error());
    model::PlatformGeneratedContent content{};
    if (auto st = ContentReader::read(in, content); !st) return std::unexpected(st.error());
    out.entries.emplace_back(std::move(**key), std::move(content));
  }
  in.leave();
  // The result is handed over only after the object and the input have been closed without error,
  // so a reply that breaks off late yields no partial content.
  if (auto st = in.end_map(); !st) return std::unexpected(st.error());
  if (auto st = in.finish(); !st) return std::unexpected(st.error());
  return out;
}

// Quotes just the start of the reply, which keeps the message short however long the answer was;
// the cut is made by the UTF-8 helper so as not to split a character.
std::string content_parse_failure(std::string_view raw_reply) {
  std::string out(kParseFailurePrefix);
  out += text::utf8_prefix(raw_reply, kRawReplyShown);
  return out;
}

}  // namespace vantorel::ai
