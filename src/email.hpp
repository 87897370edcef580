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

// Sends the login e-mail through the e-mail service at config.resend_api_base. Gives none when the
// service answered 2xx, else the failure's message (which never carries the API key or the code).
boost::asio::awaitable<std::optional<std::string>> send_login_code_email(const http::client::Client& client,
                                                                         const Config& config, std::string to,
                                                                         std::string code);
// The same through a client of its own.
boost::asio::awaitable<std::optional<std::string>> send_login_code_email(const Config& config, std::string to,
                                                                         std::string code);

}  // namespace tessaran::email
