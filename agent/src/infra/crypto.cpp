/*
 * Keeps the secret store's primitives: base64 in two alphabets, random bytes, the key file, and
 * authenticated encryption of single values. load_key_file reads the 32-byte key or creates it on
 * first use, and the shared read-only key it returns is what encrypt_secret and decrypt_secret
 * take. Encryption draws a new nonce and appends the tag to the ciphertext; decryption needs that
 * same nonce and gives text back only after the tag matches. Failures come back as results whose
 * messages carry the system's or OpenSSL's reason where there is one.
 */
#include "infra/crypto.hpp"

#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>

#include "common/text.hpp"
#include "infra/env.hpp"
#include "infra/log.hpp"

namespace vantorel {

namespace {

// Takes the oldest entry of the thread's OpenSSL error queue and drops the rest, so that leftovers
// do not turn up in the message of a later, unrelated failure.
std::string openssl_error() {
  unsigned long e = ERR_get_error();
  if (!e) return "unknown error";
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  ERR_clear_error();
  return buf;
}

struct CtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using Ctx = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

constexpr char kB64Url[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
constexpr char kB64Std[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Three bytes become four characters of 6 bits each. A tail of one byte gives two characters and a
// tail of two gives three; `pad` fills the group up to four. The bytes of "Ma" (77, 97) give the
// indexes 19, 22 and 4, so "TWE", or "TWE=" with padding.
std::string b64_encode(const std::uint8_t* d, std::size_t n, const char* alphabet, bool pad) {
  std::string out;
  out.reserve((n + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= n; i += 3) {
    std::uint32_t v = (d[i] << 16) | (d[i + 1] << 8) | d[i + 2];
    out.push_back(alphabet[(v >> 18) & 63]);
    out.push_back(alphabet[(v >> 12) & 63]);
    out.push_back(alphabet[(v >> 6) & 63]);
    out.push_back(alphabet[v & 63]);
  }
  if (i + 1 == n) {
    std::uint32_t v = d[i] << 16;
    out.push_back(alphabet[(v >> 18) & 63]);
    out.push_back(alphabet[(v >> 12) & 63]);
    if (pad) out.append("==");
  } else if (i + 2 == n) {
    std::uint32_t v = (d[i] << 16) | (d[i + 1] << 8);
    out.push_back(alphabet[(v >> 18) & 63]);
    out.push_back(alphabet[(v >> 12) & 63]);
    out.push_back(alphabet[(v >> 6) & 63]);
    if (pad) out.push_back('=');
  }
  return out;
}

// Strips trailing "=" first, so padding is optional for both alphabets. A character outside the
// alphabet, including white space or a line break, makes the whole text invalid.
std::optional<Bytes> b64_decode(std::string_view t, const char* alphabet) {
  int map[256];
  std::fill(std::begin(map), std::end(map), -1);
  for (int i = 0; i < 64; ++i) map[static_cast<unsigned char>(alphabet[i])] = i;
  while (!t.empty() && t.back() == '=') t.remove_suffix(1);
  // One leftover character carries 6 bits, too few for a byte, so no encoding has this length.
  if (t.size() % 4 == 1) return std::nullopt;
  Bytes out;
  out.reserve(t.size() * 3 / 4);
  std::uint32_t acc = 0;
  int bits = 0;
  for (char c : t) {
    int v = map[static_cast<unsigned char>(c)];
    if (v < 0) return std::nullopt;
    // Old bits shift out at the top of the 32-bit accumulator. That does no harm: at most 6 bits
    // are pending before a character is added, so at most 12 matter. Bits left over at the end are
    // dropped.
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>((acc >> bits) & 0xFF));
    }
  }
  return out;
}

}  // namespace

std::string base64url_encode(const std::uint8_t* data, std::size_t n) { return b64_encode(data, n, kB64Url, false); }
std::optional<Bytes> base64url_decode(std::string_view text) { return b64_decode(text, kB64Url); }
std::string base64_encode(const std::uint8_t* data, std::size_t n) { return b64_encode(data, n, kB64Std, true); }
std::optional<Bytes> base64_decode(std::string_view text) { return b64_decode(text, kB64Std); }

Status random_bytes(std::uint8_t* out, std::size_t n) {
  // An empty vector may have a null data pointer, so a request for nothing ends before OpenSSL is
  // called.
  if (n == 0) return {};
  if (RAND_bytes(out, static_cast<int>(n)) != 1) return fail("random source failed: " + openssl_error());
  return {};
}

Result<Bytes> random_bytes(std::size_t n) {
  Bytes b(n);
  VTRY(random_bytes(b.data(), n));
  return b;
}

Result<std::shared_ptr<const SecretKey>> load_key_file(const std::string& data_dir) {
  namespace fs = std::filesystem;
  std::string path = (fs::path(data_dir) / "keyfile").string();
  auto key = std::make_shared<SecretKey>();
  struct stat st {};
  // lstat looks at the name itself, so a keyfile that is a dangling link counts as present and
  // fails at open instead of leading to a new key.
  if (::lstat(path.c_str(), &st) == 0) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return fail(path + ": " + std::strerror(errno));
    struct stat opened {};
    // Asks about the opened descriptor, not the path, so the mode and size checked below belong to
    // the very file that is read.
    if (::fstat(fd, &opened) != 0) {
      // close may change errno, so it is saved first.
      int e = errno;
      ::close(fd);
      return fail(path + ": " + std::strerror(e));
    }
    // The key decrypts every stored secret: say so when others may read it
    // (its permissions are left as the user set them).
    if (opened.st_mode & (S_IRWXG | S_IRWXO))
      log::warn("keyfile is readable by other users",
                {{"path", path}, {"mode", fmt::format("{:04o}", opened.st_mode & 07777)}});
    // A regular file's length is known without reading it; anything else is
    // read up to one byte past the key.
    if (S_ISREG(opened.st_mode) && opened.st_size != 32) {
      ::close(fd);
      return fail("keyfile is " + std::to_string(opened.st_size) + " bytes, expected 32");
    }
    std::string content;
    char buf[64];
    // Ends at end of file or once more than 32 bytes are held, so an endless source such as a
    // device cannot keep it going. With exactly 32 bytes it reads once more to learn whether
    // anything follows. The exact total past 32 depends on the chunk size, hence "more than 32" in
    // the message.
    while (content.size() <= 32) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0) {
        if (errno == EINTR) continue;
        int e = errno;
        ::close(fd);
        return fail(path + ": " + std::strerror(e));
      }
      if (n == 0) break;
      content.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    if (content.size() != 32) {
      std::string length = std::to_string(content.size());
      if (content.size() > 32) length = "more than 32";
      return fail("keyfile is " + length + " bytes, expected 32");
    }
    std::memcpy(key->raw.data(), content.data(), 32);
  } else {
    // The key is drawn before the file is opened, so no file is created until there are 32 bytes
    // to put in it.
    VTRY(random_bytes(key->raw.data(), 32));
    // O_EXCL makes this fail if the file has appeared since the lstat above, for instance from a
    // second process, so an existing key is not overwritten.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return fail(path + ": " + std::strerror(errno));
    std::size_t off = 0;
    while (off < 32) {
      // write may take fewer bytes than offered; `off` marks where the next call goes on.
      ssize_t n = ::write(fd, key->raw.data() + off, 32 - off);
      if (n < 0) {
        if (errno == EINTR) continue;
        int e = errno;
        ::close(fd);
        return fail(path + ": " + std::strerror(e));
      }
      off += static_cast<std::size_t>(n);
    }
    if (::fsync(fd) != 0 || ::close(fd) != 0) return fail(path + ": " + std::strerror(errno));
    log::info("created encryption keyfile", {{"path", path}});
  }
  return std::shared_ptr<const SecretKey>(std::move(key));
}

Result<EncryptedSecret> encrypt_secret(const SecretKey& key, std::string_view plaintext) {
  EncryptedSecret out;
  // GCM breaks down if a nonce is used twice under one key, so each call draws a new one, and the
  // caller must store it beside the ciphertext.
  out.nonce = VTRY(random_bytes(12));
  Ctx ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return fail("encrypt failed: " + openssl_error());
  // The order matters: the cipher is chosen first, then the nonce length, and only then are the
  // key and nonce given.
  if (EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, 12, nullptr) != 1 ||
      EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, key.raw.data(), out.nonce.data()) != 1)
    return fail("encrypt failed: " + openssl_error());
  // Room for the text and the tag. GCM adds no block padding, so 5 bytes of text give 21 bytes,
  // with the tag at offset 5; empty text gives the tag alone.
  out.ciphertext.resize(plaintext.size() + 16);
  int len = 0, total = 0;
  if (!plaintext.empty()) {
    if (EVP_EncryptUpdate(ctx.get(), out.ciphertext.data(), &len,
                          reinterpret_cast<const unsigned char*>(plaintext.data()),
                          static_cast<int>(plaintext.size())) != 1)
      return fail("encrypt failed: " + openssl_error());
    total = len;
  }
  if (EVP_EncryptFinal_ex(ctx.get(), out.ciphertext.data() + total, &len) != 1)
    return fail("encrypt failed: " + openssl_error());
  total += len;
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, 16, out.ciphertext.data() + total) != 1)
    return fail("encrypt failed: " + openssl_error());
  out.ciphertext.resize(static_cast<std::size_t>(total) + 16);
  return out;
}

Result<std::string> decrypt_secret(const SecretKey& key, const Bytes& ciphertext, const Bytes& nonce) {
  if (nonce.size() != 12) return fail("decrypt failed: nonce must be 12 bytes");
  if (ciphertext.size() < 16) return fail("decrypt failed: ciphertext shorter than the tag");
  // The reverse of the layout encrypt_secret writes: 21 bytes are 5 of text and 16 of tag.
  std::size_t body = ciphertext.size() - 16;
  Ctx ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return fail("decrypt failed: " + openssl_error());
  if (EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, 12, nullptr) != 1 ||
      EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key.raw.data(), nonce.data()) != 1)
    return fail("decrypt failed: " + openssl_error());
  std::string plain(body, '\0');
  int len = 0, total = 0;
  if (body) {
    // The output is not yet authenticated at this point and must not leave the function before
    // EVP_DecryptFinal_ex succeeds.
    if (EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(plain.data()), &len, ciphertext.data(),
                          static_cast<int>(body)) != 1)
      return fail("decrypt failed: " + openssl_error());
    total = len;
  }
  // The expected tag has to be set before the final call, which compares it. The cast is needed
  // because the control call takes a non-const pointer; it only reads the tag.
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, 16, const_cast<std::uint8_t*>(ciphertext.data() + body)) !=
      1)
    return fail("decrypt failed: " + openssl_error());
  // A wrong key, a wrong nonce and a changed ciphertext all end here and cannot be told apart.
  if (EVP_DecryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(plain.data()) + total, &len) != 1) {
    ERR_clear_error();
    return fail("decrypt failed: authentication failed");
  }
  plain.resize(static_cast<std::size_t>(total + len));
  // encrypt_secret takes any bytes, but only valid UTF-8 is handed back here.
  if (!text::is_valid_utf8(plain)) return fail("invalid utf-8 in decrypted secret");
  return plain;
}

}  // namespace vantorel
