#pragma once
// The stored relay pairing: the `config` rows relay_url, relay_code and
// relay_port and the sealed secret relay_token, written and cleared as one.
#include <cstdint>
#include <string_view>

#include "db/sqlite.hpp"

namespace vantorel::db {

struct RelayPairingRows {
  std::string_view url;
  std::string_view code;
  std::uint16_t port = 443;
  const Bytes& token_ciphertext;
  const Bytes& token_nonce;
};

// Writes the three `config` rows and the relay_token secret in one
// transaction: all of them, or (on any failure) none.
Status save_relay_pairing(Db& db, const RelayPairingRows& rows);

// Sets relay_url and relay_code to the empty text and deletes the
// relay_token secret, in one transaction.
Status clear_relay_pairing(Db& db);

}  // namespace vantorel::db
