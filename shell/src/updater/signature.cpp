/*
 * Decodes minisign keys and signatures and checks them against package bytes with OpenSSL. The
 * parsers reduce each accepted text form to the same lines, decode the base64 and copy out the
 * fixed-size fields. Verification then runs in a fixed order: the key ids must match, the file
 * signature must hold, and last the global signature must cover the trusted comment.
 * verify_trusted_comment skips the middle step. trusted_field only reads text, so its answer can
 * be relied on only after one of the checks has succeeded.
 */
#include "updater/signature.hpp"

#include <openssl/evp.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

namespace vantorel::updater {

namespace signature_detail {

constexpr std::string_view kUntrusted = "untrusted comment: ";
constexpr std::string_view kTrusted = "trusted comment: ";

// Gives -1 for characters outside the alphabet. That includes '=', so padding in a wrong place is
// refused by base64_decode's test for negative values.
int base64_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// The text's lines without their line ends ("\n" or "\r\n"); a last line
// without a line end counts, empty trailing lines do not.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  while (!lines.empty() && lines.back().empty()) lines.pop_back();
  return lines;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r' || s.front() == '\n'))
    s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

// Lets unique_ptr free the OpenSSL object on each return path, early failures included.
struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
};

// sig must point to 64 bytes, as that length is fixed in the call. Ed25519 does its own hashing,
// so the digest argument stays null and the message goes in with a single call. A setup failure
// also gives false, so callers cannot tell it from a bad signature.
bool ed25519_verify(const PublicKey& key, const std::uint8_t* sig, const std::uint8_t* msg, std::size_t len) {
  std::unique_ptr<EVP_PKEY, PkeyFree> pkey(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.key.data(), key.key.size()));
  if (!pkey) return false;
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) return false;
  return EVP_DigestVerify(ctx.get(), sig, 64, msg, len) == 1;
}

Result<void> check_common(const Signature& signature, const PublicKey& key) {
  if (signature.key_id != key.key_id) return fail("the package was signed with another key than the update key");
  return {};
}

// The global signature covers the file signature and the trusted comment.
Result<void> check_global(const Signature& signature, const PublicKey& key) {
  // Rebuilds the signed message: the 64 raw signature bytes followed directly by the comment text,
  // without its "trusted comment: " prefix. Changing one character of the comment, such as a digit
  // of the version in it, makes the check fail.
  std::string message(reinterpret_cast<const char*>(signature.signature.data()), signature.signature.size());
  message += signature.trusted_comment;
  if (!ed25519_verify(key, signature.global_signature.data(), reinterpret_cast<const std::uint8_t*>(message.data()),
                      message.size()))
    return fail("signature check failed: the trusted comment does not verify");
  return {};
}

Result<std::array<std::uint8_t, 64>> blake2b512_fd(int fd) {
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_blake2b512(), nullptr) != 1) return fail("BLAKE2b-512 is unavailable");
  std::vector<char> buffer(1 << 16);
  off_t offset = 0;
  for (;;) {
    // pread takes its own offset, so hashing starts at byte 0 wherever the descriptor stands. A
    // short read is fine: offset advances by the n bytes that arrived, and 0 marks the end of the
    // file.
    ssize_t n = ::pread(fd, buffer.data(), buffer.size(), offset);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(std::string("cannot read the package: ") + std::strerror(errno));
    }
    if (n == 0) break;
    EVP_DigestUpdate(ctx.get(), buffer.data(), static_cast<std::size_t>(n));
    offset += n;
  }
  std::array<std::uint8_t, 64> digest{};
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(ctx.get(), digest.data(), &len) != 1 || len != digest.size())
    return fail("BLAKE2b-512 failed");
  return digest;
}

std::array<std::uint8_t, 64> blake2b512(std::string_view data) {
  std::array<std::uint8_t, 64> digest{};
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), digest.data(), &len, EVP_blake2b512(), nullptr);
  return digest;
}

Result<void> bad_file_signature() { return fail("signature check failed: the package does not match its signature"); }

}  // namespace signature_detail

using namespace signature_detail;

Result<std::string> base64_decode(std::string_view text) {
  if (text.empty() || text.size() % 4 != 0) return fail("malformed base64");
  std::string out;
  out.reserve(text.size() / 4 * 3);
  // Each group of four characters carries 24 bits, which give three bytes minus one per padding
  // sign. "QQ==" has the values 16 and 16, so n is 0x410000 and only the byte 0x41, "A", is kept.
  for (std::size_t i = 0; i < text.size(); i += 4) {
    int v[4];
    int pad = 0;
    for (int j = 0; j < 4; ++j) {
      char c = text[i + j];
      if (c == '=' && i + 4 == text.size() && j >= 2) {
        v[j] = 0;
        ++pad;
        continue;
      }
      if (pad > 0) return fail("malformed base64");  // data after padding
      v[j] = base64_value(c);
      if (v[j] < 0) return fail("malformed base64");
    }
    std::uint32_t n = (v[0] << 18) | (v[1] << 12) | (v[2] << 6) | v[3];
    out.push_back(static_cast<char>((n >> 16) & 0xff));
    if (pad < 2) out.push_back(static_cast<char>((n >> 8) & 0xff));
    if (pad < 1) out.push_back(static_cast<char>(n & 0xff));
    // Unused bits in front of the padding must be zero (one encoding per value).
    if ((pad == 1 && (v[2] & 0x3)) || (pad == 2 && (v[1] & 0xf))) return fail("malformed base64");
  }
  return out;
}

Result<PublicKey> parse_public_key(std::string_view text) {
  text = trim(text);
  if (text.empty()) return fail("no update public key was built in");
  // Owns the decoded text that key_line may point into, so it has to live as long as key_line is
  // used.
  std::string decoded_file;
  std::string_view key_line = text;
  // A key line alone is 56 characters, the base64 of 42 bytes, so a one-line text of another
  // length is taken for the encoded file.
  if (text.find('\n') != std::string_view::npos || text.starts_with(kUntrusted)) {
    auto lines = lines_of(text);
    if (lines.size() != 2 || !lines[0].starts_with(kUntrusted))
      return fail("invalid update public key: not a minisign public key");
    key_line = lines[1];
  } else if (text.size() != 56) {
    // The whole key file, base64-encoded.
    auto file = base64_decode(text);
    if (!file || !trim(*file).starts_with(kUntrusted))
      return fail("invalid update public key: not a minisign public key");
    decoded_file = std::move(*file);
    auto lines = lines_of(trim(decoded_file));
    if (lines.size() != 2) return fail("invalid update public key: not a minisign public key");
    key_line = lines[1];
  }
  // The 42 bytes are 2 of algorithm, 8 of key id and 32 of key, hence the copy offsets 2 and 10.
  // The size has to be checked first because memcpy does not check it.
  auto raw = base64_decode(trim(key_line));
  if (!raw || raw->size() != 42 || raw->compare(0, 2, "Ed") != 0)
    return fail("invalid update public key: not a minisign Ed25519 key");
  PublicKey key;
  std::memcpy(key.key_id.data(), raw->data() + 2, 8);
  std::memcpy(key.key.data(), raw->data() + 10, 32);
  return key;
}

Result<Signature> parse_signature(std::string_view text) {
  text = trim(text);
  std::string decoded;
  // A plain file shows its comment prefix; other text must be base64 of the file. text then points
  // into decoded, so the fields are copied into out before decoded goes away.
  if (!text.starts_with(kUntrusted)) {
    auto file = base64_decode(text);
    if (!file) return fail("malformed signature: not base64 of a minisign signature");
    decoded = std::move(*file);
    text = decoded;
  }
  auto lines = lines_of(text);
  if (lines.size() != 4 || !lines[0].starts_with(kUntrusted) || !lines[2].starts_with(kTrusted))
    return fail("malformed signature: not a minisign signature");
  auto sig = base64_decode(lines[1]);
  // 74 is 2 bytes of algorithm, 8 of key id and 64 of signature.
  if (!sig || sig->size() != 74) return fail("malformed signature: bad signature line");
  auto global = base64_decode(lines[3]);
  if (!global || global->size() != 64) return fail("malformed signature: bad global signature line");
  Signature out;
  if (sig->compare(0, 2, "ED") == 0)
    out.algorithm = SignatureAlgorithm::prehashed;
  else if (sig->compare(0, 2, "Ed") == 0)
    out.algorithm = SignatureAlgorithm::legacy;
  else
    return fail("malformed signature: unknown signature algorithm");
  std::memcpy(out.key_id.data(), sig->data() + 2, 8);
  std::memcpy(out.signature.data(), sig->data() + 10, 64);
  // Stored without the prefix, the form check_global needs. Spaces at either end of the comment
  // stay, since they are signed too.
  out.trusted_comment = std::string(lines[2].substr(kTrusted.size()));
  std::memcpy(out.global_signature.data(), global->data(), 64);
  return out;
}

Result<void> verify_trusted_comment(const Signature& signature, const PublicKey& key) {
  if (auto ok = check_common(signature, key); !ok) return ok;
  return check_global(signature, key);
}

// The returned view points into signature.trusted_comment, so the signature must outlive it.
std::optional<std::string_view> trusted_field(const Signature& signature, std::string_view name) {
  std::string_view rest = signature.trusted_comment;
  while (!rest.empty()) {
    auto end = rest.find_first_of(" \t");
    std::string_view field = rest.substr(0, end);
    // The name must be followed at once by a colon, so "version" matches "version:1.4.0" but not
    // "versions:1". The first match wins, and a bare "version:" gives an empty value, not nullopt.
    if (field.size() > name.size() && field.starts_with(name) && field[name.size()] == ':')
      return field.substr(name.size() + 1);
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return std::nullopt;
}

Result<void> verify_bytes(std::string_view data, const Signature& signature, const PublicKey& key) {
  if (auto ok = check_common(signature, key); !ok) return ok;
  bool good = false;
  if (signature.algorithm == SignatureAlgorithm::prehashed) {
    auto digest = blake2b512(data);
    good = ed25519_verify(key, signature.signature.data(), digest.data(), digest.size());
  } else {
    good = ed25519_verify(key, signature.signature.data(), reinterpret_cast<const std::uint8_t*>(data.data()),
                          data.size());
  }
  if (!good) return bad_file_signature();
  return check_global(signature, key);
}

Result<void> verify_fd(int fd, const Signature& signature, const PublicKey& key) {
  if (auto ok = check_common(signature, key); !ok) return ok;
  if (signature.algorithm == SignatureAlgorithm::prehashed) {
    auto digest = blake2b512_fd(fd);
    // A read error is passed on as itself, so it is not mistaken for a bad signature.
    if (!digest) return std::unexpected(digest.error());
    if (!ed25519_verify(key, signature.signature.data(), digest->data(), digest->size())) return bad_file_signature();
    return check_global(signature, key);
  }
  // The legacy form signs the whole file in one call: map it.
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail(std::string("cannot read the package: ") + std::strerror(errno));
  std::size_t size = static_cast<std::size_t>(st.st_size);
  // mmap refuses a length of 0, so an empty file is checked as empty data.
  if (size == 0) return verify_bytes({}, signature, key);
  void* map = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
  if (map == MAP_FAILED) return fail(std::string("cannot read the package: ") + std::strerror(errno));
  // Verification has to end before the munmap below. The result holds no view into the mapping,
  // only an error text if it failed.
  auto result = verify_bytes(std::string_view(static_cast<const char*>(map), size), signature, key);
  ::munmap(map, size);
  return result;
}

}  // namespace vantorel::updater
