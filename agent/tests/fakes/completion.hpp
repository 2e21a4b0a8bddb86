#pragma once
// Completion token the fake servers share: results come back as tuples.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace vantorel::test {
constexpr auto tuple_awaitable = boost::asio::as_tuple(boost::asio::use_awaitable);
}  // namespace vantorel::test
