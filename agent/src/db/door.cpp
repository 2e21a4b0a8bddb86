/*
 * Logs a warning that names the budget, in milliseconds, that stopped database work.
 */
#include "db/door.hpp"

#include "infra/log.hpp"

namespace vantorel::db {

void note_shared_stop(std::chrono::milliseconds budget) {
  log::warn("database work stopped at its time budget", {{"budget_ms", budget.count()}});
}

}  // namespace vantorel::db
