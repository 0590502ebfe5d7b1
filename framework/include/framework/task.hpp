#pragma once
// The task type of the asynchronous runtime, without the runtime: headers that only declare
// coroutines include this one, and the files that start or await tasks include runtime.hpp.

#include <boost/asio/awaitable.hpp>

namespace framework {

namespace asio = boost::asio;

template <typename T = void>
using Task = asio::awaitable<T>;

}  // namespace framework
