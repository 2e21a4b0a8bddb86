/*
 * Holds the secret store's key behind a mutex and moves the stored values from one key to another.
 * switch_secrets_key reseals the rows, installs the keyfile, commits, and only then swaps the key
 * in memory, so a failure before that leaves the running agent on its current key.
 */
#include "core/secrets_key.hpp"

#include <algorithm>

#include "db/sealed_values.hpp"
#include "db/sqlite.hpp"
#include "infra/crypto.hpp"
#include "infra/log.hpp"
#include "infra/recovery.hpp"

namespace vantorel {

// The key must be set: a null pointer is dereferenced here, so test with operator bool first.
SecretKey SecretsKey::operator*() const {
  std::lock_guard lk(m_);
  return *key_;
}

std::shared_ptr<const SecretKey> SecretsKey::current() const {
  std::lock_guard lk(m_);
  return key_;
}

void SecretsKey::replace(std::shared_ptr<const SecretKey> next) {
  std::lock_guard lk(m_);
  key_ = std::move(next);
}

Result<ResealReport> reseal_stored_values(db::Db& conn, const SecretKey& current, const SecretKey& next) {
  ResealReport report;
  for (const auto& v : VTRY(db::list_sealed_values(conn))) {
    // Values that already open with the new key are left alone and not counted, so a repeated pass
    // changes nothing.
    if (decrypt_secret(next, v.ciphertext, v.nonce)) continue;
    auto plain = decrypt_secret(current, v.ciphertext, v.nonce);
    if (!plain) {
      report.unreadable.push_back(db::sealed_value_name(v));
      continue;
    }
    auto sealed = encrypt_secret(next, *plain);
    // The plain text is overwritten before the seal result is checked, so the error path does it
    // too.
    std::fill(plain->begin(), plain->end(), '\0');
    if (!sealed) return fail(sealed.error());
    VTRY(db::replace_sealed_value(conn, v, sealed->ciphertext, sealed->nonce));
    ++report.resealed;
  }
  return report;
}

Result<ResealReport> switch_secrets_key(db::Db& conn, SecretsKey& key, std::shared_ptr<const SecretKey> next,
                                        const std::string& data_dir) {
  const std::shared_ptr<const SecretKey> current = key.current();
  auto tx = VTRY(db::Transaction::begin(conn, db::Transaction::Kind::Immediate));
  ResealReport report = VTRY(reseal_stored_values(conn, *current, *next));
  // This runs before the commit because a file can be put back, while a committed transaction
  // cannot be undone.
  auto replaced = VTRY(recovery::install_keyfile(data_dir, *next));
  if (auto committed = tx.commit(); !committed) {
    // The rows stay under the key the file holds again.
    if (auto back = recovery::put_back_keyfiles(data_dir, replaced); !back)
      log::error("failed to put the keyfile back after a failed key change", {{"error", back.error().message}});
    return fail(committed.error());
  }
  key.replace(std::move(next));
  for (const auto& name : report.unreadable)
    log::warn("stored secret opens with neither the recovered key nor the replaced one; kept as it was",
              {{"secret", name}});
  return report;
}

}  // namespace vantorel
