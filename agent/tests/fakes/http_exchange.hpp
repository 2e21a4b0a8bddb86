#pragma once
// One request-and-answer exchange of the fake HTTP servers, on any Beast
// stream: what FakeHttpServer runs per request, and what FakeRelay runs for a
// request that is not a WebSocket upgrade. Internal to the fakes.
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http.hpp>

#include <functional>
#include <memory>
#include <string>

#include "fakes/completion.hpp"
#include "fakes/http_server.hpp"

namespace vantorel::test {

// The record of a request as the handlers see it.
FakeRequest to_fake_request(boost::beast::http::request<boost::beast::http::string_body>& req);

// Answers `req` from `routes` on `stream`; false when the connection must
// end (a dropped or cut-off answer, a write error, no keep-alive).
// `on_timer` registers the cancellation of a delay's timer with the server,
// so that stopping the server ends the wait.
template <class Stream>
boost::asio::awaitable<bool> answer_fake_request(Stream& stream,
                                                 boost::beast::http::request<boost::beast::http::string_body>& req,
                                                 const FakeRoutes& routes, boost::asio::io_context& ioc,
                                                 const std::function<void(std::function<void()>)>& on_timer) {
  namespace asio = boost::asio;
  namespace http = boost::beast::http;
  FakeResponse out = routes.answer(to_fake_request(req));
  if (out.delay.count() > 0) {
    auto t = std::make_shared<asio::steady_timer>(ioc, out.delay);
    on_timer([w = std::weak_ptr<asio::steady_timer>(t)] {
      if (auto timer = w.lock()) timer->cancel();
    });
    co_await t->async_wait(tuple_awaitable);
  }
  if (out.hold) {
    // Looked at every few milliseconds; stopping the server cancels the wait.
    auto t = std::make_shared<asio::steady_timer>(ioc);
    on_timer([w = std::weak_ptr<asio::steady_timer>(t)] {
      if (auto timer = w.lock()) timer->cancel();
    });
    out.hold->enter();
    bool stopped = false;
    while (!out.hold->is_open()) {
      t->expires_after(std::chrono::milliseconds(10));
      auto [ec] = co_await t->async_wait(tuple_awaitable);
      if (ec) {
        stopped = true;
        break;
      }
    }
    out.hold->leave();
    if (stopped) co_return false;
  }
  if (out.drop) co_return false;
  if (out.cut_off) {
    std::string raw = "HTTP/1.1 " + std::to_string(out.status) + " " +
                      std::string(http::obsolete_reason(static_cast<http::status>(out.status))) + "\r\n";
    for (const auto& [k, v] : out.headers) raw += k + ": " + v + "\r\n";
    raw += "Content-Length: " + std::to_string(out.body.size() + 1024) + "\r\n\r\n" + out.body;
    co_await asio::async_write(stream, asio::buffer(raw), tuple_awaitable);
    co_return false;
  }
  http::response<http::string_body> res{static_cast<http::status>(out.status), req.version()};
  for (const auto& [k, v] : out.headers) res.set(k, v);
  res.body() = std::move(out.body);
  res.keep_alive(req.keep_alive());
  res.prepare_payload();
  auto [wec, wn] = co_await http::async_write(stream, res, tuple_awaitable);
  (void)wn;
  co_return !wec && req.keep_alive();
}

}  // namespace vantorel::test
