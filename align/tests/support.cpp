/*
 * Prepares test inputs and runs child processes, capturing what they print. Label choices become
 * samples in frames_choosing, raw bytes in float32, and a complete WAV image in wav_bytes. Both
 * the aligner and the model generator are started through spawn_and_collect. The runtime library's
 * path is put into this process's environment before main, so children that inherit the
 * environment see it too.
 */
#include "support.hpp"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

extern char** environ;

namespace vantorel::align::test {
namespace {

// The tests that call the library directly find the runtime through the
// same variable a user would set.
const bool runtime_path_set = [] {
  ::setenv("VANTOREL_ONNXRUNTIME_LIB", VANTOREL_ALIGN_RUNTIME_LIB, 0);
  // The value only gives the initializer a result. The final 0 in setenv keeps a path that is
  // already set.
  return true;
}();

void put16(std::string& s, std::uint16_t v) {
  s += static_cast<char>(v & 0xFF);
  s += static_cast<char>(v >> 8);
}
void put32(std::string& s, std::uint32_t v) {
  // Lowest byte first: 16000 is 0x3E80 and becomes 80 3E 00 00.
  for (int i = 0; i < 4; ++i) s += static_cast<char>((v >> (8 * i)) & 0xFF);
}

RunResult spawn_and_collect(const std::vector<std::string>& argv, char* const* envp) {
  int out_pipe[2], err_pipe[2];
  // Close-on-exec keeps the original pipe ends out of the child. The copies made by dup2 as
  // descriptors 1 and 2 do not carry the flag.
  if (::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, args[0], &actions, nullptr, args.data(), envp);
  // The parent's write ends are closed next; while they stayed open, the reads below would never
  // see end of file.
  posix_spawn_file_actions_destroy(&actions);
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  if (rc != 0) {
    ::close(out_pipe[0]);
    ::close(err_pipe[0]);
    throw std::runtime_error("cannot start " + argv[0] + ": " + std::strerror(rc));
  }
  RunResult r;
  // Both pipes are watched together, because a child blocked on one full pipe would never finish
  // the other.
  pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  int open_fds = 2;
  while (open_fds > 0) {
    if (::poll(fds, 2, 60000) <= 0) break;
    for (int i = 0; i < 2; ++i) {
      // A hang-up may arrive without readable data, and the read that returns 0 is what closes the
      // descriptor.
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buf[65536];
      const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        (i == 0 ? r.out : r.err).append(buf, static_cast<std::size_t>(n));
      } else {
        ::close(fds[i].fd);
        fds[i].fd = -1;
        --open_fds;
      }
    }
  }
  for (auto& f : fds)
    if (f.fd >= 0) ::close(f.fd);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // Signal 11 becomes -11, so it cannot be confused with an exit status.
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
  return r;
}

}  // namespace

std::string wav_bytes(std::uint16_t format, std::uint16_t channels, std::uint32_t rate, std::uint16_t bits,
                      const std::string& data) {
  std::string fmt;
  put16(fmt, format);
  put16(fmt, channels);
  put32(fmt, rate);
  const std::uint16_t block = static_cast<std::uint16_t>(channels * (bits / 8));
  put32(fmt, rate * block);
  put16(fmt, block);
  put16(fmt, bits);
  std::string body = "WAVE";
  body += "fmt ";
  put32(body, static_cast<std::uint32_t>(fmt.size()));
  body += fmt;
  if (format == 3) {  // float files carry a fact chunk
    body += "fact";
    put32(body, 4);
    // The fact chunk counts samples per channel: 7680 bytes of mono float are 7680 / 4 = 1920. A
    // zero block size avoids the division.
    put32(body, block ? static_cast<std::uint32_t>(data.size() / block) : 0);
  }
  body += "data";
  put32(body, static_cast<std::uint32_t>(data.size()));
  body += data;
  // RIFF chunks start on even offsets. The padding byte counts in the RIFF size but not in the
  // data size.
  if (data.size() % 2) body += '\0';
  std::string out = "RIFF";
  put32(out, static_cast<std::uint32_t>(body.size()));
  return out + body;
}

std::string pcm16(const std::vector<std::int16_t>& samples) {
  std::string s;
  for (auto v : samples) put16(s, static_cast<std::uint16_t>(v));
  return s;
}

std::string float32(const std::vector<float>& samples) {
  std::string s;
  for (float v : samples) {
    std::uint32_t bits;
    std::memcpy(&bits, &v, 4);
    put32(s, bits);
  }
  return s;
}

std::vector<float> frames_choosing(const std::vector<int>& winners, float level) {
  // A winner must be below 320, or its sample falls into the next frame.
  std::vector<float> samples(winners.size() * 320, 0.0f);
  for (std::size_t t = 0; t < winners.size(); ++t)
    if (winners[t] >= 0) samples[t * 320 + static_cast<std::size_t>(winners[t])] = level;
  return samples;
}

std::filesystem::path model(const std::string& name) {
  const std::filesystem::path dir = VANTOREL_ALIGN_MODELS_DIR;
  const auto path = dir / (name + ".onnx");
  // An existing file is reused as it is, so a change to the generator takes effect only once the
  // old model is deleted.
  if (std::filesystem::exists(path)) return path;
  auto r = spawn_and_collect({VANTOREL_ALIGN_PYTHON, VANTOREL_ALIGN_MAKE_MODELS, dir.string()}, environ);
  if (r.status != 0 || !std::filesystem::exists(path))
    throw std::runtime_error("cannot make model " + name + ": " + r.err);
  return path;
}

RunResult run_aligner(const std::vector<std::string>& args,
                      const std::optional<std::map<std::string, std::string>>& env,
                      const std::filesystem::path& program) {
  std::vector<std::string> argv{program.empty() ? std::string(VANTOREL_ALIGN_BIN) : program.string()};
  argv.insert(argv.end(), args.begin(), args.end());
  if (!env) return spawn_and_collect(argv, environ);
  std::vector<std::string> entries;
  for (const auto& [k, v] : *env) entries.push_back(k + "=" + v);
  std::vector<char*> envp;
  // Pointers are taken only after entries is complete, since growing the vector could move the
  // strings.
  for (auto& e : entries) envp.push_back(e.data());
  envp.push_back(nullptr);
  return spawn_and_collect(argv, envp.data());
}

}  // namespace vantorel::align::test
