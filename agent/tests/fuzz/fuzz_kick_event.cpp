// libFuzzer target: one Pusher text message as the Kick reader handles it,
// plus the same bytes as the data of each mapped event and as a channel
// document, and the lossy UTF-8 text of a curl body.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "chat/kick_events.hpp"
#include "chat/tiktok_proto.hpp"  // is_valid_utf8
#include "common/text.hpp"

using namespace vantorel;

namespace {
void check(bool ok) {
  if (!ok) std::abort();
}
bool valid(std::string_view s) { return tiktok::is_valid_utf8(tiktok::as_bytes(s)); }
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view raw(reinterpret_cast<const char*>(data), size);
  constexpr std::int64_t now = 1'700'000'000'000;

  // A curl body: lossy text is valid UTF-8, and its 200-byte prefix too.
  const std::string text = text::utf8_lossy(raw);
  check(valid(text));
  const auto prefix = text::utf8_prefix(text, 200);
  check(prefix.size() <= 200 && valid(prefix));

  if (auto msg = parse_pusher_message(text)) {
    if (auto rec = map_kick_event(msg->event, msg->data, now)) {
      if (auto* chat = std::get_if<LiveChatMessage>(&*rec)) {
        check(chat->platform == Platform::Kick && chat->username == chat->display_name);
      } else {
        const auto& ev = std::get<LivePlatformEvent>(*rec);
        check(ev.platform == Platform::Kick && ev.sub_plan == SubPlan::Unknown && !ev.id);
      }
    }
  }

  nlohmann::json doc = nlohmann::json::parse(text, nullptr, false);
  if (!doc.is_discarded()) {
    for (auto name :
         {kKickChatMessageEvent, kKickSubscriptionEvent, kKickGiftedSubscriptionsEvent, kKickStreamHostEvent})
      check(map_kick_event(name, doc, now).has_value());
    (void)read_kick_figures(doc);
    (void)read_kick_chatroom_id(doc);
  }
  return 0;
}
