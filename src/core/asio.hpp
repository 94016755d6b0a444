// The Asio names every package uses: the loop's executor type and the awaitable forms.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace murlow {

namespace asio = boost::asio;

using Executor = asio::any_io_executor;
template <class T = void>
using Task = asio::awaitable<T>;

// Completion token for awaits that report errors as values: (error_code, results...).
inline constexpr auto kAwaitTuple = asio::as_tuple(asio::use_awaitable);

}  // namespace murlow
