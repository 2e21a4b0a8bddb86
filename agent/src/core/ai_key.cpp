/*
 * Keeps the sealed key rows and the JSON record of their bindings in step. The functions that
 * change bindings follow one pattern: open a transaction or join the caller's, read the whole
 * record, change it in memory alongside the key rows, and write it back whole. A failed step
 * returns its error, which undoes the rows already written when the transaction was opened here;
 * in a caller's transaction the rollback is left to the caller. Keys move between rows as
 * ciphertext and nonce, never opened.
 */
#include "core/ai_key.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>

#include "db/settings.hpp"
#include "db/sqlite.hpp"
#include "model/json.hpp"

namespace vantorel::ai_key {

namespace {

using Row = std::pair<Bytes, Bytes>;  // ciphertext, nonce

// The record's row is the database's to name; the settings room refuses that name.
static_assert(kBindingsSetting == db::kAiKeyBindingsKey);

// Unusable text gives an empty map, and an entry lacking either string is skipped while its
// neighbours are kept. A skipped entry counts as unbound and disappears from the row at the next
// write_bindings.
Bindings parse_bindings(std::string_view text) {
  Bindings out;
  auto parsed = model::parse_json(text);
  if (!parsed || !parsed->is_object()) return out;
  for (const auto& [name, value] : parsed->items()) {
    if (!value.is_object()) continue;
    auto provider = value.find("provider");
    auto base_url = value.find("base_url");
    if (provider == value.end() || !provider->is_string() || base_url == value.end() || !base_url->is_string())
      continue;
    out.insert_or_assign(name, AiKeyBinding{provider->get<std::string>(), base_url->get<std::string>()});
  }
  return out;
}

Status write_bindings(db::Db& conn, const Bindings& bindings) {
  nlohmann::json j = nlohmann::json::object();
  for (const auto& [name, b] : bindings) j[name] = nlohmann::json{{"base_url", b.base_url}, {"provider", b.provider}};
  return db::set_ai_key_bindings(conn, model::dump(j));
}

AiKeyBinding provider_binding(std::string_view provider, const AiKeyBinding& at) {
  return AiKeyBinding{std::string(provider), at.base_url};
}

Result<std::optional<Row>> secret_row(db::Db& conn, std::string_view name) { return db::get_secret_row(conn, name); }

// Runs `work` in one transaction: committed when it succeeds, rolled back
// otherwise. Inside a caller's transaction it is part of that one.
template <class T, class F>
Result<T> in_transaction(db::Db& conn, F work) {
  // SQLite refuses a transaction within a transaction, so the work joins the open one.
  if (conn.in_transaction()) return work();
  // Immediate takes the write lock up front, so no other connection can change the rows between
  // the reads in `work` and its writes.
  auto tx = db::Transaction::begin(conn, db::Transaction::Kind::Immediate);
  if (!tx) return fail(tx.error());
  Result<T> out = work();
  if (!out) return out;
  if (auto committed = tx->commit(); !committed) return fail(committed.error());
  return out;
}

}  // namespace

// The view points into `secret_name` and must not outlive it. The name of the key in use lacks the
// last underscore and gives none.
std::optional<std::string_view> provider_of(std::string_view secret_name) {
  if (!secret_name.starts_with(kProviderPrefix)) return std::nullopt;
  return secret_name.substr(kProviderPrefix.size());
}

Bindings read_bindings(const std::map<std::string, std::string>& config_rows) {
  auto it = config_rows.find(std::string(kBindingsSetting));
  return it == config_rows.end() ? Bindings{} : parse_bindings(it->second);
}

Bindings read_bindings(db::Db& conn) {
  auto row = db::ai_key_bindings(conn);
  return row && *row ? parse_bindings(**row) : Bindings{};
}

Status pin_unbound(db::Db& conn, const AiKeyBinding& now) {
  return in_transaction<void>(conn, [&]() -> Status {
    auto names = db::list_secret_names(conn);
    if (!names) return fail(names.error());
    Bindings bindings = read_bindings(conn);
    bool changed = false;
    for (const std::string& name : *names) {
      // A recorded binding stays even when it differs from `now`; overwriting it would let the key
      // follow the change. A repeated call therefore finds nothing to write.
      if (bindings.contains(name)) continue;
      if (name == kInUse) {
        bindings.emplace(name, now);
        changed = true;
      } else if (auto provider = provider_of(name)) {
        bindings.emplace(name, provider_binding(*provider, now));
        changed = true;
      }
    }
    return changed ? write_bindings(conn, bindings) : Status{};
  });
}

Result<bool> select_provider(db::Db& conn, std::string_view provider, const AiKeyBinding& before) {
  return in_transaction<bool>(conn, [&]() -> Result<bool> {
    const std::string name = std::string(kProviderPrefix) + std::string(provider);
    auto stored = secret_row(conn, name);
    if (!stored) return fail(stored.error());
    Bindings bindings = read_bindings(conn);
    if (*stored) {
      // Copied sealed as it is: nothing is decrypted on the way.
      if (auto put = db::put_secret_row(conn, kInUse, (*stored)->first, (*stored)->second); !put)
        return fail(put.error());
      // The key's own record wins over `before`: a key bound to {"a", U1} keeps U1 in use even
      // when calls went to U2 until now.
      auto own = bindings.find(name);
      bindings.insert_or_assign(std::string(kInUse),
                                own != bindings.end() ? own->second : provider_binding(provider, before));
      if (auto written = write_bindings(conn, bindings); !written) return fail(written.error());
      return true;
    }
    // No key of its own: the key in use stays only when it was given for this provider.
    auto in_use = bindings.find(kInUse);
    // False here leaves the key in use in place. A key in use without a binding fails this test
    // and is removed, since nothing shows whom it was given for.
    if (in_use != bindings.end() && in_use->second.provider == provider) return false;
    if (auto removed = db::delete_secret(conn, kInUse); !removed) return fail(removed.error());
    if (in_use != bindings.end()) {
      bindings.erase(in_use);
      if (auto written = write_bindings(conn, bindings); !written) return fail(written.error());
    }
    return false;
  });
}

Status bind_stored(db::Db& conn, std::span<const std::string> names, const AiKeyBinding& now) {
  // Checked before the loop so that the order of `names` does not matter: a key in use given
  // explicitly is not overwritten by a provider's copy.
  const bool names_in_use = std::find(names.begin(), names.end(), kInUse) != names.end();
  return in_transaction<void>(conn, [&]() -> Status {
    Bindings bindings = read_bindings(conn);
    bool changed = false;
    for (const std::string& name : names) {
      if (name == kInUse) {
        bindings.insert_or_assign(name, now);
        changed = true;
        continue;
      }
      auto provider = provider_of(name);
      if (!provider) continue;
      bindings.insert_or_assign(name, provider_binding(*provider, now));
      changed = true;
      // With now.provider "a", storing "ai_api_key_a" goes on to the copy, while "ai_api_key_b" is
      // only bound.
      if (names_in_use || *provider != now.provider) continue;
      // The selected provider's new key is the key in use from now on.
      auto stored = secret_row(conn, name);
      if (!stored) return fail(stored.error());
      if (!*stored) continue;
      if (auto put = db::put_secret_row(conn, kInUse, (*stored)->first, (*stored)->second); !put) return put;
      bindings.insert_or_assign(std::string(kInUse), provider_binding(*provider, now));
    }
    return changed ? write_bindings(conn, bindings) : Status{};
  });
}

Result<std::int64_t> remove(db::Db& conn, std::string_view name) {
  const auto provider = provider_of(name);
  if (name != kInUse && !provider) return db::delete_secret(conn, name);
  return in_transaction<std::int64_t>(conn, [&]() -> Result<std::int64_t> {
    Bindings bindings = read_bindings(conn);
    std::optional<Row> own;
    if (provider) {
      // Read before the delete, since the copy test below needs the row's contents.
      auto stored = secret_row(conn, name);
      if (!stored) return fail(stored.error());
      own = std::move(*stored);
    }
    auto removed = db::delete_secret(conn, name);
    if (!removed) return fail(removed.error());
    std::int64_t count = *removed;
    bool changed = bindings.erase(std::string(name)) > 0;
    if (provider) {
      // The key in use goes with it when it was given for the same provider or is its copy.
      auto in_use = secret_row(conn, kInUse);
      if (!in_use) return fail(in_use.error());
      auto bound = bindings.find(kInUse);
      // The binding finds a key in use given for this provider even when its bytes differ; the
      // comparison finds an identical row whose binding is absent or names another provider.
      const bool same_provider = bound != bindings.end() && bound->second.provider == *provider;
      const bool copy = own && *in_use && **in_use == *own;
      if (*in_use && (same_provider || copy)) {
        auto gone = db::delete_secret(conn, kInUse);
        if (!gone) return fail(gone.error());
        // Deleting "ai_api_key_a" together with its copy returns 2.
        count += *gone;
        if (bound != bindings.end()) bindings.erase(bound);
        changed = true;
      }
    }
    if (changed)
      if (auto written = write_bindings(conn, bindings); !written) return fail(written.error());
    return count;
  });
}

}  // namespace vantorel::ai_key
