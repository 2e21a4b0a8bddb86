#pragma once
// One byte-stream type over plain TCP or TLS over TCP, for the WebSocket
// client and the test servers.
//
// The WebSocket and HTTP operations of Beast are templates over the stream
// they run on; over two stream types each of them (and every continuation
// inside them) is generated twice, once with the TLS layer's operations
// inlined. Layered on this stream instead, they are generated once, and the
// transport's own reads and writes are compiled once, in byte_stream.cpp:
// the templates here only copy the buffer list and erase the handler's type.
//
//   auto s = ws::ByteStream::tls(beast::tcp_stream(executor), ssl_context);
//   co_await s.tcp().async_connect(...);          // the TCP layer
//   co_await s.tls()->async_handshake(...);       // the TLS layer (null when plain)
//   websocket::stream<ws::ByteStream, false> ws(std::move(s));
#include <array>
#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <cstddef>
#include <memory>

namespace boost::asio::ssl {
class context;
}
namespace boost::beast {
template <class NextLayer>
class ssl_stream;
}

namespace vantorel::ws {

using IoHandler = boost::asio::any_completion_handler<void(boost::system::error_code, std::size_t)>;
using TeardownHandler = boost::asio::any_completion_handler<void(boost::system::error_code)>;
using TlsStream = boost::beast::ssl_stream<boost::beast::tcp_stream>;

// The first non-empty buffers of a buffer sequence, held by value. A partial
// read or write may use only a prefix of what it was given: the composed
// operations above call again for the rest.
template <class Buffer>
struct BufferList {
  static constexpr std::size_t capacity = 16;
  std::array<Buffer, capacity> items{};
  std::size_t count = 0;

  const Buffer* begin() const { return items.data(); }
  const Buffer* end() const { return items.data() + count; }

  template <class Sequence>
  static BufferList of(const Sequence& buffers) {
    BufferList list;
    auto it = boost::asio::buffer_sequence_begin(buffers);
    auto last = boost::asio::buffer_sequence_end(buffers);
    for (; it != last && list.count < capacity; ++it) {
      Buffer b(*it);
      if (b.size() != 0) list.items[list.count++] = b;
    }
    return list;
  }
};

class ByteStream {
public:
  using executor_type = boost::asio::any_io_executor;

  static ByteStream plain(boost::beast::tcp_stream tcp);
  // TLS over `tcp`; `context` must outlive the stream.
  static ByteStream tls(boost::beast::tcp_stream tcp, boost::asio::ssl::context& context);

  ByteStream(ByteStream&&) noexcept;
  ByteStream& operator=(ByteStream&&) noexcept;
  ~ByteStream();

  executor_type get_executor();
  // The TCP layer: connect, time limits, shutdown and close.
  boost::beast::tcp_stream& tcp();
  // The TLS layer, or null for a plain stream.
  TlsStream* tls();

  template <class MutableBufferSequence, class Token>
  auto async_read_some(const MutableBufferSequence& buffers, Token&& token) {
    return initiate_io<boost::asio::mutable_buffer>(&ByteStream::start_read, buffers, std::forward<Token>(token));
  }

  template <class ConstBufferSequence, class Token>
  auto async_write_some(const ConstBufferSequence& buffers, Token&& token) {
    return initiate_io<boost::asio::const_buffer>(&ByteStream::start_write, buffers, std::forward<Token>(token));
  }

  // `ex` is the handler's own executor: the handler runs there. (The
  // executor an erased handler reports cannot be required to be
  // non-blocking, which the operations below need when they post it.)
  void start_read(BufferList<boost::asio::mutable_buffer> buffers, executor_type ex, IoHandler handler);
  void start_write(BufferList<boost::asio::const_buffer> buffers, executor_type ex, IoHandler handler);
  // The end of a WebSocket session: TLS close_notify (when TLS), then TCP.
  void teardown(boost::beast::role_type role, boost::system::error_code& ec);
  void start_teardown(boost::beast::role_type role, executor_type ex, TeardownHandler handler);

  struct Transport;

private:
  template <class Buffer>
  using StartIo = void (ByteStream::*)(BufferList<Buffer>, executor_type, IoHandler);

  // A read or write through `start` with the buffer list copied and the
  // handler's type erased.
  template <class Buffer, class Sequence, class Token>
  auto initiate_io(StartIo<Buffer> start, const Sequence& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [](auto handler, ByteStream* self, StartIo<Buffer> start, BufferList<Buffer> list) {
          auto ex = boost::asio::get_associated_executor(handler, self->get_executor());
          (self->*start)(list, ex, IoHandler(std::move(handler)));
        },
        token, this, start, BufferList<Buffer>::of(buffers));
  }

  explicit ByteStream(std::unique_ptr<Transport> transport);
  std::unique_ptr<Transport> transport_;
};

// Found by the WebSocket layer through argument-dependent lookup.
void teardown(boost::beast::role_type role, ByteStream& stream, boost::system::error_code& ec);
void beast_close_socket(ByteStream& stream);

template <class Handler>
void async_teardown(boost::beast::role_type role, ByteStream& stream, Handler&& handler) {
  auto ex = boost::asio::get_associated_executor(handler, stream.get_executor());
  stream.start_teardown(role, ex, TeardownHandler(std::forward<Handler>(handler)));
}

}  // namespace vantorel::ws
