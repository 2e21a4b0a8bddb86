#pragma once
// Signatures of update packages, in the minisign format.
//
// Public key (the text of a minisign public-key file):
//   untrusted comment: <text>
//   base64( "Ed" | key id (8 bytes) | Ed25519 public key (32 bytes) )
// Signature (the text of a .minisig file):
//   untrusted comment: <text>
//   base64( "ED" or "Ed" | key id (8 bytes) | Ed25519 signature (64 bytes) )
//   trusted comment: <text>
//   base64( Ed25519 signature over (the signature above | trusted comment text) )
// "ED" signs the BLAKE2b-512 digest of the file, "Ed" (the legacy form) the
// file itself. A signature verifies when its key id is the key's, the file
// signature is good, and the global signature over the trusted comment is good.
#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "updater/result.hpp"

namespace vantorel::updater {

struct PublicKey {
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 32> key{};
};

enum class SignatureAlgorithm { prehashed, legacy };  // "ED", "Ed"

struct Signature {
  SignatureAlgorithm algorithm = SignatureAlgorithm::prehashed;
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 64> signature{};
  std::string trusted_comment;
  std::array<std::uint8_t, 64> global_signature{};
};

// Strict standard base64 (padding required, no white space); nullopt-like error on anything else.
Result<std::string> base64_decode(std::string_view text);

// Accepts the public-key file's text, its key line alone, or the whole
// file's text base64-encoded as one line (the form of the build setting).
Result<PublicKey> parse_public_key(std::string_view text);

// Accepts the .minisig file's text, or that text base64-encoded as one line.
Result<Signature> parse_signature(std::string_view text);

// Checks the global signature alone: the trusted comment is the signer's
// (it needs no package, so it can be checked before a download).
Result<void> verify_trusted_comment(const Signature& signature, const PublicKey& key);

// The value of the field `name:<value>` among the trusted comment's fields
// (separated by tabs or spaces), nullopt when there is none.
std::optional<std::string_view> trusted_field(const Signature& signature, std::string_view name);

// Checks `signature` over the bytes of `data` with `key`.
Result<void> verify_bytes(std::string_view data, const Signature& signature, const PublicKey& key);

// Checks `signature` over the contents of the open file `fd` (read from its
// start; the file offset is left anywhere). Prehashed signatures stream the
// file; legacy ones map it.
Result<void> verify_fd(int fd, const Signature& signature, const PublicKey& key);

}  // namespace vantorel::updater
