/*
 * Runs the outside programs the updater tests rely on and collects what the updater reports.
 * Commands go through one spawn helper: run() waits for the exit status, while HttpsServer keeps
 * its child running and learns the port from the child's first output line. Starting a server
 * first makes the process-wide certificate and sets SSL_CERT_FILE, so a server has to exist before
 * a client that should trust it connects. Tests and server share a directory: put() places files
 * there, and requests() reads the log back from it. Lines is the meeting point between threads
 * that report and a test that waits.
 */
#include "support.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace vantorel::updater_test {

namespace {

// The pointers borrow from `argv`, which must outlive the result. The closing null is how the
// started program finds the end of its arguments.
std::vector<char*> c_args(const std::vector<std::string>& argv) {
  std::vector<char*> out;
  for (const auto& a : argv) out.push_back(const_cast<char*>(a.c_str()));
  out.push_back(nullptr);
  return out;
}

// Spawns `argv` with standard output to `out_fd` (or /dev/null) and standard error to /dev/null.
pid_t spawn(const std::vector<std::string>& argv, int out_fd) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  // The duplicate on descriptor 1 is not close-on-exec, so the child keeps its output even when
  // `out_fd` itself was opened with O_CLOEXEC.
  if (out_fd >= 0)
    posix_spawn_file_actions_adddup2(&actions, out_fd, 1);
  else
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  auto args = c_args(argv);
  pid_t pid = -1;
  // posix_spawn does not search PATH, so argv[0] has to be a path. Errors come back as the return
  // value, and the child gets the current environment, with any SSL_CERT_FILE set by then.
  int rc = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) throw std::runtime_error("cannot start " + argv[0]);
  return pid;
}

int wait_status(pid_t pid) {
  int status = 0;
  // A signal may interrupt the wait without the child having ended, so EINTR tries again; giving
  // up would leave the child unreaped.
  while (waitpid(pid, &status, 0) < 0)
    if (errno != EINTR) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

int run(const std::vector<std::string>& argv) { return wait_status(spawn(argv, -1)); }

std::string MinisignKey::public_text() const { return test_files::read_file(public_file); }

std::string MinisignKey::key_line() const {
  std::string text = public_text();
  // For "a\nb\n" the newlines are at 1 and 3, and substr(2, 1) gives "b".
  auto first = text.find('\n');
  auto second = text.find('\n', first + 1);
  return text.substr(first + 1, second - first - 1);
}

MinisignKey make_key(const fs::path& dir, const std::string& name) {
  fs::create_directories(dir);
  MinisignKey key{dir / (name + ".pub"), dir / (name + ".key")};
  // -W makes a key without a password, as nobody can type one: standard input is /dev/null. -f
  // lets a pair of the same name be replaced.
  if (run({VANTOREL_MINISIGN, "-G", "-W", "-f", "-p", key.public_file, "-s", key.secret_file}) != 0)
    throw std::runtime_error("minisign -G failed");
  return key;
}

std::string sign(const fs::path& file, const MinisignKey& key, bool legacy, const std::string& trusted_comment) {
  // A second signing of the same file overwrites this .minisig; callers keep the returned text
  // instead of relying on the file.
  fs::path sig = file.string() + ".minisig";
  std::vector<std::string> argv{VANTOREL_MINISIGN, "-S", "-s", key.secret_file, "-x", sig, "-t", trusted_comment};
  if (legacy) argv.push_back("-l");
  argv.push_back("-m");
  argv.push_back(file);
  if (run(argv) != 0) throw std::runtime_error("minisign -S failed");
  return test_files::read_file(sig);
}

bool minisign_accepts(const fs::path& file, const std::string& sig_text, const MinisignKey& key) {
  // A name of its own, so that checking an edited signature does not overwrite the one sign() left
  // beside the file.
  fs::path sig = file.string() + ".check.minisig";
  test_files::write_file(sig, sig_text);
  int rc = run({VANTOREL_MINISIGN, "-V", "-q", "-p", key.public_file, "-x", sig, "-m", file});
  fs::remove(sig);
  return rc == 0;
}

std::string base64(const std::string& bytes) {
  static const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  // Written as i + 2 < size because size - 2 would wrap around for inputs shorter than two bytes.
  // The casts to unsigned char keep bytes from 0x80 up from spreading their sign into the other
  // bits.
  for (; i + 2 < bytes.size(); i += 3) {
    unsigned n = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                 static_cast<unsigned char>(bytes[i + 2]);
    for (int s = 18; s >= 0; s -= 6) out.push_back(alphabet[(n >> s) & 63]);
  }
  // One byte left gives two characters and "==": "M" is 0x4D, whose bits split into 19 and 16, so
  // "TQ==". Two bytes left give three characters and one "=".
  if (i + 1 == bytes.size()) {
    unsigned n = static_cast<unsigned char>(bytes[i]) << 16;
    out += {alphabet[(n >> 18) & 63], alphabet[(n >> 12) & 63], '=', '='};
  } else if (i + 2 == bytes.size()) {
    unsigned n = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8);
    out += {alphabet[(n >> 18) & 63], alphabet[(n >> 12) & 63], alphabet[(n >> 6) & 63], '='};
  }
  return out;
}

const TestCertificate& trusted_certificate() {
  static const test_files::TempDir dir;
  // The static's initializer runs once, even with several threads calling. If it throws, the next
  // call tries again. `dir` is declared before it, so the directory is still there for as long as
  // the certificate is in use.
  static const TestCertificate cert = [] {
    TestCertificate c{dir / "cert.pem", dir / "key.pem"};
    int rc = run({VANTOREL_OPENSSL, "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                  "-keyout", c.key, "-out", c.cert, "-days", "2", "-subj", "/CN=localhost", "-addext",
                  "subjectAltName=IP:127.0.0.1,DNS:localhost"});
    if (rc != 0) throw std::runtime_error("openssl req failed");
    ::setenv("SSL_CERT_FILE", c.cert.c_str(), 1);
    return c;
  }();
  return cert;
}

HttpsServer::HttpsServer(unsigned short port) {
  const auto& cert = trusted_certificate();
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  for (;;) {
    int pipe_fds[2];
    if (pipe2(pipe_fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    pid_ = spawn({VANTOREL_TEST_PYTHON, VANTOREL_UPDATER_TEST_SERVER, "--dir", files_.path().string(), "--cert",
                  cert.cert.string(), "--key", cert.key.string(), "--port", std::to_string(port)},
                 pipe_fds[1]);
    ::close(pipe_fds[1]);
    // Reads one byte at a time up to the newline. The parent's write end is closed by now, so a
    // server that dies early gives end of file and an incomplete line instead of blocking this
    // read for good.
    std::string line;
    char c;
    while (::read(pipe_fds[0], &c, 1) == 1 && c != '\n') line += c;
    ::close(pipe_fds[0]);
    if (line.starts_with("PORT ")) {
      port_ = static_cast<unsigned short>(std::stoi(line.substr(5)));
      return;
    }
    wait_status(pid_);
    pid_ = -1;
    // A fixed port may still be held by an earlier run; try again a little later.
    if (port == 0 || std::chrono::steady_clock::now() > deadline)
      throw std::runtime_error("the test HTTPS server did not start on port " + std::to_string(port));
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
}

HttpsServer::~HttpsServer() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    // Reaps the child, so that its listening port is closed before a later test may ask for the
    // same one.
    wait_status(pid_);
  }
}

std::string HttpsServer::url(const std::string& name) const {
  return "https://127.0.0.1:" + std::to_string(port_) + "/" + name;
}

void HttpsServer::put(const std::string& name, const std::string& bytes) const {
  // Written beside and renamed, so the server never sends half a file.
  auto tmp = files_ / (name + ".tmp");
  test_files::write_file(tmp, bytes);
  fs::rename(tmp, files_ / name);
}

std::vector<std::string> HttpsServer::requests() const {
  std::vector<std::string> out;
  std::string text = test_files::read_file(files_ / "requests.log");
  std::size_t start = 0;
  // Takes a line only once its newline is there, so an entry the server is still writing is left
  // for the next call.
  for (auto end = text.find('\n'); end != std::string::npos; end = text.find('\n', start = end + 1))
    out.push_back(text.substr(start, end - start));
  return out;
}

bool HttpsServer::wait_request(const std::string& path, std::chrono::seconds limit) const {
  auto deadline = std::chrono::steady_clock::now() + limit;
  // Polls the log and compares the whole path. A request logged before this call counts too, so
  // calling late does no harm.
  while (std::chrono::steady_clock::now() < deadline) {
    for (const auto& r : requests())
      if (r == path) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

void Lines::add(const std::string& line) {
  {
    std::lock_guard lock(mutex_);
    lines_.push_back(line);
  }
  cv_.notify_all();
}

std::optional<std::string> Lines::wait(const std::string& prefix, std::chrono::seconds limit) const {
  std::unique_lock lock(mutex_);
  std::optional<std::string> found;
  // The predicate is tested before sleeping, so a line that came earlier is found at once. Lines
  // are not removed: the oldest match is returned, and waiting again for the same prefix gives the
  // same line. After the limit the result is empty.
  cv_.wait_for(lock, limit, [&] {
    for (const auto& l : lines_)
      if (l.starts_with(prefix)) {
        found = l;
        return true;
      }
    return false;
  });
  return found;
}

bool Lines::wait_count(std::size_t n, std::chrono::seconds limit) const {
  std::unique_lock lock(mutex_);
  return cv_.wait_for(lock, limit, [&] { return lines_.size() >= n; });
}

std::vector<std::string> Lines::all() const {
  std::lock_guard lock(mutex_);
  return lines_;
}

bool Lines::any_starts_with(const std::string& prefix) const {
  std::lock_guard lock(mutex_);
  for (const auto& l : lines_)
    if (l.starts_with(prefix)) return true;
  return false;
}

}  // namespace vantorel::updater_test
