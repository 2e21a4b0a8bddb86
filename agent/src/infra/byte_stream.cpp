/*
 * Puts a plain TCP stream or a TLS stream behind one virtual interface, so the code above works
 * with a single stream type. A factory builds the concrete transport on the heap, ByteStream owns
 * it, and each operation is forwarded through one virtual call. Reads, writes and the asynchronous
 * teardown arrive with an erased handler and its executor as separate arguments; they are bound
 * together here and handed to Beast. Nothing here connects or performs the TLS handshake: the
 * caller does both through tcp() and tls() before it moves data.
 */
#include "infra/byte_stream.hpp"

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/teardown.hpp>

namespace vantorel::ws {

namespace beast = boost::beast;
using boost::system::error_code;

// An erased handler with its own executor in a form the operations can post to.
template <class Handler>
using Bound = boost::asio::executor_binder<Handler, ByteStream::executor_type>;

// A virtual function cannot be a template, so these signatures hold only concrete types: the
// handler comes erased and the buffers come as a BufferList of fixed capacity.
struct ByteStream::Transport {
  virtual ~Transport() = default;
  virtual beast::tcp_stream& tcp() = 0;
  virtual TlsStream* tls() = 0;
  virtual void read(BufferList<boost::asio::mutable_buffer> buffers, Bound<IoHandler> handler) = 0;
  virtual void write(BufferList<boost::asio::const_buffer> buffers, Bound<IoHandler> handler) = 0;
  virtual void teardown(beast::role_type role, error_code& ec) = 0;
  virtual void start_teardown(beast::role_type role, Bound<TeardownHandler> handler) = 0;
};

namespace {

template <class Stream>
struct TransportOf final : ByteStream::Transport {
  Stream stream;

  template <class... A>
  explicit TransportOf(A&&... a) : stream(std::forward<A>(a)...) {}

  beast::tcp_stream& tcp() override { return beast::get_lowest_layer(stream); }
  TlsStream* tls() override {
    // Chosen at compile time: for a tcp_stream the first branch is discarded, since &stream would
    // not convert to TlsStream*.
    if constexpr (std::is_same_v<Stream, TlsStream>)
      return &stream;
    else
      return nullptr;
  }
  void read(BufferList<boost::asio::mutable_buffer> buffers, Bound<IoHandler> handler) override {
    // The operation keeps its own copy of the list, but the memory behind the buffers must stay
    // valid until the handler runs.
    stream.async_read_some(buffers, std::move(handler));
  }
  void write(BufferList<boost::asio::const_buffer> buffers, Bound<IoHandler> handler) override {
    stream.async_write_some(buffers, std::move(handler));
  }
  void teardown(beast::role_type role, error_code& ec) override {
    using beast::websocket::teardown;
    // The using-declaration is needed because the member of the same name would otherwise hide the
    // free functions. The unqualified call still lets argument-dependent lookup add overloads that
    // belong to the stream's own type.
    teardown(role, stream, ec);
  }
  void start_teardown(beast::role_type role, Bound<TeardownHandler> handler) override {
    using beast::websocket::async_teardown;
    async_teardown(role, stream, std::move(handler));
  }
};

}  // namespace

ByteStream::ByteStream(std::unique_ptr<Transport> transport) : transport_(std::move(transport)) {}
// Defaulted here, where Transport is a complete type, as unique_ptr needs to destroy it. A
// moved-from ByteStream holds a null transport and may only be destroyed or assigned to.
ByteStream::ByteStream(ByteStream&&) noexcept = default;
ByteStream& ByteStream::operator=(ByteStream&&) noexcept = default;
ByteStream::~ByteStream() = default;

ByteStream ByteStream::plain(beast::tcp_stream tcp) {
  return ByteStream(std::make_unique<TransportOf<beast::tcp_stream>>(std::move(tcp)));
}

ByteStream ByteStream::tls(beast::tcp_stream tcp, boost::asio::ssl::context& context) {
  return ByteStream(std::make_unique<TransportOf<TlsStream>>(std::move(tcp), context));
}

ByteStream::executor_type ByteStream::get_executor() { return transport_->tcp().get_executor(); }
beast::tcp_stream& ByteStream::tcp() { return transport_->tcp(); }
TlsStream* ByteStream::tls() { return transport_->tls(); }

void ByteStream::start_read(BufferList<boost::asio::mutable_buffer> buffers, executor_type ex, IoHandler handler) {
  transport_->read(buffers, boost::asio::bind_executor(std::move(ex), std::move(handler)));
}

void ByteStream::start_write(BufferList<boost::asio::const_buffer> buffers, executor_type ex, IoHandler handler) {
  transport_->write(buffers, boost::asio::bind_executor(std::move(ex), std::move(handler)));
}

void ByteStream::teardown(beast::role_type role, error_code& ec) { transport_->teardown(role, ec); }

void ByteStream::start_teardown(beast::role_type role, executor_type ex, TeardownHandler handler) {
  transport_->start_teardown(role, boost::asio::bind_executor(std::move(ex), std::move(handler)));
}

void teardown(beast::role_type role, ByteStream& stream, error_code& ec) { stream.teardown(role, ec); }

// Closes the TCP socket directly, with no TLS close_notify, unlike teardown.
void beast_close_socket(ByteStream& stream) { stream.tcp().close(); }

}  // namespace vantorel::ws
