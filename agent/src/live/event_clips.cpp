/*
 * Turns the hub's platform events into clip jobs, database rows, published messages and supporter
 * counts. The task drains its subscription and awaits the handler for one event before it takes
 * the next, so events keep their order and a slow insert delays those behind it. The handler
 * decides on the clip first, then stores, publishes and counts; publishing follows the insert
 * because the message carries the row's id. A failed rule read or insert does not stop the later
 * steps.
 */
#include "live/event_clips.hpp"

#include <fmt/format.h>

#include "clip/engine.hpp"
#include "core/app_state.hpp"
#include "core/shared_db.hpp"
#include "db/settings.hpp"
#include "db/sqlite.hpp"
#include "db/streams.hpp"
#include "infra/async_race.hpp"
#include "infra/log.hpp"
#include "live/clip_jobs.hpp"
#include "model/live.hpp"

namespace vantorel {

namespace {

// The rule of an event type, when that type can be clipped.
std::optional<std::string_view> rule_key(EventType t) {
  // The types listed here skip the rule lookup and get no clip, but are still stored and
  // published. A newly added type falls to the default and is looked up under its text form.
  switch (t) {
    case EventType::FirstMessage:
    case EventType::Gift:
    case EventType::Join:
    case EventType::Follow: return std::nullopt;
    default: return as_text(t);
  }
}

// How often a failed event insert is tried (the database may be busy).
constexpr int kEventStoreAttempts = 3;
// Three attempts have two pauses between them, so a busy database holds up the next event by about
// one second plus the queries.
constexpr auto kEventStorePause = std::chrono::milliseconds(500);

}  // namespace

awaitable<void> handle_platform_event(const std::shared_ptr<AppState>& state, SupporterTally& tally,
                                      LivePlatformEvent ev) {
  const auto& engine = state->clip_engine;

  // Each query takes the shared connection for itself alone: the clip
  // decision and the pauses between store attempts run without it.
  if (auto key = rule_key(ev.event_type); key) {
    const std::string k(*key);
    auto rule = co_await with_shared_db(*state, [&](db::Db& conn) { return db::get_event_rule(conn, k); });
    auto trigger = trigger_for_event(ev.event_type);
    // The outer test is for a failed read, the inner one for a missing rule. The minimum is
    // inclusive: with min_amount 100, an amount of 100 passes and 99 does not. The recording must
    // cover the event's own time, not the present moment.
    if (rule && *rule && trigger && (*rule)->enabled && (*rule)->min_amount <= static_cast<std::int64_t>(ev.amount) &&
        recording_covering(*engine, ev.timestamp_ms)) {
      log::info(fmt::format("event triggered clip: {} (amount={}) from {}", as_text(ev.event_type), ev.amount,
                            ev.display_name));
      // The rule's seconds before and after travel in the metadata, as spawn_clip_job has no
      // parameters for them.
      nlohmann::json meta = nlohmann::json::object();
      meta["username"] = ev.display_name;
      meta["amount"] = ev.amount;
      meta["clip_pre_s"] = (*rule)->clip_pre_s;
      meta["clip_post_s"] = (*rule)->clip_post_s;
      spawn_clip_job(engine, state, *trigger, std::nullopt, std::move(meta));
    }
  }

  // Read once before the attempts, so that a stream change during the pauses does not move the
  // event to another stream.
  const auto stream_id = state->current_stream_id.get();
  for (int attempt = 1;; ++attempt) {
    auto id = co_await with_shared_db(*state, [&](db::Db& conn) {
      return db::insert_platform_event(conn, stream_id, as_text(ev.platform), as_text(ev.event_type), ev.username,
                                       ev.display_name, ev.amount, as_text(ev.sub_plan), ev.message);
    });
    if (id) {
      ev.id = *id;
      break;
    }
    // After the third failure the event keeps the id it came with and is still published below.
    if (attempt >= kEventStoreAttempts) {
      log::warn("failed to persist event", {{"error", id.error().message}, {"attempts", attempt}});
      break;
    }
    co_await sleep_for(kEventStorePause);
  }

  publish_event(*state, SseEvent{SseKind::Event, model::serialize_platform_event(ev)}, "event");

  // Counts actions, not amounts: 500 bits add 1, a bomb of 20 gift subs adds 20. Types that add
  // nothing skip the lock.
  std::uint32_t add = 0;
  switch (ev.event_type) {
    case EventType::GiftSub:
    case EventType::Bits:
    case EventType::Gift: add = 1; break;
    case EventType::GiftSubBomb: add = ev.amount; break;
    default: break;
  }
  if (add > 0) {
    auto totals = co_await tally.lock();
    auto& per_user = (*totals)[ev.platform];
    auto it = per_user.find(ev.username);
    // Users are keyed by username within their platform; the display name is the one from the
    // first counted event.
    if (it == per_user.end()) it = per_user.emplace(ev.username, SupporterCount{ev.display_name, 0}).first;
    it->second.action_count += add;
  }
}

awaitable<void> run_event_clip_task(Watch<bool>::Receiver shutdown, std::shared_ptr<AppState> state,
                                    std::shared_ptr<SupporterTally> tally) {
  auto rx = state->chat_hub->subscribe_events();
  // Handles what the hub holds; false once the hub closed.
  auto drain = [&]() -> awaitable<bool> {
    while (auto item = rx.try_recv()) {
      if (item->index() == 2) co_return false;
      if (item->index() != 0) continue;  // lagged: go on with what is left
      // Copied out of the hub's item, because the handler writes the row id into its event.
      LivePlatformEvent ev = *std::get<0>(*item);
      co_await handle_platform_event(state, *tally, std::move(ev));
    }
    co_return true;
  };
  for (;;) {
    if (shutdown.borrow_and_update() || shutdown.is_closed()) {
      // Shutting down: the events already received are stored, not lost.
      co_await drain();
      co_return;
    }
    auto r = co_await (rx.ready() || shutdown.wait_for_change());
    // Index 1 means the shutdown watch changed; the top of the loop reads its value and decides
    // whether to end.
    if (r.index() == 1) continue;
    const bool open = co_await drain();
    if (!open) co_return;
  }
}

}  // namespace vantorel
