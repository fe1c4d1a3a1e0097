#pragma once
// The completion token of every awaited network operation: a failure comes
// back as an error code beside the result, never as an exception thrown in
// the middle of a coroutine, so each caller names the failure in its words.

#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>

namespace vorn {

inline constexpr auto no_throw = asio::experimental::as_tuple(asio::use_awaitable);

}  // namespace vorn
