#pragma once
// The key of the secret store that the running agent seals and opens
// secrets with: the one `keyfile` held at start, until a recovery restore
// puts the recovered one in its place (switch_secrets_key). Every value the
// agent stores is sealed under the key in use, so that the key on disk opens
// all of them whatever was restored and written in between.
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "infra/crypto.hpp"
#include "infra/result.hpp"

namespace vantorel {

namespace db {
class Db;
}  // namespace db

class SecretsKey {
public:
  SecretsKey() = default;
  explicit SecretsKey(std::shared_ptr<const SecretKey> first) : key_(std::move(first)) {}

  // A copy of the key in use now: who seals or opens a value holds the key
  // of that moment, never one replaced under it.
  SecretKey operator*() const;
  std::shared_ptr<const SecretKey> current() const;
  explicit operator bool() const { return current() != nullptr; }

  void replace(std::shared_ptr<const SecretKey> next);

private:
  mutable std::mutex m_;
  std::shared_ptr<const SecretKey> key_;
};

// What a change of key did to the stored values.
struct ResealReport {
  std::size_t resealed = 0;  // opened with the old key, now sealed under the new one
  // Values neither key opens, by name (sealed_value_name): they stay as they were.
  std::vector<std::string> unreadable;
};

// Seals every stored value that `next` does not open but `current` does
// under `next`, each with a fresh nonce. The caller holds `conn` in a
// transaction.
Result<ResealReport> reseal_stored_values(db::Db& conn, const SecretKey& current, const SecretKey& next);

// Makes `next` the key of the secret store at once, on the shared connection
// `conn`: in one transaction the stored values are sealed again under it
// and `data_dir`/keyfile is replaced by it (the key it held kept as
// keyfile.prev); the transaction commits only with the file in place, and a
// failed commit puts the files back. Then `key` holds `next`. Errors are the
// database's, or install_keyfile's texts.
Result<ResealReport> switch_secrets_key(db::Db& conn, SecretsKey& key, std::shared_ptr<const SecretKey> next,
                                        const std::string& data_dir);

}  // namespace vantorel
