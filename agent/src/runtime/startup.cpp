/*
 * Opens the database, copies its stored rules into the in-memory detectors and clears unfinished
 * output files. The connection comes back as a unique_ptr: apply_startup_rules borrows it by
 * reference, while make_shared_db moves the Db out of it, so the rules have to be loaded before
 * that. The mutexes taken here are locked after the query has finished, so no detector waits on
 * the database.
 */
#include "runtime/startup.hpp"

#include "chat/channel_name.hpp"
#include "core/config.hpp"
#include "db/clips.hpp"
#include "db/schema.hpp"
#include "db/settings.hpp"
#include "db/streams.hpp"
#include "infra/atomic_file.hpp"
#include "infra/crypto.hpp"
#include "infra/log.hpp"
#include "reels/render_job.hpp"

namespace vantorel {

Result<std::unique_ptr<db::Db>> init_startup_database(const std::string& path) {
  auto conn = db::init_database(path);
  if (!conn) return fail(conn.error());
  return std::make_unique<db::Db>(std::move(*conn));
}

void apply_startup_rules(db::Db& conn, ClipEngine& engine, AudioSpikeAnalyzer& audio, ChatHypeAnalyzer& chat) {
  if (auto rules = db::list_keyword_rules(conn)) {
    std::lock_guard lk(engine.keywords_mutex);
    load_keyword_rules(engine.keywords, *rules);
  }
  // Only the first row counts; without rows the analyzer keeps the settings it was built with.
  if (auto rows = db::list_audio_rules(conn); rows && !rows->empty()) {
    std::lock_guard lk(audio.mutex);
    apply_audio_rule(audio, rows->front());
  }
  // The first test is whether the query worked, the second whether a configuration is stored; if
  // either fails, the current settings stay.
  if (auto c = db::get_chat_spike_config(conn); c && *c) {
    std::unique_lock lk(engine.chat_spike_mutex);
    apply_chat_spike_config(engine.chat_spike, **c);
  }
  if (auto c = db::get_chat_analysis_config(conn); c && *c) {
    std::lock_guard lk(chat.mutex);
    apply_chat_analysis_config(chat, **c);
  }
  // The highlight correlation's window, cooldown and on state.
  if (auto h = db::get_highlight_rule(conn); h && *h)
    set_highlight_rule(engine, (*h)->window_seconds, (*h)->cooldown_seconds, (*h)->enabled);
}

std::size_t remove_leftover_outputs(const Config& config) {
  std::vector<std::string> dirs = {config.clips_dir, reels::reels_directory(config.data_dir, std::nullopt)};
  // An unset or empty reels_dir adds nothing, which leaves the two directories above.
  if (auto set = setting_text(config, "reels_dir"); set && !set->empty()) dirs.push_back(*set);
  std::size_t removed = 0;
  for (const auto& dir : dirs) {
    const std::size_t n = remove_partial_outputs(dir);
    if (n > 0) log::info("removed unfinished output files", {{"dir", dir}, {"count", n}});
    // With 3 files removed from the first directory and 2 from the second, the result is 5.
    removed += n;
  }
  return removed;
}

std::shared_ptr<AsyncLocked<db::Db>> make_shared_db(asio::any_io_executor ex, std::unique_ptr<db::Db> conn) {
  return std::make_shared<AsyncLocked<db::Db>>(ex, std::move(*conn));
}

}  // namespace vantorel
