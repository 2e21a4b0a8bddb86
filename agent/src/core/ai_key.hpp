#pragma once
// The user's own AI keys and where each one may go.
//
// Keys live sealed in `secrets`: "ai_api_key" is the key in use, and
// "ai_api_key_" plus a provider name keeps a provider's own key, which
// becomes the key in use (copied, sealed as it is) when that provider is
// selected. Each stored key is bound to the provider and base URL it was
// given for (AiKeyBinding); the bindings are one `config` row,
// kBindingsSetting, a JSON object from secret name to
// {"base_url": ..., "provider": ...}, which the agent alone writes. The AI
// call sends the key in use only while the settings still name its
// provider and base URL, so a change of either never carries a key to an
// address it was not given for; giving the key again binds it anew.
//
// Every function here works on a connection the caller holds (the shared
// one), in one transaction where it writes more than one row.
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/config.hpp"
#include "infra/result.hpp"

namespace vantorel {

namespace db {
class Db;
}

namespace ai_key {

inline constexpr std::string_view kInUse = "ai_api_key";
inline constexpr std::string_view kProviderPrefix = "ai_api_key_";
inline constexpr std::string_view kBindingsSetting = "ai_key_bindings";

using Bindings = std::map<std::string, AiKeyBinding, std::less<>>;

// The provider of a provider key's name ("ai_api_key_openai" gives
// "openai", "ai_api_key_" the empty text); none for any other name.
std::optional<std::string_view> provider_of(std::string_view secret_name);

// The bindings recorded among `config` rows; a missing or unreadable row
// counts as none recorded.
Bindings read_bindings(const std::map<std::string, std::string>& config_rows);
Bindings read_bindings(db::Db& conn);

// Before settings that move the key's address are stored: every stored key
// without a record is bound to where it goes now (`now`; a provider key to
// its own provider at now's base URL), so that no change can carry it.
Status pin_unbound(db::Db& conn, const AiKeyBinding& now);

// The provider `provider` was selected (`before`: where the key went until
// now). Its stored key, when there is one, becomes the key in use with that
// key's binding (true); otherwise a key in use that was given for another
// provider is removed (false).
Result<bool> select_provider(db::Db& conn, std::string_view provider, const AiKeyBinding& before);

// The AI keys among `names` were just stored: each is bound to `now` (a
// provider key to its own provider at now's base URL), and a key of the
// selected provider becomes the key in use unless `names` holds the key in
// use itself.
Status bind_stored(db::Db& conn, std::span<const std::string> names, const AiKeyBinding& now);

// Removes the secret `name`; for an AI key also its binding, and for a
// provider key the key in use when that was given for the same provider
// (or is its copy). The count of rows removed.
Result<std::int64_t> remove(db::Db& conn, std::string_view name);

}  // namespace ai_key

}  // namespace vantorel
