// Rules and settings: the detection rules and the single-row settings of the
// clip engine, the transcriber and the live analyzer.
#include <nlohmann/json.hpp>

#include <algorithm>

#include "clip/engine.hpp"
#include "clip/rule_values.hpp"
#include "db/settings.hpp"
#include "live/rule_handover.hpp"
#include "model/request_bodies.hpp"
#include "server/routes.hpp"
#include "server/rule_routes.hpp"

namespace vantorel::server {

namespace {

// ---------------------------------------------------------------------------
// Reads

// The shout-out settings as a generic object: keys sorted.
awaitable<Reply> read_shoutout_detection_config(RequestContext& ctx) {
  // The callback only reads; building the answer waits until with_shared_db has returned, so the
  // shared connection is not held for it.
  auto row = co_await with_shared_db(ctx.state(), [](db::Db& conn) { return db::get_shoutout_detection_config(conn); });
  if (!row) co_return ApiError::database(row.error());
  if (!*row) co_return json_reply("null");
  // The plain nlohmann::json object is what sorts the keys. rules::row_route builds a model::ojson
  // instead, so moving this read onto it could change the key order clients see.
  nlohmann::json out = nlohmann::json::object();
  model::for_each_field(**row, [&](std::string_view key, const auto& v) { out[std::string(key)] = v; });
  co_return json_reply(model::dump(out));
}

// ---------------------------------------------------------------------------
// Keyword rules: every write that changed a row hands the enabled set to the
// running matcher.

struct KeywordRulesHandedOver {
  using Handover = KeywordRulesHandover;
  // A template because update_route passes whatever body the deriving member names. The values are
  // ignored: the set is read again on the connection that has just written, so it already holds
  // the change.
  template <class Values>
  static std::optional<Handover> after_write(db::Db& conn, AppState& state, const Values&) {
    return read_keyword_rules_handover(conn, *state.clip_engine);
  }
  // The qualified name is needed: a plain hand_over would find this member first and call itself
  // without end.
  static void hand_over(AppState& state, const Handover& h) { vantorel::hand_over(state, h); }
};

// Stores a rule and reads the enabled set in one with_shared_db call, then updates the matcher and
// answers the new id. The matcher is touched only after the connection is released, the same order
// update_route keeps.
awaitable<Reply> create_keyword_rule(RequestContext& ctx) {
  auto body = ctx.json_body([](std::string_view t) { return model::read_json<model::CreateKeywordRuleBody>(t); });
  if (!body) co_return std::move(body.error());
  AppState& state = ctx.state();
  // Carries both results out of the database callback: the id for the answer and the set for the
  // matcher.
  struct Created {
    std::int64_t id = 0;
    std::optional<KeywordRulesHandover> rules;
  };
  // Capturing by reference works here because body and state live in the coroutine's frame, which
  // stays alive while the co_await is suspended.
  auto made = co_await with_shared_db(state, [&](db::Db& conn) -> Result<Created> {
    // Fields the body leaves out get their defaults here. A body with only a pattern is stored as
    // case-insensitive, min_count 5, window_seconds 10 and source "both".
    auto id =
        db::insert_keyword_rule(conn, body->pattern, body->case_sensitive.value_or(false), body->min_count.value_or(5),
                                body->window_seconds.value_or(10), body->source.value_or("both"));
    if (!id) return fail(id.error());
    return Created{*id, read_keyword_rules_handover(conn, *state.clip_engine)};
  });
  if (!made) co_return ApiError::database(made.error());
  // The row is stored by now. Without a set to hand over, the matcher keeps what it has and the
  // client still gets the id.
  if (made->rules) hand_over(state, *made->rules);
  co_return rules::created_reply(made->id);
}

// Has its own handler instead of rules::delete_route because that one ignores how many rows went
// and has no handover step.
awaitable<Reply> delete_keyword_rule(RequestContext& ctx) {
  const std::int64_t id = ctx.id();
  AppState& state = ctx.state();
  auto done = co_await with_shared_db(state, [&](db::Db& conn) -> Result<std::optional<KeywordRulesHandover>> {
    auto removed = db::delete_keyword_rule(conn, id);
    if (!removed) return fail(removed.error());
    // An id that names no row changed nothing, so the set is not read again and the matcher is
    // left alone; the answer is still {"ok":true}.
    if (*removed == 0) return std::optional<KeywordRulesHandover>{};
    return read_keyword_rules_handover(conn, *state.clip_engine);
  });
  if (!done) co_return ApiError::database(done.error());
  if (*done) hand_over(state, **done);
  co_return json_reply(R"({"ok":true})");
}

// The stored rule of `id` among all keyword rules, or none.
template <class Row>
Result<std::optional<Row>> row_with_id(Result<std::vector<Row>> rows, std::int64_t id) {
  // A failed read is passed on as an error and so stays distinct from an absent id: update_values
  // answers the first with a database error and the second with 404.
  if (!rows) return fail(rows.error());
  // Searches the list one by one. With rules 1, 2 and 5 stored, id 5 yields the third and id 3
  // yields an empty optional.
  auto it = std::ranges::find(*rows, id, &Row::id);
  if (it == rows->end()) return std::optional<Row>{};
  // The list was taken by value, so the match can be moved out instead of copied.
  return std::optional<Row>(std::move(*it));
}

// Having a `read` is what puts a member in the merge form; update_values tests for it at compile
// time. merged_body fills an absent field only from a stored field with the same key and exactly
// the optional's value type, so a body field whose type differs from the record's would stay
// empty.
struct KeywordRuleUpdate : KeywordRulesHandedOver {
  using Body = model::UpdateKeywordRuleBody;
  static constexpr const db::UpdateStatement& statement = db::kUpdateKeywordRule;
  static Result<std::optional<model::KeywordRule>> read(db::Db& conn, std::int64_t id) {
    return row_with_id(db::list_keyword_rules(conn), id);
  }
  // Becomes the text of the 404, which is answered before the UPDATE runs.
  static std::string missing(std::int64_t id) { return "keyword rule " + std::to_string(id) + " not found"; }
};

// ---------------------------------------------------------------------------
// Full replacement

struct ChatAnalysisConfigUpdate : rules::StoredAsSent {
  using Body = model::UpdateChatAnalysisConfigBody;
  // There is no `read` here, so update_values returns the body unchanged and no row is looked up
  // first. An id that names no row therefore gets {"ok":true} and no handover, not a 404.
  static constexpr const db::UpdateStatement& statement = db::kUpdateChatAnalysisConfig;
  using Handover = ChatAnalysisHandover;
  // Runs only when the UPDATE changed a row. The body is ignored and the settings are read back
  // from the database.
  static std::optional<Handover> after_write(db::Db& conn, AppState& state, const Body&) {
    return read_chat_analysis_handover(conn, *state.clip_engine);
  }
  static void hand_over(AppState& state, const Handover& h) { vantorel::hand_over(state, h); }
};

// The four detector values of the body itself.
struct ChatSpikeConfigUpdate : rules::StoredAsSent {
  using Body = model::UpdateChatSpikeConfigBody;
  static constexpr const db::UpdateStatement& statement = db::kUpdateChatSpikeConfig;
  using Handover = ChatSpikeHandover;
  // Needs no read: in the full form the body is exactly what was written. The four values are
  // passed by position, so their order must follow the parameter's members; a swap among the
  // integer ones could go unnoticed by the compiler.
  static std::optional<Handover> after_write(db::Db&, AppState& state, const Body& b) {
    return chat_spike_handover({b.spike_threshold, b.baseline_window_s, b.cooldown_s, b.min_baseline_messages},
                               *state.clip_engine);
  }
  static void hand_over(AppState& state, const Handover& h) { vantorel::hand_over(state, h); }
};

struct AudioRuleUpdate : rules::StoredAsSent {
  using Body = model::UpdateAudioRuleBody;
  static constexpr const db::UpdateStatement& statement = db::kUpdateAudioRule;
  using Handover = AudioRuleHandover;
  // Called without the id of the updated rule, so the handover comes from what the table holds
  // after the write, not from the request.
  static std::optional<Handover> after_write(db::Db& conn, AppState& state, const Body&) {
    return read_audio_rule_handover(conn, *state.clip_engine);
  }
  static void hand_over(AppState& state, const Handover& h) { vantorel::hand_over(state, h); }
};

// Both intervals are held to their ranges before they are stored.
struct ShoutoutDetectionUpdate : rules::NoHandover {
  using Body = model::UpdateShoutoutDetectionBody;
  static constexpr const db::UpdateStatement& statement = db::kUpdateShoutoutDetectionConfig;
  // update_route calls this before it takes the connection, and the body is changed in place, so
  // the limited values are the ones stored. Values out of range are adjusted, not refused: a
  // batch_interval_s of 10 becomes 30 and 400 becomes 300, while a lookback_window_s of 45 becomes
  // 60 and 3600 becomes 1800.
  static void prepare(Body& b) {
    b.batch_interval_s = std::clamp<std::int64_t>(b.batch_interval_s, 30, 300);
    b.lookback_window_s = std::clamp<std::int64_t>(b.lookback_window_s, 60, 1800);
  }
};

// ---------------------------------------------------------------------------
// Merge

// Single-row tables (highlight rule, catch-phrase, transcriber and analyzer
// settings): the first row is read whatever the id, and its values go to the
// row the id names.

struct HighlightRuleUpdate {
  using Body = model::UpdateHighlightRuleBody;
  static constexpr const db::UpdateStatement& statement = db::kUpdateHighlightRule;
  // Since the id is ignored, the 404 means the table is empty, not that the id is wrong. If only
  // row 1 exists, a PUT to id 7 merges over row 1, updates nothing and answers {"ok":true} without
  // a handover.
  static auto read(db::Db& conn, std::int64_t) { return db::get_highlight_rule(conn); }
  static std::string missing(std::int64_t) { return "highlight rule not found"; }
  using Handover = HighlightRuleHandover;
  // Receives the merged values but reads the rule again, while the connection is still held.
  static std::optional<Handover> after_write(db::Db& conn, AppState& state, const Body&) {
    return read_highlight_rule_handover(conn, *state.clip_engine);
  }
  static void hand_over(AppState& state, const Handover& h) { vantorel::hand_over(state, h); }
};

// Platform events re-read their rule at every event.
struct EventRuleUpdate : rules::NoHandover {
  using Body = model::UpdateEventRuleBody;
  static constexpr const db::UpdateStatement& statement = db::kUpdateEventRule;
  // This table has many rows, so the id is looked up: merging over any other row would copy that
  // rule's values into this one. An unknown id gets a 404.
  static Result<std::optional<model::EventRule>> read(db::Db& conn, std::int64_t id) {
    return row_with_id(db::list_event_rules(conn), id);
  }
  static std::string missing(std::int64_t id) { return "event rule " + std::to_string(id) + " not found"; }
};

// Read by no running component.
struct CatchPhraseConfigUpdate : rules::NoHandover {
  using Body = model::UpdateCatchPhraseConfigBody;
  static constexpr const db::UpdateStatement& statement = db::kUpdateCatchPhraseConfig;
  // The auto return type passes the getter's own result through; update_values needs it to tell a
  // failed read from an absent row.
  static auto read(db::Db& conn, std::int64_t) { return db::get_catch_phrase_config(conn); }
  static std::string missing(std::int64_t) { return "catch phrase config not found"; }
};

// The transcriber re-reads its row in its loop.
struct TranscriberConfigUpdate : rules::NoHandover {
  using Body = model::UpdateTranscriberConfigBody;
  static constexpr const db::UpdateStatement& statement = db::kUpdateTranscriberConfig;
  static auto read(db::Db& conn, std::int64_t) { return db::get_transcriber_config(conn); }
  static std::string missing(std::int64_t) { return "transcriber config not found"; }
};

// The analyzer re-reads its row at every tick.
struct AnalyzerConfigUpdate : rules::NoHandover {
  using Body = model::UpdateAnalyzerConfigBody;
  static constexpr const db::UpdateStatement& statement = db::kUpdateAnalyzerConfig;
  static auto read(db::Db& conn, std::int64_t) { return db::get_analyzer_config(conn); }
  static std::string missing(std::int64_t) { return "analyzer config not found"; }
};

// ---------------------------------------------------------------------------
// ---------------------------------------------------------------------------
// The values in use. A detector takes a stored value below its safe floor at
// the floor; the read shows the stored value as it is and, beside it,
// "effective_" and the field's name with the value in use, so the dashboard
// can say so. Present only where the two differ.

template <class T>
void add_in_use(model::ojson& j, const char* field, T stored, T in_use) {
  // Both values deduce the same T, so a call whose value in use has another type than the stored
  // field does not compile. When they are equal no key is added, and clients must take the stored
  // field as the one in use.
  if (stored != in_use) j[std::string("effective_") + field] = in_use;
}

// floored_ms takes seconds and gives milliseconds, so the division brings the result back to the
// field's unit: a stored 0 with a floor of 1 becomes 1000 ms and shows as 1, and 30 stays 30.
std::int64_t floored_seconds(std::int64_t s, std::int64_t floor_s) { return floored_ms(s, floor_s) / 1000; }
// The 64-bit return type matches the stored fields, as add_in_use requires. A stored 0 comes out
// as 1.
std::int64_t floored_count(std::int64_t v) { return clamp_to_u32(v, 1); }

// Runs after model::to_json has filled j, so it only adds keys. Each field must go through the
// conversion its detector applies, or the dashboard would be told a value that is not in use.
void chat_spike_in_use(const model::ChatSpikeConfig& r, model::ojson& j) {
  add_in_use(j, "spike_threshold", r.spike_threshold, ratio_threshold(r.spike_threshold));
  add_in_use(j, "baseline_window_s", r.baseline_window_s, floored_count(r.baseline_window_s));
  add_in_use(j, "cooldown_s", r.cooldown_s, floored_seconds(r.cooldown_s, kMinCooldownSeconds));
  add_in_use(j, "min_baseline_messages", r.min_baseline_messages, floored_count(r.min_baseline_messages));
}

void audio_rule_in_use(const model::AudioRule& r, model::ojson& j) {
  add_in_use(j, "spike_threshold", r.spike_threshold, ratio_threshold(r.spike_threshold));
  // Uses the seconds form with a floor of 1, where the field of the same name in chat_spike_in_use
  // takes the count form.
  add_in_use(j, "baseline_window_s", r.baseline_window_s, floored_seconds(r.baseline_window_s, 1));
  add_in_use(j, "cooldown_s", r.cooldown_s, floored_seconds(r.cooldown_s, kMinCooldownSeconds));
}

// row_route calls this only when a row exists; an empty table answers null with no "effective_"
// keys.
void chat_analysis_in_use(const model::ChatAnalysisConfig& r, model::ojson& j) {
  add_in_use(j, "window_seconds", r.window_seconds, floored_seconds(r.window_seconds, 1));
  add_in_use(j, "emote_threshold", r.emote_threshold, floored_count(r.emote_threshold));
  add_in_use(j, "cooldown_s", r.cooldown_s, floored_seconds(r.cooldown_s, kMinCooldownSeconds));
}

// list_route calls this once per rule, so within one answer some rules may carry the extra keys
// and others not. A rule stored with min_count 0 and window_seconds 10 gains only
// "effective_min_count": 1.
void keyword_rule_in_use(const model::KeywordRule& r, model::ojson& j) {
  add_in_use(j, "min_count", r.min_count, floored_count(r.min_count));
  add_in_use(j, "window_seconds", r.window_seconds, floored_count(r.window_seconds));
}

// Catch phrases: the analyzer reads the enabled ones in every cycle.

awaitable<Reply> create_catch_phrase(RequestContext& ctx) {
  auto body = ctx.json_body([](std::string_view t) { return model::read_json<model::CreateCatchPhraseBody>(t); });
  // A body that can not be read is answered with the error json_body made, before the database is
  // touched.
  if (!body) co_return std::move(body.error());
  auto id =
      co_await with_shared_db(ctx.state(), [&](db::Db& conn) { return db::insert_catch_phrase(conn, body->phrase); });
  if (!id) co_return ApiError::database(id.error());
  co_return rules::created_reply(*id);
}

}  // namespace

RouteGroup rules_routes() {
  // Must be static: the returned group holds only a span over this array. The rows leave body and
  // guard at their defaults, so each sits behind the token check and only POST and PUT read a
  // body; a DELETE handler that came to need one would have to say BodyUse::whole in its row.
  static constexpr RouteRow rows[] = {
      {"GET", "/api/keyword-rules", rules::list_route<db::list_keyword_rules, keyword_rule_in_use>},
      {"POST", "/api/keyword-rules", create_keyword_rule},
      {"PUT", "/api/keyword-rules/{id}", rules::update_route<KeywordRuleUpdate>},
      {"DELETE", "/api/keyword-rules/{id}", delete_keyword_rule},
      {"GET", "/api/event-rules", rules::list_route<db::list_event_rules>},
      {"PUT", "/api/event-rules/{id}", rules::update_route<EventRuleUpdate>},
      {"GET", "/api/audio-rules", rules::list_route<db::list_audio_rules, audio_rule_in_use>},
      {"PUT", "/api/audio-rules/{id}", rules::update_route<AudioRuleUpdate>},
      {"GET", "/api/chat-analysis-config", rules::row_route<db::get_chat_analysis_config, chat_analysis_in_use>},
      {"PUT", "/api/chat-analysis-config/{id}", rules::update_route<ChatAnalysisConfigUpdate>},
      {"GET", "/api/chat-spike-config", rules::row_route<db::get_chat_spike_config, chat_spike_in_use>},
      {"PUT", "/api/chat-spike-config/{id}", rules::update_route<ChatSpikeConfigUpdate>},
      {"GET", "/api/transcriber-config", rules::row_route<db::get_transcriber_config>},
      {"PUT", "/api/transcriber-config/{id}", rules::update_route<TranscriberConfigUpdate>},
      {"GET", "/api/highlight-rules", rules::row_route<db::get_highlight_rule>},
      {"PUT", "/api/highlight-rules/{id}", rules::update_route<HighlightRuleUpdate>},
      {"GET", "/api/shoutout-detection-config", read_shoutout_detection_config},
      {"PUT", "/api/shoutout-detection-config/{id}", rules::update_route<ShoutoutDetectionUpdate>},
      {"GET", "/api/analyzer-config", rules::row_route<db::get_analyzer_config>},
      {"PUT", "/api/analyzer-config/{id}", rules::update_route<AnalyzerConfigUpdate>},
      {"GET", "/api/catch-phrases", rules::list_route<db::list_catch_phrases>},
      {"POST", "/api/catch-phrases", create_catch_phrase},
      {"PUT", "/api/catch-phrases/{id}",
       rules::field_update_route<model::UpdateCatchPhraseBody, db::FieldTable::catch_phrases>},
      {"DELETE", "/api/catch-phrases/{id}", rules::delete_route<db::delete_catch_phrase>},
      {"GET", "/api/catch-phrase-config", rules::row_route<db::get_catch_phrase_config>},
      {"PUT", "/api/catch-phrase-config/{id}", rules::update_route<CatchPhraseConfigUpdate>},
  };
  return {RouteOwner::rules_settings, rows};
}

}  // namespace vantorel::server
