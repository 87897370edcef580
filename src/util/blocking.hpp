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

// The pool for calls that mostly wait on a remote peer (outgoing HTTPS), kept apart so that a slow
// peer cannot hold up the CPU-heavy work above.
boost::asio::thread_pool& outgoing_pool();

template <class F>
boost::asio::awaitable<std::invoke_result_t<F>> run_on(boost::asio::thread_pool& pool, F f) {
  using R = std::invoke_result_t<F>;
  // g++ 12 destroys a closure temporary inside a co_await expression twice: keep it named.
  auto job = [f = std::move(f)]() mutable -> boost::asio::awaitable<R> { co_return f(); };
  co_return co_await boost::asio::co_spawn(pool.get_executor(), std::move(job), boost::asio::use_awaitable);
}

// Runs f on the blocking pool; the caller resumes on its own executor. Exceptions propagate.
template <class F>
boost::asio::awaitable<std::invoke_result_t<F>> run_blocking(F f) {
  co_return co_await run_on(blocking_pool(), std::move(f));
}

// Runs f on the outgoing pool, likewise.
template <class F>
boost::asio::awaitable<std::invoke_result_t<F>> run_outgoing(F f) {
  co_return co_await run_on(outgoing_pool(), std::move(f));
}

}  // namespace tessaran::util
