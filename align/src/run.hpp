#pragma once
// The aligner's job: command line, audio, model run, alignment and output.
#include <iosfwd>
#include <string>
#include <variant>

#include "result.hpp"

namespace vantorel::align {

struct Args {
  std::string wav;
  std::string words;  // the JSON text itself, not a path
  std::string model;
  std::string language = "en";  // accepted, without effect
};

// The exit status when parsing stops the program: 0 after the help, 2 after
// a usage error (its message already written).
struct ExitNow {
  int status;
};

// Parses the command line. Writes the help to `out` and usage errors to `err`.
std::variant<Args, ExitNow> parse_command_line(int argc, const char* const* argv, std::ostream& out, std::ostream& err);

// Performs the whole job: progress lines on `err`, the JSON line on `out`
// only on success. Gives the failure's message.
Status run(const Args& args, std::ostream& out, std::ostream& err);

// The program: parse, run, and report a failure as "error: " + message.
// Gives the exit status.
int align_main(int argc, const char* const* argv, std::ostream& out, std::ostream& err);

}  // namespace vantorel::align
