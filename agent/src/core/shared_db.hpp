#pragma once
// The database of the agent's state through the database door: the shared
// connection (writes and short reads) and the read side (reads that can
// take long), both with the state's time budget.
//
//   auto clip = co_await with_shared_db(state, [&](db::Db& c) { return db::get_clip(c, id); });
//   auto n = co_await with_read_db(state, db::ReadLane::scans, gone, [&](db::Db& c) { return count(c); });
#include <utility>

#include "core/app_state.hpp"
#include "db/door.hpp"
#include "db/read_side.hpp"

namespace vantorel {

// db::with_shared_db on `state.db` and `state.pool`, stopped past the time budget.
template <class F>
awaitable<std::invoke_result_t<F&, db::Db&>> with_shared_db(AppState& state, F f) {
  return db::with_shared_db(*state.db, state.pool, std::move(f), state.reads->budget());
}

// db::with_read_db on the state's read side; `stop` may be empty.
template <class F>
awaitable<db::JobResultOf<F>> with_read_db(AppState& state, db::ReadLane lane, db::StopFlag stop, F f) {
  return db::with_read_db(state.reads, lane, std::move(stop), std::move(f));
}

}  // namespace vantorel
