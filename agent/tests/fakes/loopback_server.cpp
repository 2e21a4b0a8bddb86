#include "fakes/loopback_server.hpp"

#include <fcntl.h>

#include <boost/asio/post.hpp>
#include <chrono>

namespace vantorel::test {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

void LoopbackServer::listen(unsigned short wanted, int receive_buffer) {
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), wanted);
  acceptor.open(ep.protocol());
  // Programs the test starts later (the agent) must not inherit the
  // listener: a server that stops would go on taking connections in them.
  ::fcntl(acceptor.native_handle(), F_SETFD, FD_CLOEXEC);
  acceptor.set_option(tcp::acceptor::reuse_address(true));
  if (receive_buffer > 0) acceptor.set_option(asio::socket_base::receive_buffer_size(receive_buffer));
  acceptor.bind(ep);
  acceptor.listen();
  port = acceptor.local_endpoint().port();
}

void LoopbackServer::run() {
  std::promise<void> finished;
  done = finished.get_future();
  thread = std::thread([this, finished = std::move(finished)]() mutable {
    ioc.run();
    finished.set_value();
  });
}

void LoopbackServer::stop(std::function<void()> close_all) {
  asio::post(ioc, [this, close_all = std::move(close_all)] {
    boost::system::error_code ec;
    acceptor.close(ec);
    close_all();
  });
  work.reset();
  if (done.wait_for(std::chrono::seconds(2)) != std::future_status::ready) ioc.stop();
  thread.join();
}

}  // namespace vantorel::test
