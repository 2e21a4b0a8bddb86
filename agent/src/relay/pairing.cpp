#include "relay/pairing.hpp"

#include <boost/asio/steady_timer.hpp>

#include <fmt/format.h>

#include <chrono>
#include <optional>
#include <utility>

#include "core/shared_db.hpp"
#include "core/task_spawner.hpp"
#include "db/relay_pairing.hpp"
#include "infra/crypto.hpp"
#include "infra/http_client.hpp"
#include "infra/log.hpp"
#include "infra/log_address.hpp"
#include "model/json.hpp"
#include "model/json_read.hpp"
#include "model/request_bodies.hpp"
#include "relay/client.hpp"
#include "relay/escrow.hpp"
#include "relay/url_check.hpp"

namespace vantorel::relay {

namespace {

// The pairing calls have no limit of their own at the relay; a call that
// hangs counts as one that could not be made.
constexpr std::chrono::milliseconds kPairCallLimit{30000};

std::string strip_trailing_slashes(std::string url) {
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

http::Request pairing_call(std::string method, std::string url, Body body = {}) {
  http::Request req = request(std::move(method), std::move(url), {}, std::move(body));
  req.timeout = kPairCallLimit;
  req.service = "relay";
  return req;
}

// Runs `change` on the state when `generation` is still the current pairing;
// whether it ran.
template <class F>
awaitable<bool> update_if_current(AppState& state, std::uint64_t generation, F change) {
  auto guard = co_await state.pairing->lock();
  if (guard->generation != generation) co_return false;
  change(*guard);
  co_return true;
}

awaitable<bool> is_current(AppState& state, std::uint64_t generation) {
  co_return co_await update_if_current(state, generation, [](PairingState&) {});
}

void settle(PairingState& s, PairingStatus status) {
  s.status = status;
  s.error.reset();
  s.display_code.reset();
  s.recovery_code.reset();
}

struct Accepted {
  std::string base;
  std::string code;
  std::string token;
  std::uint64_t generation = 0;
};

// Stores the credentials (config rows and sealed secret, one transaction)
// and hands them to the running agent, in turn with every other completion.
// False when this pairing is no longer current or the save failed (the
// state then says so).
awaitable<bool> store_and_hand_over(AppState& state, const Accepted& a) {
  auto turn = co_await state.pairing_completion->lock();
  if (!co_await is_current(state, a.generation)) co_return false;
  const std::uint16_t port = relay_port_of(a.base);
  // Sealed on the connection's turn, so that a key change (which holds the
  // same turn) never finds a token sealed under the key it replaced.
  Status saved = co_await with_shared_db(state, [&](db::Db& conn) -> Status {
    auto sealed = encrypt_secret(*state.secret_key, a.token);
    if (!sealed) return fail("encryption error: " + sealed.error().message);
    const db::RelayPairingRows rows{a.base, a.code, port, sealed->ciphertext, sealed->nonce};
    return db::save_relay_pairing(conn, rows);
  });
  if (!saved) {
    const std::string message = saved.error().message;
    log::error("[pairing] failed to save config: " + message);
    co_await update_if_current(state, a.generation, [&message](PairingState& s) {
      settle(s, PairingStatus::Error);
      s.error = "Failed to save: " + message;
    });
    co_return false;
  }
  set_relay_override(state, RelayOverride{a.base, a.code, a.token, port});
  co_return true;
}

awaitable<void> complete_pairing(std::shared_ptr<AppState> state, Accepted a) {
  if (!co_await store_and_hand_over(*state, a)) co_return;
  // A recovery code goes with the pairing only once its escrow is at the
  // relay; a pairing that a newer one replaced meanwhile makes none.
  std::optional<std::string> recovery;
  if (co_await is_current(*state, a.generation)) {
    const Access relay{a.base, a.code, a.token};
    // The key in use, which no restore changes while it is escrowed.
    auto turn = co_await state->secret_key_turn->lock();
    auto escrowed = co_await escrow_new_recovery_code(state->pool, relay, state->secret_key.current());
    turn.unlock();
    if (escrowed) {
      log::info("recovery keyfile escrowed successfully");
      recovery = std::move(*escrowed);
    } else if (escrowed.error().kind == ErrorKind::Outside) {
      log::warn("failed to escrow recovery keyfile", {{"error", escrowed.error().message}});
    } else {
      log::warn("failed to encrypt keyfile for escrow", {{"error", escrowed.error().message}});
    }
  }
  const bool shown = co_await update_if_current(*state, a.generation, [&recovery](PairingState& s) {
    settle(s, PairingStatus::Complete);
    s.recovery_code = std::move(recovery);
  });
  if (shown)
    log::info("[pairing] successfully paired with relay",
              {{"relay_url", address_for_log(a.base)}, {"relay_code", a.code}});
}

awaitable<void> poll_for_completion(std::shared_ptr<AppState> state, std::string base, std::string session_id,
                                    std::uint64_t generation) {
  const std::string url = base + "/api/pair/poll/" + session_id;
  log::info("[pairing] poll_for_completion started, url=" + address_for_log(url));
  const std::chrono::milliseconds period{current_config(*state)->pair_poll_ms};
  http::Client client(state->pool);
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (int n = 0; n < kPairPollAttempts; ++n) {
    timer.expires_after(period);
    co_await timer.async_wait(use_awaitable);
    // A newer pairing took over: what this one would learn is no use.
    if (!co_await is_current(*state, generation)) co_return;
    http::Request poll = pairing_call("GET", url + "?_=" + std::to_string(n));
    auto answer = co_await client.send(std::move(poll));
    if (!answer) {
      log::warn("[pairing] poll error: " + answer.error().message);
      continue;
    }
    if (!answer->ok()) {
      log::warn(fmt::format("[pairing] poll returned {}: {}", http::status_text(answer->status), answer->body));
      continue;
    }
    auto reply = model::read_json<model::PairPollResponse>(answer->body);
    if (!reply) {
      log::warn("[pairing] invalid poll response: " + reply.error().message);
      continue;
    }
    if (reply->status == "expired") {
      co_await update_if_current(*state, generation, [](PairingState& s) { settle(s, PairingStatus::Expired); });
      co_return;
    }
    if (reply->status == "complete" && reply->relay_code && reply->agent_token) {
      // Named before it is awaited: a temporary inside a co_await
      // expression is destroyed twice by this compiler.
      Accepted accepted{base, std::move(*reply->relay_code), std::move(*reply->agent_token), generation};
      co_await complete_pairing(state, std::move(accepted));
      co_return;
    }
  }
  co_await update_if_current(*state, generation, [](PairingState& s) { settle(s, PairingStatus::Expired); });
}

}  // namespace

awaitable<Result<PairingStart>> start_pairing(const std::shared_ptr<AppState>& state, std::string relay_url) {
  if (auto usable = check_relay_url(relay_url); !usable) co_return fail(usable.error());
  std::string base = strip_trailing_slashes(std::move(relay_url));
  http::Client client(state->pool);
  http::Request init = pairing_call("POST", base + "/api/pair/init", JsonBody{"{}"});
  auto answer = co_await client.send(std::move(init));
  if (!answer) co_return fail("Could not reach relay: " + answer.error().message);
  if (!answer->ok())
    co_return fail(fmt::format("Relay returned {}: {}", http::status_text(answer->status), answer->body));
  auto reply = model::read_json<model::PairInitResponse>(answer->body);
  if (!reply) co_return fail("Invalid relay response: " + reply.error().message);

  std::uint64_t generation = 0;
  {
    auto guard = co_await state->pairing->lock();
    generation = ++guard->generation;
    settle(*guard, PairingStatus::Pending);
    guard->display_code = reply->display_code;
  }
  log::info(fmt::format("[pairing] spawning poller for session={} relay={}", reply->session_id, address_for_log(base)));
  spawn_job(*state, "pairing poller", poll_for_completion(state, base, reply->session_id, generation));
  co_return PairingStart{std::move(reply->display_code), std::move(reply->expires_at)};
}

awaitable<PairingState> take_pairing_status(AppState& state, bool hand_out) {
  auto guard = co_await state.pairing->lock();
  PairingState copy = *guard;
  if (hand_out)
    guard->recovery_code.reset();
  else
    copy.recovery_code.reset();
  co_return copy;
}

std::string pairing_state_json(const PairingState& s) {
  model::ojson j;
  switch (s.status) {
    case PairingStatus::Idle: j["status"] = "idle"; break;
    case PairingStatus::Pending: j["status"] = "pending"; break;
    case PairingStatus::Complete: j["status"] = "complete"; break;
    case PairingStatus::Expired: j["status"] = "expired"; break;
    case PairingStatus::Error: j["status"] = model::ojson{{"error", s.error.value_or("")}}; break;
  }
  j["display_code"] = model::opt_json(s.display_code);
  j["recovery_code"] = model::opt_json(s.recovery_code);
  return model::dump(j);
}

awaitable<Status> unlink_relay(AppState& state) {
  // In turn with the completions: one that is storing finishes first (and
  // its rows are cleared here), later ones find their pairing replaced.
  auto turn = co_await state.pairing_completion->lock();
  auto cleared = co_await with_shared_db(state, [](db::Db& conn) { return db::clear_relay_pairing(conn); });
  if (!cleared) co_return fail(Error{ErrorKind::Database, cleared.error().message});
  {
    // A pairing still polling is dropped: its poller ends, and whatever it
    // learns afterwards is written nowhere.
    auto guard = co_await state.pairing->lock();
    ++guard->generation;
    settle(*guard, PairingStatus::Idle);
  }
  unlink_relay_override(state);
  log::info("relay unlinked");
  co_return Status{};
}

}  // namespace vantorel::relay
