#pragma once
// Twitch's IRC dialect (IRCv3 tags plus Twitch's own tags and commands) to
// the hub's live records. Pure text processing: a line in (without its line
// terminator), records out; nothing here fails or does input or output.
//
// A line is dispatched on its command token (after the optional "@tags" and
// ":prefix" parts), so text inside tags or a chat message that happens to
// contain "PRIVMSG" or "USERNOTICE" never changes how a line is read.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "chat/hub.hpp"

namespace vantorel::twitch {

// One IRC line cut into its parts (views into the line).
struct IrcLine {
  std::string_view tags;     // between "@" and the first space; empty without tags
  std::string_view prefix;   // after ":" up to the next space; empty without a prefix
  std::string_view command;  // "PRIVMSG", "USERNOTICE", "PING", "001", ...
  std::string_view params;   // everything after the command and its space
  bool has_tags = false;
};

// Splits a line; none when it has no command (empty, or tags without a space).
std::optional<IrcLine> split_irc_line(std::string_view line);

// A chat line and the event it carries, if any.
struct ChatLineRecords {
  LiveChatMessage message;
  std::optional<LivePlatformEvent> event;
};

// A PRIVMSG line to a chat line plus at most one event (highlight, bits,
// first message); none when the line is not a well-formed chat line.
// `now_ms` is the time both records carry.
std::optional<ChatLineRecords> parse_privmsg(std::string_view line, std::int64_t now_ms);
std::optional<ChatLineRecords> parse_privmsg(std::string_view line);

// A tagged USERNOTICE line to one event (sub, resub, gift, gift bomb, raid), or none.
std::optional<LivePlatformEvent> parse_usernotice(std::string_view line, std::int64_t now_ms);
std::optional<LivePlatformEvent> parse_usernotice(std::string_view line);

// What one line asks of the reader.
struct LineAction {
  enum class Kind { ignore, pong, chat, notice, own_state } kind = Kind::ignore;
  std::string reply;                       // pong: the line to send back
  std::optional<ChatLineRecords> chat;     // chat
  std::optional<LivePlatformEvent> event;  // notice
  bool privileged = false;                 // own_state: broadcaster or moderator of the channel
};

// Whether tags (a USERSTATE's or a chat line's) show the broadcaster or a
// moderator: "mod=1", or a "broadcaster" or "moderator" badge.
bool tags_show_privileged(std::string_view tags);

// Dispatches one line on its command: PING gives the PONG reply (the line
// with every "PING" replaced by "PONG"), PRIVMSG the chat records,
// USERNOTICE the event, a tagged USERSTATE (the connection's own standing in
// the channel) own_state; every other command (or a line that does not map)
// is ignored.
LineAction handle_irc_line(std::string_view line, std::int64_t now_ms);

// Splits one WebSocket text message into IRC lines: "\n" ends a line (one
// "\r" before it is removed); text after the last "\n" is a last line.
std::vector<std::string_view> split_message_lines(std::string_view text);

// Unsigned 32-bit decimal with one optional leading "+"; none for empty
// text, a sign alone, any other character, or a value above 4294967295.
std::optional<std::uint32_t> parse_decimal_u32(std::string_view text);

// "oauth:" + token unless the token already begins with it.
std::string irc_password(std::string_view token);
// Whether `word` can stand as one parameter of a login line (PASS, NICK):
// not empty, and no line break, NUL or space that would end it early or
// start another command.
bool fits_irc_word(std::string_view word);
// The line that says `text` in the channel `joined` ("#" and the checked
// channel): "PRIVMSG <joined> :<text>" and CR LF, with every CR, LF and NUL
// of the text turned into a space, so a chat text never adds a command.
std::string privmsg_line(std::string_view joined, std::string_view text);
// The token without one leading "oauth:".
std::string_view strip_oauth_prefix(std::string_view token);

}  // namespace vantorel::twitch
