/*
 * Carries what the database holds into the running agent: rules into the engine and the analyzers,
 * a new stream id into the shared current value, settings and secrets into the configuration. A
 * failed open or stream query goes back to the caller as an error, while a failed rule or
 * configuration query leaves the values already in place. newest_stream_id has to be asked before
 * insert_current_stream runs, because close_orphan_rows takes that id as its upper limit.
 */
#include "startup.hpp"

#include "config.hpp"
#include "db/clips.hpp"
#include "db/schema.hpp"
#include "db/settings.hpp"
#include "db/streams.hpp"
#include "infra/crypto.hpp"
#include "infra/log.hpp"

namespace vantorel {

Result<std::unique_ptr<db::Db>> init_startup_database(const std::string& path) {
  auto conn = db::init_database(path);
  if (!conn) return fail(conn.error());
  return std::make_unique<db::Db>(std::move(*conn));
}

void apply_startup_rules(db::Db& conn, ClipEngine& engine, AudioAnalyzer& audio, ChatAnalyzer& chat) {
  if (auto rules = db::list_keyword_rules(conn)) {
    // Entries are appended and nothing is cleared first, so a second call on the same engine would
    // add each enabled rule again.
    std::lock_guard lk(engine.keyword_mutex);
    for (const auto& r : *rules) {
      if (!r.enabled) continue;
      KeywordEntry e;
      e.pattern = r.pattern;
      e.min_count = r.min_count;
      e.window_seconds = r.window_seconds;
      e.case_sensitive = r.case_sensitive;
      e.source = keyword_source_from_text(r.source);
      engine.keywords.entries.push_back(std::move(e));
    }
  }
  if (auto rows = db::list_audio_rules(conn); rows && !rows->empty()) {
    const auto& r = rows->front();
    std::lock_guard lk(audio.mutex);
    audio.input_name = r.input_name;
    audio.spike_threshold = static_cast<float>(r.spike_threshold);
    audio.min_energy = static_cast<float>(r.min_energy);
    // The row holds seconds and the analyzer milliseconds: 30 becomes 30000.
    audio.baseline_window_ms = r.baseline_window_s * 1000;
    audio.cooldown_ms = r.cooldown_s * 1000;
    audio.enabled = r.enabled;
  }
  // Two checks: the query succeeded, and it found a row. If either fails, the spike values stay as
  // they were.
  if (auto c = db::get_chat_spike_config(conn); c && *c) {
    std::unique_lock lk(engine.spike_mutex);
    engine.spike.threshold = (*c)->spike_threshold;
    engine.spike.baseline_window_s = (*c)->baseline_window_s;
    engine.spike.cooldown_ms = (*c)->cooldown_s * 1000;
    engine.spike.min_baseline_messages = (*c)->min_baseline_messages;
  }
  if (auto c = db::get_chat_analysis_config(conn); c && *c) {
    std::lock_guard lk(chat.mutex);
    chat.window_ms = (*c)->window_seconds * 1000;
    chat.emote_threshold = static_cast<std::uint32_t>((*c)->emote_threshold);
    chat.hype_trigger_threshold = static_cast<float>((*c)->hype_trigger_threshold);
    chat.spam_similarity_threshold = static_cast<float>((*c)->spam_similarity_threshold);
    chat.cooldown_ms = (*c)->cooldown_s * 1000;
    chat.enabled = (*c)->enabled;
  }
}

std::shared_ptr<AsyncLocked<db::Db>> make_shared_db(asio::any_io_executor ex, std::unique_ptr<db::Db> conn) {
  // The connection is moved out of the pointer, which must not be null; the emptied object is
  // destroyed on return.
  return std::make_shared<AsyncLocked<db::Db>>(ex, std::move(*conn));
}

Result<std::int64_t> insert_current_stream(db::Db& conn, Locked<std::optional<std::int64_t>>& current,
                                           std::string_view mode) {
  auto r = db::insert_stream_row(conn, mode);
  if (!r) return fail(r.error());
  // Set only after the insert succeeded, so a failure leaves the former id in place.
  current.set(*r);
  return *r;
}

Result<std::int64_t> newest_stream_id(db::Db& conn) { return db::newest_stream_id(conn); }

Result<std::int64_t> close_orphan_rows(db::Db& conn, std::int64_t last_id_at_start,
                                       std::optional<std::int64_t> current) {
  return db::end_open_stream_rows(conn, last_id_at_start, current);
}

Config load_effective_config(db::Db& conn, const SecretKey& key) {
  Config c = load_config_from_env();
  std::map<std::string, std::string> cfg, secrets;
  if (auto all = db::get_all_config(conn)) cfg.insert(all->begin(), all->end());
  if (auto rows = db::list_secret_rows(conn)) {
    for (const auto& row : *rows) {
      auto plain = decrypt_secret(key, row.ciphertext, row.nonce);
      if (!plain) {
        // A secret that can't be decrypted is left out of `secrets`, and the remaining overrides
        // still apply.
        log::warn("failed to decrypt secret", {{"key", row.key}, {"error", plain.error().message}});
        continue;
      }
      secrets[row.key] = std::move(*plain);
    }
  }
  apply_config_overrides(c, cfg, secrets);
  return c;
}

}  // namespace vantorel
