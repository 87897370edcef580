// The shapes operators grow into, with the real components: several server processes behind
// pgbouncer in transaction pooling, a synchronous standby that takes over from a crashed primary,
// and a database that goes away for a while.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json.hpp>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "json/time.hpp"
#include "migrations.hpp"
#include "pg/pool.hpp"
#include "support/child.hpp"
#include "support/cluster.hpp"
#include "support/database.hpp"
#include "support/db_fixture.hpp"
#include "support/http_client.hpp"
#include "support/log_capture.hpp"
#include "support/relay.hpp"
#include "support/scenario.hpp"
#include "util/base64.hpp"
#include "util/crypto.hpp"
#include "util/hex.hpp"
#include "util/uuid.hpp"

using namespace tessaran;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace bj = boost::json;

namespace {

using Env = std::map<std::string, std::string>;

// Server processes on one database, all started before any is waited for, so that they race to
// migrate it.
class Servers {
 public:
  Servers(const std::string& url, int count, const Env& extra = {}) {
    for (int i = 0; i < count; ++i) ports_.push_back(test::free_loopback_port());
    start(url, extra);
  }
  // Empty when every one listens; otherwise what each wrote.
  std::string wait_listening() {
    std::string failures;
    for (auto& c : children_) {
      if (!c->wait_for("listening on", 60)) failures += "out: " + c->out() + "\nerr: " + c->err() + "\n";
    }
    return failures;
  }
  // Every one stopped with SIGINT, then all started again on their ports.
  void restart(const std::string& url, const Env& extra = {}) {
    for (auto& c : children_) c->signal(SIGINT);
    for (auto& c : children_) {
      EXPECT_EQ(c->wait_exit(), 0) << c->err();
      ended_.push_back(c->out() + c->err());
    }
    children_.clear();
    start(url, extra);
  }
  const std::vector<std::uint16_t>& ports() const { return ports_; }
  // What each process wrote, those ended by restart() first.
  std::vector<std::string> outputs() const {
    std::vector<std::string> out = ended_;
    for (const auto& c : children_) out.push_back(c->out() + c->err());
    return out;
  }

 private:
  void start(const std::string& url, const Env& extra) {
    for (auto port : ports_) {
      Env env = test::server_env(url, port);
      env.insert(extra.begin(), extra.end());
      children_.push_back(std::make_unique<test::Child>(std::vector<std::string>{}, env));
    }
  }
  std::vector<std::uint16_t> ports_;
  std::vector<std::unique_ptr<test::Child>> children_;
  std::vector<std::string> ended_;
};

const Env no_statement_cache = {{"DATABASE_STATEMENT_CACHE", "0"}};

// The versions the migrations table records, in order, and those the server carries.
std::vector<std::string> recorded_versions(const std::string& url) {
  std::vector<std::string> out;
  for (const auto& row : test::SyncSession(url).exec("SELECT version FROM _tessaran_migrations ORDER BY version"))
    out.push_back(*row[0]);
  return out;
}
std::vector<std::string> embedded_versions() {
  std::vector<std::string> out;
  for (const auto& m : db::embedded_migrations()) out.push_back(std::to_string(m.version));
  return out;
}

std::string push_body(const std::vector<std::pair<std::string, Bytes>>& changes) {
  bj::array out;
  for (const auto& [id, blob] : changes)
    out.push_back({{"id", id}, {"record_type", "host"}, {"encrypted_blob_b64", util::base64_encode(blob)}});
  return bj::serialize(bj::object{{"changes", std::move(out)}});
}

// Pushes and pulls of one vault from several clients at once, and what they were told.
struct Traffic {
  struct Change {
    std::int64_t version = 0;
    Bytes blob;
  };
  std::mutex mutex;
  std::map<std::string, Change> acknowledged;  // record id -> what its push was answered with
  std::vector<std::string> failures;
  std::atomic<std::int64_t> newest{0};
  int pushes = 0, pulls = 0;
  // When set, a 500 "internal error" is counted here instead of failing.
  bool count_internal_errors = false;
  std::atomic<int> internal_errors{0};

  bool internal_error(const test::HttpResponse& r) {
    if (!count_internal_errors || r.status != 500 || r.body != "internal error") return false;
    ++internal_errors;
    return true;
  }

  void fail(std::string what) {
    std::lock_guard lock(mutex);
    if (failures.size() < 20) failures.push_back(std::move(what));
  }

  // One push of `count` fresh records; false when it was not answered 200.
  bool push(const test::TestDevice& device, std::uint16_t port, const std::string& records, int count,
            std::vector<Bytes> blobs = {}) {
    std::vector<std::pair<std::string, Bytes>> changes;
    for (int c = 0; c < count; ++c) {
      changes.emplace_back(util::to_string(util::random_uuid()),
                           c < static_cast<int>(blobs.size()) ? blobs[c] : util::random_bytes(48));
    }
    const auto r = device.send(port, "POST", records, push_body(changes));
    if (internal_error(r)) return false;
    if (r.status != 200) {
      fail("push: " + std::to_string(r.status) + " " + r.body);
      return false;
    }
    std::map<std::string, Bytes> sent(changes.begin(), changes.end());
    std::lock_guard lock(mutex);
    ++pushes;
    const auto answer = bj::parse(r.body);
    for (const auto& p : answer.at("pushed").as_array()) {
      const std::string id(p.at("id").as_string());
      const std::int64_t version = p.at("version").as_int64();
      acknowledged[id] = {version, sent[id]};
      if (version > newest) newest = version;
    }
    return true;
  }

  // One pull of the newest records: each one already acknowledged must read back as it was pushed.
  void pull(const test::TestDevice& device, std::uint16_t port, const std::string& records) {
    const std::int64_t since = std::max<std::int64_t>(0, newest - 30);
    const auto r = device.send(port, "GET", records + "?since=" + std::to_string(since));
    if (internal_error(r)) return;
    if (r.status != 200) return fail("pull: " + std::to_string(r.status) + " " + r.body);
    std::lock_guard lock(mutex);
    ++pulls;
    const auto answer = bj::parse(r.body);
    for (const auto& rec : answer.as_array()) {
      const auto it = acknowledged.find(std::string(rec.at("id").as_string()));
      if (it == acknowledged.end()) continue;
      const auto blob = util::base64_decode(rec.at("encrypted_blob_b64").as_string());
      if (rec.at("version").as_int64() != it->second.version || !blob || *blob != it->second.blob) {
        if (failures.size() < 20) failures.push_back("pull read back otherwise: " + bj::serialize(rec));
      }
    }
  }
};

// `clients` threads for `length`, each alternating a push of three records and a pull, its
// requests going to each port in turn.
void run_traffic(Traffic& traffic, const std::vector<std::uint16_t>& ports, const test::TestDevice& device,
                 const std::string& records, int clients, Clock::duration length) {
  const auto until = Clock::now() + length;
  std::vector<std::thread> threads;
  for (int t = 0; t < clients; ++t) {
    threads.emplace_back([&, t] {
      for (std::size_t i = t; Clock::now() < until; ++i) {
        const auto port = ports[i % ports.size()];
        if ((i + t) % 2 == 0) {
          traffic.push(device, port, records, 3);
        } else {
          traffic.pull(device, port, records);
        }
      }
    });
  }
  for (auto& t : threads) t.join();
}

// A stored time as the JSON form writes it, from its microseconds since the epoch (which no
// session setting changes).
std::string json_time(const std::string& epoch_us) {
  return json::format_time(util::SysTime(std::chrono::microseconds(std::stoll(epoch_us))));
}

// ---- through pgbouncer in transaction pooling ----

// Database-level defaults that every session the pooler opens starts with.
struct SessionDefaults {
  const char* name;
  std::vector<const char*> settings;
};

void PrintTo(const SessionDefaults& d, std::ostream* os) { *os << d.name; }

class ThroughThePooler : public ::testing::TestWithParam<SessionDefaults> {};

// Two processes race to migrate a fresh database through the pooler, start again on it, and then
// serve 16 clients pushing to and pulling from one vault through both: every answer is 200, the
// vault's versions run 1..N for the N acknowledged changes, and bytes and times read back as the
// database holds them, whatever the sessions' TimeZone, DateStyle and bytea_output.
TEST_P(ThroughThePooler, TwoProcessesMigrateOnceAndServeEveryChangeInOrder) {
  test::EmptyDatabase db;
  for (const char* setting : GetParam().settings) db.sql("ALTER DATABASE " + db.name() + " SET " + setting);
  // Fewer server connections than the processes' pools hold: their transactions share sessions.
  test::Pgbouncer pooler(test::url_address(test::test_database_url()).port, {"default_pool_size=4"});
  const std::string url = pooler.url_to(db.url());

  Servers servers(url, 2, no_statement_cache);
  ASSERT_EQ(servers.wait_listening(), "") << pooler.log();
  EXPECT_EQ(recorded_versions(db.url()), embedded_versions());
  servers.restart(url, no_statement_cache);
  ASSERT_EQ(servers.wait_listening(), "") << pooler.log();
  EXPECT_EQ(recorded_versions(db.url()), embedded_versions());

  const auto& ports = servers.ports();
  test::TestDevice admin;
  const std::string vault = test::create_vault(ports[0], admin);
  ASSERT_FALSE(vault.empty());
  const std::string records = test::vault_path(vault) + "/records";
  Traffic traffic;
  // Every byte value, the backslash and the zero byte among them.
  Bytes every_byte(256);
  for (int b = 0; b < 256; ++b) every_byte[b] = static_cast<std::uint8_t>(b);
  ASSERT_TRUE(traffic.push(admin, ports[1], records, 2, {every_byte, Bytes{}}));
  run_traffic(traffic, ports, admin, records, 16, 4s);
  std::printf("%d pushes of %zu changes and %d pulls through the pooler\n", traffic.pushes,
              traffic.acknowledged.size(), traffic.pulls);
  EXPECT_EQ(traffic.failures, std::vector<std::string>{});
  EXPECT_GT(traffic.pushes, 16);
  EXPECT_GT(traffic.pulls, 16);

  std::vector<std::int64_t> versions;
  for (const auto& [id, change] : traffic.acknowledged) versions.push_back(change.version);
  std::sort(versions.begin(), versions.end());
  for (std::size_t i = 0; i < versions.size(); ++i) ASSERT_EQ(versions[i], static_cast<std::int64_t>(i + 1));
  std::map<std::string, std::pair<std::int64_t, std::string>> stored, expected;
  std::map<std::string, std::string> stored_times;
  for (const auto& row : db.sql("SELECT id::text, version, encode(encrypted_blob, 'hex'), "
                                "(extract(epoch FROM updated_at) * 1000000)::bigint FROM records "
                                "WHERE vault_id = $1",
                                {vault})) {
    stored[*row[0]] = {std::stoll(*row[1]), *row[2]};
    stored_times[*row[0]] = json_time(*row[3]);
  }
  for (const auto& [id, change] : traffic.acknowledged) expected[id] = {change.version, util::to_hex(change.blob)};
  EXPECT_EQ(stored, expected);
  EXPECT_EQ(db.scalar("SELECT next_version FROM vault_counters WHERE vault_id = $1", {vault}),
            std::to_string(versions.size() + 1));

  // Each process reads the whole vault and the roster back as stored.
  const std::string added_at = json_time(*db.scalar(
      "SELECT (extract(epoch FROM added_at) * 1000000)::bigint FROM vault_members WHERE vault_id = $1", {vault}));
  for (auto port : ports) {
    SCOPED_TRACE(port);
    const auto pulled = admin.send(port, "GET", records);
    ASSERT_EQ(pulled.status, 200u) << pulled.body;
    std::map<std::string, std::pair<std::int64_t, std::string>> read;
    std::map<std::string, std::string> read_times;
    const auto answer = bj::parse(pulled.body);
    for (const auto& rec : answer.as_array()) {
      const std::string id(rec.at("id").as_string());
      read[id] = {rec.at("version").as_int64(), util::to_hex(*util::base64_decode(rec.at("encrypted_blob_b64").as_string()))};
      read_times[id] = rec.at("updated_at").as_string();
    }
    EXPECT_EQ(read, stored);
    EXPECT_EQ(read_times, stored_times);
    const auto members = admin.send(port, "GET", test::vault_path(vault) + "/members");
    ASSERT_EQ(members.status, 200u) << members.body;
    EXPECT_EQ(bj::parse(members.body).as_array().at(0).at("added_at").as_string(), added_at) << members.body;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Sessions, ThroughThePooler,
    ::testing::Values(SessionDefaults{"ServerDefaults", {}},
                      SessionDefaults{"EscapedBytesNewYorkTimeDayMonthDates",
                                      {"bytea_output = 'escape'", "TimeZone = 'America/New_York'",
                                       "DateStyle = 'SQL, DMY'"}}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- the statement cache at its default behind a pooler ----

struct PoolerShape {
  const char* name;
  std::vector<std::string> settings;
};

void PrintTo(const PoolerShape& shape, std::ostream* os) { *os << shape.name; }

class CacheBehindThePooler : public ::testing::TestWithParam<PoolerShape> {};

std::size_t count_of(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// Two processes with the statement cache at its default start together through the pooler, start
// again, and serve an admin pushing and pulling beside a viewer who pushes and reads admin routes
// and its own key. Every answer is the one a server connected directly gives, except that requests
// in flight when a process finds a statement of its own missing may answer 500; each process says
// so at most once, and the vault's versions stay contiguous with nothing stored from the viewer.
TEST_P(CacheBehindThePooler, EveryAnswerIsADirectServersAndEachProcessWarnsAtMostOnce) {
  test::EmptyDatabase db;
  test::Pgbouncer pooler(test::url_address(test::test_database_url()).port, GetParam().settings);
  const std::string url = pooler.url_to(db.url());
  Servers servers(url, 2);
  ASSERT_EQ(servers.wait_listening(), "") << pooler.log();
  servers.restart(url);
  ASSERT_EQ(servers.wait_listening(), "") << pooler.log();
  EXPECT_EQ(recorded_versions(db.url()), embedded_versions());

  const auto& ports = servers.ports();
  test::TestDevice admin, viewer;
  const std::string vault = test::create_vault(ports[0], admin);
  ASSERT_FALSE(vault.empty());
  test::add_member(db, vault, viewer.pubkey(), "viewer");
  const std::string base = test::vault_path(vault);
  const std::string records = base + "/records";
  // A viewer's push is answered with its changes rejected: one record id, so that every answer is the same.
  const std::string viewer_record = util::to_string(util::random_uuid());
  const auto viewer_push = [&] { return push_body({{viewer_record, util::random_bytes(16)}}); };

  // What a server of its own on the same database answers the viewer's requests and the roster read.
  struct Request {
    const test::TestDevice* device;
    std::string method, target;
    bool push;
    std::string expected;
  };
  std::vector<Request> requests = {{&viewer, "POST", records, true, {}},
                                   {&viewer, "GET", base + "/join-requests", false, {}},
                                   {&viewer, "GET", base + "/members/my-key", false, {}},
                                   {&admin, "GET", base + "/members", false, {}}};
  {
    const std::uint16_t direct_port = test::free_loopback_port();
    test::Child direct({}, test::server_env(db.url(), direct_port));
    ASSERT_TRUE(direct.wait_for("listening on", 60)) << direct.err();
    for (auto& r : requests) {
      const auto answer = r.device->send(direct_port, r.method, r.target, r.push ? viewer_push() : "");
      r.expected = std::to_string(answer.status) + " " + answer.body;
    }
    direct.signal(SIGINT);
    EXPECT_EQ(direct.wait_exit(), 0);
  }
  ASSERT_EQ(requests[0].expected.substr(0, 4), "200 ");
  ASSERT_NE(requests[0].expected.find(viewer_record), std::string::npos) << requests[0].expected;
  ASSERT_EQ(requests[1].expected.substr(0, 4), "403 ");
  ASSERT_EQ(requests[2].expected.substr(0, 4), "200 ");

  Traffic traffic;
  traffic.count_internal_errors = true;
  std::atomic<int> compared{0};
  const auto until = Clock::now() + 4s;
  std::vector<std::thread> threads;
  for (int t = 0; t < 16; ++t) {
    threads.emplace_back([&, t] {
      for (std::size_t i = t; Clock::now() < until; ++i) {
        const auto port = ports[i % ports.size()];
        const std::size_t kind = (i + t) % 6;
        if (kind == 0) {
          traffic.push(admin, port, records, 3);
          continue;
        }
        if (kind == 1) {
          traffic.pull(admin, port, records);
          continue;
        }
        const auto& r = requests[kind - 2];
        const auto answer = r.device->send(port, r.method, r.target, r.push ? viewer_push() : "");
        const std::string got = std::to_string(answer.status) + " " + answer.body;
        ++compared;
        if (got == "500 internal error") {
          ++traffic.internal_errors;
        } else if (got != r.expected) {
          traffic.fail(r.method + " " + r.target + ": " + got + " where a direct server answers " + r.expected);
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  std::size_t warnings = 0;
  const auto outputs = servers.outputs();
  for (const auto& out : outputs) {
    const std::size_t n = count_of(out, "DATABASE_STATEMENT_CACHE=0");
    EXPECT_LE(n, 1u) << out;
    warnings += n;
  }
  std::printf("%d pushes, %d pulls, %d compared answers, %d answered 500; %zu of %zu processes switched\n",
              traffic.pushes, traffic.pulls, compared.load(), traffic.internal_errors.load(), warnings, outputs.size());
  EXPECT_EQ(traffic.failures, std::vector<std::string>{});
  // Only requests in flight at a process's switch: at most every client's, once per process.
  EXPECT_LE(traffic.internal_errors, static_cast<int>(16 * outputs.size()));
  EXPECT_GT(traffic.pushes, 16);
  EXPECT_GT(compared, 100);

  // The versions stored run 1..N without a gap, the acknowledged ones among them as answered, and
  // nothing is the viewer's.
  std::vector<std::int64_t> versions;
  std::map<std::string, std::pair<std::int64_t, std::string>> stored;
  for (const auto& row : db.sql("SELECT id::text, version, encode(encrypted_blob, 'hex') FROM records "
                                "WHERE vault_id = $1 ORDER BY version",
                                {vault})) {
    versions.push_back(std::stoll(*row[1]));
    stored[*row[0]] = {versions.back(), *row[2]};
  }
  for (std::size_t i = 0; i < versions.size(); ++i) ASSERT_EQ(versions[i], static_cast<std::int64_t>(i + 1));
  EXPECT_EQ(db.scalar("SELECT next_version FROM vault_counters WHERE vault_id = $1", {vault}),
            std::to_string(versions.size() + 1));
  for (const auto& [id, change] : traffic.acknowledged) {
    const auto it = stored.find(id);
    ASSERT_NE(it, stored.end()) << id;
    EXPECT_EQ(it->second, std::make_pair(change.version, util::to_hex(change.blob))) << id;
  }
  EXPECT_EQ(db.scalar("SELECT count(*) FROM records WHERE vault_id = $1 AND updated_by <> $2", {vault, admin.pubkey()}),
            "0");
}

INSTANTIATE_TEST_SUITE_P(
    Poolers, CacheBehindThePooler,
    ::testing::Values(PoolerShape{"TransactionPooling", {"default_pool_size=4"}},
                      PoolerShape{"SessionPoolingWithoutReset",
                                  {"pool_mode=session", "server_reset_query=", "default_pool_size=30"}}),
    [](const auto& info) { return std::string(info.param.name); });

// Three processes with the statement cache at its default start together through pgbouncer in
// transaction pooling on a fresh database, round after round: each one migrates the database or
// finds it migrated, listens, and serves, whichever server session each of its transactions gets.
TEST(ScaleOut, ProcessesStartedTogetherThroughATransactionPoolerAllServe) {
  constexpr int rounds = 8;
  constexpr int processes = 3;
  test::Pgbouncer pooler(test::url_address(test::test_database_url()).port, {"default_pool_size=4"});
  int served = 0;
  for (int round = 0; round < rounds; ++round) {
    SCOPED_TRACE(round);
    test::EmptyDatabase db;
    Servers servers(pooler.url_to(db.url()), processes);
    EXPECT_EQ(servers.wait_listening(), "") << pooler.log();
    EXPECT_EQ(recorded_versions(db.url()), embedded_versions());
    for (auto port : servers.ports()) {
      test::TestDevice device;
      try {
        if (!test::create_vault(port, device).empty()) ++served;
      } catch (const std::exception& e) {
        ADD_FAILURE() << "port " << port << ": " << e.what();
      }
    }
  }
  std::printf("%d rounds of %d processes started together: %d served\n", rounds, processes, served);
  EXPECT_EQ(served, rounds * processes);
}

// pgbouncer hands each client key data of its own, in either pooling mode: the pool sees that on its
// first connection, before any statement is named, and says so once. A server reached directly, or
// through a relay that only passes bytes on, keeps the statement names.
TEST(ScaleOut, APoolerShowsOnTheFirstConnectionBeforeAnyStatementIsNamed) {
  test::EmptyDatabase db;
  const auto upstream = test::url_address(test::test_database_url());
  test::Pgbouncer transaction(upstream.port, {"default_pool_size=4"});
  test::Pgbouncer session(upstream.port, {"pool_mode=session", "server_reset_query="});
  test::Relay relay(upstream.host, upstream.port);
  struct Case {
    const char* name;
    std::string url;
    bool pooler;
  };
  const std::vector<Case> cases = {
      {"direct", db.url(), false},
      {"through a relay", test::url_with_address(db.url(), {"127.0.0.1", relay.port()}), false},
      {"transaction pooling", transaction.url_to(db.url()), true},
      {"session pooling", session.url_to(db.url()), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    boost::asio::io_context io;
    auto pool = pg::Pool::create(io.get_executor(), c.url, {.max_connections = 1, .statement_cache = 100});
    test::LogCapture log;
    const auto prepared = test::run_async(io, [&]() -> boost::asio::awaitable<std::int64_t> {
      auto conn = co_await pool->acquire();
      EXPECT_EQ((co_await conn.query("SELECT $1::int", 5))[0].get<std::int32_t>(0), 5);
      co_return (co_await conn.batch("SELECT count(*) FROM pg_prepared_statements"))[0].get<std::int64_t>(0);
    });
    const std::string lines = log.stop();
    EXPECT_EQ(prepared, c.pooler ? 0 : 1);
    EXPECT_EQ(count_of(lines, "DATABASE_STATEMENT_CACHE=0"), c.pooler ? 1u : 0u) << lines;
    if (c.pooler) {
      EXPECT_NE(lines.find("a pooler stands between this process and the database"), std::string::npos) << lines;
    }
  }
}

// A statement that outlasts the silence bound is cancelled in the server session that runs it,
// though that is not the session its connection first reached through the pooler: the pooler
// hands that one to another client, which holds it in a transaction meanwhile.
TEST(ScaleOut, ASilentStatementThroughThePoolerIsCancelledWhereItRuns) {
  test::EmptyDatabase db;
  test::Pgbouncer pooler(test::url_address(test::test_database_url()).port);
  const std::string url = pooler.url_to(db.url());
  boost::asio::io_context io;
  auto pool = pg::Pool::create(io.get_executor(), url,
                               {.max_connections = 1, .acquire_timeout = 2s, .statement_cache = 0});
  const std::int32_t first = test::run_async(io, [&]() -> boost::asio::awaitable<std::int32_t> {
    co_return (co_await pool->query("SELECT pg_backend_pid()"))[0].get<std::int32_t>(0);
  });
  // The pooler gives the server session it used last to the next transaction.
  test::SyncSession holder(url);
  holder.exec("BEGIN");
  ASSERT_EQ(*holder.exec("SELECT pg_backend_pid()")[0][0], std::to_string(first));

  const auto sleeping = [&] {
    return *db.scalar("SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() "
                      "AND state = 'active' AND query = 'SELECT pg_sleep(60)'");
  };
  // The cancel goes out on the pool's executor, which runs only while this does.
  test::run_async(io, [&]() -> boost::asio::awaitable<void> {
    std::string error;
    try {
      co_await pool->execute("SELECT pg_sleep(60)");
    } catch (const pg::Error& e) {
      error = e.what();
    }
    EXPECT_TRUE(error.starts_with("no answer from the database for ")) << error;
    boost::asio::steady_timer pause(io);
    for (const auto give_up = Clock::now() + 20s; sleeping() != "0" && Clock::now() < give_up;) {
      pause.expires_after(50ms);
      co_await pause.async_wait(boost::asio::use_awaitable);
    }
  });
  EXPECT_EQ(sleeping(), "0") << pooler.log();
  holder.exec("COMMIT");
}

// ---- a synchronous standby ----

constexpr const char* standby_name = "tessaran_standby";

std::string both_hosts(const test::Cluster& primary, const test::Cluster& standby) {
  return "postgresql://postgres@127.0.0.1:" + std::to_string(primary.port()) + ",127.0.0.1:" +
         std::to_string(standby.port()) + "/postgres?target_session_attrs=read-write";
}

// Pushes run while the primary's postmaster is killed and its standby promoted: they resume on the
// same server process, and every change a push was answered 200 for is on the promoted server.
TEST(ScaleOut, PushesResumeOnThePromotedStandbyWithEveryAcknowledgedChange) {
  test::Cluster primary(test::Cluster::Primary{standby_name});
  test::Cluster standby(test::Cluster::StandbyOf{primary, standby_name});
  const std::uint16_t port = test::free_loopback_port();
  test::Child server({}, test::server_env(both_hosts(primary, standby), port));
  ASSERT_TRUE(server.wait_for("listening on", 60)) << server.out() << server.err();

  test::TestDevice admin;
  const std::string vault = test::create_vault(port, admin);
  ASSERT_FALSE(vault.empty());
  const std::string records = test::vault_path(vault) + "/records";
  Traffic traffic;
  constexpr int pushers = 4;
  std::atomic<bool> promoted{false}, done{false};
  std::atomic<int> after_promotion[pushers] = {};
  std::vector<std::thread> threads;
  for (int t = 0; t < pushers; ++t) {
    threads.emplace_back([&, t] {
      while (!done) {
        const bool was_promoted = promoted;
        if (traffic.push(admin, port, records, 2) && was_promoted) ++after_promotion[t];
      }
    });
  }
  const auto acknowledged = [&] {
    std::lock_guard lock(traffic.mutex);
    return traffic.acknowledged.size();
  };
  const auto give_up = Clock::now() + 60s;
  while (acknowledged() < 40 && Clock::now() < give_up) std::this_thread::sleep_for(20ms);
  primary.kill_postmaster();
  std::this_thread::sleep_for(1s);
  standby.promote();
  promoted = true;
  const auto each_resumed = [&] {
    return std::all_of(std::begin(after_promotion), std::end(after_promotion), [](const auto& n) { return n >= 5; });
  };
  while (!each_resumed() && Clock::now() < give_up) std::this_thread::sleep_for(20ms);
  done = true;
  for (auto& t : threads) t.join();

  EXPECT_TRUE(server.running()) << server.err();
  for (int t = 0; t < pushers; ++t) EXPECT_GE(after_promotion[t], 5) << "pusher " << t;
  // Pushes in flight at the crash may fail, and one may have committed unanswered; none answered
  // 200 may be missing.
  std::map<std::string, std::int64_t> stored;
  test::SyncSession promoted_db(standby.url());
  for (const auto& row : promoted_db.exec("SELECT id::text, version FROM records WHERE vault_id = $1", {vault}))
    stored[*row[0]] = std::stoll(*row[1]);
  std::size_t missing = 0;
  for (const auto& [id, change] : traffic.acknowledged) {
    const auto it = stored.find(id);
    if (it == stored.end() || it->second != change.version) ++missing;
  }
  EXPECT_EQ(missing, 0u) << "of " << traffic.acknowledged.size() << " acknowledged changes";
}

// The primary hangs (its postmaster and backends stopped: TCP accepts, nothing answers) and the
// standby is promoted: without a restart, pushes are answered again once the idle connection's ping
// and the attempt on the first host have each had their connect_timeout, and go on being answered;
// every change answered is on the promoted server.
TEST(ScaleOut, PushesResumeOnThePromotedStandbyWhileThePrimaryIsFrozen) {
  test::Cluster primary(test::Cluster::Primary{standby_name});
  test::Cluster standby(test::Cluster::StandbyOf{primary, standby_name});
  const std::uint16_t port = test::free_loopback_port();
  test::Child server({}, test::server_env(both_hosts(primary, standby) + "&connect_timeout=2", port));
  ASSERT_TRUE(server.wait_for("listening on", 60)) << server.out() << server.err();
  test::TestDevice admin;
  const std::string vault = test::create_vault(port, admin);
  ASSERT_FALSE(vault.empty());
  const std::string records = test::vault_path(vault) + "/records";
  Traffic traffic;
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(traffic.push(admin, port, records, 2)) << traffic.failures.at(0);

  primary.freeze();
  standby.promote();
  // Past the pool's recent-use window, inside which a connection is trusted without a round trip
  // (its statements would wait out the 30 s silence bound, as those in flight at a freeze do).
  std::this_thread::sleep_for(1100ms);
  const auto promoted = Clock::now();
  std::optional<Clock::duration> resumed;
  while (!resumed && Clock::now() < promoted + 60s) {
    if (traffic.push(admin, port, records, 2)) resumed = Clock::now() - promoted;
  }
  ASSERT_TRUE(resumed.has_value()) << "no push answered within a minute of the promotion";
  const auto resumed_ms = std::chrono::duration_cast<std::chrono::milliseconds>(*resumed).count();
  std::printf("first push answered %lld ms after the promotion\n", static_cast<long long>(resumed_ms));
  EXPECT_LT(*resumed, 2 * 2s + 4s);
  traffic.failures.clear();
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(traffic.push(admin, port, records, 2));
  EXPECT_EQ(traffic.failures, std::vector<std::string>{});
  EXPECT_TRUE(server.running()) << server.err();
  EXPECT_EQ(*test::SyncSession(standby.url()).exec("SELECT count(*) FROM records")[0][0],
            std::to_string(2 * traffic.pushes));
  primary.thaw();
}

// Start-up with a first host that accepts and never answers reaches the second after connect_timeout
// and serves from it.
TEST(ScaleOut, StartupWithASilentFirstHostServesFromTheSecond) {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor silent(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  test::EmptyDatabase db;
  const auto served = test::url_address(db.url());
  const std::string url = "postgresql://postgres@127.0.0.1:" + std::to_string(silent.local_endpoint().port()) + "," +
                          served.host + ":" + std::to_string(served.port) + "/" + db.name() + "?connect_timeout=2";
  const std::uint16_t port = test::free_loopback_port();
  const auto start = Clock::now();
  test::Child server({}, test::server_env(url, port));
  ASSERT_TRUE(server.wait_for("listening on", 20)) << server.out() << server.err();
  const auto took = Clock::now() - start;
  std::printf("listening %lld ms after start\n",
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
  EXPECT_GE(took, 1900ms);
  EXPECT_EQ(recorded_versions(db.url()), embedded_versions());
  test::TestDevice admin;
  EXPECT_FALSE(test::create_vault(port, admin).empty());
}

// A server given only a standby cannot migrate or write: start-up ends with status 1 and says how
// to reach the primary, whether the standby let the session in or libpq refused it for the URL's
// target_session_attrs.
TEST(ScaleOut, StartupOnAStandbyEndsWithTheReadOnlyError) {
  test::Cluster primary(test::Cluster::Primary{standby_name});
  test::Cluster standby(test::Cluster::StandbyOf{primary, standby_name});
  const std::string separator = standby.url().find('?') == std::string::npos ? "?" : "&";
  for (const std::string& url : {standby.url(), standby.url() + separator + "target_session_attrs=read-write"}) {
    test::Child server({}, test::server_env(url, test::free_loopback_port()));
    EXPECT_EQ(server.wait_exit(), 1) << url;
    EXPECT_EQ(server.err().rfind("Error: ", 0), 0u) << server.err();
    EXPECT_NE(server.err().find("read-only"), std::string::npos) << server.err();
    EXPECT_NE(server.err().find("name every server and ask for the writable one"), std::string::npos)
        << server.err();
    EXPECT_NE(server.err().find("target_session_attrs=read-write"), std::string::npos) << server.err();
    EXPECT_EQ(server.out().find("migrations applied"), std::string::npos) << server.out();
  }
}

// ---- an outage ----

// While the database is down for 5 s, requests keep coming and are answered 500, and the server
// tries to connect only now and then; once it is back the server serves again by itself.
TEST(ScaleOut, DuringAnOutageTheServerConnectsRarelyAndServesOnceTheDatabaseIsBack) {
  test::Cluster cluster;
  // Counts the server's connections: it accepts each, and closes it while the cluster is down.
  test::Relay relay("127.0.0.1", cluster.port());
  const std::uint16_t port = test::free_loopback_port();
  test::Child server({}, test::server_env(test::url_with_address(cluster.url(), {"127.0.0.1", relay.port()}), port));
  ASSERT_TRUE(server.wait_for("listening on", 60)) << server.out() << server.err();
  test::TestDevice admin;
  const std::string vault = test::create_vault(port, admin);
  ASSERT_FALSE(vault.empty());
  const std::string records = test::vault_path(vault) + "/records";
  ASSERT_EQ(admin.send(port, "GET", records).status, 200u);

  cluster.stop();
  const std::size_t before = relay.client_ports().size();
  std::atomic<int> requests{0};
  std::mutex mutex;
  std::map<std::string, int> answers;
  std::vector<std::thread> clients;
  const auto outage_ends = Clock::now() + 5s;
  for (int t = 0; t < 4; ++t) {
    clients.emplace_back([&] {
      while (Clock::now() < outage_ends) {
        const auto r = admin.send(port, "GET", records);
        ++requests;
        {
          std::lock_guard lock(mutex);
          ++answers[std::to_string(r.status) + " " + r.body];
        }
        std::this_thread::sleep_for(10ms);
      }
    });
  }
  for (auto& t : clients) t.join();
  const std::size_t attempts = relay.client_ports().size() - before;

  cluster.start();
  const auto back = Clock::now();
  std::optional<Clock::duration> recovery;
  for (const auto give_up = back + 60s; !recovery && Clock::now() < give_up;) {
    if (admin.send(port, "GET", records).status == 200) {
      recovery = Clock::now() - back;
    } else {
      std::this_thread::sleep_for(10ms);
    }
  }
  const auto recovery_ms = recovery ? std::chrono::duration_cast<std::chrono::milliseconds>(*recovery).count() : -1;
  RecordProperty("outage_requests", requests.load());
  RecordProperty("outage_connection_attempts", static_cast<int>(attempts));
  RecordProperty("recovery_ms", static_cast<int>(recovery_ms));
  std::printf("5 s outage: %d requests, %zu connection attempts; first 200 %lld ms after the database was back\n",
              requests.load(), attempts, static_cast<long long>(recovery_ms));

  EXPECT_GT(requests, 20);
  EXPECT_EQ(answers, (std::map<std::string, int>{{"500 internal error", requests.load()}}));
  EXPECT_LT(attempts, 50u);
  EXPECT_TRUE(recovery.has_value()) << "no 200 within a minute of the database's return";
  EXPECT_TRUE(server.running());
}

}  // namespace
