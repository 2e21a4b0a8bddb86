#pragma once
// The start-up steps around the database: opening it, loading the rules and
// the effective configuration, and publishing the current stream row under
// its lock (insert and orphan closing).
#include <memory>
#include <string>

#include "chat/hub.hpp"
#include "clip/engine.hpp"
#include "core/config.hpp"
#include "db/sqlite.hpp"
#include "infra/async.hpp"

namespace vantorel {

// Creates or upgrades `vantorel.db` and returns the start-up connection.
Result<std::unique_ptr<db::Db>> init_startup_database(const std::string& path);

// Keyword rules into the engine's matcher, the first audio rule into the
// audio analyzer, the chat spike and chat analysis settings into the engine
// and the chat analyzer. A failing query keeps the defaults.
void apply_startup_rules(db::Db& conn, ClipEngine& engine, AudioSpikeAnalyzer& audio, ChatHypeAnalyzer& chat);

// Removes the partial outputs (cuts, renders and whole-file write
// temporaries) that a run killed in the middle left in the clips directory
// and the reels directories (reels_dir of `config` among them); how many were
// removed.
std::size_t remove_leftover_outputs(const Config& config);

std::shared_ptr<AsyncLocked<db::Db>> make_shared_db(asio::any_io_executor ex, std::unique_ptr<db::Db> conn);

}  // namespace vantorel
