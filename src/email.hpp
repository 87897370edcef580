#pragma once
#include <boost/asio/awaitable.hpp>

#include <optional>
#include <string>
#include <string_view>

#include "config.hpp"

namespace tessaran::email {

inline constexpr std::string_view login_subject = "Your Tessaran sign-in code";

// The compact JSON body of the login e-mail for one recipient and code.
std::string login_email_body(std::string_view from, std::string_view to, std::string_view code);

// "{status} {reason phrase}", or the bare number for a status without a standard phrase.
std::string status_line(long status);

// Sends the login e-mail through the e-mail service at config.resend_api_base. The transfer runs on
// the blocking pool. Gives none when the service answered 2xx, else the failure's message (which
// never carries the API key or the code).
boost::asio::awaitable<std::optional<std::string>> send_login_code_email(const Config& config, std::string to,
                                                                         std::string code);

}  // namespace tessaran::email
