#pragma once
#include <boost/asio/awaitable.hpp>

#include <optional>
#include <string>
#include <string_view>

#include "config.hpp"
#include "http/client.hpp"

namespace tessaran::email {

inline constexpr std::string_view login_subject = "Your Tessaran sign-in code";

// The compact JSON body of the login e-mail for one recipient and code.
std::string login_email_body(std::string_view from, std::string_view to, std::string_view code);

struct SendFailure {
  // Never carries the API key or the code.
  std::string message;
  // The server refused the request its turn: its outgoing requests to the e-mail service were all
  // in flight for as long as this one could wait (Reply::server_refused).
  bool server_busy = false;
};

// Sends the login e-mail through the e-mail service at config.resend_api_base, on the service's own
// outgoing slots. Gives none when the service answered 2xx.
boost::asio::awaitable<std::optional<SendFailure>> send_login_code_email(const http::client::Client& client,
                                                                         const Config& config, std::string to,
                                                                         std::string code);
// The same through a client of its own.
boost::asio::awaitable<std::optional<SendFailure>> send_login_code_email(const Config& config, std::string to,
                                                                         std::string code);

}  // namespace tessaran::email
