// Rules and settings: cloud storage usage and deletion, the recovery code.
//
// Every route here asks the relay the agent is paired with. An unpaired agent
// gets a plain answer (the zero usage, "Relay not configured", or ok:false
// for the recovery code); a relay that cannot be asked or refuses is an
// error, never a made-up value.
#include <fmt/format.h>

#include <filesystem>

#include <nlohmann/json.hpp>

#include "core/app_state.hpp"
#include "core/config.hpp"
#include "core/secrets_key.hpp"
#include "core/shared_db.hpp"
#include "db/cloud_copies.hpp"
#include "infra/crypto.hpp"
#include "infra/log.hpp"
#include "infra/recovery.hpp"
#include "model/json.hpp"
#include "model/json_read.hpp"
#include "model/request_bodies.hpp"
#include "relay/client.hpp"
#include "relay/cloud_storage.hpp"
#include "relay/escrow.hpp"
#include "server/routes.hpp"
#include "settings/room.hpp"

namespace vantorel::server {

namespace {

constexpr const char* kZeroUsage = R"({"backup_bytes":0,"clip_bytes":0,"used":0})";
constexpr const char* kUnpairedRecovery =
    R"({"ok":false,"error":"relay_url, relay_code, and relay_token must be configured"})";

// A relay answer in 200-299 as the route's answer: its body when that is
// JSON, else null.
Reply relay_json_reply(const vantorel::http::Response& answer) {
  if (!model::check_json(answer.body)) return json_reply("null");
  return json_reply(answer.body);
}

// The failure of a storage call: no answer at all, or one outside 200-299.
// None when the relay answered in 200-299.
std::optional<ApiError> storage_call_error(const Result<vantorel::http::Response>& answer) {
  if (!answer) return ApiError::internal("relay request failed: " + answer.error().message);
  if (!answer->ok()) return ApiError::internal(fmt::format("relay returned {}: {}", answer->status, answer->body));
  return std::nullopt;
}

awaitable<Reply> storage_usage(RequestContext& ctx) {
  AppState& state = ctx.state();
  auto relay = relay::access(state);
  if (!relay) co_return json_reply(kZeroUsage);
  auto answer = co_await relay::send_storage_usage(state.pool, *relay);
  if (auto error = storage_call_error(answer)) co_return *error;
  co_return relay_json_reply(*answer);
}

// The relay's path word of a kind.
const char* storage_kind_word(db::CloudStorageKind kind) {
  switch (kind) {
    case db::CloudStorageKind::backups: return "backups";
    case db::CloudStorageKind::clips: return "clips";
    case db::CloudStorageKind::reels: return "reels";
    case db::CloudStorageKind::all: break;
  }
  return "all";
}

// Empties the cloud storage of `kind`; once the relay has done so, the rows
// of that kind stop naming copies that are gone.
awaitable<Reply> delete_cloud_storage(AppState& state, db::CloudStorageKind kind) {
  auto relay = relay::access(state);
  if (!relay) co_return ApiError::bad_request("Relay not configured");
  auto answer = co_await relay::send_storage_delete(state.pool, *relay, storage_kind_word(kind));
  if (auto error = storage_call_error(answer)) co_return *error;
  auto forgotten = co_await with_shared_db(state, [kind](db::Db& conn) { return db::forget_cloud_copies(conn, kind); });
  if (!forgotten) co_return ApiError::database(forgotten.error());
  log::info("cloud storage deleted", {{"kind", storage_kind_word(kind)},
                                      {"clips", forgotten->clips},
                                      {"reels", forgotten->reels},
                                      {"backups", forgotten->backups}});
  co_return relay_json_reply(*answer);
}

awaitable<Reply> delete_backup_storage(RequestContext& ctx) {
  co_return co_await delete_cloud_storage(ctx.state(), db::CloudStorageKind::backups);
}
awaitable<Reply> delete_clip_storage(RequestContext& ctx) {
  co_return co_await delete_cloud_storage(ctx.state(), db::CloudStorageKind::clips);
}
awaitable<Reply> delete_reel_storage(RequestContext& ctx) {
  co_return co_await delete_cloud_storage(ctx.state(), db::CloudStorageKind::reels);
}
awaitable<Reply> delete_all_storage(RequestContext& ctx) {
  co_return co_await delete_cloud_storage(ctx.state(), db::CloudStorageKind::all);
}

// ---------------------------------------------------------------------------
// The recovery code

awaitable<Reply> regenerate_recovery_code(RequestContext& ctx) {
  AppState& state = ctx.state();
  auto relay = relay::access(state);
  if (!relay) co_return json_reply(kUnpairedRecovery);
  // One at a time: two codes made together would leave the relay holding
  // the escrow of only one of them, while both were shown.
  auto run = state.recovery_code_run->try_lock();
  if (!run) co_return ApiError::conflict("a new recovery code is being made");
  // The key in use, kept from changing by a restore until it is escrowed.
  auto turn = co_await state.secret_key_turn->lock();
  auto code = co_await relay::escrow_new_recovery_code(state.pool, *relay, state.secret_key.current());
  turn.unlock();
  if (!code) co_return ApiError::internal(code.error());
  log::info("recovery code regenerated and escrowed");
  // Shown this once; the agent keeps it nowhere.
  nlohmann::json out = {{"ok", true}, {"recovery_code", std::move(*code)}};
  co_return json_reply(out.dump());
}

// The text under `key` of a relay answer; empty when missing or not a text.
std::string escrow_text(const nlohmann::json& answer, const char* key) {
  if (!answer.is_object()) return {};
  auto it = answer.find(key);
  if (it == answer.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

awaitable<Reply> restore_from_recovery_code(RequestContext& ctx) {
  auto body = ctx.json_body([](std::string_view text) { return model::read_json<model::RestoreRecoveryBody>(text); });
  if (!body) co_return std::move(body.error());
  AppState& state = ctx.state();
  auto relay = relay::access(state);
  if (!relay) co_return json_reply(kUnpairedRecovery);

  auto answer = co_await relay::send_recovery_restore(state.pool, *relay);
  if (!answer) co_return ApiError::internal(answer.error());
  if (!answer->ok()) co_return ApiError::internal("recovery restore failed: " + answer->body);
  auto held = model::parse_json(answer->body);
  if (!held) co_return ApiError::internal("error decoding response body: " + held.error().message);

  recovery::RecoveryEscrow escrow;
  for (auto [field, key] :
       {std::pair{&escrow.salt, "salt"}, {&escrow.nonce, "nonce"}, {&escrow.ciphertext, "ciphertext"}}) {
    auto bytes = recovery::hex_decode(escrow_text(*held, key));
    if (!bytes) co_return ApiError::internal(bytes.error());
    *field = std::move(*bytes);
  }

  const std::string data_dir = current_config(state)->data_dir;
  auto open = [escrow = std::move(escrow),
               code = std::move(body->recovery_code)]() -> Result<std::shared_ptr<const SecretKey>> {
    auto key = recovery::decrypt_keyfile_from_escrow(escrow, code);
    if (!key) return fail(key.error());
    auto held = std::make_shared<const SecretKey>(*key);
    key->raw.fill(0);
    return held;
  };
  auto recovered = co_await blocking(state.pool, std::move(open));
  if (!recovered) co_return ApiError::internal(recovered.error());

  // The recovered key is the one in use from here on: the stored secrets are
  // sealed again under it in the same turn that writes it to `keyfile`, so
  // whatever is written next, and whatever the next start loads, opens with
  // the key on disk.
  auto turn = co_await state.secret_key_turn->lock();
  auto switched = co_await with_shared_db(
      state, [&](db::Db& conn) { return switch_secrets_key(conn, state.secret_key, *recovered, data_dir); });
  turn.unlock();
  if (!switched) co_return ApiError(switched.error());
  log::info("keyfile restored from recovery", {{"path", (std::filesystem::path(data_dir) / "keyfile").string()},
                                               {"resealed", switched->resealed},
                                               {"unreadable", switched->unreadable.size()}});
  // What the running agent holds decrypted is read again under the key now in use.
  if (auto reloaded = co_await settings::reload_settings(state); !reloaded)
    log::warn("settings not read again after the recovery restore", {{"error", reloaded.error().message}});
  co_return json_reply(R"({"ok":true,"message":"Keyfile restored successfully. Recovered secrets are in use."})");
}

}  // namespace

RouteGroup storage_routes() {
  static constexpr RouteRow rows[] = {
      {"GET", "/api/storage/usage", storage_usage},
      {"DELETE", "/api/storage/backups", delete_backup_storage},
      {"DELETE", "/api/storage/clips", delete_clip_storage},
      {"DELETE", "/api/storage/reels", delete_reel_storage},
      {"DELETE", "/api/storage/all", delete_all_storage},
      // The regeneration takes no body.
      {"POST", "/api/recovery/regenerate", regenerate_recovery_code, BodyUse::none},
      {"POST", "/api/recovery/restore", restore_from_recovery_code},
  };
  return {RouteOwner::rules_settings, rows};
}

}  // namespace vantorel::server
