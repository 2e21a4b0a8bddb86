/*
 * Turns raw Twitch chat lines into hub records and builds the text sent back. split_message_lines
 * cuts a received message into the lines that handle_irc_line takes; that function splits a line
 * into its parts and lets a command table pick the mapper. The mappers walk the tag section
 * through for_each_tag and copy what they keep into strings, while the parts themselves are views
 * into the caller's buffer, which must outlive them. No state is kept between calls.
 */
#include "chat/twitch_irc.hpp"

#include <array>

namespace vantorel::twitch {

std::optional<std::uint32_t> parse_decimal_u32(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
    // Checking after every digit keeps v within 32 bits before the next multiplication, so the
    // 64-bit sum cannot wrap however long the text is. "4294967295" passes; "4294967296" is
    // refused at its last digit.
    if (v > 0xFFFFFFFFull) return std::nullopt;
  }
  return static_cast<std::uint32_t>(v);
}

std::string_view strip_oauth_prefix(std::string_view token) {
  if (token.starts_with("oauth:")) token.remove_prefix(6);
  return token;
}

std::string irc_password(std::string_view token) {
  if (token.starts_with("oauth:")) return std::string(token);
  std::string out("oauth:");
  out.append(token);
  return out;
}

bool fits_irc_word(std::string_view word) {
  // The explicit length 4 is needed: built from the bare literal, the view would end at the NUL
  // and lose both the NUL and the space from the set.
  return !word.empty() && word.find_first_of(std::string_view("\r\n\0 ", 4)) == std::string_view::npos;
}

std::string privmsg_line(std::string_view joined, std::string_view text) {
  std::string out = "PRIVMSG ";
  out.append(joined).append(" :");
  // Each unwanted character is replaced one for one rather than dropped, so "a\r\nb" goes out as
  // "a", two spaces and "b". Only the text is filtered here; `joined` is copied as it stands and
  // must be checked beforehand.
  for (char c : text) out.push_back(c == '\r' || c == '\n' || c == '\0' ? ' ' : c);
  out.append("\r\n");
  return out;
}

// Peels the optional parts off the front in their fixed order. "@mod=1 :bob!b@h PRIVMSG #c :hi"
// gives tags "mod=1", prefix "bob!b@h", command "PRIVMSG" and params "#c :hi".
std::optional<IrcLine> split_irc_line(std::string_view line) {
  IrcLine out;
  std::string_view rest = line;
  if (rest.starts_with('@')) {
    auto sp = rest.find(' ');
    if (sp == std::string_view::npos) return std::nullopt;
    out.tags = rest.substr(1, sp - 1);
    out.has_tags = true;
    rest.remove_prefix(sp + 1);
  }
  while (rest.starts_with(' ')) rest.remove_prefix(1);
  if (rest.starts_with(':')) {
    auto sp = rest.find(' ');
    // A prefix with no space after it leaves no room for a command, so the line is refused just
    // like tags that stand alone.
    if (sp == std::string_view::npos) return std::nullopt;
    out.prefix = rest.substr(1, sp - 1);
    rest.remove_prefix(sp + 1);
    while (rest.starts_with(' ')) rest.remove_prefix(1);
  }
  auto sp = rest.find(' ');
  // Without a further space sp is npos, and substr then takes the whole rest as the command,
  // leaving the params empty.
  out.command = rest.substr(0, sp);
  if (out.command.empty()) return std::nullopt;
  out.params = sp == std::string_view::npos ? std::string_view{} : rest.substr(sp + 1);
  return out;
}

namespace {

// Calls f(key, value) for every entry of a tag section, in order.
template <class F>
void for_each_tag(std::string_view tags, F&& f) {
  // Entries are cut at ";" and then at their first "=", so a value may itself contain "=". "a=1;b"
  // calls f("a", "1") and f("b", ""). An empty section still makes one call, with an empty key and
  // value, so callbacks must tolerate a key they do not know.
  while (true) {
    auto semi = tags.find(';');
    std::string_view entry = tags.substr(0, semi);
    auto eq = entry.find('=');
    if (eq == std::string_view::npos)
      f(entry, std::string_view{});
    else
      f(entry.substr(0, eq), entry.substr(eq + 1));
    if (semi == std::string_view::npos) break;
    tags.remove_prefix(semi + 1);
  }
}

// The match is exact; an empty value, as when a raid carries no plan tag, ends as Unknown.
SubPlan sub_plan_from(std::string_view v) {
  if (v == "1000") return SubPlan::Tier1;
  if (v == "2000") return SubPlan::Tier2;
  if (v == "3000") return SubPlan::Tier3;
  if (v == "Prime") return SubPlan::Prime;
  return SubPlan::Unknown;
}

// Turns each backslash followed by "s" into a space, so "5\smonths" reads "5 months". The result
// is never longer than the input, so the one reserve is enough, and the i + 1 test keeps the
// look-ahead inside the view when a backslash comes last.
std::string decode_system_msg(std::string_view v) {
  std::string out;
  out.reserve(v.size());
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (v[i] == '\\' && i + 1 < v.size() && v[i + 1] == 's') {
      out.push_back(' ');
      ++i;
    } else {
      out.push_back(v[i]);
    }
  }
  return out;
}

// Builds the chat record first and then decides whether the same line also yields an event. Tags
// are optional: an untagged line still gives a message, with its display name taken from the
// username.
std::optional<ChatLineRecords> map_privmsg(const IrcLine& l, std::int64_t now_ms) {
  // The sender: between ":" and "!" of the prefix.
  auto bang = l.prefix.find('!');
  // A prefix without "!" names no user, so there is no sender to record.
  if (bang == std::string_view::npos) return std::nullopt;
  std::string_view username = l.prefix.substr(0, bang);
  // The text: after the first ":" of the parameters.
  auto colon = l.params.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view text = l.params.substr(colon + 1);

  ChatLineRecords out;
  LiveChatMessage& m = out.message;
  m.platform = Platform::Twitch;
  m.timestamp = now_ms;
  // These locals gather what the event decision and the name fallback need once all tags are seen,
  // since tags may come in any order. The two views point into the line.
  std::string_view display_name;
  std::string_view msg_id;
  std::uint32_t bits = 0;
  bool first_msg = false;
  if (l.has_tags) {
    for_each_tag(l.tags, [&](std::string_view key, std::string_view value) {
      // Switching on the key length first spares most string comparisons. A new key must go under
      // the case of its exact length, or it will never match: "first-msg" has 9 characters,
      // "display-name" 12.
      switch (key.size()) {
        case 2:
          if (key == "id") m.message_id = std::string(value);
          break;
        case 3:
          if (key == "mod" && value == "1") m.is_mod = true;
          break;
        case 4:
          // A value that does not parse counts as 0 bits and so raises no Bits event.
          if (key == "bits") bits = parse_decimal_u32(value).value_or(0);
          break;
        case 5:
          if (key == "color" && !value.empty()) m.color = std::string(value);
          break;
        case 6:
          if (key == "badges") {
            m.badges = std::string(value);
            // The mod and subscriber flags are only ever set, never cleared, so "mod=0" does not
            // undo what the badges showed, whichever tag comes first.
            if (value.find("moderator") != std::string_view::npos) m.is_mod = true;
            if (value.find("subscriber") != std::string_view::npos) m.is_sub = true;
          } else if (key == "emotes") {
            if (!value.empty()) m.emotes = std::string(value);
          } else if (key == "msg-id") {
            msg_id = value;
          }
          break;
        case 9:
          if (key == "first-msg") first_msg = value == "1";
          break;
        case 10:
          if (key == "subscriber" && value == "1") m.is_sub = true;
          break;
        case 12:
          if (key == "display-name" && !value.empty()) display_name = value;
          break;
        default: break;
      }
    });
  }
  m.username = std::string(username);
  // An absent or empty display-name tag falls back to the login name, so viewers of the record
  // always have a name to show.
  m.display_name = display_name.empty() ? m.username : std::string(display_name);
  m.message = std::string(text);

  EventType kind;
  std::uint32_t amount = 1;
  // The order of these tests is the precedence, as a line carries at most one event. A highlighted
  // message with 100 bits becomes a Highlight with amount 1; a first message with 100 bits becomes
  // Bits with amount 100.
  if (msg_id == "highlighted-message") {
    kind = EventType::Highlight;
  } else if (bits > 0) {
    kind = EventType::Bits;
    amount = bits;
  } else if (first_msg) {
    kind = EventType::FirstMessage;
  } else {
    return out;
  }
  LivePlatformEvent e;
  e.platform = Platform::Twitch;
  e.timestamp_ms = now_ms;
  e.event_type = kind;
  e.username = m.username;
  e.display_name = m.display_name;
  e.amount = amount;
  e.message = m.message;
  e.sub_plan = SubPlan::Unknown;
  out.event = std::move(e);
  return out;
}

std::optional<LivePlatformEvent> map_usernotice(const IrcLine& l, std::int64_t now_ms) {
  if (!l.has_tags) return std::nullopt;
  std::string_view login, display_name, msg_id, plan;
  // Kept optional so that a line without the tag leaves the event's message untouched, while an
  // empty tag sets it to empty text.
  std::optional<std::string_view> system_msg;
  bool have_msg_id = false;
  std::uint32_t months = 0, gift_count = 0, viewers = 0;
  for_each_tag(l.tags, [&](std::string_view key, std::string_view value) {
    if (key == "login")
      login = value;
    else if (key == "display-name")
      display_name = value;
    else if (key == "msg-id") {
      msg_id = value;
      have_msg_id = true;
    } else if (key == "system-msg")
      system_msg = value;
    else if (key == "msg-param-sub-plan")
      plan = value;
    else if (key == "msg-param-cumulative-months")
      months = parse_decimal_u32(value).value_or(0);
    else if (key == "msg-param-mass-gift-count")
      gift_count = parse_decimal_u32(value).value_or(0);
    else if (key == "msg-param-viewerCount")
      viewers = parse_decimal_u32(value).value_or(0);
  });
  // The kind of notice is known only from msg-id, so nothing can be mapped without it.
  if (!have_msg_id) return std::nullopt;

  struct Kind {
    std::string_view msg_id;
    EventType type;
  };
  static constexpr std::array<Kind, 5> kinds{{
      {"sub", EventType::Sub},
      {"resub", EventType::Resub},
      {"subgift", EventType::GiftSub},
      {"submysterygift", EventType::GiftSubBomb},
      {"raid", EventType::Raid},
  }};
  const Kind* found = nullptr;
  for (const auto& k : kinds)
    if (k.msg_id == msg_id) found = &k;
  // Notices of a kind outside the table are dropped here, before any record is built.
  if (!found) return std::nullopt;

  LivePlatformEvent e;
  e.platform = Platform::Twitch;
  e.timestamp_ms = now_ms;
  e.event_type = found->type;
  // The meaning of amount depends on the kind: a resub with cumulative months 14 gives 14, a raid
  // its viewer count, a single sub or gift 1. A missing or unreadable count gives 0.
  switch (found->type) {
    case EventType::Resub: e.amount = months; break;
    case EventType::GiftSubBomb: e.amount = gift_count; break;
    case EventType::Raid: e.amount = viewers; break;
    default: e.amount = 1; break;
  }
  e.username = std::string(login);
  e.display_name = std::string(display_name);
  if (system_msg) e.message = decode_system_msg(*system_msg);
  e.sub_plan = sub_plan_from(plan);
  return e;
}

}  // namespace

bool tags_show_privileged(std::string_view tags) {
  bool privileged = false;
  for_each_tag(tags, [&](std::string_view key, std::string_view value) {
    if (key == "mod" && value == "1") privileged = true;
    // This return leaves only the callback for the current tag; the walk goes on to the next one.
    if (key != "badges") return;
    while (!value.empty()) {
      auto comma = value.find(',');
      std::string_view badge = value.substr(0, comma);
      // The name is compared without its version, so "moderator/1" matches as "moderator". A badge
      // without "/" is taken whole, because find then returns npos.
      std::string_view name = badge.substr(0, badge.find('/'));
      if (name == "broadcaster" || name == "moderator") privileged = true;
      if (comma == std::string_view::npos) break;
      value.remove_prefix(comma + 1);
    }
  });
  return privileged;
}

std::optional<ChatLineRecords> parse_privmsg(std::string_view line, std::int64_t now_ms) {
  auto l = split_irc_line(line);
  if (!l || l->command != "PRIVMSG") return std::nullopt;
  return map_privmsg(*l, now_ms);
}

std::optional<ChatLineRecords> parse_privmsg(std::string_view line) { return parse_privmsg(line, now_unix_ms()); }

std::optional<LivePlatformEvent> parse_usernotice(std::string_view line, std::int64_t now_ms) {
  auto l = split_irc_line(line);
  if (!l || l->command != "USERNOTICE") return std::nullopt;
  return map_usernotice(*l, now_ms);
}

std::optional<LivePlatformEvent> parse_usernotice(std::string_view line) {
  return parse_usernotice(line, now_unix_ms());
}

LineAction handle_irc_line(std::string_view line, std::int64_t now_ms) {
  LineAction a;
  auto l = split_irc_line(line);
  // The default action has kind ignore, so a line that cannot be split asks nothing of the reader.
  if (!l) return a;
  using Handler = void (*)(LineAction&, std::string_view, const IrcLine&, std::int64_t);
  struct Entry {
    std::string_view command;
    Handler handler;
  };
  // The handlers capture nothing, which lets them convert to plain function pointers and the table
  // be constexpr. Supporting another command takes one more entry and a matching array size.
  static constexpr std::array<Entry, 4> table{{
      {"PING",
       [](LineAction& a, std::string_view line, const IrcLine&, std::int64_t) {
         a.kind = LineAction::Kind::pong;
         a.reply.reserve(line.size());
         for (std::size_t i = 0; i < line.size();) {
           // substr shortens itself near the end of the line, so the comparison never reads past
           // it. "PING :abc" becomes "PONG :abc", keeping the payload.
           if (line.substr(i, 4) == "PING") {
             a.reply.append("PONG");
             i += 4;
           } else {
             a.reply.push_back(line[i++]);
           }
         }
       }},
      {"PRIVMSG",
       [](LineAction& a, std::string_view, const IrcLine& l, std::int64_t now) {
         a.chat = map_privmsg(l, now);
         // The kind changes only when the mapping succeeded, so a reader that sees chat can rely
         // on the record being present. The notice handler keeps the same rule.
         if (a.chat) a.kind = LineAction::Kind::chat;
       }},
      {"USERNOTICE",
       [](LineAction& a, std::string_view, const IrcLine& l, std::int64_t now) {
         a.event = map_usernotice(l, now);
         if (a.event) a.kind = LineAction::Kind::notice;
       }},
      {"USERSTATE",
       [](LineAction& a, std::string_view, const IrcLine& l, std::int64_t) {
         // Without tags nothing is known about the connection's standing, so the line stays
         // ignored instead of reporting it as unprivileged.
         if (!l.has_tags) return;
         a.kind = LineAction::Kind::own_state;
         a.privileged = tags_show_privileged(l.tags);
       }},
  }};
  for (const auto& e : table) {
    if (e.command == l->command) {
      e.handler(a, line, *l, now_ms);
      break;
    }
  }
  return a;
}

// The results are views into `text`, which must outlive them. "A\r\nB\n" gives "A" and "B" with no
// empty last line; a blank line in the middle gives an empty view, which handle_irc_line ignores.
std::vector<std::string_view> split_message_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    auto nl = text.find('\n');
    if (nl == std::string_view::npos) {
      lines.push_back(text);
      break;
    }
    std::string_view line = text.substr(0, nl);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    text.remove_prefix(nl + 1);
  }
  return lines;
}

}  // namespace vantorel::twitch
