// A real agent HTTP server for the page tests, driven over standard input:
//   publish <kind> <json>   puts one event on the event bus
//   receivers               answers "RECEIVERS <n>" (open event streams)
//   restart                 stops the server and starts it again on the same port
//   quit
// It answers "LISTENING <port>" whenever the listener is up, and the token
// is the fixture's.
#include <iostream>
#include <string>

#include "infra/log.hpp"
#include "server_fixture.hpp"

int main() {
  using namespace vantorel;
  log::init();  // log lines go to standard error; standard output is the protocol
  test::TestServer srv;
  srv.start();
  std::cout << "LISTENING " << srv.port << std::endl;
  std::string line;
  while (std::getline(std::cin, line)) {
    if (line.rfind("publish ", 0) == 0) {
      auto rest = line.substr(8);
      auto sp = rest.find(' ');
      if (sp == std::string::npos) continue;
      auto kind = sse_kind_from_wire(rest.substr(0, sp));
      if (!kind) {
        std::cout << "UNKNOWN KIND" << std::endl;
        continue;
      }
      srv.state->event_bus.send(SseEvent{*kind, rest.substr(sp + 1)});
      std::cout << "OK" << std::endl;
    } else if (line == "receivers") {
      std::cout << "RECEIVERS " << srv.state->event_bus.receiver_count() << std::endl;
    } else if (line == "restart") {
      auto port = srv.port;
      (void)srv.stop_server();
      srv.start(port);
      std::cout << "LISTENING " << srv.port << std::endl;
    } else if (line == "quit") {
      break;
    }
  }
  return 0;
}
