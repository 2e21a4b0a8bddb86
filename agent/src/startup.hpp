#pragma once
// The start-up steps around the database: opening it, loading the rules and
// the effective configuration, and publishing the current stream row under
// its lock (insert and orphan closing).
#include <memory>
#include <string>

#include "chat/hub.hpp"
#include "clip/engine.hpp"
#include "db/sqlite.hpp"
#include "infra/async.hpp"

namespace vantorel {

// Creates or upgrades `vantorel.db` and returns the start-up connection.
Result<std::unique_ptr<db::Db>> init_startup_database(const std::string& path);

// Keyword rules into the engine's matcher, the first audio rule into the
// audio analyzer, the chat spike and chat analysis settings into the engine
// and the chat analyzer. A failing query keeps the defaults.
void apply_startup_rules(db::Db& conn, ClipEngine& engine, AudioSpikeAnalyzer& audio, ChatHypeAnalyzer& chat);

std::shared_ptr<AsyncLocked<db::Db>> make_shared_db(asio::any_io_executor ex, std::unique_ptr<db::Db> conn);

// Opens a new `streams` row of `mode` ("recording" or "streaming") and makes
// it the current stream. `current` is locked only to publish the new id.
Result<std::int64_t> insert_current_stream(db::Db& conn, Locked<std::optional<std::int64_t>>& current,
                                           std::string_view mode);

// Ends every open `streams` row an earlier run left: those with an id up to
// `last_id_at_start` (db::newest_stream_id when this run started), except
// `current`. Rows this run opens are never touched, whenever they are
// opened. The number of rows it ended.
Result<std::int64_t> close_orphan_rows(db::Db& conn, std::int64_t last_id_at_start,
                                       std::optional<std::int64_t> current);

}  // namespace vantorel
