// The signature check against the real minisign: keys and signatures are
// made with the minisign command, and every verdict of ours must be the one
// `minisign -V` gives on the same file and signature.
#include <fcntl.h>
#include <unistd.h>

#include <functional>

#include <gtest/gtest.h>

#include "support.hpp"
#include "updater/signature.hpp"

namespace vantorel::updater_test {
namespace {

using updater::parse_public_key;
using updater::parse_signature;

// Making a key pair starts a minisign process, so the two pairs and their directory are made once
// for the suite and shared by its tests. They are pointers so that nothing runs before
// SetUpTestSuite.
class SignatureTest : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    dir_ = new test_files::TempDir();
    key_ = new MinisignKey(make_key(dir_->path(), "release"));
    other_ = new MinisignKey(make_key(dir_->path(), "other"));
  }
  static void TearDownTestSuite() {
    delete key_;
    delete other_;
    delete dir_;
  }
  static test_files::TempDir* dir_;
  static MinisignKey* key_;
  static MinisignKey* other_;
};
test_files::TempDir* SignatureTest::dir_ = nullptr;
MinisignKey* SignatureTest::key_ = nullptr;
MinisignKey* SignatureTest::other_ = nullptr;

// Replaces line `n` (0-based) of a .minisig text.
std::string with_line(const std::string& sig, int n, const std::function<std::string(std::string)>& change) {
  std::string out;
  std::size_t start = 0;
  // A final newline does not count as the start of another line, since the loop stops at the end
  // of the text. On a last line without a newline, `end` is npos, substr takes the rest and the
  // loop breaks; the output still gets a newline there.
  for (int i = 0; start < sig.size(); ++i) {
    auto end = sig.find('\n', start);
    std::string line = sig.substr(start, end - start);
    out += (i == n ? change(line) : line) + "\n";
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return out;
}

std::string line_of(const std::string& text, int n) {
  std::size_t start = 0;
  // The text must have more than `n` lines. A failed find gives npos, npos + 1 wraps to 0, and the
  // walk would start over at the first line.
  for (int i = 0; i < n; ++i) start = text.find('\n', start) + 1;
  return text.substr(start, text.find('\n', start) - start);
}

struct SignatureCase {
  const char* name;
  bool legacy;                                                    // sign with -l
  bool other_key;                                                 // sign with another key than the one checked against
  bool tamper_file;                                               // change a byte of the file after signing
  // An empty function does not mean "no edit" (that is `unchanged`): it makes the test put another
  // signature's trusted comment into this one.
  std::function<std::string(const std::string&)> edit_signature;  // applied to the .minisig text
  bool accepted;
  const char* error;  // part of our error text when refused
};

std::string unchanged(const std::string& s) { return s; }

TEST_F(SignatureTest, VerdictsAgreeWithMinisign) {
  const SignatureCase cases[] = {
      {"good prehashed", false, false, false, unchanged, true, ""},
      {"good legacy", true, false, false, unchanged, true, ""},
      {"tampered file", false, false, true, unchanged, false, "does not match its signature"},
      {"tampered file, legacy", true, false, true, unchanged, false, "does not match its signature"},
      {"tampered trusted comment", false, false, false,
       [](const std::string& s) { return with_line(s, 2, [](std::string l) { return l + " (edited)"; }); }, false,
       "trusted comment does not verify"},
      {"wrong key id", false, true, false, unchanged, false, "another key"},
      {"malformed base64", false, false, false,
       [](const std::string& s) { return with_line(s, 1, [](std::string l) { return l.replace(4, 1, "*"); }); }, false,
       "malformed signature"},
      {"truncated signature line", false, false, false,
       [](const std::string& s) { return with_line(s, 1, [](std::string l) { return l.substr(0, l.size() - 4); }); },
       false, "malformed signature"},
      {"global signature of another trusted comment", false, false, false, nullptr, false,
       "trusted comment does not verify"},
  };
  int index = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto file = dir_->path() / ("package-" + std::to_string(index++));
    // `index` was already raised above, so package-0 ends in "1", package-1 in "2" and so on: no
    // two cases sign the same bytes.
    std::string content = "package bytes\n" + std::string(100000, 'x') + std::to_string(index);
    test_files::write_file(file, content);
    std::string sig = sign(file, c.other_key ? *other_ : *key_, c.legacy);
    if (c.edit_signature) {
      sig = c.edit_signature(sig);
    } else {
      // The trusted comment of a second signature under the first one's global signature.
      std::string second = sign(file, *key_, c.legacy, "another comment");
      sig = with_line(sig, 2, [&](std::string) { return line_of(second, 2); });
    }
    if (c.tamper_file) {
      // Turns the "g" of "package" into "f". The file is rewritten too, so that minisign,
      // verify_bytes and verify_fd judge the same changed bytes.
      content[5] ^= 1;
      test_files::write_file(file, content);
    }

    // Checks the table itself first: a wrong expectation shows up here, apart from a wrong verdict
    // of the updater below.
    EXPECT_EQ(minisign_accepts(file, sig, *key_), c.accepted) << "minisign -V disagrees with the table";

    auto key = parse_public_key(key_->public_text());
    ASSERT_TRUE(key) << key.error();
    auto parsed = parse_signature(sig);
    // A refusal may come from parsing or from verifying. Both are folded into one result, so the
    // table's error text is compared the same way for a malformed signature and for a bad one.
    updater::Result<void> verdict =
        parsed ? updater::verify_bytes(content, *parsed, *key) : updater::Result<void>(std::unexpected(parsed.error()));
    EXPECT_EQ(verdict.has_value(), c.accepted) << (verdict ? "" : verdict.error());
    if (!verdict) {
      EXPECT_NE(verdict.error().find(c.error), std::string::npos) << verdict.error();
    }

    // The file check reads the file itself: the same verdict.
    if (parsed) {
      int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
      ASSERT_GE(fd, 0);
      EXPECT_EQ(updater::verify_fd(fd, *parsed, *key).has_value(), c.accepted);
      ::close(fd);
    }
    // The manifest carries the signature base64-encoded: the same verdict.
    auto encoded = parse_signature(base64(sig));
    // Wrapping the text in base64 must not change whether it parses: a signature refused as plain
    // text has to be refused here as well.
    EXPECT_EQ(encoded.has_value(), parsed.has_value());
    if (encoded) {
      EXPECT_EQ(updater::verify_bytes(content, *encoded, *key).has_value(), c.accepted);
    }
  }
}

TEST_F(SignatureTest, EmptyFileSignsAndVerifies) {
  auto file = dir_->path() / "empty";
  test_files::write_file(file, "");
  // Prehashed and legacy signatures are computed differently, over a hash of the file or over its
  // bytes, so the zero-length input is tried with both.
  for (bool legacy : {false, true}) {
    std::string sig = sign(file, *key_, legacy);
    ASSERT_TRUE(minisign_accepts(file, sig, *key_));
    auto key = parse_public_key(key_->public_text());
    auto parsed = parse_signature(sig);
    ASSERT_TRUE(key && parsed);
    int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_TRUE(updater::verify_fd(fd, *parsed, *key)) << legacy;
    ::close(fd);
  }
}

TEST_F(SignatureTest, PublicKeyForms) {
  auto reference = parse_public_key(key_->public_text());
  ASSERT_TRUE(reference) << reference.error();
  // The file's text, its key line, and the whole file base64-encoded (152 characters).
  const std::string forms[] = {key_->public_text(), key_->key_line(), "  " + key_->key_line() + "\n",
                               base64(key_->public_text())};
  // 152 characters are 38 groups of four, which stand for 112 to 114 bytes: the comment line, the
  // 56-character key line and their newlines.
  EXPECT_EQ(base64(key_->public_text()).size(), 152u);
  for (const auto& form : forms) {
    auto key = parse_public_key(form);
    ASSERT_TRUE(key) << form << ": " << key.error();
    EXPECT_EQ(key->key, reference->key);
    EXPECT_EQ(key->key_id, reference->key_id);
  }
  auto other = parse_public_key(other_->key_line());
  ASSERT_TRUE(other);
  EXPECT_NE(other->key_id, reference->key_id);

  struct Bad {
    std::string text;
    const char* error;
  };
  // Blank text counts as no key at all and gets its own message; other text that does not parse is
  // an invalid key. The fourth entry keeps the right length of 56 but ends in a character outside
  // the alphabet, and the last decodes cleanly to a key line of just three bytes.
  const Bad bad[] = {
      {"", "no update public key was built in"},
      {"   \n", "no update public key was built in"},
      {"not a key", "invalid update public key"},
      {key_->key_line().substr(0, 55) + "*", "invalid update public key"},
      {"untrusted comment: x\n", "invalid update public key"},
      {test_files::read_file(key_->secret_file), "invalid update public key"},
      {base64("untrusted comment: x\nAAAA\n"), "invalid update public key"},
  };
  for (const auto& b : bad) {
    auto key = parse_public_key(b.text);
    ASSERT_FALSE(key) << b.text;
    EXPECT_NE(key.error().find(b.error), std::string::npos) << key.error();
  }
}

// The version field is one whole field of the trusted comment, whatever
// else the signer put there (minisign's own fields are tab-separated).
TEST(TrustedFieldTest, FindsOnlyAWholeField) {
  // A field starts at the beginning or after a space or tab and ends at the next one, so
  // "file:version:1.4.0" has no version field. The first match wins when there are two, and
  // "version:" gives an empty value, which is not the same as a missing field.
  struct Case {
    const char* comment;
    std::optional<std::string> version;
  };
  const Case cases[] = {
      {"version:1.4.0", "1.4.0"},
      {"timestamp:1700000000\tfile:vantorel-shell\tversion:1.4.0\thashed", "1.4.0"},
      {"release version:1.4.0 of vantorel", "1.4.0"},
      {"version:1.4.0 version:9.9.9", "1.4.0"},
      {"version:", ""},
      {"versions:1.4.0", std::nullopt},
      {"file:version:1.4.0", std::nullopt},
      {"version 1.4.0", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    updater::Signature sig;
    sig.trusted_comment = c.comment;
    auto field = updater::trusted_field(sig, "version");
    // Compared as optionals, so that an empty value and no value stay different results.
    EXPECT_EQ(field ? std::optional<std::string>(std::string(*field)) : std::nullopt, c.version) << c.comment;
  }
}

TEST(Base64Test, StrictDecoding) {
  struct Case {
    const char* text;
    std::optional<std::string> bytes;
  };
  // "TR==" is refused because R is 17, binary 010001, and its low four bits fall outside the
  // single decoded byte; "TQ==" has zeros there. "TWE9" is no padding case: its last character
  // decodes to a real "=" byte. Empty text is refused rather than decoded to nothing.
  const Case cases[] = {
      {"TWFu", "Man"},
      {"TWE=", "Ma"},
      {"TQ==", "M"},
      {"", std::nullopt},
      {"TWF", std::nullopt},
      {"TW=u", std::nullopt},
      {"TWF u", std::nullopt},
      {"TR==", std::nullopt},
      {"TWE9", "Ma="},
      {"T===", std::nullopt},
      {"TQ==TQ==", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = updater::base64_decode(c.text);
    EXPECT_EQ(got.has_value(), c.bytes.has_value()) << c.text;
    if (got && c.bytes) {
      EXPECT_EQ(*got, *c.bytes) << c.text;
    }
  }
}

}  // namespace
}  // namespace vantorel::updater_test
