/*
 * Writes executable scripts that take the place of ffmpeg and of a speech-to-text engine, and
 * reads back what they recorded. Each constructor generates its script with the path of its own
 * temporary directory baked in, and the script appends to log files there on every run. The
 * accessors parse those files afresh at each call, so the files are the only state shared between
 * the test and the processes it starts. The multipart reader at the end stands alone and works
 * purely on strings.
 */
#include "fakes/audio_fakes.hpp"

#include <fstream>
#include <sstream>

namespace vantorel::test {

namespace fs = std::filesystem;

namespace {

void make_script_executable(const fs::path& p) {
  // Replaces the whole mode (0750) instead of adding bits, so the result does not depend on the
  // umask. Without the execute bit the script could not be started as a program.
  fs::permissions(p, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec, fs::perm_options::replace);
}

std::vector<std::string> read_log_lines(const fs::path& p) {
  std::vector<std::string> out;
  // A file that does not exist yet fails to open and gives no lines, so a fake that was never run
  // reports an empty list rather than an error.
  std::ifstream in(p);
  std::string line;
  while (std::getline(in, line)) out.push_back(line);
  return out;
}

}  // namespace

FakeMicrophone::FakeMicrophone(const std::string& lavfi_source, double seconds, bool other_runs_to_ffmpeg) {
  program_ = dir_ / "ffmpeg";
  std::ostringstream s;
  s << "#!/bin/sh\n";
  // This test comes before the logging lines, and exec never returns, so a passed-through run
  // leaves no trace in either log.
  if (other_runs_to_ffmpeg) s << "if [ \"$1\" != \"-f\" ] || [ \"$2\" != \"pulse\" ]; then exec ffmpeg \"$@\"; fi\n";
  // The arguments are joined in a subshell so that the changed IFS stays inside it. The final exec
  // keeps the process id, so the number logged from $$ is that of the running ffmpeg and can be
  // used to check or signal it.
  s << "d=" << shell_quote(dir_.path().string()) << "\n"
    << "(IFS=\"$(printf '\\t')\"; echo \"$*\") >> \"$d/args.log\"\n"
    << "echo $$ >> \"$d/pids.log\"\n"
    << "exec ffmpeg -nostdin -hide_banner -loglevel error -re -f lavfi -i " << shell_quote(lavfi_source) << " -t "
    << seconds << " -ac 1 -ar 16000 -f f32le pipe:1\n";
  write_file(program_, s.str());
  make_script_executable(program_);
}

std::vector<std::vector<std::string>> FakeMicrophone::runs() const {
  std::vector<std::vector<std::string>> out;
  for (const auto& line : read_log_lines(dir_ / "args.log")) {
    std::vector<std::string> args;
    std::string cur;
    // Empty arguments survive the split: "a", tab, tab, "b" gives three entries, the middle one
    // empty. The last argument has no tab after it and is pushed after the loop.
    for (char c : line) {
      if (c == '\t') {
        args.push_back(cur);
        cur.clear();
      } else {
        cur += c;
      }
    }
    args.push_back(cur);
    out.push_back(std::move(args));
  }
  return out;
}

std::vector<int> FakeMicrophone::pids() const {
  std::vector<int> out;
  for (const auto& line : read_log_lines(dir_ / "pids.log"))
    if (!line.empty()) out.push_back(std::stoi(line));
  return out;
}

FakeEngine::FakeEngine() {
  program_ = dir_ / "engine";
  std::ostringstream s;
  // The script logs its call before counting the lines, so n is the zero-based index of the
  // current run: with two scripted runs, the third call has n = 2 and min(2, 1) picks the last
  // entry again. Without script.json the single empty entry gives exit code 0 and no output.
  s << "#!/usr/bin/python3\n"
    << "import json, os, sys, time\n"
    << "d = " << nlohmann::json(dir_.path().string()).dump() << "\n"
    << "args = sys.argv[1:]\n"
    << "env = {k: os.environ[k] for k in ('GLIBC_TUNABLES', 'CUDA_FORCE_PTX_JIT', 'LD_LIBRARY_PATH') if k in "
       "os.environ}\n"
    << "with open(os.path.join(d, 'calls.jsonl'), 'a') as f:\n"
    << "    f.write(json.dumps({'args': args, 'env': env}) + '\\n')\n"
    << "n = sum(1 for _ in open(os.path.join(d, 'calls.jsonl'))) - 1\n"
    << "try:\n"
    << "    runs = json.load(open(os.path.join(d, 'script.json')))\n"
    << "except FileNotFoundError:\n"
    << "    runs = [{}]\n"
    << "r = runs[min(n, len(runs) - 1)]\n"
    << "time.sleep(r.get('sleep', 0))\n"
    << "if r.get('json') is not None and '--output_dir' in args:\n"
    << "    out_dir = args[args.index('--output_dir') + 1]\n"
    << "    stem = os.path.splitext(os.path.basename(args[-1]))[0]\n"
    << "    with open(os.path.join(out_dir, stem + '.json'), 'w') as f:\n"
    << "        f.write(r['json'])\n"
    << "sys.stdout.write(r.get('out', ''))\n"
    << "sys.stderr.write(r.get('err', ''))\n"
    << "sys.exit(r.get('exit', 0))\n";
  write_file(program_, s.str());
  make_script_executable(program_);
}

// The position in the script comes from the number of logged calls, which is not reset here. After
// two runs, a newly set script answers the next call with its third entry, or its last if it is
// shorter.
void FakeEngine::script(const std::vector<EngineRun>& runs) {
  nlohmann::json list = nlohmann::json::array();
  for (const auto& r : runs) {
    nlohmann::json o = {{"exit", r.exit_code}, {"out", r.out}, {"err", r.err}, {"sleep", r.sleep_seconds}};
    // The key is left out when there is no text, and the script then writes no result file even if
    // --output_dir was passed.
    if (r.json_text) o["json"] = *r.json_text;
    list.push_back(o);
  }
  write_file(dir_ / "script.json", list.dump());
}

std::vector<FakeEngine::Call> FakeEngine::calls() const {
  std::vector<Call> out;
  for (const auto& line : read_log_lines(dir_ / "calls.jsonl")) {
    auto j = nlohmann::json::parse(line);
    Call c;
    c.args = j["args"].get<std::vector<std::string>>();
    c.env = j["env"].get<std::map<std::string, std::string>>();
    out.push_back(std::move(c));
  }
  return out;
}

std::optional<std::string> FakeEngine::flag_value(const Call& c, const std::string& flag) {
  // The bound i + 1 keeps the lookup inside the vector, so a flag in last place counts as having
  // no value. The first occurrence wins.
  for (std::size_t i = 0; i + 1 < c.args.size(); ++i)
    if (c.args[i] == flag) return c.args[i + 1];
  return std::nullopt;
}

std::vector<FormPart> parse_multipart(const std::string& content_type, const std::string& body) {
  std::vector<FormPart> parts;
  auto b = content_type.find("boundary=");
  if (b == std::string::npos) return parts;
  std::string boundary = content_type.substr(b + 9);
  // A quoted boundary loses its quotes: for "ab" the closing quote is at index 3, so two
  // characters are taken from index 1.
  if (!boundary.empty() && boundary.front() == '"') boundary = boundary.substr(1, boundary.find('"', 1) - 1);
  const std::string delim = "--" + boundary;
  std::size_t pos = body.find(delim);
  while (pos != std::string::npos) {
    pos += delim.size();
    // Two dashes right after the delimiter mark the end of the body.
    if (body.compare(pos, 2, "--") == 0) break;
    pos += 2;  // CRLF
    const auto head_end = body.find("\r\n\r\n", pos);
    if (head_end == std::string::npos) break;
    const std::string head = body.substr(pos, head_end - pos);
    // The CRLF before a delimiter belongs to the delimiter, not to the data. Searching from the
    // end of the blank line also finds it when the part is empty.
    const auto next = body.find("\r\n" + delim, head_end + 4);
    if (next == std::string::npos) break;
    FormPart p;
    p.data = body.substr(head_end + 4, next - head_end - 4);
    std::istringstream lines(head);
    std::string line;
    while (std::getline(lines, line)) {
      // getline splits at the line feed only, so the carriage return is still attached.
      if (!line.empty() && line.back() == '\r') line.pop_back();
      auto quoted = [&](const std::string& key) -> std::optional<std::string> {
        auto k = line.find(key + "=\"");
        if (k == std::string::npos) return std::nullopt;
        k += key.size() + 2;
        return line.substr(k, line.find('"', k) - k);
      };
      // Header names are matched in lower case, while values are cut from the untouched line and
      // keep their case.
      std::string lower = line;
      for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (lower.starts_with("content-disposition:")) {
        p.name = quoted("name").value_or("");
        p.filename = quoted("filename");
      } else if (lower.starts_with("content-type:")) {
        auto v = line.substr(13);
        while (!v.empty() && v.front() == ' ') v.erase(0, 1);
        p.content_type = v;
      }
    }
    parts.push_back(std::move(p));
    // Skips the CRLF so that pos is at the delimiter again, as the top of the loop expects.
    pos = next + 2;
  }
  return parts;
}

}  // namespace vantorel::test
