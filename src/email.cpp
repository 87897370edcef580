#include "email.hpp"

#include <curl/curl.h>
#include <fmt/format.h>
#include <unicode/unistr.h>

#include <boost/beast/http/status.hpp>

#include <memory>
#include <vector>

#include "json/json.hpp"
#include "util/blocking.hpp"

namespace tessaran::email {

namespace {

constexpr long connect_timeout_ms = 10'000;
constexpr long total_timeout_ms = 15'000;
// Only an error answer's body is ever read, and only for the log line.
constexpr std::size_t response_cap = 64 * 1024;

struct LoginEmail {
  std::string from;
  std::string subject;
  std::string text;
  std::vector<std::string> to;
};
TESSARAN_JSON_DESCRIBE(LoginEmail, field("from", &LoginEmail::from), field("subject", &LoginEmail::subject),
                       field("text", &LoginEmail::text), field("to", &LoginEmail::to));

bool curl_ready() {
  // A function-local static: initialised once even when the first e-mails go out from several threads.
  static const bool ready = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  return ready;
}

struct Received {
  std::string body;
  bool capped = false;
};

std::size_t collect(char* data, std::size_t size, std::size_t count, void* user) {
  auto* received = static_cast<Received*>(user);
  const std::size_t n = size * count;
  const std::size_t room = response_cap - received->body.size();
  if (n > room) {
    received->body.append(data, room);
    received->capped = true;
    return 0;  // stops the transfer; what was kept is enough
  }
  received->body.append(data, n);
  return n;
}

struct Exchange {
  long status = 0;
  std::string body;
  std::optional<std::string> failure;  // the client's own error, when no answer came
};

struct CurlDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

Exchange post_json(const std::string& url, const std::string& authorization, const std::string& body) {
  Exchange out;
  if (!curl_ready()) {
    out.failure = "the HTTP client could not be initialised";
    return out;
  }
  std::unique_ptr<CURL, CurlDeleter> handle(curl_easy_init());
  if (!handle) {
    out.failure = "the HTTP client could not be initialised";
    return out;
  }
  // "Expect:" keeps curl from waiting for a 100-continue before larger bodies.
  curl_slist* list = nullptr;
  for (const char* line : {authorization.c_str(), "Content-Type: application/json", "Expect:"}) {
    curl_slist* longer = curl_slist_append(list, line);
    if (longer == nullptr) {
      curl_slist_free_all(list);
      out.failure = "the HTTP client could not build the request";
      return out;
    }
    list = longer;
  }
  std::unique_ptr<curl_slist, SlistDeleter> headers(list);

  Received received;
  char error_buffer[CURL_ERROR_SIZE] = {};
  CURL* h = handle.get();
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_buffer);
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, connect_timeout_ms);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, total_timeout_ms);
  curl_easy_setopt(h, CURLOPT_POST, 1L);
  curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &received);

  const CURLcode rc = curl_easy_perform(h);
  if (rc != CURLE_OK && !(rc == CURLE_WRITE_ERROR && received.capped)) {
    std::string message = curl_easy_strerror(rc);
    if (error_buffer[0] != '\0') message += fmt::format(": {}", error_buffer);
    out.failure = std::move(message);
    return out;
  }
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &out.status);
  out.body = std::move(received.body);
  return out;
}

// Bytes that are not UTF-8 become U+FFFD.
std::string lossy_utf8(const std::string& bytes) {
  std::string out;
  icu::UnicodeString::fromUTF8(bytes).toUTF8String(out);
  return out;
}

}  // namespace

std::string login_email_body(std::string_view from, std::string_view to, std::string_view code) {
  LoginEmail mail{
      std::string(from), std::string(login_subject),
      fmt::format("Your Tessaran sign-in code is: {}\n\nThis code expires in 10 minutes. If you didn't request "
                  "this, you can ignore this email.",
                  code),
      {std::string(to)}};
  return json::write(mail);
}

std::string status_line(long status) {
  namespace bhttp = boost::beast::http;
  if (status >= 100 && status <= 999) {
    const auto known = bhttp::int_to_status(static_cast<unsigned>(status));
    if (known != bhttp::status::unknown) {
      const auto reason = bhttp::obsolete_reason(known);
      return fmt::format("{} {}", status, std::string_view(reason.data(), reason.size()));
    }
  }
  return std::to_string(status);
}

boost::asio::awaitable<std::optional<std::string>> send_login_code_email(const Config& config, std::string to,
                                                                         std::string code) {
  if (!config.resend_api_key) co_return "RESEND_API_KEY is not set — cannot send login codes";
  auto send = [url = config.resend_api_base + "/emails",
               authorization = "Authorization: Bearer " + *config.resend_api_key,
               body = login_email_body(config.email_from, to, code)]() { return post_json(url, authorization, body); };
  Exchange exchange = co_await util::run_outgoing(std::move(send));
  if (exchange.failure) co_return std::move(exchange.failure);
  if (exchange.status >= 200 && exchange.status <= 299) co_return std::nullopt;
  co_return fmt::format("Resend API returned {}: {}", status_line(exchange.status), lossy_utf8(exchange.body));
}

}  // namespace tessaran::email
