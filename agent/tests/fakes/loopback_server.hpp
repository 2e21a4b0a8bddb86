#pragma once
// What the fake servers share: an io context on a thread of their own and a
// listener on 127.0.0.1 at a free port.
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <functional>
#include <future>
#include <optional>
#include <thread>

namespace vantorel::test {

struct LoopbackServer {
  boost::asio::io_context ioc;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work{ioc.get_executor()};
  boost::asio::ip::tcp::acceptor acceptor{ioc};
  unsigned short port = 0;
  std::thread thread;
  std::future<void> done;

  // Listens on 127.0.0.1 at `wanted`, or at a free port when 0 (then `port`).
  // A `receive_buffer` (bytes) other than 0 fixes the accepted sockets'
  // receive buffer, so a peer that stops reading backs its client up after
  // little data.
  void listen(unsigned short wanted = 0, int receive_buffer = 0);
  // Runs the io context on the server's thread until it runs out of work.
  void run();
  // Closes the listener and runs `close_all` on the io thread, lets the io
  // context run out of work, cuts off what is still pending after 2 s (a
  // stuck handshake) and joins the thread.
  void stop(std::function<void()> close_all);
};

}  // namespace vantorel::test
