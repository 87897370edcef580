#include "routes/records.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/this_coro.hpp>
#include <boost/container_hash/hash.hpp>
#include <unordered_map>
#include <unordered_set>

#include "pg/lock_queue.hpp"
#include "pg/pool.hpp"
#include "routes/access.hpp"
#include "routes/invoke.hpp"
#include "http/answer_budget.hpp"
#include "util/base64.hpp"
#include "util/number.hpp"

namespace tessaran::routes::records {

using boost::asio::awaitable;
using http::Response;

namespace {
constexpr access::Module module{target};
}  // namespace

Response bad_request(std::string message) { return module.bad_request(std::move(message)); }
Response internal_error(const std::exception& e) { return module.internal_error(e); }

std::string visible_predicate(int admin_param, int device_param) {
  return visible_predicate(fmt::format("${}", admin_param), device_param);
}

std::string visible_predicate(std::string_view admin_expression, int device_param) {
  return fmt::format(
      "({0} OR NOT EXISTS (SELECT 1 FROM record_restrictions rr WHERE rr.vault_id = r.vault_id AND rr.record_id = "
      "r.id) OR EXISTS (SELECT 1 FROM record_restrictions rr WHERE rr.vault_id = r.vault_id AND rr.record_id = r.id "
      "AND rr.device_pubkey = ${1}))",
      admin_expression, device_param);
}

// ---- push and pull ----

namespace {

// The claim of the batch's versions and the writes of its changes in one statement (a function of
// the schema), so that the vault's counter row is locked for that statement alone.
constexpr const char* push_sql = "SELECT tessaran_push_records($1, $2, $3, $4, $5, $6, $7, $8)";
// The answer to a push dropped from its vault's line; only a client that closed just its sending
// side can still read it.
constexpr std::string_view abandoned_push_text = "the connection closed while the push waited for its vault's turn";
// The answer to a pull dropped from the answers' line; only a client that closed just its sending
// side can still read it.
constexpr std::string_view abandoned_pull_text = "the connection closed while the pull waited for room for its answer";
// What the function raises for a change whose record belongs to another vault; the message is its id.
constexpr std::string_view other_vault_state = "TS001";

// The changes one statement writes: a record given more than once in a batch appears once, where it
// first appeared, with its last change and that change's version.
struct Writes {
  std::vector<Uuid> ids;
  std::vector<std::int64_t> offsets;
  std::vector<std::string> types;
  std::vector<ByteView> blobs;
  std::vector<bool> deleted;
};

}  // namespace

awaitable<Response> push_records(pg::Pool& pool, pg::LockQueue& locks, const VerifiedDevice& device,
                                 Uuid vault_id, http::ClientGone client, http::Json<PushRequest> body) {
  auto& changes = body->changes;
  pg::Session db(pool);
  auto role = co_await access::require_member(module, db, vault_id, device.device_pubkey);
  if (auto* refusal = std::get_if<Response>(&role)) co_return std::move(*refusal);
  const std::string& role_text = std::get<access::Role>(role).text;

  PushResponse out;
  if (role_text == "viewer") {
    out.rejected.reserve(changes.size());
    for (const auto& c : changes) out.rejected.push_back({c.id, viewer_rejection});
    co_return Response::json(json::write(out));
  }
  const bool admin = role_text == "admin";

  auto work = [&]() -> awaitable<Response> {
    std::unordered_map<Uuid, std::unordered_set<std::string>, boost::hash<Uuid>> allow;
    if (!admin && !changes.empty()) {
      std::vector<Uuid> ids;
      ids.reserve(changes.size());
      for (const auto& c : changes) ids.push_back(c.id);
      auto rows = co_await db.query(
          "SELECT record_id, device_pubkey FROM record_restrictions WHERE vault_id = $1 AND record_id = ANY($2)",
          vault_id, ids);
      for (auto row : rows) allow[row.get<Uuid>(0)].insert(row.get<std::string>(1));
    }
    // The push's statement takes a connection of its own after the turn; none is held meanwhile.
    db.release();

    // What the process itself checks, in request order, up to the first change that fails the whole
    // push: a blob that does not decode, or a type that cannot be sent. A blob is decoded in the
    // place of its text, so that a push waiting for its turn holds no more than its parsed body.
    std::vector<ChangeIn*> accepted;
    accepted.reserve(changes.size());
    std::optional<Response> blob_refusal;
    std::optional<pg::Error> type_failure;
    for (auto& c : changes) {
      if (!allow.empty()) {
        auto it = allow.find(c.id);
        if (it != allow.end() && !it->second.contains(device.device_pubkey)) {
          out.rejected.push_back({c.id, restricted_rejection});
          continue;
        }
      }
      auto blob = util::base64_decode(c.encrypted_blob_b64);
      if (!blob) {
        blob_refusal = bad_request("encrypted_blob_b64 is not valid base64");
        break;
      }
      try {
        const pg::Param type(c.record_type);
      } catch (const pg::Error& e) {
        type_failure = e;
        break;
      }
      c.encrypted_blob_b64.assign(reinterpret_cast<const char*>(blob->data()), blob->size());
      accepted.push_back(&c);
    }
    if (accepted.empty()) {
      if (type_failure) co_return internal_error(*type_failure);
      if (blob_refusal) co_return std::move(*blob_refusal);
      co_return Response::json(json::write(out));
    }

    // Made once the push has its turn and a connection: the pool's size bounds how many pushes
    // hold them at once, whatever the others wait for.
    auto make_writes = [&accepted] {
      Writes writes;
      std::unordered_map<Uuid, std::size_t, boost::hash<Uuid>> slot;
      slot.reserve(accepted.size());
      for (std::size_t i = 0; i < accepted.size(); ++i) {
        ChangeIn& c = *accepted[i];
        const ByteView blob = as_bytes(c.encrypted_blob_b64);
        auto [it, first] = slot.try_emplace(c.id, writes.ids.size());
        if (first) {
          writes.ids.push_back(c.id);
          writes.offsets.push_back(static_cast<std::int64_t>(i));
          writes.types.push_back(std::move(c.record_type));
          writes.blobs.push_back(blob);
          writes.deleted.push_back(c.deleted);
        } else {
          const std::size_t k = it->second;
          writes.offsets[k] = static_cast<std::int64_t>(i);
          writes.types[k] = std::move(c.record_type);
          writes.blobs[k] = blob;
          writes.deleted[k] = c.deleted;
        }
      }
      return writes;
    };
    // A change whose type the database refuses fails after its claim, so the claim counts it too.
    const auto claims = static_cast<std::int64_t>(accepted.size() + (type_failure ? 1 : 0));
    auto other_vault = [](const pg::Error& e) -> std::optional<Response> {
      if (e.sqlstate() != other_vault_state) return std::nullopt;
      auto id = util::parse_uuid(e.what());
      if (!id) return std::nullopt;
      return bad_request(fmt::format("record {} already belongs to a different vault", util::to_string(*id)));
    };

    // Pushes to the vault wait for the counter row in the vault's turn, without a connection. A push
    // whose client has gone leaves the line unwritten: no one would learn its versions.
    const auto deadline = pg::Pool::Clock::now() + pool.options().acquire_timeout;
    auto turn = co_await locks.take("vault_counters", vault_id, deadline, client.watch());
    if (!turn) co_return Response::text(503, std::string(abandoned_push_text));
    if (!blob_refusal && !type_failure) {
      // One statement outside a transaction block: it commits as it ends, in the one round trip.
      std::optional<Response> answer;
      std::int64_t base = 0;
      try {
        auto conn = co_await pool.acquire(deadline, util::to_string(vault_id));
        const Writes writes = make_writes();
        auto rows = co_await conn.query(push_sql, vault_id, device.device_pubkey, claims, writes.ids,
                                        writes.offsets, writes.types, writes.blobs, writes.deleted);
        if (rows.size() != 1) throw pg::Error("no answer to the push's statement");
        base = rows[0].get<std::int64_t>(0);
      } catch (const pg::Error& e) {
        answer = other_vault(e);
        if (!answer) answer = internal_error(e);
      }
      turn.release();
      if (answer) co_return std::move(*answer);
      out.pushed.reserve(accepted.size());
      for (std::size_t i = 0; i < accepted.size(); ++i)
        out.pushed.push_back({accepted[i]->id, base + static_cast<std::int64_t>(i)});
      co_return Response::json(json::write(out));
    }

    // The push fails whatever the changes before the refusal meet: they are written in a transaction
    // that is rolled back, so that the first refusal in request order still decides the answer.
    std::optional<Response> answer;
    {
      auto tx = co_await pool.begin(deadline, util::to_string(vault_id));
      const Writes writes = make_writes();
      try {
        co_await tx.query(push_sql, vault_id, device.device_pubkey, claims, writes.ids, writes.offsets,
                          writes.types, writes.blobs, writes.deleted);
      } catch (const pg::Error& e) {
        answer = other_vault(e);
        if (!answer) answer = internal_error(e);
      }
      try {
        co_await tx.rollback();
      } catch (const pg::Error& e) {
        if (!answer || answer->status != 500) answer = internal_error(e);
      }
    }
    if (answer) co_return std::move(*answer);
    if (type_failure) co_return internal_error(*type_failure);
    co_return std::move(*blob_refusal);
  };
  co_return co_await module.guard(work);
}

namespace {

// What a pull takes of the budget before its first row: most answers fit in it whole.
constexpr std::size_t first_slice = http::AnswerBudget::small_answer;

// The answer's bytes for one row, at most.
std::size_t record_bound(std::string_view type, ByteView blob, std::string_view by) {
  return 256 + 6 * (type.size() + by.size()) + util::base64_length(blob.size());
}

// One RecordOut as json::write writes it, straight from the row's values.
void append_record(std::string& out, const pg::Row& row) {
  out += "{\"id\":";
  json::write_uuid(out, row.get<Uuid>(0));
  out += ",\"record_type\":";
  json::write_string(out, row.get<std::string_view>(1));
  out += ",\"encrypted_blob_b64\":\"";
  util::base64_append(out, row.get<ByteView>(2));
  out += "\",\"version\":";
  json::write_to(out, row.get<std::int64_t>(3));
  out += ",\"updated_at\":";
  json::write_to(out, row.get<util::SysTime>(4));
  out += ",\"updated_by\":";
  json::write_string(out, row.get<std::string_view>(5));
  out += row.get<bool>(6) ? ",\"deleted\":true}" : ",\"deleted\":false}";
}

}  // namespace

awaitable<Response> pull_records(pg::Pool& pool, const VerifiedDevice& device, Uuid vault_id,
                                 http::Answers answers, http::ClientGone client, http::Query<PullQuery> query) {
  std::int64_t since = 0;
  if (query->since) {
    auto parsed = util::parse_i64(*query->since);
    if (!parsed) co_return Response::text(400, "Failed to deserialize query string: invalid digit found in string");
    since = *parsed;
  }
  // The role and the records go out together. The records statement answers members only, and
  // finds the caller's admin role itself, so that it needs nothing from the role's answer.
  static const std::string member = "EXISTS (SELECT 1 FROM vault_members m WHERE m.vault_id = $1 AND m.device_pubkey = $3";
  static const std::string from = "FROM records r WHERE r.vault_id = $1 AND r.version > $2 AND " + member + ") AND " +
                                  visible_predicate(member + " AND m.role = 'admin')", 3);
  static const std::string sql =
      "SELECT r.id, r.record_type, r.encrypted_blob, r.version, r.updated_at, r.updated_by, r.deleted " + from +
      " ORDER BY r.version ASC";
  // What the answer takes at most, as record_bound counts it, with its brackets and commas.
  static const std::string size_sql =
      "SELECT 2 + coalesce(sum(257 + 6 * (octet_length(r.record_type) + octet_length(r.updated_by)) + "
      "4 * ((octet_length(r.encrypted_blob) + 2) / 3)), 0)::int8 " + from;
  auto work = [&]() -> awaitable<Response> {
    // The answer is written once, from the rows as they arrive, within the process's budget; the
    // connection goes back to the pool with the last row. The budget is taken once the connection
    // is, so that pulls waiting for a connection hold no room, and grows only while there is room.
    // A pull that finds answers waiting for room, or none for its first slice, or that runs out
    // while it builds, asks for its answer's size instead; unless the answer is small and finds
    // its room at once, the pull gives its connection back, waits for room for the whole answer
    // holding no connection, and is built then. A pull whose client has
    // gone leaves the line: no one would read its answer. The watch for the client costs a pull
    // that finds room at once nothing.
    const std::string tenant = util::to_string(vault_id);
    http::AnswerBudget::Lease lease;
    std::size_t room = first_slice;
    bool sized = false;    // the lease holds room for the whole answer as last measured
    bool ran_out = false;  // the last build found no room to grow
    for (;;) {
      pg::Session db(pool, tenant);
      // A pull that holds room for its whole answer goes ahead of its vault's others, which hold
      // none; so does one that ran out of room, to ask its size and join the answers' line, which
      // tells the rest not to build in vain.
      co_await db.take(sized || ran_out ? pg::Place::ahead : pg::Place::in_order);
      if (!sized && !lease && !answers->crowded())
        lease = answers->try_take(first_slice, co_await boost::asio::this_coro::executor);
      if (!sized && (!lease || ran_out || answers->crowded())) {
        // A pull that waits holds no room meanwhile, only its place as the oldest, so that the
        // pulls waiting in line cannot take the room kept for small answers.
        if (lease) lease.shrink_to(1);
        {
          auto size = co_await db.query(size_sql, vault_id, since, device.device_pubkey);
          room = std::max(room, static_cast<std::size_t>(size[0].get<std::int64_t>(0)));
        }
        // A small answer that finds its room at once is built on this connection; any other waits.
        bool now = false;
        if (room <= first_slice) {
          if (!lease) lease = answers->try_take(room, co_await boost::asio::this_coro::executor);
          now = lease && lease.try_grow_to(room);
        }
        sized = true;
        if (!now) {
          db.release();
          if (!lease) lease = co_await answers->take(1, client.watch());
          // A watch that saw the client go while this pull asked for its size has fired already.
          if (!lease || client.gone() || !co_await lease.grow_to(room, client.watch()))
            co_return Response::text(503, std::string(abandoned_pull_text));
          continue;
        }
      }
      auto pipe = co_await db.pipeline();
      access::queue_member(pipe, vault_id, device.device_pubkey);
      pipe.add(sql, vault_id, since, device.device_pubkey);
      pipe.sync();
      auto role = co_await access::take_member(module, pipe);
      if (auto* refusal = std::get_if<Response>(&role)) {
        co_await pipe.settle();
        co_return std::move(*refusal);
      }
      auto rows = co_await db.stream_next(pipe);
      std::string answer;
      answer.reserve(room);
      lease.shrink_to(answer.capacity());
      answer += '[';
      bool first = true;
      bool out_of_room = false;
      while (auto row = co_await rows.next()) {
        const std::size_t need =
            answer.size() + 1 + record_bound(row->text(1), as_bytes(row->text(2)), row->text(5));
        if (need > answer.capacity()) {
          const std::size_t old = answer.capacity();
          const std::size_t grown = std::max(need, 2 * old);
          // The old buffer and the new one both exist while the answer moves.
          if (!lease.try_grow_to(old + grown)) {
            out_of_room = true;
            break;
          }
          answer.reserve(grown);
          lease.shrink_to(answer.capacity());
        }
        if (!first) answer += ',';
        first = false;
        append_record(answer, *row);
      }
      if (!out_of_room) {
        answer += ']';
        auto done = Response::json(std::move(answer));
        done.room = std::make_shared<http::AnswerBudget::Lease>(std::move(lease));
        co_return done;
      }
      // The rest of the rows are read and dropped, so that the connection goes back whole.
      std::string().swap(answer);
      lease.shrink_to(1);
      while (co_await rows.next()) {
      }
      sized = false;
      ran_out = true;
    }
  };
  co_return co_await module.guard(work);
}

awaitable<Response> get_restriction(pg::Pool& pool, const VerifiedDevice& device, Uuid vault_id, Uuid record_id) {
  pg::Session db(pool);
  if (auto refusal = co_await access::require_admin(module, db, vault_id, device.device_pubkey)) co_return std::move(*refusal);
  auto work = [&]() -> awaitable<Response> {
    auto rows = co_await db.query(
        "SELECT device_pubkey FROM record_restrictions WHERE vault_id = $1 AND record_id = $2", vault_id, record_id);
    RestrictOut out;
    out.device_pubkeys.reserve(rows.size());
    for (auto row : rows) out.device_pubkeys.push_back(row.get<std::string>(0));
    co_return Response::json(json::write(out));
  };
  co_return co_await module.guard(work);
}

awaitable<Response> set_restriction(pg::Pool& pool, const VerifiedDevice& device, Uuid vault_id, Uuid record_id,
                                    http::Json<RestrictBody> body) {
  pg::Session db(pool);
  if (auto refusal = co_await access::require_admin(module, db, vault_id, device.device_pubkey)) co_return std::move(*refusal);
  auto work = [&]() -> awaitable<Response> {
    auto tx = co_await db.begin();
    co_await tx.execute("DELETE FROM record_restrictions WHERE vault_id = $1 AND record_id = $2", vault_id, record_id);
    for (const auto& key : body->device_pubkeys) {
      co_await tx.execute(
          "INSERT INTO record_restrictions (vault_id, record_id, device_pubkey) VALUES ($1, $2, $3) "
          "ON CONFLICT DO NOTHING",
          vault_id, record_id, key);
    }
    co_await tx.commit();
  co_return Response::empty(200);
  };
  co_return co_await module.guard(work);
}

}  // namespace tessaran::routes::records

namespace tessaran::routes {

// The router's extraction for the handlers above, compiled here rather than with the route table.
template Invoker invoker<records::pull_records>();
template Invoker invoker<records::push_records>();
template Invoker invoker<records::get_restriction>();
template Invoker invoker<records::set_restriction>();

}  // namespace tessaran::routes
