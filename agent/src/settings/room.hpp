#pragma once
// The settings room: the one write path of the agent's configuration.
//
// Every change of the `config` or `secrets` table that a setting lives in
// goes through here: the change is checked and stored, both tables are read
// back on the same turn of the connection, the secrets are decrypted once,
// and the result becomes the configuration in effect (current_config, one
// immutable snapshot every reader reads). Then each running part that keeps
// a setting of its own is handed the new value: the chat connectors and the
// broadcaster client reconnect, the relay link follows its new address and
// code, the clip engine takes its folders and window, and the "channels" and
// "overlay-config" events go out.
//
//   auto done = co_await settings::write_config(state, {{"clip_pre_seconds", "12"}});
//   if (!done) ...  // BadInput: refused, nothing stored; Database: the store failed
#include <map>
#include <string>

#include "core/app_state.hpp"
#include "db/settings.hpp"
#include "infra/async.hpp"
#include "infra/result.hpp"

namespace vantorel::settings {

using Texts = std::map<std::string, std::string>;

// PUT /api/config: every member becomes a `config` row, all or none. A
// secret's name, the agent's own AI key record, a relay address the relay
// token may not travel to or a channel name its platform refuses refuses the
// whole body (BadInput) before anything is stored. Selecting "ai_provider"
// makes that provider's stored key the key in use.
awaitable<Status> write_config(AppState& state, const Texts& rows);

// PUT /api/secrets: every member sealed with a nonce of its own and stored,
// all or none. A stored empty text clears the secret (an environment value
// of the same name no longer applies).
awaitable<Status> write_secrets(AppState& state, const Texts& secrets);

// DELETE /api/secrets/{key}: the row goes (an AI key with its binding), so
// an environment value of that name applies again.
awaitable<Status> remove_secret(AppState& state, const std::string& name);

// Reads both tables again, makes them the configuration in effect and hands
// every changed setting on. For the parts that change the tables or the
// secrets key behind the room's back (a restore, a new secrets key): call it
// once they are done.
awaitable<Status> reload_settings(AppState& state);

// Every `config` row as stored (counters and rule texts included), for the
// settings routes that answer rows.
awaitable<Result<db::ConfigMap>> config_rows(AppState& state);

// The first configuration of a run: `environment` (load_config_from_env)
// with the `config` and `secrets` tables of `conn` over it.
Config read_settings(db::Db& conn, const SecretKey& key, const Config& environment);

}  // namespace vantorel::settings
