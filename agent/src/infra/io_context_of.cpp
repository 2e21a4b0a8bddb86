/*
 * Finds the io_context by testing the type-erased executor for each concrete type it may hold,
 * since target() matches exact types only.
 */
#include "infra/io_context_of.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

namespace vantorel {

asio::io_context* io_context_of(const asio::any_io_executor& ex) {
  using IoExecutor = asio::io_context::executor_type;
  if (auto* plain = ex.target<IoExecutor>()) return &plain->context();
  if (auto* strand = ex.target<asio::strand<IoExecutor>>()) return &strand->get_inner_executor().context();
  // This strand's inner executor is itself type-erased, so unwrap again.
  if (auto* strand = ex.target<asio::strand<asio::any_io_executor>>())
    return io_context_of(strand->get_inner_executor());
  return nullptr;
}

}  // namespace vantorel
