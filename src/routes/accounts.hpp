#pragma once
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>

#include "auth.hpp"
#include "config.hpp"
#include "http/extract.hpp"
#include "http/message.hpp"
#include "json/json.hpp"
#include "util/uuid.hpp"

namespace tessaran::pg {
class Pool;
}

namespace tessaran::routes::accounts {

inline constexpr std::string_view target = "tessaran_cloud_server::routes::accounts";

// Wrong codes weighed for one requested code before every further try is refused.
inline constexpr std::int32_t max_attempts = 5;

struct RequestCodeBody {
  std::string email;
  std::string device_pubkey;
};
TESSARAN_JSON_DESCRIBE(RequestCodeBody, field("email", &RequestCodeBody::email),
                       field("device_pubkey", &RequestCodeBody::device_pubkey));

struct VerifyCodeBody {
  std::string email;
  std::string code;
};
TESSARAN_JSON_DESCRIBE(VerifyCodeBody, field("email", &VerifyCodeBody::email), field("code", &VerifyCodeBody::code));

struct AccountInfo {
  Uuid account_id;
  std::string email;
  bool paying_tier = false;
};
TESSARAN_JSON_DESCRIBE(AccountInfo, field("account_id", &AccountInfo::account_id), field("email", &AccountInfo::email),
                       field("paying_tier", &AccountInfo::paying_tier));

// Unicode White_Space trimmed from both ends, then the full Unicode lower-case mapping.
std::string normalize_email(std::string_view email);

// The six-digit form of a code number (42 gives "000042").
std::string format_code(std::uint32_t n);

// Pure check of one submission: none when accepted, else the refusal text.
std::optional<std::string_view> verify_login_code(std::string_view code_hash, std::string_view code,
                                                  std::int64_t expires_at_ms, std::int32_t attempts,
                                                  std::int64_t now_ms);

// Logs "accounts error: {e}" and answers 500 "internal error".
http::Response internal_error(std::string_view error);
http::Response internal_error(const std::exception& e);

boost::asio::awaitable<http::Response> request_code(pg::Pool& pool, const Config& config,
                                                    http::Json<RequestCodeBody> body);
boost::asio::awaitable<http::Response> verify_code(pg::Pool& pool, const VerifiedDevice& device,
                                                   http::Json<VerifyCodeBody> body);
boost::asio::awaitable<http::Response> status(pg::Pool& pool, const VerifiedDevice& device);

}  // namespace tessaran::routes::accounts
