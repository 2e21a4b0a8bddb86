/*
 * Saves and removes the relay pairing, which spans several config rows and one secret row. Both
 * functions commit last, so a failed write returns early and leaves the stored pairing as it was.
 */
#include "db/relay_pairing.hpp"

#include <string>

#include "db/settings.hpp"

namespace vantorel::db {

Status save_relay_pairing(Db& db, const RelayPairingRows& rows) {
  // Immediate takes SQLite's write lock up front, so a competing writer shows here, before any row
  // is written.
  auto tx = Transaction::begin(db, Transaction::Kind::Immediate);
  if (!tx) return fail(tx.error());
  const ConfigMap entries = {{"relay_url", std::string(rows.url)},
                             {"relay_code", std::string(rows.code)},
                             {"relay_port", std::to_string(rows.port)}};
  if (auto st = set_config_value(db, entries); !st) return st;
  if (auto st = put_secret_row(db, "relay_token", rows.token_ciphertext, rows.token_nonce); !st) return st;
  return tx->commit();
}

Status clear_relay_pairing(Db& db) {
  auto tx = Transaction::begin(db, Transaction::Kind::Immediate);
  if (!tx) return fail(tx.error());
  // relay_port is not in this map, so the last saved port outlives the clearing.
  if (auto st = set_config_value(db, {{"relay_url", ""}, {"relay_code", ""}}); !st) return st;
  if (auto n = delete_secret(db, "relay_token"); !n) return fail(n.error());
  return tx->commit();
}

}  // namespace vantorel::db
