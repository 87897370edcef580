#pragma once
#include <boost/asio/awaitable.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <exception>
#include <memory>
#include <optional>
#include <type_traits>

namespace tessaran::util {

// The process-wide pool for CPU-heavy or blocking work (Argon2id, outgoing HTTPS). Its fixed thread
// count bounds how many such jobs run at once, and so their memory.
boost::asio::thread_pool& blocking_pool();

// The pool for calls that mostly wait on a remote peer (outgoing HTTPS), kept apart so that a slow
// peer cannot hold up the CPU-heavy work above.
boost::asio::thread_pool& outgoing_pool();


// Runs f on the pool and resumes the caller on its own executor with the result (exceptions
// propagate). Once the result is handed over, the pool thread holds nothing of the caller's: the
// result goes through the caller's io_context with an untracked executor, so a pool thread never
// outlives a context it still refers to.
template <class F>
boost::asio::awaitable<std::invoke_result_t<F>> run_on(boost::asio::thread_pool& pool, F f) {
  using R = std::invoke_result_t<F>;
  static_assert(!std::is_void_v<R>, "blocking jobs return their result");
  namespace asio = boost::asio;
  const auto caller = co_await asio::this_coro::executor;
  // Callers run on io_contexts; a job started from a pool thread answers through the handler's executor.
  asio::execution_context& context = asio::query(caller, asio::execution::context);
  asio::io_context* io = &context == &blocking_pool() || &context == &outgoing_pool()
                             ? nullptr
                             : static_cast<asio::io_context*>(&context);
  // g++ 12 destroys a closure temporary inside a co_await expression twice: keep it named.
  auto initiation = [&pool, io](auto handler, F job) {
    using Handler = decltype(handler);
    struct State {
      Handler handler;
      std::exception_ptr error;
      std::optional<R> value;
    };
    auto state = std::make_shared<State>(State{std::move(handler), nullptr, std::nullopt});
    asio::post(pool, [state, io, job = std::move(job)]() mutable {
      try {
        state->value.emplace(job());
      } catch (...) {
        state->error = std::current_exception();
      }
      auto deliver = [state]() mutable {
        Handler h = std::move(state->handler);
        auto executor = asio::get_associated_executor(h);
        asio::dispatch(executor, [h = std::move(h), e = state->error, v = std::move(state->value)]() mutable {
          std::move(h)(e, std::move(v));
        });
      };
      if (io) {
        asio::post(io->get_executor(), std::move(deliver));
      } else {
        deliver();
      }
    });
  };
  auto result = co_await asio::async_initiate<const asio::use_awaitable_t<>&,
                                              void(std::exception_ptr, std::optional<R>)>(
      std::move(initiation), asio::use_awaitable, std::move(f));
  co_return std::move(*result);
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
