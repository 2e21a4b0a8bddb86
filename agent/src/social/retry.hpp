#pragma once
// Another attempt at a post that ended "failed": checked and put back to
// "pending" under one hold of the shared connection, then handed to a new
// publish task (without a custom thumbnail).
#include <cstdint>
#include <memory>

#include "infra/async.hpp"
#include "infra/result.hpp"
#include "model/json.hpp"

namespace vantorel {
class AppState;
}

namespace vantorel::social {

// {"ok": true, "post_id": id} once the attempt is started, or the refusal:
// not found "post <id> not found", bad input "post is not in failed status
// (current: <status>)", not found "reel <id> not found", bad input "reel is
// not rendered", bad input "reel has no output file", or a database error.
// A refusal changes nothing and starts nothing.
awaitable<Result<model::ojson>> retry_social_post(std::shared_ptr<AppState> state, std::int64_t post_id);

}  // namespace vantorel::social
