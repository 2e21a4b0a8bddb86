#pragma once
// The recovery code and the escrow of the secrets key under it.
//
// A recovery code is 16 symbols of "ABCDEFGHJKLMNPQRSTUVWXYZ23456789" in four
// groups of four ("ABCD-EFGH-JKLM-NPQR"). The escrow holds the 32-byte key
// encrypted with AES-256-GCM under a key derived from the code: Argon2id,
// version 0x13, 19456 KiB, 2 passes, 1 lane, 32 bytes, the code's bytes
// exactly as typed as password and a random 16-byte salt. These parameters
// are fixed for every escrow ever deposited.
//
// The code is a secret: nothing here logs or keeps it.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "infra/crypto.hpp"
#include "infra/result.hpp"

namespace vantorel::recovery {

inline constexpr std::string_view kCodeAlphabet = "ABCDEFGHJKLMNPQRSTUVWXYZ23456789";

// The Argon2id parameters of every escrow.
inline constexpr std::uint32_t kArgonMemoryKiB = 19456;
inline constexpr std::uint32_t kArgonPasses = 2;
inline constexpr std::uint32_t kArgonLanes = 1;

// The escrow of the secrets key: salt (16 bytes), nonce (12 bytes) and
// ciphertext (the 32-byte key followed by the 16-byte tag).
struct RecoveryEscrow {
  Bytes salt;
  Bytes nonce;
  Bytes ciphertext;
};

// A new code from the system's secure generator; fails only when that does.
Result<std::string> generate_recovery_code();

// The 32-byte key Argon2id derives from `code` and `salt`; fails with
// "argon2 key derivation failed: {libargon2's text}".
Result<std::array<std::uint8_t, 32>> derive_recovery_key(std::string_view code, const Bytes& salt);

// Encrypts `key` for the escrow under `code` with a fresh salt and nonce.
// Failures: "argon2 key derivation failed: {}", "cipher init failed: {}",
// "encrypt failed: {}".
Result<RecoveryEscrow> encrypt_keyfile_for_escrow(const SecretKey& key, std::string_view code);

// The key the escrow holds, decrypted with `code`. Failures, in the order
// they are checked: "argon2 key derivation failed: {}", "escrow nonce is {}
// bytes, expected 12", "cipher init failed: {}", "decrypt failed: wrong
// recovery code or corrupted data" (authentication failed), "decrypted
// keyfile is {} bytes, expected 32".
Result<SecretKey> decrypt_keyfile_from_escrow(const RecoveryEscrow& escrow, std::string_view code);

// Lower-case hexadecimal, two digits per byte, high nibble first.
std::string hex_encode(const Bytes& bytes);
// Either case; fails with "Odd number of digits" or
// "Invalid character 'g' at position 3".
Result<Bytes> hex_decode(std::string_view text);

// What install_keyfile found in `keyfile` and `keyfile.prev` before it
// wrote them (none where a file was missing), so that a step that belongs
// with the new key and fails can put the files back. Wiped when it ends.
struct ReplacedKeyfiles {
  std::optional<std::string> keyfile;
  std::optional<std::string> prev;
  bool prev_written = false;
  ReplacedKeyfiles() = default;
  ReplacedKeyfiles(ReplacedKeyfiles&&) noexcept = default;
  ReplacedKeyfiles& operator=(ReplacedKeyfiles&&) noexcept = default;
  ~ReplacedKeyfiles();
};

// Replaces `data_dir`/keyfile by `key` so that no moment leaves it without a
// whole key: the key goes to a 0600 temporary file beside it, which is
// synced and renamed over it, and the key the file held before (when it
// held another) is kept first as keyfile.prev (0600), written the same way.
// On any failure `keyfile` is as it was. Failures: "failed to write
// keyfile: {}", "failed to set keyfile permissions: {}" (system texts).
Result<ReplacedKeyfiles> install_keyfile(const std::string& data_dir, const SecretKey& key);

// Puts back what install_keyfile replaced, each file the same atomic way; a
// keyfile.prev that was not there before is removed again.
Status put_back_keyfiles(const std::string& data_dir, const ReplacedKeyfiles& replaced);

}  // namespace vantorel::recovery
