#pragma once
// The io_context behind an executor, for objects that belong to the whole
// runtime rather than to one task's strand: a per-runtime service, a lock
// shared by every task of the runtime.
#include <boost/asio/any_io_executor.hpp>

namespace boost::asio {
class io_context;
}

namespace vantorel {

namespace asio = boost::asio;

// The io_context `ex` runs on when it is that context's executor or a strand
// of it (strands of strands too); nullptr for any other executor (a thread
// pool's).
asio::io_context* io_context_of(const asio::any_io_executor& ex);

}  // namespace vantorel
