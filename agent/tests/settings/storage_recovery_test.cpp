// The recovery code over real HTTP with a fake relay: the code's form, the
// escrow upload (which never carries the code), the key derivation checked
// against the argon2 command, the restore that replaces `keyfile` whole and
// keeps the key it replaces, and every failure leaving `keyfile` as it was.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "core/app_state.hpp"
#include "db/sqlite.hpp"
#include "fakes/log_capture.hpp"
#include "infra/crypto.hpp"
#include "infra/process.hpp"
#include "infra/recovery.hpp"
#include "relay/escrow.hpp"
#include "storage_rig.hpp"

namespace vantorel::test {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// A RecoveryRig joins a server to a fake relay with two keys that may differ: the one the server
// runs with and the one in the keyfile. Regenerating seals the running key under a fresh code and
// uploads it to FakeEscrowStore; restoring takes the last upload back, opens it with the code,
// writes the keyfile, keeps the key it replaces as keyfile.prev and puts the restored key to use.
// The tests then compare key bytes, the entries of the data directory and the database rows, with
// their own AES-GCM and the argon2 command as second opinions on the cryptography.
const std::regex kRecoveryCodeForm("^[A-HJ-NP-Z2-9]{4}(-[A-HJ-NP-Z2-9]{4}){3}$");
const char* kRestoredReply = R"({"ok":true,"message":"Keyfile restored successfully. Recovered secrets are in use."})";
const char* kUnpairedRecoveryReply =
    R"({"ok":false,"error":"relay_url, relay_code, and relay_token must be configured"})";

// Byte i is seed + 7 * i modulo 256, so different seeds give keys that differ in every byte: seed
// 1 starts 1, 8, 15, and seed 200 wraps to 0 at i = 8.
SecretKey test_key(std::uint8_t seed) {
  SecretKey k;
  for (std::size_t i = 0; i < k.raw.size(); ++i) k.raw[i] = static_cast<std::uint8_t>(seed + 7 * i);
  return k;
}
std::string test_key_bytes(const SecretKey& k) { return std::string(k.raw.begin(), k.raw.end()); }

// AES-256-GCM written out here, apart from the code under test: the
// ciphertext with its tag, or the plaintext (none when the tag is wrong).
Bytes test_gcm_seal(const std::array<std::uint8_t, 32>& key, const Bytes& nonce, const Bytes& plain) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  // Ciphertext first, then the 16-byte tag, as the escrow holds it: a 32-byte key becomes 48
  // bytes.
  Bytes out(plain.size() + 16);
  int len = 0, tail = 0;
  EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, key.data(), nonce.data());
  EVP_EncryptUpdate(ctx, out.data(), &len, plain.data(), static_cast<int>(plain.size()));
  EVP_EncryptFinal_ex(ctx, out.data() + len, &tail);
  // The tag exists only once the final step is done, so this has to follow it.
  EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, out.data() + plain.size());
  EVP_CIPHER_CTX_free(ctx);
  return out;
}
std::optional<Bytes> test_gcm_open(const std::array<std::uint8_t, 32>& key, const Bytes& nonce, Bytes sealed) {
  // Fewer than 16 bytes would make the subtraction below wrap around, and the cipher at its
  // default setting reads 12 bytes of nonce whatever the vector holds.
  if (sealed.size() < 16 || nonce.size() != 12) return std::nullopt;
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  Bytes plain(sealed.size() - 16);
  int len = 0, tail = 0;
  EVP_DecryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, key.data(), nonce.data());
  EVP_DecryptUpdate(ctx, plain.data(), &len, sealed.data(), static_cast<int>(plain.size()));
  // The tag has to be set before the final step, which compares it.
  EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, 16, sealed.data() + plain.size());
  // The update has already written plaintext that may be wrong; the final step alone tells whether
  // the tag fits, so the bytes are dropped when it fails.
  const bool ok = EVP_DecryptFinal_ex(ctx, plain.data() + len, &tail) == 1;
  EVP_CIPHER_CTX_free(ctx);
  if (!ok) return std::nullopt;
  return plain;
}

// The key the argon2 command derives with the escrow's parameters (the
// memory given in KiB, as 19456 is no power of two).
std::optional<std::array<std::uint8_t, 32>> argon2_command_key(const std::string& code, const std::string& salt) {
  TempDir dir;
  const fs::path password = dir / "password";
  // No line feed at the end: the command takes all of its standard input as the password, so one
  // more byte would give another key.
  std::ofstream(password, std::ios::binary) << code;
  ProcessOptions o;
  // The salt and the path arrive as $1 and $2, with the second "sh" as $0, so a blank or a '!' in
  // the salt is not read as shell text. A zero byte would end the argument early.
  o.argv = {"sh", "-c", "argon2 \"$1\" -id -t 2 -k 19456 -p 1 -l 32 -r < \"$2\"", "sh", salt, password.string()};
  auto run = run_capture(o, std::chrono::seconds(60));
  // ADD_FAILURE with an empty result, as an ASSERT cannot leave a function that returns a value.
  if (!run || run->status != 0) {
    ADD_FAILURE() << "argon2: " << (run ? run->err : run.error().message);
    return std::nullopt;
  }
  std::string hex = run->out;
  while (!hex.empty() && (hex.back() == '\n' || hex.back() == '\r')) hex.pop_back();
  auto bytes = recovery::hex_decode(hex);
  if (!bytes || bytes->size() != 32) {
    ADD_FAILURE() << "argon2 printed: " << run->out;
    return std::nullopt;
  }
  std::array<std::uint8_t, 32> out{};
  std::copy(bytes->begin(), bytes->end(), out.begin());
  return out;
}

// The relay's escrow store: keeps each upload and hands the last one back.
struct FakeEscrowStore {
  // The handlers run while the relay serves requests and the tests read from their own thread;
  // both take this lock for the uploads.
  std::mutex m;
  std::vector<std::string> uploads;
  int upload_status = 200;
  std::string upload_answer = "{}";

  // The handlers hold this, so the store has to outlive the relay.
  void serve(FakeHttpServer& relay) {
    relay.route("POST", "/api/recovery/escrow", [this](const FakeRequest& r) {
      std::lock_guard lk(m);
      // Integer division: 200 and 204 give 2 and are kept, 403 and 500 are not, so a refused
      // upload cannot be restored later.
      if (upload_status / 100 == 2) uploads.push_back(r.body);
      return FakeResponse::text(upload_status, upload_answer);
    });
    relay.route("POST", "/api/recovery/restore", [this](const FakeRequest&) {
      std::lock_guard lk(m);
      if (uploads.empty()) return FakeResponse::text(404, "no escrow");
      return FakeResponse::json(200, uploads.back());
    });
  }
  std::string last() {
    std::lock_guard lk(m);
    return uploads.empty() ? std::string() : uploads.back();
  }
};

// A rig whose running key is `running` and whose data directory holds
// `on_disk` as its keyfile.
struct RecoveryRig {
  // Declared before rig, so it is destroyed after it: the relay's handlers point into this store.
  FakeEscrowStore store;
  StorageRig rig;
  SecretKey running;

  // The setup function captures the parameters by reference and so is good only while this
  // constructor runs. Without on_disk no keyfile is written; running_key goes straight into the
  // server's state, whatever the file says.
  explicit RecoveryRig(SecretKey running_key = test_key(1), std::optional<SecretKey> on_disk = test_key(1))
      : rig({},
            [&](TestServer& srv) {
              srv.state->secret_key.replace(std::make_shared<const SecretKey>(running_key));
              if (on_disk) write_keyfile(current_config(*srv.state)->data_dir, *on_disk);
            }),
        running(running_key) {
    store.serve(rig.relay);
  }

  static void write_keyfile(const fs::path& dir, const SecretKey& k) {
    std::ofstream(dir / "keyfile", std::ios::binary) << test_key_bytes(k);
    fs::permissions(dir / "keyfile", fs::perms::owner_read | fs::perms::owner_write);
  }
  fs::path keyfile() const { return rig.data_dir() / "keyfile"; }
  // A missing file is nullopt and an empty one an empty string, so a comparison with key bytes
  // fails for both and tells them apart.
  std::optional<std::string> file(const std::string& name) const {
    const fs::path p = rig.data_dir() / name;
    if (!fs::exists(p)) return std::nullopt;
    return read_file(p);
  }
  // Every entry of the data directory but the database's.
  std::set<std::string> entries() const {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(rig.data_dir())) {
      const std::string n = e.path().filename().string();
      // The prefix also covers the files SQLite puts beside its database, such as the -wal and
      // -shm ones, which come and go.
      if (!n.starts_with("vantorel.db")) out.insert(n);
    }
    return out;
  }
  Response regenerate() { return rig.call("POST", "/api/recovery/regenerate"); }
  Response restore(const std::string& code) {
    return rig.call("POST", "/api/recovery/restore", json{{"recovery_code", code}}.dump());
  }
};

mode_t keyfile_mode(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  // Masks off the file type. A failed stat leaves the zeroed struct, so a missing file reads as 0
  // and not as 0600.
  return st.st_mode & 07777;
}

TEST(StorageRecovery, CodesHaveTheirFormAndUseTheWholeAlphabet) {
  std::set<char> seen;
  std::set<std::string> codes;
  // 2000 codes of 16 symbols are 32000 draws, about 1000 for each of the 32 symbols, so one that
  // can occur is practically certain to turn up.
  for (int i = 0; i < 2000; ++i) {
    auto code = recovery::generate_recovery_code();
    ASSERT_TRUE(code);
    ASSERT_TRUE(std::regex_match(*code, kRecoveryCodeForm)) << *code;
    codes.insert(*code);
    for (char c : *code)
      if (c != '-') seen.insert(c);
  }
  // Of 32^16 = 2^80 possible codes, a repeat among 2000 would mean a poor source of randomness.
  EXPECT_EQ(codes.size(), 2000u);
  EXPECT_EQ(seen.size(), 32u);  // every symbol of the alphabet, and no other
}

TEST(StorageRecovery, DerivationMatchesTheArgon2Command) {
  struct Case {
    std::string code, salt;
  };
  const std::vector<Case> cases = {
      {"ABCD-EFGH-JKLM-NPQR", "sixteen-byte-slt"},
      {"abcd-efgh-jklm-npqr", "sixteen-byte-slt"},  // no case folding
      {"ABCDEFGHJKLMNPQR", "sixteen-byte-slt"},     // no hyphens: another key
      {"ABCD-EFGH-JKLM-NPQR", "another salt \x01\xfe!"},
  };
  // Four different inputs have to give four keys: letter case, hyphens and salt all count.
  std::set<std::string> keys;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code + " / " + c.salt);
    auto ours = recovery::derive_recovery_key(c.code, Bytes(c.salt.begin(), c.salt.end()));
    ASSERT_TRUE(ours) << ours.error().message;
    auto theirs = argon2_command_key(c.code, c.salt);
    ASSERT_TRUE(theirs);
    EXPECT_EQ(*ours, *theirs);
    keys.insert(std::string(ours->begin(), ours->end()));
  }
  EXPECT_EQ(keys.size(), cases.size());

  // A salt shorter than Argon2 accepts is refused with its own text.
  auto short_salt = recovery::derive_recovery_key("ABCD-EFGH-JKLM-NPQR", Bytes(4, 1));
  ASSERT_FALSE(short_salt);
  EXPECT_EQ(short_salt.error().message, "argon2 key derivation failed: Salt is too short");
}

TEST(StorageRecovery, UnpairedAgentAnswersOkFalseForBothRoutesWithoutAskingTheRelay) {
  // Code and token are there, the address is not. The refusal comes with status 200 and ok false,
  // unlike the 400 of the storage deletions.
  StorageRig rig({false, true, true, ""});
  auto regen = rig.call("POST", "/api/recovery/regenerate");
  EXPECT_EQ(regen.status, 200u);
  EXPECT_EQ(regen.body, kUnpairedRecoveryReply);
  auto restore = rig.call("POST", "/api/recovery/restore", R"({"recovery_code":"ABCD-EFGH-JKLM-NPQR"})");
  EXPECT_EQ(restore.status, 200u);
  EXPECT_EQ(restore.body, kUnpairedRecoveryReply);
  EXPECT_EQ(rig.relay.request_count(), 0u);
}

TEST(StorageRecovery, RegenerateEscrowsTheRunningKeyWithoutTheCodeAndShowsTheCodeOnce) {
  // The running key differs from the file's: the escrow holds the running one.
  RecoveryRig r(test_key(9), test_key(50));
  LogCapture logs;
  auto reply = r.regenerate();
  ASSERT_EQ(reply.status, 200u) << reply.body;
  auto shown = json::parse(reply.body);
  ASSERT_EQ(shown.size(), 2u);
  EXPECT_EQ(shown["ok"], true);
  const std::string code = shown["recovery_code"];
  EXPECT_TRUE(std::regex_match(code, kRecoveryCodeForm)) << code;

  auto uploads = r.rig.relay.requests_to("/api/recovery/escrow");
  ASSERT_EQ(uploads.size(), 1u);
  const FakeRequest& up = uploads[0];
  EXPECT_EQ(up.method, "POST");
  expect_relay_headers(up);
  EXPECT_EQ(up.header("content-type").value_or(""), "application/json");
  // The code reaches neither the relay nor the log, in any form.
  std::string no_hyphens = code;
  std::erase(no_hyphens, '-');
  for (const auto& seen : r.rig.relay.requests()) {
    // The first group alone would give a part of the code away, so already its four characters
    // must not appear.
    EXPECT_EQ(seen.body.find(code.substr(0, 4)), std::string::npos) << seen.body;
    EXPECT_EQ(seen.body.find(no_hyphens), std::string::npos);
    EXPECT_EQ(seen.target.find(code), std::string::npos);
  }
  EXPECT_FALSE(logs.contains(code));
  EXPECT_FALSE(logs.contains(no_hyphens));
  EXPECT_TRUE(logs.contains("recovery code regenerated and escrowed"));
  // Nor is it kept in the state.
  auto pairing = r.rig.srv->state->pairing->try_lock();
  ASSERT_TRUE(pairing);
  EXPECT_FALSE((*pairing)->recovery_code.has_value());

  // Exactly the three fields, lower-case hex of 16, 12 and 48 bytes, compact and sorted.
  auto body = nlohmann::ordered_json::parse(up.body);
  std::vector<std::string> keys;
  for (const auto& [k, v] : body.items()) keys.push_back(k);
  // ordered_json keeps the order of the text, where json would sort the keys and hide a
  // difference.
  EXPECT_EQ(keys, (std::vector<std::string>{"ciphertext", "nonce", "salt"}));
  // Writing it out again gives the same bytes only if the upload has no blanks or line breaks
  // between its parts.
  EXPECT_EQ(body.dump(), up.body);
  const std::regex lower_hex("^[0-9a-f]*$");
  recovery::RecoveryEscrow escrow;
  // Two digits to a byte: 32, 24 and 96 digits. The 48 bytes are the 32-byte key and the 16-byte
  // tag.
  for (auto [field, key, size] : {std::tuple{&escrow.salt, "salt", 16u}, std::tuple{&escrow.nonce, "nonce", 12u},
                                  std::tuple{&escrow.ciphertext, "ciphertext", 48u}}) {
    const std::string hex = body[key];
    EXPECT_TRUE(std::regex_match(hex, lower_hex)) << key;
    EXPECT_EQ(hex.size(), 2 * size) << key;
    *field = recovery::hex_decode(hex).value();
  }

  // The independent derivation and cipher open it to the running key.
  auto derived = recovery::derive_recovery_key(code, escrow.salt);
  ASSERT_TRUE(derived);
  auto opened = test_gcm_open(*derived, escrow.nonce, escrow.ciphertext);
  ASSERT_TRUE(opened);
  // Seed 9 is the running key; seed 50 here would mean the file had been escrowed.
  EXPECT_EQ(std::string(opened->begin(), opened->end()), test_key_bytes(test_key(9)));
  // The file is not read, let alone changed.
  EXPECT_EQ(r.file("keyfile"), test_key_bytes(test_key(50)));
}

TEST(StorageRecovery, EscrowOpensWithTheKeyTheArgon2CommandDerives) {
  RecoveryRig r(test_key(77));
  // The command takes its salt as an argument: a salt with a NUL byte cannot
  // be handed to it, so ask again (each salt holds one with chance 1 in 16).
  for (int attempt = 0; attempt < 20; ++attempt) {
    auto reply = r.regenerate();
    ASSERT_EQ(reply.status, 200u) << reply.body;
    const std::string code = json::parse(reply.body)["recovery_code"];
    auto body = json::parse(r.store.last());
    const Bytes salt = recovery::hex_decode(body["salt"].get<std::string>()).value();
    if (std::find(salt.begin(), salt.end(), 0) != salt.end()) continue;
    auto key = argon2_command_key(code, std::string(salt.begin(), salt.end()));
    ASSERT_TRUE(key);
    auto opened = test_gcm_open(*key, recovery::hex_decode(body["nonce"].get<std::string>()).value(),
                                recovery::hex_decode(body["ciphertext"].get<std::string>()).value());
    ASSERT_TRUE(opened);
    EXPECT_EQ(std::string(opened->begin(), opened->end()), test_key_bytes(test_key(77)));
    return;
  }
  // All 20 salts holding a NUL has a chance of about 1 in 2^80, so getting here points to the
  // salts and not to bad luck.
  FAIL() << "every salt held a NUL byte";
}

TEST(StorageRecovery, EachRegenerationHasItsOwnCodeSaltAndNonce) {
  RecoveryRig r;
  // Sets drop duplicates, so a size of 3 after three rounds means that no value came twice.
  std::set<std::string> codes, salts, nonces;
  for (int i = 0; i < 3; ++i) {
    auto reply = r.regenerate();
    ASSERT_EQ(reply.status, 200u);
    codes.insert(json::parse(reply.body)["recovery_code"].get<std::string>());
    auto body = json::parse(r.store.last());
    salts.insert(body["salt"].get<std::string>());
    nonces.insert(body["nonce"].get<std::string>());
  }
  EXPECT_EQ(codes.size(), 3u);
  EXPECT_EQ(salts.size(), 3u);
  EXPECT_EQ(nonces.size(), 3u);
}

TEST(StorageRecovery, RefusedOrFailedEscrowUploadIsAnErrorAndShowsNoCode) {
  struct Case {
    const char* name;
    int status;
    std::string answer;
    std::string error;
  };
  // The relay's body follows the prefix without its status, and an empty body leaves the prefix
  // bare, blank at the end included.
  const std::vector<Case> cases = {
      {"refused", 403, "not yours", "escrow upload failed: not yours"},
      {"refused without body", 500, "", "escrow upload failed: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RecoveryRig r;
    r.store.upload_status = c.status;
    r.store.upload_answer = c.answer;
    auto reply = r.regenerate();
    EXPECT_EQ(reply.status, 500u);
    // The whole body is compared, so a code shown beside the error would fail here.
    EXPECT_EQ(reply.body, (json{{"error", c.error}}.dump()));
  }
  // No relay at all.
  ServerSetup setup;
  const unsigned short closed = free_port();
  setup.configure = [closed](Config& cfg) {
    cfg.relay_url = "http://127.0.0.1:" + std::to_string(closed);
    cfg.relay_code = kStorageRelayCode;
    cfg.relay_token = kStorageRelayToken;
  };
  TestServer srv(std::move(setup));
  srv.start();
  auto reply = fetch(srv.port, "POST", "/api/recovery/regenerate", {bearer()});
  EXPECT_EQ(reply.status, 500u);
  EXPECT_FALSE(storage_error_text(reply).empty());
  EXPECT_EQ(reply.body.find("recovery_code"), std::string::npos);
}

TEST(StorageRecovery, RestoreReplacesTheKeyfileWholeAndKeepsTheKeyItReplaced) {
  // The code of a regeneration restores the running key into a keyfile that
  // held another one.
  RecoveryRig r(test_key(3), test_key(200));
  auto regen = r.regenerate();
  ASSERT_EQ(regen.status, 200u);
  const std::string code = json::parse(regen.body)["recovery_code"];

  auto reply = r.restore(code);
  ASSERT_EQ(reply.status, 200u) << reply.body;
  EXPECT_EQ(reply.body, kRestoredReply);
  EXPECT_EQ(fs::file_size(r.keyfile()), 32u);
  EXPECT_EQ(r.file("keyfile"), test_key_bytes(test_key(3)));
  EXPECT_EQ(keyfile_mode(r.keyfile()), 0600u);
  // The kept key is the one from the file, seed 200, not the running one, seed 3.
  EXPECT_EQ(r.file("keyfile.prev"), test_key_bytes(test_key(200)));
  EXPECT_EQ(keyfile_mode(r.rig.data_dir() / "keyfile.prev"), 0600u);
  EXPECT_EQ(r.entries(), (std::set<std::string>{"keyfile", "keyfile.prev"}));  // no temporary left

  // The request to the relay is the empty object with the agent's headers.
  auto asked = r.rig.relay.requests_to("/api/recovery/restore");
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].body, "{}");
  expect_relay_headers(asked[0]);
  EXPECT_EQ(asked[0].header("content-type").value_or(""), "application/json");

  // The same key again keeps the earlier key where it is.
  ASSERT_EQ(r.restore(code).status, 200u);
  EXPECT_EQ(r.file("keyfile"), test_key_bytes(test_key(3)));
  // The file held seed 3 already when the second restore began; copying it blindly to keyfile.prev
  // would have lost seed 200 for good.
  EXPECT_EQ(r.file("keyfile.prev"), test_key_bytes(test_key(200)));
  EXPECT_EQ(test_key_bytes(*r.rig.srv->state->secret_key), test_key_bytes(test_key(3)));
}

TEST(StorageRecovery, RestoreIntoADataDirectoryWithoutKeyfileWritesOnlyTheKey) {
  RecoveryRig r(test_key(4), std::nullopt);
  // Sealed here and put in the store directly, so the escrowed key, 140, differs from the running
  // one, 4, and finding 140 in use proves the switch.
  auto escrow = recovery::encrypt_keyfile_for_escrow(test_key(140), "WXYZ-2345-6789-ABCD");
  ASSERT_TRUE(escrow);
  {
    std::lock_guard lk(r.store.m);
    r.store.uploads.push_back(relay::escrow_json(*escrow));
  }
  auto reply = r.restore("WXYZ-2345-6789-ABCD");
  ASSERT_EQ(reply.status, 200u) << reply.body;
  EXPECT_EQ(r.file("keyfile"), test_key_bytes(test_key(140)));
  EXPECT_EQ(keyfile_mode(r.keyfile()), 0600u);
  // No keyfile.prev, as there was no key to keep, and no temporary file.
  EXPECT_EQ(r.entries(), (std::set<std::string>{"keyfile"}));
  // The recovered key is the one in use at once.
  EXPECT_EQ(test_key_bytes(*r.rig.srv->state->secret_key), test_key_bytes(test_key(140)));
}

// The sealed values of the database by name (secrets, then "<platform> access"
// and "<platform> refresh"), each as its ciphertext and nonce.
std::map<std::string, std::pair<Bytes, Bytes>> stored_sealed_values(db::Db& c) {
  using Sealed = std::tuple<std::string, Bytes, Bytes>;
  std::map<std::string, std::pair<Bytes, Bytes>> out;
  auto secrets = c.query("SELECT key, ciphertext, nonce FROM secrets", [](const db::Row& r) -> Result<Sealed> {
    Sealed v;
    if (auto st = db::read_columns(r, std::get<0>(v), std::get<1>(v), std::get<2>(v)); !st) return fail(st.error());
    return v;
  });
  EXPECT_TRUE(secrets);
  for (const auto& [name, ct, nonce] : secrets.value_or(std::vector<Sealed>{})) out[name] = {ct, nonce};
  // The column names are built from the word: "access" gives access_token_enc and
  // access_token_nonce. NULL tokens are left out, so a tiktok row without a refresh token yields
  // one entry and a youtube row with both yields two.
  for (const std::string column : {"access", "refresh"}) {
    auto tokens = c.query("SELECT platform, " + column + "_token_enc, " + column +
                              "_token_nonce FROM social_accounts WHERE " + column + "_token_enc IS NOT NULL",
                          [](const db::Row& r) -> Result<Sealed> {
                            Sealed v;
                            if (auto st = db::read_columns(r, std::get<0>(v), std::get<1>(v), std::get<2>(v)); !st)
                              return fail(st.error());
                            return v;
                          });
    EXPECT_TRUE(tokens);
    for (const auto& [platform, ct, nonce] : tokens.value_or(std::vector<Sealed>{}))
      out[platform + " " + column] = {ct, nonce};
  }
  return out;
}

TEST(StorageRecovery, RestoreSealsUnderTheRecoveredKeyWhatOnlyTheRunningKeyOpens) {
  // Three keys for the three outcomes: a value under the running key is sealed anew under the
  // recovered one, a value already under the recovered key stays, and a value that neither opens
  // stays as well.
  const SecretKey running = test_key(5), recovered = test_key(6), foreign = test_key(7);
  const std::string code = "MNPQ-RSTU-VWXY-Z234";
  struct Value {
    std::string name;  // as stored_sealed_values names it
    const SecretKey* under;
    std::string plain;
    bool resealed;  // opened by the running key alone
  };
  const std::vector<Value> values = {
      {"twitch_token", &running, "tw-running", true},
      {"relay_token", &recovered, "relay-recovered", false},
      {"odd_secret", &foreign, "odd-plain-text", false},
      {"obs_ws_password", &running, "", true},  // an empty value is a value too
      {"youtube access", &running, "yt-access", true},
      {"youtube refresh", &recovered, "yt-refresh", false},
      {"tiktok access", &foreign, "tt-access", false},
  };
  RecoveryRig r(running, running);
  auto escrow = recovery::encrypt_keyfile_for_escrow(recovered, code);
  ASSERT_TRUE(escrow);
  {
    std::lock_guard lk(r.store.m);
    r.store.uploads.push_back(relay::escrow_json(*escrow));
  }
  {
    auto c = r.rig.conn();
    std::map<std::string, EncryptedSecret> sealed;
    // Sealed before any row is written, as one account row needs the access and the refresh token
    // together.
    for (const auto& v : values) sealed[v.name] = encrypt_secret(*v.under, v.plain).value();
    for (const auto& v : values) {
      if (v.name.ends_with(" access") || v.name.ends_with(" refresh")) continue;
      ASSERT_TRUE(c.execute("INSERT INTO secrets (key, ciphertext, nonce) VALUES (?1, ?2, ?3)", v.name,
                            sealed[v.name].ciphertext, sealed[v.name].nonce));
    }
    ASSERT_TRUE(c.execute(
        "INSERT INTO social_accounts (platform, access_token_enc, access_token_nonce, refresh_token_enc, "
        "refresh_token_nonce) VALUES ('youtube', ?1, ?2, ?3, ?4), ('tiktok', ?5, ?6, NULL, NULL)",
        sealed["youtube access"].ciphertext, sealed["youtube access"].nonce, sealed["youtube refresh"].ciphertext,
        sealed["youtube refresh"].nonce, sealed["tiktok access"].ciphertext, sealed["tiktok access"].nonce));
  }
  auto c = r.rig.conn();
  const auto before = stored_sealed_values(c);
  // Four secrets and three tokens make 7, so every value is stored and found under its name.
  ASSERT_EQ(before.size(), values.size());

  // A keyfile that cannot be replaced: nothing changes, the rows neither.
  fs::create_directory(r.rig.data_dir() / "keyfile.prev");
  auto refused = r.restore(code);
  // The restore fails at keeping the old key, and neither the sealed rows nor the running key may
  // then have changed: rows under the new key with the old one in use would not read.
  EXPECT_EQ(refused.status, 500u) << refused.body;
  EXPECT_EQ(stored_sealed_values(c), before);
  EXPECT_EQ(test_key_bytes(*r.rig.srv->state->secret_key), test_key_bytes(running));
  fs::remove(r.rig.data_dir() / "keyfile.prev");

  // Starts after the refused attempt, so the log checks below see the successful restore alone.
  LogCapture logs;
  auto reply = r.restore(code);
  ASSERT_EQ(reply.status, 200u) << reply.body;
  EXPECT_EQ(test_key_bytes(*r.rig.srv->state->secret_key), test_key_bytes(recovered));
  const auto after = stored_sealed_values(c);
  ASSERT_EQ(after.size(), values.size());
  for (const auto& v : values) {
    SCOPED_TRACE(v.name);
    const auto& [ct, nonce] = after.at(v.name);
    if (v.resealed) {
      auto opened = decrypt_secret(recovered, ct, nonce);
      ASSERT_TRUE(opened);
      EXPECT_EQ(*opened, v.plain);
      // A new nonce shows that the value was sealed again.
      EXPECT_NE(nonce, before.at(v.name).second);
    } else {
      EXPECT_EQ(after.at(v.name), before.at(v.name));  // left exactly as it was
    }
    // Every text contains the empty string, so the check would fail for the empty obs_ws_password.
    if (!v.plain.empty()) {
      EXPECT_FALSE(logs.contains(v.plain));
    }
  }
  // What neither key opens is named in the log.
  EXPECT_TRUE(logs.contains("secret odd_secret"));
  EXPECT_TRUE(logs.contains("tiktok account access token"));
  EXPECT_FALSE(logs.contains("secret twitch_token"));
}

TEST(StorageRecovery, EveryFailedRestoreLeavesTheKeyfileAsItWas) {
  const std::string code = "QRST-UVWX-YZ23-4567";
  auto good = recovery::encrypt_keyfile_for_escrow(test_key(60), code);
  ASSERT_TRUE(good);
  json escrow = json::parse(relay::escrow_json(*good));
  // A copy of the good escrow with one field changed: null takes the field out, any other value
  // replaces it.
  auto with = [&](const char* key, json value) {
    json e = escrow;
    if (value.is_null())
      e.erase(key);
    else
      e[key] = value;
    return e.dump();
  };
  // A sealed value of another length under the same code and salt.
  const Bytes nonce(12, 5);
  const auto derived = recovery::derive_recovery_key(code, good->salt).value();
  json short_key = escrow;
  short_key["nonce"] = recovery::hex_encode(nonce);
  // Sealed with the right key and nonce, so the tag fits and only the length gives it away: 16
  // bytes of plaintext instead of 32.
  short_key["ciphertext"] = recovery::hex_encode(test_gcm_seal(derived, nonce, Bytes(16, 9)));
  json flipped = escrow;
  std::string ct = escrow["ciphertext"];
  // The digit changes but stays a hex digit, so decoding still works and the failure comes from
  // the tag.
  ct[0] = ct[0] == '0' ? '1' : '0';
  flipped["ciphertext"] = ct;

  const std::string wrong = "decrypt failed: wrong recovery code or corrupted data";
  struct Case {
    const char* name;
    int relay_status;
    std::string relay_body;
    std::string code;
    std::string error;  // the whole message, or its start when it ends in "*"
  };
  // The messages show where each restore stops. A missing or non-text salt counts as empty, and a
  // missing ciphertext ends like a wrong code. "0102030405060708" is 16 digits and so 8 bytes, 32
  // times 'a' is 16 bytes. A wrong code and damaged data share one message, since a tag that does
  // not fit cannot tell them apart.
  const std::vector<Case> cases = {
      {"lower-case code", 200, escrow.dump(), "qrst-uvwx-yz23-4567", wrong},
      {"code without hyphens", 200, escrow.dump(), "QRSTUVWXYZ234567", wrong},
      {"code with a blank", 200, escrow.dump(), code + " ", wrong},
      {"damaged ciphertext", 200, flipped.dump(), code, wrong},
      {"no ciphertext", 200, with("ciphertext", nullptr), code, wrong},
      {"no salt", 200, with("salt", nullptr), code, "argon2 key derivation failed: Salt is too short"},
      {"empty salt", 200, with("salt", ""), code, "argon2 key derivation failed: Salt is too short"},
      {"salt not a text", 200, with("salt", 12), code, "argon2 key derivation failed: Salt is too short"},
      {"salt not hex", 200, with("salt", "zz00"), code, "Invalid character 'z' at position 0"},
      {"nonce of odd length", 200, with("nonce", "abc"), code, "Odd number of digits"},
      {"no nonce", 200, with("nonce", nullptr), code, "escrow nonce is 0 bytes, expected 12"},
      {"short nonce", 200, with("nonce", "0102030405060708"), code, "escrow nonce is 8 bytes, expected 12"},
      {"long nonce", 200, with("nonce", std::string(32, 'a')), code, "escrow nonce is 16 bytes, expected 12"},
      {"key of 16 bytes", 200, short_key.dump(), code, "decrypted keyfile is 16 bytes, expected 32"},
      {"relay holds nothing", 404, "no escrow", code, "recovery restore failed: no escrow"},
      {"relay refuses without body", 403, "", code, "recovery restore failed: "},
      {"answer not JSON", 200, "<html>", code, "error decoding response body: *"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RecoveryRig r(test_key(1), test_key(1));
    // Takes the place of the store's handler for the same path, which the rig has registered
    // already.
    r.rig.relay.route("POST", "/api/recovery/restore",
                      [&c](const FakeRequest&) { return FakeResponse::json(c.relay_status, c.relay_body); });
    auto reply = r.restore(c.code);
    EXPECT_EQ(reply.status, 500u);
    const std::string error = storage_error_text(reply);
    // The end of that one message is the parser's own wording and is left open.
    if (c.error.ends_with('*'))
      EXPECT_TRUE(error.starts_with(c.error.substr(0, c.error.size() - 1))) << error;
    else
      EXPECT_EQ(error, c.error);
    EXPECT_EQ(r.file("keyfile"), test_key_bytes(test_key(1)));
    // Neither a keyfile.prev nor a temporary file: a failure has to come before the first write or
    // tidy up after itself.
    EXPECT_EQ(r.entries(), (std::set<std::string>{"keyfile"}));
  }
}

TEST(StorageRecovery, RestoreThatCannotKeepTheOldKeyDoesNotReplaceIt) {
  RecoveryRig r(test_key(8), test_key(90));
  // keyfile.prev cannot be written: a directory holds its name.
  fs::create_directory(r.rig.data_dir() / "keyfile.prev");
  // The running key, 8, is escrowed without need of the file, so the blocked name does not matter
  // until the restore.
  auto regen = r.regenerate();
  ASSERT_EQ(regen.status, 200u);
  auto reply = r.restore(json::parse(regen.body)["recovery_code"]);
  EXPECT_EQ(reply.status, 500u);
  EXPECT_TRUE(storage_error_text(reply).starts_with("failed to write keyfile: ")) << reply.body;
  // The old key stays in place because it could not be saved: replacing it would lose what was
  // sealed under it.
  EXPECT_EQ(r.file("keyfile"), test_key_bytes(test_key(90)));
  EXPECT_EQ(r.entries(), (std::set<std::string>{"keyfile", "keyfile.prev"}));
}

TEST(StorageRecovery, UnusableRestoreBodiesAreRefusedBeforeTheRelayIsAsked) {
  RecoveryRig r;
  struct Case {
    const char* name;
    std::string body;
    bool json_type;
    unsigned status;
  };
  // 415 is for a missing JSON content type, 400 for text that does not parse, 422 for JSON without
  // a text in recovery_code. The last case has a well-formed body and still gets 415, so the type
  // is checked first.
  const std::vector<Case> cases = {
      {"no body", "", false, 415},
      {"not JSON", "{recovery", true, 400},
      {"no code", "{}", true, 422},
      {"code not a text", R"({"recovery_code":5})", true, 422},
      {"plain text", R"({"recovery_code":"A"})", false, 415},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> headers = {bearer()};
    if (c.json_type) headers.push_back("content-type: application/json");
    auto reply = fetch(r.rig.srv->port, "POST", "/api/recovery/restore", headers, c.body);
    EXPECT_EQ(reply.status, c.status) << reply.body;
  }
  EXPECT_EQ(r.rig.relay.request_count(), 0u);
  EXPECT_EQ(r.file("keyfile"), test_key_bytes(test_key(1)));
}

}  // namespace
}  // namespace vantorel::test
