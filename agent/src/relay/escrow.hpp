#pragma once
// The escrow of the secrets key with the relay: the upload of a new escrow
// and the fetch of the one it holds. The recovery code never travels: the
// relay keeps only what the code unlocks.
#include <memory>
#include <string>

#include "infra/async.hpp"
#include "infra/crypto.hpp"
#include "infra/http_client.hpp"
#include "infra/recovery.hpp"
#include "infra/result.hpp"
#include "relay/client.hpp"

namespace vantorel::relay {

// The escrow's JSON form: {"ciphertext","nonce","salt"}, lower-case hex,
// compact, keys in that order.
std::string escrow_json(const recovery::RecoveryEscrow& escrow);

// POST /api/recovery/escrow with the escrow. Fails with "escrow upload
// failed: {the relay's body}" for an answer outside 200-299, or with the
// HTTP client's text when no answer came.
awaitable<Status> escrow_recovery_keyfile(asio::thread_pool& pool, const Access& relay,
                                          const recovery::RecoveryEscrow& escrow);

// The whole escrow of a new recovery code, as every caller makes it (the
// recovery routes and the end of a pairing): a new code, the key sealed
// under it (Argon2id on the blocking pool) and the upload. The code, for
// the caller to show once; it is kept nowhere and never sent.
awaitable<Result<std::string>> escrow_new_recovery_code(asio::thread_pool& pool, const Access& relay,
                                                        std::shared_ptr<const SecretKey> key);

// POST /api/recovery/restore with the body {}: the relay's answer, whatever
// its status, or the transport error.
awaitable<Result<http::Response>> send_recovery_restore(asio::thread_pool& pool, const Access& relay);

}  // namespace vantorel::relay
