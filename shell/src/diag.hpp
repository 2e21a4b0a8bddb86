#pragma once
// The shell's diagnostics: single lines on standard error with a fixed tag
// ("[agent] ", "[logging] ", "[open_url] ", "[updater] ").
#include <string>
#include <string_view>

namespace vantorel::shell {

// Writes `line` and a line feed to standard error in one write.
void diag(std::string_view line);

// The system's text for an error number: "Connection refused (os error 111)".
std::string os_error_text(int error_number);

}  // namespace vantorel::shell
