/*
 * Seals a 32-byte key under a recovery code, opens it again, and replaces or restores the keyfiles
 * on disk. Sealing and opening both derive an AES key from the code and the escrow's salt with
 * Argon2id, then run AES-256-GCM, whose tag sits at the end of the ciphertext. install_keyfile
 * returns what it replaced, and put_back_keyfiles needs exactly that value to undo the step.
 */
#include "infra/recovery.hpp"

#include <argon2.h>
#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <system_error>

#include <fmt/format.h>

#include "infra/atomic_file.hpp"

namespace vantorel::recovery {

namespace {

// These lengths fix the layout of an escrow: the writing and the reading side both count on them.
constexpr std::size_t kEscrowSaltBytes = 16;
constexpr std::size_t kEscrowNonceBytes = 12;
constexpr std::size_t kEscrowTagBytes = 16;
constexpr std::size_t kEscrowKeyBytes = 32;

std::string recovery_openssl_error() {
  const unsigned long e = ERR_get_error();
  // Drops whatever else is queued on this thread, so a later failure does not report an old error.
  ERR_clear_error();
  if (!e) return "unknown error";
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return buf;
}

struct RecoveryCipherFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using RecoveryCipher = std::unique_ptr<EVP_CIPHER_CTX, RecoveryCipherFree>;

// An AES-256-GCM context set up for `key` (and a 12-byte nonce given later).
Result<RecoveryCipher> gcm_context(bool encrypt, const std::array<std::uint8_t, 32>& key) {
  RecoveryCipher ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return fail("cipher init failed: " + recovery_openssl_error());
  const int ok = encrypt ? EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr)
                         : EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr);
  // The nonce length is set once the cipher is chosen and before any nonce is given.
  if (ok != 1 || EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kEscrowNonceBytes, nullptr) != 1)
    return fail("cipher init failed: " + recovery_openssl_error());
  // Only the key is set here. The callers give the nonce in a further init call with a null key,
  // which leaves this key in place.
  const int keyed = encrypt ? EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), nullptr)
                            : EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), nullptr);
  if (keyed != 1) return fail("cipher init failed: " + recovery_openssl_error());
  return ctx;
}

std::string recovery_system_text(int err) { return std::error_code(err, std::generic_category()).message(); }

// What `path` holds now: nothing when it does not exist.
Result<std::optional<std::string>> read_present_keyfile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // A missing file is a value, not a failure; a file that exists but is empty gives an empty
    // string instead.
    if (errno == ENOENT) return std::optional<std::string>{};
    return fail(recovery_system_text(errno));
  }
  std::string content;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      // close() may change errno, so it is saved first.
      const int e = errno;
      ::close(fd);
      return fail(recovery_system_text(e));
    }
    if (n == 0) break;
    content.append(buf, static_cast<std::size_t>(n));
    // Exactly 1 MiB still passes; the check after each block keeps a huge file from being read
    // whole into memory.
    if (content.size() > (1u << 20)) {
      ::close(fd);
      return fail("the present keyfile is larger than 1 MiB");
    }
  }
  ::close(fd);
  return std::optional<std::string>(std::move(content));
}

// Writes `bytes` to `path` through a synced 0600 temporary renamed over it.
// `mode_failed` tells a failed chmod apart from a failed write.
Status write_private_key_file(const std::string& path, std::string_view bytes, bool& mode_failed) {
  mode_failed = false;
  return write_file_atomically(
      path,
      [&](int fd) -> Status {
        // Whatever the umask, the key is for its owner alone.
        if (::fchmod(fd, 0600) != 0) {
          // Set only here, so any other failure leaves the flag false and is told as a failed
          // write.
          mode_failed = true;
          return fail(recovery_system_text(errno));
        }
        return write_all(fd, bytes);
      },
      0600);
}

}  // namespace

Result<std::string> generate_recovery_code() {
  // 256 is a multiple of the alphabet's 32 symbols: the low five bits of a
  // uniform byte are uniform.
  std::uint8_t raw[16];
  VTRY(random_bytes(raw, sizeof raw));
  std::string code;
  // Sixteen symbols and three dashes, the dashes standing before symbols 4, 8 and 12 counted from
  // 0.
  code.reserve(19);
  for (std::size_t i = 0; i < 16; ++i) {
    if (i > 0 && i % 4 == 0) code.push_back('-');
    // A byte of 0xE3 keeps its low five bits, 3, and picks symbol 3 of the alphabet.
    code.push_back(kCodeAlphabet[raw[i] & 31]);
  }
  std::memset(raw, 0, sizeof raw);
  return code;
}

Result<std::array<std::uint8_t, 32>> derive_recovery_key(std::string_view code, const Bytes& salt) {
  std::array<std::uint8_t, 32> out{};
  // The code goes in byte for byte, so a change of case or a missing dash gives another key. The
  // pass, memory and lane constants also shape the result: an escrow made under other values no
  // longer opens.
  const int rc = argon2_hash(kArgonPasses, kArgonMemoryKiB, kArgonLanes, code.data(), code.size(), salt.data(),
                             salt.size(), out.data(), out.size(), nullptr, 0, Argon2_id, ARGON2_VERSION_13);
  if (rc != ARGON2_OK) return fail(std::string("argon2 key derivation failed: ") + argon2_error_message(rc));
  return out;
}

Result<RecoveryEscrow> encrypt_keyfile_for_escrow(const SecretKey& key, std::string_view code) {
  RecoveryEscrow escrow;
  // Salt and nonce are drawn anew on each call, so sealing the same key twice under one code gives
  // different escrows. GCM must not meet the same key and nonce pair twice.
  escrow.salt = VTRY(random_bytes(kEscrowSaltBytes));
  const auto derived = VTRY(derive_recovery_key(code, escrow.salt));
  auto ctx = VTRY(gcm_context(true, derived));
  escrow.nonce = VTRY(random_bytes(kEscrowNonceBytes));
  if (EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, nullptr, escrow.nonce.data()) != 1)
    return fail("encrypt failed: " + recovery_openssl_error());
  // 32 bytes of encrypted key followed by the 16-byte tag, 48 in all.
  escrow.ciphertext.resize(kEscrowKeyBytes + kEscrowTagBytes);
  int len = 0;
  if (EVP_EncryptUpdate(ctx.get(), escrow.ciphertext.data(), &len, key.raw.data(), kEscrowKeyBytes) != 1 ||
      len != static_cast<int>(kEscrowKeyBytes))
    return fail("encrypt failed: " + recovery_openssl_error());
  // GCM does not pad, so the final step adds no bytes; the tag can be fetched only after it.
  int tail = 0;
  if (EVP_EncryptFinal_ex(ctx.get(), escrow.ciphertext.data() + len, &tail) != 1 || tail != 0 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kEscrowTagBytes,
                          escrow.ciphertext.data() + kEscrowKeyBytes) != 1)
    return fail("encrypt failed: " + recovery_openssl_error());
  return escrow;
}

Result<SecretKey> decrypt_keyfile_from_escrow(const RecoveryEscrow& escrow, std::string_view code) {
  const auto derived = VTRY(derive_recovery_key(code, escrow.salt));
  // OpenSSL gets a bare pointer and reads 12 bytes from it, so a shorter nonce must be stopped
  // here.
  if (escrow.nonce.size() != kEscrowNonceBytes)
    return fail(fmt::format("escrow nonce is {} bytes, expected {}", escrow.nonce.size(), kEscrowNonceBytes));
  auto ctx = VTRY(gcm_context(false, derived));
  // One text for several failures: a failed tag check cannot tell a wrong code from altered data.
  const std::string wrong = "decrypt failed: wrong recovery code or corrupted data";
  // Too short to hold the tag: nothing can authenticate it.
  if (escrow.ciphertext.size() < kEscrowTagBytes) return fail(wrong);
  const std::size_t body = escrow.ciphertext.size() - kEscrowTagBytes;
  if (EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, nullptr, escrow.nonce.data()) != 1) {
    ERR_clear_error();
    return fail(wrong);
  }
  Bytes plain(body + kEscrowTagBytes);
  int len = 0;
  // With no bytes before the tag the update is skipped and the length stays 0; even if the tag
  // then matches, the size check below refuses the result.
  if (body > 0 &&
      EVP_DecryptUpdate(ctx.get(), plain.data(), &len, escrow.ciphertext.data(), static_cast<int>(body)) != 1) {
    ERR_clear_error();
    return fail(wrong);
  }
  Bytes tag(escrow.ciphertext.end() - kEscrowTagBytes, escrow.ciphertext.end());
  int tail = 0;
  // The tag must be set before the final call, which compares it. Until that call succeeds the
  // decrypted bytes are unproven, so they are cleared and not returned on failure.
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kEscrowTagBytes, tag.data()) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), plain.data() + len, &tail) != 1) {
    ERR_clear_error();
    std::fill(plain.begin(), plain.end(), 0);
    return fail(wrong);
  }
  const std::size_t size = static_cast<std::size_t>(len + tail);
  SecretKey key;
  // A matching tag proves the content but not its length: a 60-byte ciphertext leaves 44 bytes and
  // is refused, where 48 leaves the expected 32.
  if (size != kEscrowKeyBytes) {
    std::fill(plain.begin(), plain.end(), 0);
    return fail(fmt::format("decrypted keyfile is {} bytes, expected 32", size));
  }
  std::memcpy(key.raw.data(), plain.data(), kEscrowKeyBytes);
  std::fill(plain.begin(), plain.end(), 0);
  return key;
}

std::string hex_encode(const Bytes& bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (std::uint8_t b : bytes) {
    // High half first: 0xAF becomes "af".
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 15]);
  }
  return out;
}

Result<Bytes> hex_decode(std::string_view text) {
  auto value = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  // Characters are checked before the length, so "abz" names 'z' at position 2 rather than an odd
  // number of digits. The decoding loop below relies on this and does not test for -1.
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (value(text[i]) < 0) {
      const unsigned char c = static_cast<unsigned char>(text[i]);
      // A byte outside printable ASCII is shown as an escape, such as \x0a for a line feed, so the
      // message stays on one readable line.
      const std::string shown = c >= 0x20 && c < 0x7f ? std::string(1, text[i]) : fmt::format("\\x{:02x}", c);
      return fail(fmt::format("Invalid character '{}' at position {}", shown, i));
    }
  }
  if (text.size() % 2 != 0) return fail("Odd number of digits");
  Bytes out(text.size() / 2);
  // "1f" gives 1 << 4 | 15, which is 31.
  for (std::size_t i = 0; i < out.size(); ++i)
    out[i] = static_cast<std::uint8_t>(value(text[2 * i]) << 4 | value(text[2 * i + 1]));
  return out;
}

// The held file contents are key bytes, so they are overwritten before the strings give up their
// memory.
ReplacedKeyfiles::~ReplacedKeyfiles() {
  for (auto* held : {&keyfile, &prev})
    if (*held) std::fill((*held)->begin(), (*held)->end(), '\0');
}

namespace {

std::string keyfile_path(const std::string& data_dir) { return (std::filesystem::path(data_dir) / "keyfile").string(); }

Status write_key_file_as(const std::string& path, std::string_view bytes) {
  bool mode_failed = false;
  auto written = write_private_key_file(path, bytes, mode_failed);
  if (!written)
    return fail((mode_failed ? "failed to set keyfile permissions: " : "failed to write keyfile: ") +
                written.error().message);
  return {};
}

}  // namespace

Result<ReplacedKeyfiles> install_keyfile(const std::string& data_dir, const SecretKey& key) {
  const std::string path = keyfile_path(data_dir);
  const std::string prev = path + ".prev";
  const std::string_view bytes(reinterpret_cast<const char*>(key.raw.data()), key.raw.size());

  ReplacedKeyfiles replaced;
  // Read before anything is written: a keyfile that cannot be read stops the install with both
  // files untouched.
  auto present = read_present_keyfile(path);
  if (!present) return fail("failed to write keyfile: " + present.error().message);
  replaced.keyfile = std::move(*present);
  // The key being replaced stays at hand: the secrets written under it are
  // readable again by putting it back. The same key installed again keeps
  // the earlier one there.
  if (replaced.keyfile && *replaced.keyfile != bytes) {
    auto earlier = read_present_keyfile(prev);
    if (!earlier) return fail("failed to write keyfile: " + earlier.error().message);
    replaced.prev = std::move(*earlier);
    // The old key reaches ".prev" before the keyfile is overwritten. If the second write fails,
    // the old key is still in the keyfile as well.
    VTRY(write_key_file_as(prev, *replaced.keyfile));
    // An empty `prev` alone could mean that no earlier file existed or that none was looked for;
    // this flag tells put_back_keyfiles that ".prev" was changed.
    replaced.prev_written = true;
  }
  VTRY(write_key_file_as(path, bytes));
  return replaced;
}

Status put_back_keyfiles(const std::string& data_dir, const ReplacedKeyfiles& replaced) {
  const std::string path = keyfile_path(data_dir);
  // With no keyfile before the install, going back means removing the new one. One already gone
  // counts as done, so the call can be repeated.
  if (replaced.keyfile) {
    VTRY(write_key_file_as(path, *replaced.keyfile));
  } else if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    return fail("failed to write keyfile: " + recovery_system_text(errno));
  }
  // ".prev" was not touched by the install, so it stays as it is.
  if (!replaced.prev_written) return {};
  const std::string prev = path + ".prev";
  if (replaced.prev) return write_key_file_as(prev, *replaced.prev);
  if (::unlink(prev.c_str()) != 0 && errno != ENOENT)
    return fail("failed to write keyfile: " + recovery_system_text(errno));
  return {};
}

}  // namespace vantorel::recovery
