/*
 * Builds the login-code e-mail as JSON and posts it to the e-mail service's /emails endpoint,
 * using the API key as a bearer token. Each way the call can fail becomes a SendFailure.
 * send_login_code_email checks the key and the client before sending, then maps the reply. The
 * overload without a client makes one for the call.
 */
#include "email.hpp"

#include <fmt/format.h>
#include <unicode/unistr.h>

#include <vector>

#include "json/json.hpp"

namespace tessaran::email {

namespace {

// Only an error answer's body is ever read, and only for the log line. Any address: the operator
// chooses the service's base URL.
const http::client::Limits limits{std::chrono::seconds(10), std::chrono::seconds(15), 64 * 1024, 0, {},
                                  http::client::Lane::email};

// Serialized with the keys named in TESSARAN_JSON_DESCRIBE below; to is a list even though only
// one recipient is ever put in it.
struct LoginEmail {
  std::string from;
  std::string subject;
  std::string text;
  std::vector<std::string> to;
};
TESSARAN_JSON_DESCRIBE(LoginEmail, field("from", &LoginEmail::from), field("subject", &LoginEmail::subject),
                       field("text", &LoginEmail::text), field("to", &LoginEmail::to));

// Bytes that are not UTF-8 become U+FFFD.
std::string lossy_utf8(const std::string& bytes) {
  // Round-trips through ICU's UTF-16 string; used only to build the text of an error message.
  std::string out;
  icu::UnicodeString::fromUTF8(bytes).toUTF8String(out);
  return out;
}

}  // namespace

std::string login_email_body(std::string_view from, std::string_view to, std::string_view code) {
  // The code is the only variable part of the text, and the subject is always login_subject.
  LoginEmail mail{
      std::string(from), std::string(login_subject),
      fmt::format("Your Tessaran sign-in code is: {}\n\nThis code expires in 10 minutes. If you didn't request "
                  "this, you can ignore this email.",
                  code),
      {std::string(to)}};
  return json::write(mail);
}

boost::asio::awaitable<std::optional<SendFailure>> send_login_code_email(const http::client::Client& client,
                                                                         const Config& config, std::string to,
                                                                         std::string code) {
  // Returns before any network work when the key is unset or the client reports a setup error, so
  // no request is sent without both.
  if (!config.resend_api_key) co_return SendFailure{"RESEND_API_KEY is not set — cannot send login codes"};
  if (auto error = client.setup_error()) co_return SendFailure{std::move(*error)};
  // "Expect:" keeps curl from waiting for a 100-continue before larger bodies.
  std::vector<std::string> headers{"Authorization: Bearer " + *config.resend_api_key,
                                   "Content-Type: application/json", "Expect:"};
  std::string url = config.resend_api_base + "/emails";
  std::string body = login_email_body(config.email_from, to, code);
  http::client::Reply reply = co_await client.post(std::move(url), std::move(headers), std::move(body), limits);
  // A transport failure carries server_refused into server_busy. A body read error fails too, and
  // so does any status outside 200–299, which carries the status line and the service's body.
  if (reply.failure) co_return SendFailure{std::move(*reply.failure), reply.server_refused()};
  if (reply.body_error) co_return SendFailure{std::move(*reply.body_error)};
  if (reply.status >= 200 && reply.status <= 299) co_return std::nullopt;
  co_return SendFailure{fmt::format("Resend API returned {}: {}", http::client::status_line(reply.status),
                                    lossy_utf8(reply.body))};
}

boost::asio::awaitable<std::optional<SendFailure>> send_login_code_email(const Config& config, std::string to,
                                                                         std::string code) {
  // A client made for this one call and dropped when it returns.
  const http::client::Client client;
  co_return co_await send_login_code_email(client, config, std::move(to), std::move(code));
}

}  // namespace tessaran::email
