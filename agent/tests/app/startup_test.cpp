// The real agent binary: its token line, key file, configuration layers,
// encoder probe, start-up failures and orderly shutdown.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <regex>

#include "server/server_fixture.hpp"
#include "support.hpp"

namespace vantorel::test {
namespace {

using namespace std::chrono_literals;

// Runs the agent binary in a temporary directory of its own. The order of the fields matters: env
// is built from dir and port, so both must be declared before it. A test may change env and cwd
// until start() is called, and the destructor kills the process before dir is removed.
struct Agent {
  TempDir dir;
  unsigned short port = free_port();
  std::map<std::string, std::string> env = agent_env(dir.path(), port);
  std::filesystem::path cwd = dir.path();
  std::unique_ptr<Process> proc;

  std::filesystem::path data() const { return dir.path() / "data"; }
  // Builds a new Process from the env and cwd of this moment, so changes made between two starts
  // take effect. Call stop() before starting again on the same data directory; the reference
  // returned earlier is dead after the next start().
  Process& start() {
    proc = std::make_unique<Process>(std::vector<std::string>{VANTOREL_AGENT_BIN}, env, cwd);
    return *proc;
  }
  // A line that does not come within the limit is returned as an empty string, so tests compare
  // text and never read an empty optional.
  std::string token_line() {
    auto l = proc->wait_stdout_line("VANTOREL_TOKEN=", 20s);
    return l.value_or("");
  }
  // SIGKILL leaves the agent no chance to tidy up, so tests of the orderly end send SIGINT
  // themselves. Waiting for the exit frees the port and the data directory for the next start.
  void stop() {
    if (proc) {
      proc->signal(SIGKILL);
      proc->wait_exit(20s);
    }
  }
  ~Agent() { stop(); }
};

// Counts occurrences anywhere in the text, not just at the start of a line. The search moves on by
// one character after a hit, or it would find the same one for ever.
int count_token_lines(const std::string& out) {
  int n = 0;
  std::size_t pos = 0;
  while ((pos = out.find("VANTOREL_TOKEN=", pos)) != std::string::npos) {
    ++n;
    ++pos;
  }
  return n;
}

TEST(Startup, FreshDataDirGivesOneTokenLineAndAPrivateKeyfile) {
  Agent a;
  a.start();
  auto line = a.token_line();
  // 43 characters of this alphabet are what 32 bytes take in base64url without padding.
  EXPECT_TRUE(std::regex_match(line, std::regex("^VANTOREL_TOKEN=[A-Za-z0-9_-]{43}$"))) << line;
  ASSERT_TRUE(a.proc->wait_stderr("HTTP server listening", 20s)) << a.proc->stderr_text();
  EXPECT_EQ(count_token_lines(a.proc->stdout_text()), 1);
  EXPECT_NE(a.proc->stderr_text().find("created encryption keyfile"), std::string::npos);
  struct stat st {};
  ASSERT_EQ(::stat((a.data() / "keyfile").c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 32);
  // st_mode also holds the file type, so the mask leaves just the permission bits for the
  // comparison.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_TRUE(std::filesystem::exists(a.data() / "vantorel.db"));
  EXPECT_NE(a.proc->stderr_text().find("no platforms configured"), std::string::npos);

  // A second start reuses the key and makes a new token.
  a.stop();
  a.start();
  auto second = a.token_line();
  EXPECT_FALSE(second.empty());
  EXPECT_NE(second, line);
  ASSERT_TRUE(a.proc->wait_stderr("HTTP server listening", 20s));
  // start() made a new Process, so this text is from the second run alone and the first run's
  // message cannot turn up in it.
  EXPECT_EQ(a.proc->stderr_text().find("created encryption keyfile"), std::string::npos);
}

TEST(Startup, TokenFromEnvironmentIsEchoed) {
  Agent a;
  a.env["VANTOREL_TOKEN"] = "abc";
  a.start();
  EXPECT_EQ(a.token_line(), "VANTOREL_TOKEN=abc");
  a.stop();
  a.env["VANTOREL_TOKEN"] = "";  // empty counts as unset
  a.start();
  // The generated token has 43 characters, so its length tells it from an echoed empty value.
  EXPECT_EQ(a.token_line().size(), std::string("VANTOREL_TOKEN=").size() + 43);
}

TEST(Startup, WrongKeyfileLengthEndsWithErrorAndNoTokenLine) {
  Agent a;
  std::filesystem::create_directories(a.data());
  // One byte short, to show that a near miss is refused and not padded.
  write_file(a.data() / "keyfile", std::string(31, 'k'));
  auto& p = a.start();
  auto status = p.wait_exit(20s);
  // Stops the test when the agent did not exit in time, before *status would read an empty
  // optional.
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 1);
  EXPECT_NE(p.stderr_text().find("Error: keyfile is 31 bytes, expected 32"), std::string::npos) << p.stderr_text();
  EXPECT_EQ(count_token_lines(p.stdout_text()), 0);
  // A refused key file must stay as it was: writing a new key over it would make secrets stored
  // under the old one unreadable.
  EXPECT_EQ(read_file(a.data() / "keyfile"), std::string(31, 'k'));
}

// The length in the message is the file's, also for a long file.
TEST(Startup, LongKeyfileStatesItsTrueLength) {
  Agent a;
  std::filesystem::create_directories(a.data());
  // Far longer than a key, so a check that stopped reading soon after 32 bytes would state a wrong
  // length.
  write_file(a.data() / "keyfile", std::string(10000, 'k'));
  ::chmod((a.data() / "keyfile").c_str(), 0600);
  auto& p = a.start();
  auto status = p.wait_exit(10s);
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 1);
  EXPECT_NE(p.stderr_text().find("Error: keyfile is 10000 bytes, expected 32"), std::string::npos) << p.stderr_text();
}

// The token line says the API is there: nothing is printed when the server
// cannot listen.
TEST(Startup, TakenPortEndsWithStatusOneWithoutATokenLine) {
  Agent a;
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(a.port);
  // The port is bound and listening before the agent starts, and the socket is closed only after
  // the agent has exited, so the agent meets a taken port however slowly it starts.
  ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(s, 1), 0);
  auto& p = a.start();
  auto status = p.wait_exit(15s);
  ::close(s);
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 1);
  EXPECT_EQ(count_token_lines(p.stdout_text()), 0);
  EXPECT_NE(p.stderr_text().find("Error: "), std::string::npos);
}

// Opens `db` alone (no -wal beside it), reads one value, closes it.
std::optional<std::int64_t> count_in(const std::filesystem::path& db, const char* sql) {
  sqlite3* h = nullptr;
  if (sqlite3_open_v2(db.c_str(), &h, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    // SQLite usually hands out a handle even when opening fails, and it must be closed too;
    // closing a null handle does nothing.
    sqlite3_close(h);
    return std::nullopt;
  }
  sqlite3_stmt* st = nullptr;
  // Stays empty when the statement cannot be prepared or gives no row, which keeps a failure apart
  // from a count of 0.
  std::optional<std::int64_t> out;
  if (sqlite3_prepare_v2(h, sql, -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW)
    out = sqlite3_column_int64(st, 0);
  // The statement goes first, since sqlite3_close refuses a connection that still has one open.
  // Finalizing null, after a failed prepare, does nothing.
  sqlite3_finalize(st);
  sqlite3_close(h);
  return out;
}

// When stat fails the result is 07777, which none of the expected modes equals, so a missing file
// fails the check instead of passing by chance.
unsigned mode_of(const std::filesystem::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return 07777;
  return st.st_mode & 07777;
}

// A second agent on a data directory in use ends at once with status 1 and
// leaves the first one's work alone (restart recovery does not run).
TEST(Startup, ASecondAgentOnTheSameDataDirEndsAndChangesNothing) {
  Agent first;
  first.start();
  ASSERT_FALSE(first.token_line().empty());
  ASSERT_TRUE(first.proc->wait_stderr("HTTP server listening", 10s)) << first.proc->stderr_text();
  sqlite3* h = nullptr;
  ASSERT_EQ(sqlite3_open((first.data() / "vantorel.db").c_str(), &h), SQLITE_OK);
  // The first agent is running on this database, so the insert waits up to five seconds for a lock
  // instead of failing at once.
  sqlite3_busy_timeout(h, 5000);
  // This row is the marker: restart recovery by the second agent would change its 'rendering'
  // state, and the count at the end would no longer be 1.
  ASSERT_EQ(sqlite3_exec(h, "INSERT INTO social_reels (clip_id, render_status) VALUES (1, 'rendering')", nullptr,
                         nullptr, nullptr),
            SQLITE_OK)
      << sqlite3_errmsg(h);
  sqlite3_close(h);

  Agent second;
  // The copied environment points the second agent at the first one's data directory. Only the
  // port differs, so a taken port cannot be the reason for its exit.
  second.env = first.env;
  second.env["VANTOREL_PORT"] = std::to_string(free_port());
  auto& p = second.start();
  auto status = p.wait_exit(15s);
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 1);
  EXPECT_NE(p.stderr_text().find("Error: another agent is using " + first.data().string()), std::string::npos)
      << p.stderr_text();
  EXPECT_EQ(count_token_lines(p.stdout_text()), 0);
  EXPECT_EQ(p.stderr_text().find("database: "), std::string::npos) << "the database was opened";
  first.stop();
  EXPECT_EQ(
      count_in(first.data() / "vantorel.db", "SELECT COUNT(*) FROM social_reels WHERE render_status = 'rendering'"), 1);
}

// The data directory and the database files are the user's alone; a key
// file others may read is reported (and left as it is).
TEST(Startup, PrivateDataDirAndDatabaseFilesAndAWarningForAnOpenKeyfile) {
  Agent a;
  a.start();
  ASSERT_TRUE(a.proc->wait_stderr("HTTP server listening", 10s)) << a.proc->stderr_text();
  EXPECT_EQ(mode_of(a.data()), 0700u);
  // Checked while the agent runs, because SQLite keeps the -wal and -shm files for open
  // connections and removes them when the last one closes cleanly.
  for (const char* name : {"vantorel.db", "vantorel.db-wal", "vantorel.db-shm"})
    EXPECT_EQ(mode_of(a.data() / name), 0600u) << name;
  EXPECT_EQ(a.proc->stderr_text().find("keyfile is readable by other users"), std::string::npos);
  a.stop();

  // An existing installation with loose bits.
  for (const char* name : {"vantorel.db", "vantorel.db-wal", "vantorel.db-shm"})
    if (std::filesystem::exists(a.data() / name)) ::chmod((a.data() / name).c_str(), 0644);
  ::chmod((a.data() / "keyfile").c_str(), 0644);
  a.start();
  ASSERT_TRUE(a.proc->wait_stderr("HTTP server listening", 10s)) << a.proc->stderr_text();
  // Files that already exist are tightened too, from 0644 back to 0600, not just those the agent
  // creates.
  for (const char* name : {"vantorel.db", "vantorel.db-wal", "vantorel.db-shm"})
    EXPECT_EQ(mode_of(a.data() / name), 0600u) << name;
  EXPECT_NE(a.proc->stderr_text().find("keyfile is readable by other users"), std::string::npos)
      << a.proc->stderr_text();
  EXPECT_EQ(mode_of(a.data() / "keyfile"), 0644u);
}

// After an orderly stop the database file alone holds everything.
TEST(Shutdown, TheDatabaseFileAloneIsCompleteAfterAnInterrupt) {
  Agent a;
  auto& p = a.start();
  ASSERT_FALSE(a.token_line().empty());
  ASSERT_TRUE(p.wait_stderr("HTTP server listening", 10s));
  // SIGINT and not stop(), because a killed agent would not get to move the -wal contents into the
  // database file.
  p.signal(SIGINT);
  auto status = p.wait_exit(10s);
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 0);
  EXPECT_NE(p.stderr_text().find("goodbye"), std::string::npos);
  EXPECT_EQ(p.stderr_text().find("failed to checkpoint"), std::string::npos) << p.stderr_text();
  auto wal = a.data() / "vantorel.db-wal";
  // A missing -wal and an empty one are equally good: in both cases nothing is left outside the
  // database file.
  if (std::filesystem::exists(wal)) {
    EXPECT_EQ(std::filesystem::file_size(wal), 0u);
  }
  // A copy of the .db file without its -wal has the seeded rows.
  TempDir copy;
  std::filesystem::copy_file(a.data() / "vantorel.db", copy / "alone.db");
  auto rules = count_in(copy / "alone.db", "SELECT COUNT(*) FROM keyword_rules");
  ASSERT_TRUE(rules);
  // No rows here would mean that the seeded rules were still in the -wal, which was not copied.
  EXPECT_GT(*rules, 0);
}

// A .env the agent refuses (writable by others) is reported once as
// refused and never as being loaded, though the start-up reads the
// configuration twice.
TEST(Config, ARefusedDotenvIsLoggedOnceAsRefused) {
  Agent a;
  auto work = a.dir / "work";
  std::filesystem::create_directories(work / "sub");
  write_file(work / ".env", "VANTOREL_TOKEN=from-refused\n");
  ::chmod((work / ".env").c_str(), 0666);
  // The agent starts one level below the .env, so the file is met only by looking in parent
  // directories.
  a.cwd = work / "sub";
  a.start();
  auto line = a.token_line();
  EXPECT_NE(line, "VANTOREL_TOKEN=from-refused");
  ASSERT_TRUE(a.proc->wait_stderr("HTTP server listening", 10s)) << a.proc->stderr_text();
  auto err = a.proc->stderr_text();
  EXPECT_EQ(err.find("loading .env"), std::string::npos) << err;
  auto first = err.find("refused dotenv file");
  ASSERT_NE(first, std::string::npos) << err;
  // Searching from one past the first hit finds any second report; npos means there was just one.
  EXPECT_EQ(err.find("refused dotenv file", first + 1), std::string::npos) << err;
}

TEST(Shutdown, InterruptEndsInOrderWithStatusZeroAfterThePause) {
  Agent a;
  auto& p = a.start();
  ASSERT_FALSE(a.token_line().empty());
  ASSERT_TRUE(p.wait_stderr("HTTP server listening", 20s));
  // The clock starts before the signal is sent, so the measured time cannot come out shorter than
  // the shutdown itself.
  auto t0 = std::chrono::steady_clock::now();
  p.signal(SIGINT);
  auto status = p.wait_exit(30s);
  auto took = std::chrono::steady_clock::now() - t0;
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 0);
  // The lower bound fails if the agent leaves without its pause; the upper one is wide, to allow
  // for a slow machine.
  EXPECT_GE(took, 1900ms);
  EXPECT_LT(took, 20s);
  auto err = p.stderr_text();
  auto a1 = err.find("shutting down...");
  auto a2 = err.find("goodbye");
  EXPECT_NE(a1, std::string::npos);
  // Needed besides the order check: npos is the largest value, so a missing "goodbye" would still
  // satisfy a1 < a2.
  EXPECT_NE(a2, std::string::npos);
  EXPECT_LT(a1, a2);
}

TEST(Config, DotenvLocalBeatsDotenvAndTheEnvironmentBeatsBoth) {
  Agent a;
  write_file(a.dir / ".env", "VANTOREL_TOKEN=from-dotenv\nVANTOREL_RELAY_CODE=dotenv-code\n");
  // Only the token is set here, so the layers must merge key by key: the token comes from this
  // file while the relay code still comes from .env.
  write_file(a.dir / ".env.local", "VANTOREL_TOKEN=from-local\n");
  a.start();
  EXPECT_EQ(a.token_line(), "VANTOREL_TOKEN=from-local");
  ASSERT_TRUE(a.proc->wait_stderr("relay config at startup", 20s));
  EXPECT_NE(a.proc->stderr_text().find("relay_code=dotenv-code"), std::string::npos) << a.proc->stderr_text();
  a.stop();
  // Both files stay in place, so the environment has to win over the two of them at once.
  a.env["VANTOREL_TOKEN"] = "from-env";
  a.start();
  EXPECT_EQ(a.token_line(), "VANTOREL_TOKEN=from-env");
}

// Stores a `secrets` row whose ciphertext was made under some other key.
void put_foreign_secret(const std::filesystem::path& db, const std::string& key) {
  sqlite3* h = nullptr;
  // A failed ASSERT leaves only this helper, not the test that called it, and it needs a function
  // returning void.
  ASSERT_EQ(sqlite3_open(db.c_str(), &h), SQLITE_OK);
  sqlite3_stmt* st = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(h, "INSERT OR REPLACE INTO secrets (key, ciphertext, nonce) VALUES (?1, ?2, ?3)", -1,
                               &st, nullptr),
            SQLITE_OK);
  // Filler bytes that were not made by encrypting under the agent's key, so decrypting them must
  // fail.
  std::string ct(40, '\x5a'), nonce(12, '\x01');
  sqlite3_bind_text(st, 1, key.c_str(), -1, SQLITE_TRANSIENT);
  sqlite3_bind_blob(st, 2, ct.data(), static_cast<int>(ct.size()), SQLITE_TRANSIENT);
  sqlite3_bind_blob(st, 3, nonce.data(), static_cast<int>(nonce.size()), SQLITE_TRANSIENT);
  // An EXPECT lets the function go on after a failure, so the statement and the connection are
  // still closed.
  EXPECT_EQ(sqlite3_step(st), SQLITE_DONE);
  sqlite3_finalize(st);
  sqlite3_close(h);
}

TEST(Config, SecretUnderAnotherKeyWarnsAndKeepsTheEnvironmentValue) {
  Agent a;
  // The first run creates the database with its tables and the key file. It is stopped before the
  // test writes its row, so the row is met at the next start.
  a.start();
  ASSERT_TRUE(a.proc->wait_stderr("HTTP server listening", 20s));
  a.stop();
  put_foreign_secret(a.data() / "vantorel.db", "relay_token");
  a.env["VANTOREL_RELAY_TOKEN"] = "abcd";
  a.start();
  ASSERT_TRUE(a.proc->wait_stderr("relay config at startup", 20s));
  auto err = a.proc->stderr_text();
  EXPECT_NE(err.find("failed to decrypt secret"), std::string::npos) << err;
  EXPECT_NE(err.find("key=relay_token"), std::string::npos) << err;
  // 4 is the length of "abcd", which shows that the value from the environment survived the failed
  // decryption without the log naming it.
  EXPECT_NE(err.find("relay_token_len=4"), std::string::npos) << err;
  EXPECT_EQ(err.find("abcd"), std::string::npos) << "the token itself is never logged";
}

// A stand-in ffmpeg: lists the encoders of `listing`; an encode with
// `broken` fails as a missing driver does, any other encode succeeds;
// every run's arguments go to `calls`.
std::string stand_in_ffmpeg(const std::string& listing, const std::string& broken, const std::string& calls) {
  // The arguments are logged before either case is looked at, so failing runs count as well. The
  // listing is tested first and ends with status 1, so the agent must use the output in spite of
  // the status. The listing is printf's format, where the \n typed as two characters becomes a
  // line break.
  return "#!/bin/sh\n"
         "echo \"$*\" >> '" +
         calls +
         "'\n"
         "case \"$*\" in *-encoders*) printf '" +
         listing +
         "'; exit 1;; esac\n"
         "case \"$*\" in *" +
         broken +
         "*) echo 'banner line' >&2; echo 'Cannot load libcuda.so.1' >&2; exit 1;; esac\n"
         "exit 0\n";
}

TEST(EncoderProbe, ListedHardwareEncodersAreTriedOnceAndKeptOnlyWhenTheyEncode) {
  struct Case {
    const char* name;
    std::string broken;
    std::string detection;
  };
  // In the first case every command naming h264_nvenc fails. In the second the pattern matches no
  // argument, so the trial succeeds and the encoder stays in the list.
  const Case cases[] = {
      {"the encoder cannot run here", "h264_nvenc",
       "encoder detection: gpu=[] libx265=true libsvtav1=false libopus=false"},
      {"the encoder runs", "no-such-thing",
       "encoder detection: gpu=[\"h264_nvenc\"] libx265=true libsvtav1=false libopus=false"},
  };
  for (const auto& c : cases) {
    Agent a;
    auto script = a.dir / "fake-ffmpeg";
    const auto calls = a.dir / "calls.log";
    write_file(script, stand_in_ffmpeg(" V....D h264_nvenc           NVIDIA NVENC\\n"
                                       " V....D libx265              H.265\\n",
                                       c.broken, calls.string()));
    ::chmod(script.c_str(), 0755);
    a.env["VANTOREL_FFMPEG"] = script.string();
    a.start();
    // The detection line reports the result of the probe, so once it is seen the call log can be
    // counted.
    ASSERT_TRUE(a.proc->wait_stderr("encoder detection", 20s)) << c.name << a.proc->stderr_text();
    auto err = a.proc->stderr_text();
    EXPECT_NE(err.find("ffmpeg resolved from VANTOREL_FFMPEG: " + script.string()), std::string::npos) << c.name;
    EXPECT_NE(err.find(c.detection), std::string::npos) << c.name << "\n" << err;
    // The reason quoted must be the second line of the error output; the script prints 'banner
    // line' before it to catch a probe that takes the first.
    if (c.broken == "h264_nvenc") {
      EXPECT_NE(err.find("hardware encoder h264_nvenc is listed but cannot encode here: Cannot load libcuda.so.1"),
                std::string::npos)
          << err;
    }
    // One listing and one trial encode of the one hardware encoder, never more.
    const std::string log = read_file(calls);
    // Each run appends one line, so the newlines count the runs. libx265 is listed as well but
    // gets no trial, or there would be three.
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 2) << c.name << "\n" << log;
    EXPECT_NE(log.find("-c:v h264_nvenc"), std::string::npos) << log;
  }
}

// The token line is printed once the server listens, and the encoder probe
// runs after it: a client that connects as soon as it reads the token is
// answered, however long ffmpeg takes to list its encoders.
TEST(Startup, TheTokenLineMeansTheApiAnswers) {
  Agent a;
  auto script = a.dir / "slow-ffmpeg";
  // Listing takes at least three seconds, which leaves time for the request to be answered while
  // the probe is still busy.
  write_file(script, "#!/bin/sh\nsleep 3\necho ' V....D libx265   H.265'\n");
  ::chmod(script.c_str(), 0755);
  a.env["VANTOREL_FFMPEG"] = script.string();
  a.start();
  const std::string line = a.token_line();
  ASSERT_FALSE(line.empty()) << a.proc->stderr_text();
  // Cuts off the name and the equals sign, since the header needs the bare token.
  const std::string token = line.substr(std::string("VANTOREL_TOKEN=").size());
  std::vector<std::string> headers{"authorization: Bearer " + token};
  auto health = fetch(a.port, "GET", "/api/health", headers);
  EXPECT_EQ(health.status, 200u) << a.proc->stderr_text();
  // If the token line had waited for the probe, its result would already be in the log here.
  EXPECT_EQ(a.proc->stderr_text().find("encoder detection"), std::string::npos)
      << "the probe was still running when the API answered";
}

TEST(EncoderProbe, NoFfmpegAnywhereStillStarts) {
  Agent a;
  a.env["VANTOREL_FFMPEG"] = (a.dir / "missing").string();
  // PATH names a directory that is never created, so an ffmpeg installed on the test machine is
  // not found through it.
  a.env["PATH"] = (a.dir / "empty-bin").string();
  a.start();
  ASSERT_TRUE(a.proc->wait_stderr("HTTP server listening", 20s)) << a.proc->stderr_text();
  // The probe runs after the server listens, so its failure needs a wait of its own before the log
  // is read.
  ASSERT_TRUE(a.proc->wait_stderr("failed to probe ffmpeg encoders", 20s)) << a.proc->stderr_text();
  auto err = a.proc->stderr_text();
  EXPECT_NE(err.find("does not exist, trying other locations"), std::string::npos);
  EXPECT_NE(err.find("failed to probe ffmpeg encoders: "), std::string::npos) << err;
}

}  // namespace
}  // namespace vantorel::test
