#include <csignal>
#include <iostream>

#include "run.hpp"

int main(int argc, char** argv) {
  // A closed standard output becomes a write error we report, not a signal.
  std::signal(SIGPIPE, SIG_IGN);
  std::ios::sync_with_stdio(false);
  return vantorel::align::align_main(argc, argv, std::cout, std::cerr);
}
