#pragma once
// What every route module shares: its answers under its own log target, the member and admin
// checks, and the writes of device and member rows. Route modules call each other only through
// this layer or a module's exported header.
#include <boost/asio/awaitable.hpp>

#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "http/message.hpp"
#include "pg/error.hpp"
#include "pg/lock_queue.hpp"
#include "util/uuid.hpp"

namespace tessaran::pg {
class Pipeline;
class Session;
class Transaction;
}  // namespace tessaran::pg

namespace tessaran::routes::access {

inline constexpr const char* not_a_member_text = "not a member of this vault";
inline constexpr const char* admin_required_text = "admin access required";

// A route module's answers: plain-text refusals, and database failures logged under its target.
class Module {
 public:
  constexpr explicit Module(std::string_view target, std::string_view db_error_label = "db error")
      : target_(target), db_error_label_(db_error_label) {}

  std::string_view target() const { return target_; }
  http::Response bad_request(std::string message) const { return http::Response::text(400, std::move(message)); }
  http::Response forbidden(std::string message) const { return http::Response::text(403, std::move(message)); }
  http::Response not_found(std::string message) const { return http::Response::text(404, std::move(message)); }
  // Logs "db error: {e}" (or the module's own label) at error level under its target; 500 "internal error".
  http::Response internal_error(const std::exception& e) const;

  // Runs the handler body; a database error it throws becomes internal_error. The body must be
  // a callable returning awaitable<Response> that outlives the co_await (a lambda in the call does).
  template <class F>
  boost::asio::awaitable<http::Response> guard(F&& body) const {
    try {
      co_return co_await body();
    } catch (const pg::Error& e) {
      co_return internal_error(e);
    }
  }

 private:
  std::string_view target_;
  std::string_view db_error_label_;
};

// A member's role as stored; only the exact text "admin" is an admin.
struct Role {
  std::string text;

  bool is_admin() const { return text == "admin"; }
  bool is_viewer() const { return text == "viewer"; }
};

// The checks on the request's session, whose connection the handler's later statements reuse. From
// them on, the session's connections are charged to the vault (see pg::Pool).
// The caller's role, or the module's refusal: 403 "not a member of this vault", or its 500.
boost::asio::awaitable<std::variant<Role, http::Response>> require_member(const Module& module, pg::Session& db,
                                                                          const Uuid& vault_id,
                                                                          std::string_view device_pubkey);
// Nothing for a member, else the refusal as above.
boost::asio::awaitable<std::optional<http::Response>> require_membership(const Module& module, pg::Session& db,
                                                                         const Uuid& vault_id,
                                                                         std::string_view device_pubkey);
// Nothing for an admin, else 403 "admin access required" or the module's 500.
boost::asio::awaitable<std::optional<http::Response>> require_admin(const Module& module, pg::Session& db,
                                                                    const Uuid& vault_id,
                                                                    std::string_view device_pubkey);
// The member check for a handler that reads its checks in one pipeline: queue_member adds the
// role statement, take_member takes its result and answers as require_member does.
void queue_member(pg::Pipeline& pipe, const Uuid& vault_id, std::string_view device_pubkey);
boost::asio::awaitable<std::variant<Role, http::Response>> take_member(const Module& module, pg::Pipeline& pipe);

// The vault's governance turn: changes that remove or demote members, replace the recovery member or
// rewrite a member's role run one after another, each in its turn of the process's lock queue
// (waited for without a connection) and under the vault row's lock, which settles the order between
// processes. NO KEY UPDATE leaves the key-share locks of inserts that refer to the vault unblocked.
boost::asio::awaitable<pg::TurnTransaction> begin_governance(pg::Pool& pool, pg::LockQueue& locks,
                                                             const Uuid& vault_id);

// The device's row, written (or its last_seen_at refreshed) wherever it becomes a member.
boost::asio::awaitable<void> upsert_device(pg::Transaction& tx, std::string_view device_pubkey);

struct NewMember {
  const Uuid& vault_id;
  std::string_view device_pubkey;
  std::string_view sealing_pubkey;
  std::string_view role;
  bool is_recovery = false;
  std::string_view wrapped_key;  // JSON text
  std::string_view added_by;
  std::string_view label;
};
enum class OnExisting { fail, replace };
// Inserts the member row; with replace, an existing row of the device takes the new sealing key,
// role, wrapped key, adder and label.
boost::asio::awaitable<void> insert_member(pg::Transaction& tx, const NewMember& member,
                                           OnExisting on_existing = OnExisting::fail);

}  // namespace tessaran::routes::access
