#pragma once
// The secret store: AES-256-GCM under one 32-byte key kept in `keyfile` in
// the data directory. Ciphertexts carry the 16-byte tag at their end; each
// value has its own random 12-byte nonce.
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "infra/result.hpp"

namespace vantorel {

struct SecretKey {
  std::array<std::uint8_t, 32> raw{};
};

struct EncryptedSecret {
  Bytes ciphertext;
  Bytes nonce;
};

// Reads `data_dir`/keyfile (exactly 32 bytes) or creates it (0600, exclusive).
Result<std::shared_ptr<const SecretKey>> load_key_file(const std::string& data_dir);

Result<EncryptedSecret> encrypt_secret(const SecretKey& key, std::string_view plaintext);
Result<std::string> decrypt_secret(const SecretKey& key, const Bytes& ciphertext, const Bytes& nonce);

// Secure random bytes from the operating system's generator.
Status random_bytes(std::uint8_t* out, std::size_t n);
Result<Bytes> random_bytes(std::size_t n);

// URL-safe base64 without padding, and back (padding tolerated on decode).
std::string base64url_encode(const std::uint8_t* data, std::size_t n);
inline std::string base64url_encode(const Bytes& b) { return base64url_encode(b.data(), b.size()); }
std::optional<Bytes> base64url_decode(std::string_view text);

// Standard base64 with padding, and back.
std::string base64_encode(const std::uint8_t* data, std::size_t n);
std::optional<Bytes> base64_decode(std::string_view text);

}  // namespace vantorel
