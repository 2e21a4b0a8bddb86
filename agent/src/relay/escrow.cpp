#include "relay/escrow.hpp"

#include <nlohmann/json.hpp>

namespace vantorel::relay {

std::string escrow_json(const recovery::RecoveryEscrow& escrow) {
  // The sorted object writes its keys in byte order.
  nlohmann::json body = {{"salt", recovery::hex_encode(escrow.salt)},
                         {"nonce", recovery::hex_encode(escrow.nonce)},
                         {"ciphertext", recovery::hex_encode(escrow.ciphertext)}};
  return body.dump();
}

awaitable<Status> escrow_recovery_keyfile(asio::thread_pool& pool, const Access& relay,
                                          const recovery::RecoveryEscrow& escrow) {
  http::Client client(pool);
  http::Request upload =
      request(relay, "POST", "/api/recovery/escrow", Identity::headers, JsonBody{escrow_json(escrow)});
  auto answer = co_await client.send(std::move(upload));
  if (!answer) co_return fail(answer.error());
  if (!answer->ok()) co_return fail("escrow upload failed: " + answer->body);
  co_return Status{};
}

awaitable<Result<std::string>> escrow_new_recovery_code(asio::thread_pool& pool, const Access& relay,
                                                        std::shared_ptr<const SecretKey> key) {
  auto code = recovery::generate_recovery_code();
  if (!code) co_return fail(code.error());
  // Argon2id takes its 19 MiB and some tens of milliseconds: off the event
  // loop. The work is named before it is awaited: a temporary inside a
  // co_await expression is destroyed twice by this compiler.
  auto seal = [key, c = *code] { return recovery::encrypt_keyfile_for_escrow(*key, c); };
  auto escrow = co_await blocking(pool, std::move(seal));
  if (!escrow) co_return fail(escrow.error());
  auto uploaded = co_await escrow_recovery_keyfile(pool, relay, *escrow);
  if (!uploaded) co_return fail(uploaded.error());
  co_return std::move(*code);
}

awaitable<Result<http::Response>> send_recovery_restore(asio::thread_pool& pool, const Access& relay) {
  http::Client client(pool);
  http::Request ask = request(relay, "POST", "/api/recovery/restore", Identity::headers, JsonBody{"{}"});
  co_return co_await client.send(std::move(ask));
}

}  // namespace vantorel::relay
