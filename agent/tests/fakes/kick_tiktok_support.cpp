/*
 * Writes shell and Python scripts into a temporary directory and lets tests steer and watch them
 * through small files beside each script. The setters write files that a script reads anew at each
 * run or request, so a change needs no restart. The getters parse the scripts' logs afresh on each
 * call, and a log that does not exist yet reads as empty.
 */
#include "fakes/kick_tiktok_support.hpp"

#include <signal.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <thread>

namespace vantorel::test {

namespace fs = std::filesystem;

namespace {

void make_executable(const fs::path& p) {
  fs::permissions(p, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec, fs::perm_options::replace);
}

}  // namespace

// ---------------------------------------------------------------------------

FakeCurl::FakeCurl() {
  program_ = dir_ / "curl";
  // The arguments are moved into place in one step, so last_args() never reads a half-written
  // list. The call is counted before the failure check: with fail_first(kind, 2), runs 1 and 2
  // exit with 22 and run 3 goes on. Failing runs skip the delay, while an exit_with() status comes
  // after it. A last argument that fits neither kind exits with 3, uncounted.
  write_file(program_, R"SH(#!/bin/sh
dir=$(dirname "$0")
: > "$dir/args.tmp.$$"
for a in "$@"; do printf '%s\n' "$a" >> "$dir/args.tmp.$$"; done
mv "$dir/args.tmp.$$" "$dir/args.last"
url=""
for a in "$@"; do url="$a"; done
case "$url" in
  */api/v1/channels/*) kind=v1 ;;
  */api/v2/channels/*) kind=v2 ;;
  *) exit 3 ;;
esac
echo x >> "$dir/$kind.calls"
n=$(wc -l < "$dir/$kind.calls")
fails=0
[ -f "$dir/$kind.fails" ] && fails=$(cat "$dir/$kind.fails")
if [ "$n" -le "$fails" ]; then exit 22; fi
[ -f "$dir/$kind.delay" ] && sleep "$(cat "$dir/$kind.delay")"
if [ -f "$dir/$kind.exit" ]; then exit "$(cat "$dir/$kind.exit")"; fi
cat "$dir/$kind.body"
)SH");
  make_executable(program_);
}

void FakeCurl::body(const std::string& kind, const std::string& text) { write_file(dir_ / (kind + ".body"), text); }
void FakeCurl::fail_first(const std::string& kind, int n) { write_file(dir_ / (kind + ".fails"), std::to_string(n)); }
void FakeCurl::exit_with(const std::string& kind, int code) {
  write_file(dir_ / (kind + ".exit"), std::to_string(code));
}
void FakeCurl::delay(const std::string& kind, double seconds) {
  // 0.3 becomes "0.300000", which needs a `sleep` that takes fractions, as GNU sleep does.
  write_file(dir_ / (kind + ".delay"), std::to_string(seconds));
}

int FakeCurl::calls(const std::string& kind) const {
  std::ifstream in(dir_ / (kind + ".calls"));
  int n = 0;
  std::string line;
  while (std::getline(in, line)) ++n;
  return n;
}

std::vector<std::string> FakeCurl::last_args() const {
  std::ifstream in(dir_ / "args.last");
  std::vector<std::string> out;
  std::string line;
  while (std::getline(in, line)) out.push_back(line);
  return out;
}

// ---------------------------------------------------------------------------

FakeSigner::FakeSigner(const std::string& mode) {
  program_ = dir_ / "tiktok-signer";
  // `exec` lets the sleep take over the shell's pid, so the logged pid is the sleeper itself; a
  // plain `sleep` would be a child that survives a kill of the shell.
  if (mode == "silent" || mode == "early") {
    // A shell script starts at once, so even a short time limit sees it run.
    write_file(program_, mode == "silent"
                             ? "#!/bin/sh\necho $$ >> \"$(dirname \"$0\")/pids.log\"\nexec sleep 3600\n"
                             : "#!/bin/sh\necho $$ >> \"$(dirname \"$0\")/pids.log\"\necho starting signer\nexit 3\n");
    make_executable(program_);
    return;
  }
  // The socket is bound before READY is printed, so a client that connects on seeing it is not
  // refused. The pid is logged first, so a start that fails on a busy port still shows in pids().
  // An answer.status file replaces the status 200.
  std::string script = R"PY(#!/usr/bin/python3
import http.server, json, os, sys, time
MODE = "@MODE@"
here = os.path.dirname(os.path.abspath(__file__))
with open(os.path.join(here, "pids.log"), "a") as f:
    f.write("%d\n" % os.getpid())
port = int(sys.argv[-1])
print("starting signer", flush=True)

class H(http.server.BaseHTTPRequestHandler):
    def do_POST(self):
        body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
        with open(os.path.join(here, "requests.log"), "a") as f:
            f.write(body.decode() + "\n")
        status = 200
        sp = os.path.join(here, "answer.status")
        if os.path.exists(sp):
            status = int(open(sp).read())
        try:
            answer = open(os.path.join(here, "answer.json"), "rb").read()
        except OSError:
            answer = b"{}"
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(answer)))
        self.end_headers()
        self.wfile.write(answer)
    def log_message(self, *a):
        pass

srv = http.server.HTTPServer(("127.0.0.1", port), H)
print("signer READY on port %d" % port, flush=True)
if MODE == "stderr":
    sys.stderr.write("first warning\nsecond warning\r\n")
    sys.stderr.flush()
srv.serve_forever()
)PY";
  script.replace(script.find("@MODE@"), 6, mode);
  write_file(program_, script);
  make_executable(program_);
}

void FakeSigner::answer(const std::string& json_text) { write_file(dir_ / "answer.json", json_text); }

std::vector<std::string> FakeSigner::requests() const {
  std::ifstream in(dir_ / "requests.log");
  std::vector<std::string> out;
  std::string line;
  while (std::getline(in, line)) out.push_back(line);
  return out;
}

std::vector<int> FakeSigner::pids() const {
  std::ifstream in(dir_ / "pids.log");
  std::vector<int> out;
  int p;
  while (in >> p) out.push_back(p);
  return out;
}

bool process_alive(int pid) {
  if (::kill(pid, 0) != 0) return false;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string content((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  // In `42 (a) b) Z 1` the name itself holds a bracket and a space, so the state letter is looked
  // up two characters after the last ')'. An unreaped child still answers signal 0, hence the test
  // for Z. An empty read means the process has gone since.
  auto close = content.rfind(')');
  if (close == std::string::npos || close + 2 >= content.size()) return false;
  return content[close + 2] != 'Z';
}

}  // namespace vantorel::test
