#pragma once
#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/execution.hpp>
#include <boost/system/error_code.hpp>

#include <utility>

namespace tessaran::util {

// Wakes a parked waiter on its own executor, never inside the caller that wakes it.
inline void resume(boost::asio::any_completion_handler<void(boost::system::error_code)> handler,
                   boost::system::error_code ec) {
  namespace asio = boost::asio;
  auto executor = asio::prefer(asio::get_associated_executor(handler), asio::execution::blocking.never);
  executor.execute([h = std::move(handler), ec]() mutable {
    h.get_cancellation_slot().clear();
    std::move(h)(ec);
  });
}

}  // namespace tessaran::util
