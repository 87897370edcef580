#pragma once
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "auth.hpp"
#include "http/extract.hpp"
#include "json/json.hpp"
#include "util/clock.hpp"
#include "util/uuid.hpp"

namespace tessaran::pg {
class Pool;
class LockQueue;
}

namespace tessaran::routes::records {

inline constexpr std::string_view target = "tessaran_cloud_server::routes::records";

struct ChangeIn {
  Uuid id;
  std::string record_type;
  std::string encrypted_blob_b64;
  bool deleted = false;
};
TESSARAN_JSON_DESCRIBE(ChangeIn, field("id", &ChangeIn::id), field("record_type", &ChangeIn::record_type),
                       field("encrypted_blob_b64", &ChangeIn::encrypted_blob_b64),
                       defaulted("deleted", &ChangeIn::deleted));

struct PushRequest {
  std::vector<ChangeIn> changes;
};
TESSARAN_JSON_DESCRIBE(PushRequest, field("changes", &PushRequest::changes));

struct PushedRecord {
  Uuid id;
  std::int64_t version;
};
TESSARAN_JSON_DESCRIBE(PushedRecord, field("id", &PushedRecord::id), field("version", &PushedRecord::version));

struct RejectedRecord {
  Uuid id;
  std::string reason;
};
TESSARAN_JSON_DESCRIBE(RejectedRecord, field("id", &RejectedRecord::id), field("reason", &RejectedRecord::reason));

struct PushResponse {
  std::vector<PushedRecord> pushed;
  std::vector<RejectedRecord> rejected;
};
TESSARAN_JSON_DESCRIBE(PushResponse, field("pushed", &PushResponse::pushed),
                       field("rejected", &PushResponse::rejected));

// `since` stays text here so that its own parse decides the answer.
struct PullQuery {
  std::optional<std::string> since;
};
TESSARAN_JSON_DESCRIBE(PullQuery, field("since", &PullQuery::since));

struct RecordOut {
  Uuid id;
  std::string record_type;
  std::string encrypted_blob_b64;
  std::int64_t version;
  util::SysTime updated_at;
  std::string updated_by;
  bool deleted;
};
TESSARAN_JSON_DESCRIBE(RecordOut, field("id", &RecordOut::id), field("record_type", &RecordOut::record_type),
                       field("encrypted_blob_b64", &RecordOut::encrypted_blob_b64),
                       field("version", &RecordOut::version), field("updated_at", &RecordOut::updated_at),
                       field("updated_by", &RecordOut::updated_by), field("deleted", &RecordOut::deleted));

struct RestrictBody {
  std::vector<std::string> device_pubkeys;
};
TESSARAN_JSON_DESCRIBE(RestrictBody, field("device_pubkeys", &RestrictBody::device_pubkeys));

struct RestrictOut {
  std::vector<std::string> device_pubkeys;
};
TESSARAN_JSON_DESCRIBE(RestrictOut, field("device_pubkeys", &RestrictOut::device_pubkeys));

inline constexpr const char* viewer_rejection =
    "your role is Operator — you can connect to shared hosts, but not change them";
inline constexpr const char* restricted_rejection = "this host is restricted to a specific set of members";

// The bytes of pull answers being built, across the process. A pull takes a first slice before it
// takes a connection and more as its answer grows, and waits while the budget is spent; only the
// oldest pull in flight always goes on, so that an answer larger than the whole budget still
// completes and pulls never wait on each other in a ring.
class AnswerBudget {
 public:
  static constexpr std::size_t default_capacity = std::size_t{128} << 20;
  explicit AnswerBudget(std::size_t capacity = default_capacity) noexcept : capacity_(capacity) {}
  AnswerBudget(const AnswerBudget&) = delete;
  AnswerBudget& operator=(const AnswerBudget&) = delete;

  // One pull's share, given back when destroyed.
  class Lease {
   public:
    Lease(Lease&& other) noexcept
        : budget_(std::exchange(other.budget_, nullptr)),
          ticket_(other.ticket_),
          held_(other.held_),
          executor_(other.executor_) {}
    Lease& operator=(Lease&&) = delete;
    ~Lease();
    std::size_t size() const noexcept { return held_; }
    // Waits until the share is at least n bytes.
    boost::asio::awaitable<void> grow_to(std::size_t n);
    // Gives back what is over n bytes.
    void shrink_to(std::size_t n) noexcept;

   private:
    friend class AnswerBudget;
    Lease(AnswerBudget* budget, std::uint64_t ticket, std::size_t held,
          boost::asio::any_io_executor executor) noexcept
        : budget_(budget), ticket_(ticket), held_(held), executor_(std::move(executor)) {}
    AnswerBudget* budget_;
    std::uint64_t ticket_;
    std::size_t held_;
    boost::asio::any_io_executor executor_;
  };

  boost::asio::awaitable<Lease> take(std::size_t first);
  void set_capacity(std::size_t bytes);
  std::size_t capacity() const;
  std::size_t in_use() const;

 private:
  struct Waiter;
  boost::asio::awaitable<void> wait_for(std::uint64_t ticket, std::size_t amount);
  bool fits(std::uint64_t ticket, std::size_t amount) const noexcept;
  // After a burst the freed memory goes back to the system, a moment later on that executor.
  void give_back(std::uint64_t ticket, std::size_t amount, bool last,
                 const boost::asio::any_io_executor& executor) noexcept;
  // Grants what can be granted, in order; the handlers to resume go out through `ready`.
  void serve(std::vector<std::shared_ptr<Waiter>>& ready) noexcept;

  mutable std::mutex mutex_;
  std::size_t capacity_;
  std::size_t used_ = 0;
  std::size_t high_water_ = 0;
  std::uint64_t next_ticket_ = 0;
  std::set<std::uint64_t> holders_;
  std::list<std::shared_ptr<Waiter>> waiters_;
};

// The one budget of the process.
AnswerBudget& answer_budget();

// The record visibility predicate over a `records` row aliased r: the caller is an admin ($admin_param),
// or the record has no allow-list in its vault, or the caller's key ($device_param) is on it.
std::string visible_predicate(int admin_param, int device_param);
// The same with the admin test as an SQL expression of its own.
std::string visible_predicate(std::string_view admin_expression, int device_param);

http::Response bad_request(std::string message);
http::Response internal_error(const std::exception& e);

boost::asio::awaitable<http::Response> push_records(pg::Pool& pool, pg::LockQueue& locks, const VerifiedDevice& device,
                                                    Uuid vault_id, http::ClientGone client,
                                                    http::Json<PushRequest> body);
boost::asio::awaitable<http::Response> pull_records(pg::Pool& pool, const VerifiedDevice& device, Uuid vault_id,
                                                    http::Query<PullQuery> query);
boost::asio::awaitable<http::Response> get_restriction(pg::Pool& pool, const VerifiedDevice& device, Uuid vault_id,
                                                       Uuid record_id);
boost::asio::awaitable<http::Response> set_restriction(pg::Pool& pool, const VerifiedDevice& device, Uuid vault_id,
                                                       Uuid record_id, http::Json<RestrictBody> body);

}  // namespace tessaran::routes::records
