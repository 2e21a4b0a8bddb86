#pragma once
// The shared connection of the agent's state through the database door:
//
//   auto clip = co_await with_shared_db(state, [&](db::Db& c) { return db::get_clip(c, id); });
#include <utility>

#include "core/app_state.hpp"
#include "db/door.hpp"

namespace vantorel {

// db::with_shared_db on `state.db` and `state.pool`.
template <class F>
awaitable<std::invoke_result_t<F&, db::Db&>> with_shared_db(AppState& state, F f) {
  return db::with_shared_db(*state.db, state.pool, std::move(f));
}

}  // namespace vantorel
