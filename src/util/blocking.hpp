#pragma once
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <type_traits>

namespace tessaran::util {

// The process-wide pool for CPU-heavy or blocking work (Argon2id, outgoing HTTPS). Its fixed thread
// count bounds how many such jobs run at once, and so their memory.
boost::asio::thread_pool& blocking_pool();

// Runs f on the blocking pool; the caller resumes on its own executor. Exceptions propagate.
template <class F>
boost::asio::awaitable<std::invoke_result_t<F>> run_blocking(F f) {
  using R = std::invoke_result_t<F>;
  // g++ 12 destroys a closure temporary inside a co_await expression twice: keep it named.
  auto job = [f = std::move(f)]() mutable -> boost::asio::awaitable<R> { co_return f(); };
  co_return co_await boost::asio::co_spawn(blocking_pool().get_executor(), std::move(job),
                                           boost::asio::use_awaitable);
}

}  // namespace tessaran::util
