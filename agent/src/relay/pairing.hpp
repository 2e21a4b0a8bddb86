#pragma once
// Device pairing with the relay: the start (the relay's init call, the
// pending state with its display code), the poller that waits for the
// relay to accept the pairing and then stores and hands over the
// credentials with a new recovery code, the status read and the unlink.
//
// Each started pairing takes the next generation of PairingState; a poller
// writes the state, the stored rows and relay_override only while its
// generation is the current one, so an older pairing never overwrites a
// newer one. The recovery code is shown by the first status read after the
// completion and kept nowhere afterwards.
#include <cstdint>
#include <memory>
#include <string>

#include "core/app_state.hpp"
#include "infra/async.hpp"
#include "infra/result.hpp"

namespace vantorel::relay {

// How many polls a pairing makes before it counts as expired.
inline constexpr int kPairPollAttempts = 30;

struct PairingStart {
  std::string display_code;
  std::string expires_at;
};

// Asks the relay at `relay_url` for a pairing, records it as pending and
// starts its poller. Errors: ErrorKind::BadInput for an address the agent
// may not use (check_relay_url); otherwise "Could not reach relay: {}",
// "Relay returned {}: {}" or "Invalid relay response: {}", the state
// untouched.
awaitable<Result<PairingStart>> start_pairing(const std::shared_ptr<AppState>& state, std::string relay_url);

// The state as it stands. With `hand_out`, a recovery code in it is handed
// out by this read alone and dropped from the state; without, the copy
// leaves the code out and the state keeps it.
awaitable<PairingState> take_pairing_status(AppState& state, bool hand_out = true);

// {"status":...,"display_code":...,"recovery_code":...}: the status as
// "idle", "pending", "complete", "expired" or {"error": message}; absent
// codes as null.
std::string pairing_state_json(const PairingState& state);

// Empties the stored relay_url and relay_code, deletes the relay_token
// secret (one transaction), then drops the running credentials (the
// configured ones no longer count either) and clears relay_override. A
// database failure (ErrorKind::Database) changes nothing.
awaitable<Status> unlink_relay(AppState& state);

}  // namespace vantorel::relay
