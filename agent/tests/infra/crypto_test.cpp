/*
 * Exercises the encryption of stored secrets, the file that holds their key, and the base64
 * helpers. Encrypting yields a 12-byte nonce and a ciphertext with a 16-byte tag at its end, and
 * decrypting needs both plus the same key. The key comes from a 32-byte file that the first load
 * creates and a later load reads back. Failures come back as error values whose messages the tests
 * compare, so rewording a message breaks them.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "infra/crypto.hpp"
#include "support.hpp"

namespace vantorel {
namespace {

using test::TempDir;

// Takes two digits at a time, so an odd last digit is dropped: "caf" gives the single byte 0xca. A
// pair that starts with no hex digit makes std::stoi throw.
Bytes hex(std::string_view h) {
  Bytes out;
  for (std::size_t i = 0; i + 1 < h.size(); i += 2)
    out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
  return out;
}

TEST(SecretStore, NistGcmVectorDecrypts) {
  // NIST GCM test case 16 shape (AES-256, 96-bit IV), without associated data:
  // test case 15 of the original GCM paper.
  SecretKey key;
  auto k = hex("feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308");
  // The copy has no bounds check, so the literal must not be longer than key.raw: 64 digits make
  // 32 bytes.
  std::copy(k.begin(), k.end(), key.raw.begin());
  auto iv = hex("cafebabefacedbaddecaf888");
  auto ct =
      hex("522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa8cb08e48590dbb3da7b08b1056828838c5f61e6393ba"
          "7a0abcc9f662898015ad"
          "b094dac5d93471bdec1a502270e3cc6c");
  // The vector's plaintext is binary, so the tag verifies and only the
  // UTF-8 check of stored texts refuses it; a flipped tag bit fails the tag.
  auto plain = decrypt_secret(key, ct, iv);
  ASSERT_FALSE(plain);
  EXPECT_EQ(plain.error().message, "invalid utf-8 in decrypted secret");
  // The tag is the end of the ciphertext, so this changes the tag and leaves the encrypted text as
  // it was.
  ct.back() ^= 1;
  auto tampered = decrypt_secret(key, ct, iv);
  ASSERT_FALSE(tampered);
  // rfind with position 0 can match only at the start, which makes this a prefix test; the rest of
  // the message is left open.
  EXPECT_EQ(tampered.error().message.rfind("decrypt failed: ", 0), 0u);
}

TEST(SecretStore, RoundTripWithFreshNonces) {
  SecretKey key;
  key.raw.fill(7);
  for (std::string text : {std::string(), std::string("token-abc"), std::string(5000, 'x')}) {
    auto a = encrypt_secret(key, text);
    auto b = encrypt_secret(key, text);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->nonce.size(), 12u);
    // GCM does not pad, so the length grows by the tag alone: an empty text gives 16 bytes and
    // 5000 characters give 5016.
    EXPECT_EQ(a->ciphertext.size(), text.size() + 16);
    // Key and text are the same for both calls, so the nonce must differ: repeating one under the
    // same GCM key exposes how the texts relate and weakens the tag.
    EXPECT_NE(a->nonce, b->nonce);
    EXPECT_EQ(*decrypt_secret(key, a->ciphertext, a->nonce), text);
  }
}

TEST(SecretStore, AnyAlteredBitOrWrongKeyOrBadNonceFails) {
  SecretKey key;
  key.raw.fill(1);
  auto e = *encrypt_secret(key, "secret");
  // Runs over 6 bytes of text and 16 of tag, 22 in all, starting from a fresh copy so that one bit
  // differs each time.
  for (std::size_t i = 0; i < e.ciphertext.size(); ++i) {
    auto ct = e.ciphertext;
    ct[i] ^= 0x01;
    auto r = decrypt_secret(key, ct, e.nonce);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message.rfind("decrypt failed: ", 0), 0u);
  }
  auto nonce = e.nonce;
  nonce[0] ^= 0x80;
  EXPECT_FALSE(decrypt_secret(key, e.ciphertext, nonce));
  SecretKey other;
  other.raw.fill(2);
  EXPECT_FALSE(decrypt_secret(other, e.ciphertext, e.nonce));
  for (std::size_t n : {11u, 13u, 0u}) EXPECT_FALSE(decrypt_secret(key, e.ciphertext, Bytes(n, 0)));
  // 15 bytes cannot even hold the tag, so this must be an error and not a length that wraps below
  // zero.
  EXPECT_FALSE(decrypt_secret(key, Bytes(15, 0), e.nonce));
}

TEST(KeyFile, CreatedOnceWith0600AndReadBack) {
  TempDir dir;
  auto first = load_key_file(dir.path().string());
  ASSERT_TRUE(first) << first.error().message;
  struct stat st {};
  ASSERT_EQ(::stat((dir / "keyfile").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_size, 32);
  // The directory now holds the file, so this load must return the stored key; a new one would
  // make earlier secrets unreadable.
  auto second = load_key_file(dir.path().string());
  ASSERT_TRUE(second);
  EXPECT_EQ((*first)->raw, (*second)->raw);
}

TEST(KeyFile, WrongLengthOrDirectoryIsAnErrorAndLeftAlone) {
  // An empty file counts as a wrong length, not as a missing file to be filled with a new key.
  for (std::size_t len : {0u, 31u, 33u}) {
    TempDir dir;
    std::string content(len, 'k');
    test::write_file(dir / "keyfile", content);
    auto r = load_key_file(dir.path().string());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "keyfile is " + std::to_string(len) + " bytes, expected 32");
    EXPECT_EQ(test::read_file(dir / "keyfile"), content);
  }
  TempDir dir;
  std::filesystem::create_directory(dir / "keyfile");
  EXPECT_FALSE(load_key_file(dir.path().string()));
}

TEST(Base64, UrlSafeWithoutPaddingAndStandard) {
  struct Case {
    std::string in, url, std_;
  };
  // The last case tells the alphabets apart: fb ff splits into the 6-bit values 62, 63 and 60,
  // which are "-_8" in the URL form and "+/8" in the standard one.
  for (auto& c : std::vector<Case>{{"", "", ""},
                                   {"f", "Zg", "Zg=="},
                                   {"fo", "Zm8", "Zm8="},
                                   {"foo", "Zm9v", "Zm9v"},
                                   {"\xfb\xff", "-_8", "+/8="}}) {
    Bytes b(c.in.begin(), c.in.end());
    EXPECT_EQ(base64url_encode(b), c.url);
    EXPECT_EQ(base64_encode(b.data(), b.size()), c.std_);
    EXPECT_EQ(*base64url_decode(c.url), b);
    EXPECT_EQ(*base64_decode(c.std_), b);
  }
  EXPECT_FALSE(base64url_decode("a$b"));
  // 32 bytes are 256 bits, and 256 / 6 rounded up is 43 characters without padding.
  EXPECT_EQ(base64url_encode(Bytes(32, 0)).size(), 43u);
}

}  // namespace
}  // namespace vantorel
