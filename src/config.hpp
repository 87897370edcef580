#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "util/crypto.hpp"

namespace tessaran {

// Made from TICKET_SIGNING_KEY once, at start-up; every ticket is signed with this one object.
using TicketSigningKey = util::Ed25519KeyPair;

using MasterKey = std::array<std::uint8_t, 32>;

inline constexpr std::size_t default_database_max_connections = 10;
inline constexpr std::size_t max_database_max_connections = 10'000;
inline constexpr std::size_t default_database_statement_cache = 100;
inline constexpr std::size_t max_database_statement_cache = 10'000;
// MiB. At least one body of the largest size beside the share kept for small ones.
inline constexpr std::size_t default_request_body_memory = 256;
inline constexpr std::size_t min_request_body_memory = 4;
inline constexpr std::size_t max_request_body_memory = 65'536;
// MiB. Room for a few large pull answers beside the share kept for small ones.
inline constexpr std::size_t default_response_memory = 128;
inline constexpr std::size_t min_response_memory = 4;
inline constexpr std::size_t max_response_memory = 65'536;

struct Config {
  std::string database_url;
  std::string bind_addr;
  bool require_paying_account = false;
  std::optional<std::string> resend_api_key;
  std::string email_from;
  std::optional<TicketSigningKey> ticket_signing_key;
  std::optional<MasterKey> ca_master_key;
  std::optional<MasterKey> mfa_master_key;
  // Base address of the e-mail sending service; a setting so tests and staging can point elsewhere.
  std::string resend_api_base;
  // Identity-provider fetches may reach loopback and private addresses (an IdP on the operator's
  // own network, tests).
  bool sso_allow_private_idp = false;
  // Certificate authorities the outgoing client trusts in place of the system's (OpenSSL's names).
  std::optional<std::string> ssl_cert_file;
  std::optional<std::string> ssl_cert_dir;
  // The database pool's size, and the prepared statements each of its connections keeps (0 for a
  // pooler in transaction mode, where a server session never outlives a transaction).
  std::size_t database_max_connections = default_database_max_connections;
  std::size_t database_statement_cache = default_database_statement_cache;
  // MiB the bodies of all requests not yet handled may hold together.
  std::size_t request_body_memory = default_request_body_memory;
  // MiB the answers not yet sent may hold together.
  std::size_t response_memory = default_response_memory;

  // The configuration or the exact message of the first variable that is wrong.
  static std::variant<Config, std::string> from_env();
};

inline constexpr const char* default_bind_addr = "0.0.0.0:8787";
inline constexpr const char* default_email_from = "Tessaran <no-reply@tessaran.app>";
inline constexpr const char* default_resend_api_base = "https://api.resend.com";

// The variable's value trimmed of Unicode white space, or none when unset, not UTF-8 or blank.
std::optional<std::string> env_nonempty(const char* name);

using SharedConfig = std::shared_ptr<const Config>;

}  // namespace tessaran
