#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <dirent.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <mutex>
#include <numeric>
#include <set>
#include <tuple>

#include "log.hpp"
#include "pg/pool.hpp"
#include "pg/timestamp.hpp"
#include "support/db_fixture.hpp"
#include "support/log_capture.hpp"
#include "support/relay.hpp"
#include "util/blocking.hpp"
#include "util/uuid.hpp"

using namespace tessaran;
using namespace std::chrono_literals;
namespace asio = boost::asio;
using asio::awaitable;

namespace {

awaitable<void> sleep_for(std::chrono::milliseconds d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
}

// Polls until the condition holds; gives up (throwing) after a generous bound.
awaitable<void> eventually(const std::function<bool()>& condition, const char* what) {
  const auto give_up = std::chrono::steady_clock::now() + 20s;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > give_up) throw std::runtime_error(std::string("never happened: ") + what);
    co_await sleep_for(2ms);
  }
}

util::SysTime utc(int y, unsigned mo, unsigned d, int h, int mi, int s, int us) {
  using namespace std::chrono;
  return sys_days(year(y) / month(mo) / day(d)) + hours(h) + minutes(mi) + seconds(s) + microseconds(us);
}

class PgPoolTest : public test::DatabaseTest {
 protected:
  std::shared_ptr<pg::Pool> make_pool(pg::PoolOptions options = {}) {
    return pg::Pool::create(io.get_executor(), database_url(), options);
  }
  std::shared_ptr<pg::Pool> make_pool_for(const std::string& url, pg::PoolOptions options = {}) {
    return pg::Pool::create(io.get_executor(), url, options);
  }
  // Server sessions the pools of this process hold on the test database.
  static int pool_sessions() {
    return std::stoi(*admin("SELECT count(*) FROM pg_stat_activity WHERE datname = '" + database_name() +
                            "' AND application_name = 'tessaran-cloud-server'")[0][0]);
  }
  // Statements on the cluster's maintenance database.
  static test::Rows admin(const std::string& statements) {
    return test::SyncSession(test::test_database_url()).exec(statements);
  }
};

// The warning lines that tell of the switch to unnamed statements.
std::size_t switch_warnings(const std::string& lines) {
  std::size_t n = 0;
  for (auto at = lines.find("DATABASE_STATEMENT_CACHE=0"); at != std::string::npos;
       at = lines.find("DATABASE_STATEMENT_CACHE=0", at + 1))
    ++n;
  return n;
}

std::string expect_pg_error(const std::function<void()>& f, std::string_view what = "") {
  try {
    f();
  } catch (const pg::Error& e) {
    return e.what();
  }
  ADD_FAILURE() << "no pg::Error thrown " << what;
  return {};
}

// ---- parameters and results ----

TEST_F(PgPoolTest, ParametersAndResultsRoundTripWithAndWithoutPreparedStatements) {
  Bytes all_bytes(256);
  std::iota(all_bytes.begin(), all_bytes.end(), 0);
  const std::vector<std::string> texts = {"plain", "",     "with space", "comma,inside", "quote\"inside", "back\\slash",
                                          "NULL",  "null", "{braces}",   "ünïcödé ✓",    " lead",         "\\\""};
  const Uuid id = *util::parse_uuid("0f8e7c5a-1b2d-4c3e-9f10-a1b2c3d4e5f6");
  const util::SysTime when = utc(2026, 12, 15, 18, 15, 2, 123456);

  for (std::size_t cache : {std::size_t{100}, std::size_t{0}}) {
    SCOPED_TRACE(cache);
    auto pool = make_pool({.statement_cache = cache});
    run([&]() -> awaitable<void> {
      // Twice: the second run of the same text goes through the prepared statement.
      for (int round = 0; round < 2; ++round) {
        auto r = co_await pool->query("SELECT $1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12, $13", all_bytes,
                                      std::string("héllo ' \" \\ wörld"), std::numeric_limits<std::int32_t>::min(),
                                      std::numeric_limits<std::int64_t>::max(), true, false, id, texts, when,
                                      std::optional<std::string>(), std::optional<std::int64_t>(7),
                                      std::vector<std::string>(), Bytes());
        EXPECT_EQ(r.size(), 1u);
        auto row = r[0];
        EXPECT_EQ(row.get<Bytes>(0), all_bytes);
        EXPECT_EQ(row.get<std::string>(1), "héllo ' \" \\ wörld");
        EXPECT_EQ(row.get<std::int32_t>(2), std::numeric_limits<std::int32_t>::min());
        EXPECT_EQ(row.get<std::int64_t>(3), std::numeric_limits<std::int64_t>::max());
        EXPECT_TRUE(row.get<bool>(4));
        EXPECT_FALSE(row.get<bool>(5));
        EXPECT_EQ(row.get<Uuid>(6), id);
        EXPECT_EQ(row.get<std::vector<std::string>>(7), texts);
        EXPECT_EQ(row.get<util::SysTime>(8), when);
        EXPECT_TRUE(row.is_null(9));
        EXPECT_EQ(row.get<std::optional<std::string>>(9), std::nullopt);
        EXPECT_EQ(row.get<std::optional<std::int64_t>>(10), 7);
        EXPECT_TRUE(row.get<std::vector<std::string>>(11).empty());
        EXPECT_TRUE(row.get<Bytes>(12).empty());
        EXPECT_FALSE(row.is_null(12));
      }
    });
  }
}

TEST_F(PgPoolTest, ValuesRoundTripThroughTableColumns) {
  auto pool = make_pool();
  sql("CREATE TABLE everything (id UUID PRIMARY KEY, t TEXT, b BYTEA, i INT, l BIGINT, f BOOLEAN, j JSONB, "
      "a TEXT[], u UUID[], ts TIMESTAMPTZ)");
  const Uuid id = util::random_uuid();
  const std::vector<Uuid> ids = {util::random_uuid(), util::random_uuid()};
  const util::SysTime before_epoch = utc(1969, 12, 31, 23, 59, 59, 500000);
  const Bytes blob = {0, 0x5c, 0x78, 0xff};
  const std::vector<std::string> texts = {"x", "NULL"};
  run([&]() -> awaitable<void> {
    auto n = co_await pool->execute(
        "INSERT INTO everything (id, t, b, i, l, f, j, a, u, ts) VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10)", id,
        std::string_view("view text"), blob, 42, std::int64_t{-5000000000}, false, std::string(R"({"k": [1, "two"]})"),
        texts, ids, before_epoch);
    EXPECT_EQ(n, 1u);
    auto r = co_await pool->query("SELECT t, b, i, l, f, j, a, u, ts, id FROM everything WHERE id = $1", id);
    EXPECT_EQ(r.size(), 1u);
    if (r.size() != 1) co_return;
    auto row = r[0];
    EXPECT_EQ(row.get<std::string>("t"), "view text");
    EXPECT_EQ(row.get<Bytes>("b"), blob);
    EXPECT_EQ(row.get<std::int32_t>("i"), 42);
    EXPECT_EQ(row.get<std::int64_t>("l"), -5000000000);
    EXPECT_FALSE(row.get<bool>("f"));
    EXPECT_EQ(row.get<std::string>("j"), R"({"k": [1, "two"]})");
    EXPECT_EQ(row.get<std::vector<std::string>>("a"), texts);
    EXPECT_EQ(row.get<std::vector<Uuid>>("u"), ids);
    EXPECT_EQ(row.get<util::SysTime>("ts"), before_epoch);
    EXPECT_EQ(row.get<Uuid>("id"), id);

    auto updated = co_await pool->execute("UPDATE everything SET t = NULL WHERE id = $1 OR id = $2", id, ids[0]);
    EXPECT_EQ(updated, 1u);
    auto nulls = co_await pool->query("SELECT t FROM everything");
    EXPECT_EQ(nulls[0].get<std::optional<std::string>>(0), std::nullopt);
  });
}

TEST_F(PgPoolTest, TypedNulls) {
  auto pool = make_pool();
  run([&]() -> awaitable<void> {
    auto r = co_await pool->query(
        "SELECT pg_typeof($1)::text, pg_typeof($2)::text, pg_typeof($3)::text, pg_typeof($4)::text, "
        "pg_typeof($5)::text, $1 IS NULL",
        std::optional<std::int64_t>(), std::optional<bool>(), std::optional<Bytes>(), std::optional<Uuid>(),
        std::optional<util::SysTime>());
    EXPECT_EQ(r[0].get<std::string>(0), "bigint");
    EXPECT_EQ(r[0].get<std::string>(1), "boolean");
    EXPECT_EQ(r[0].get<std::string>(2), "bytea");
    EXPECT_EQ(r[0].get<std::string>(3), "uuid");
    EXPECT_EQ(r[0].get<std::string>(4), "timestamp with time zone");
    EXPECT_TRUE(r[0].get<bool>(5));

    // One text, two parameter types: a statement prepared for one must not serve the other.
    auto as_int = co_await pool->query("SELECT pg_typeof($1)::text", 5);
    auto as_uuid = co_await pool->query("SELECT pg_typeof($1)::text", util::random_uuid());
    EXPECT_EQ(as_int[0].get<std::string>(0), "integer");
    EXPECT_EQ(as_uuid[0].get<std::string>(0), "uuid");
  });
}

TEST_F(PgPoolTest, TimestampsParseFromServerOutput) {
  auto pool = make_pool();
  run([&]() -> awaitable<void> {
    auto r = co_await pool->query(
        "SELECT '2026-12-15 18:15:02.123456+00'::timestamptz, '2026-12-15 20:15:02+02'::timestamptz, "
        "'2000-02-29 00:00:00.5-03:30'::timestamptz, now(), $1::timestamptz",
        std::string("1970-01-01 00:00:00+00"));
    EXPECT_EQ(r[0].get<util::SysTime>(0), utc(2026, 12, 15, 18, 15, 2, 123456));
    EXPECT_EQ(r[0].get<util::SysTime>(1), utc(2026, 12, 15, 18, 15, 2, 0));
    EXPECT_EQ(r[0].get<util::SysTime>(2), utc(2000, 2, 29, 3, 30, 0, 500000));
    auto now = r[0].get<util::SysTime>(3);
    EXPECT_LT(std::chrono::abs(now - std::chrono::system_clock::now()), std::chrono::hours(1));
    EXPECT_EQ(r[0].get<util::SysTime>(4), util::SysTime());
  });
  EXPECT_EQ(pg::format_timestamptz(utc(1969, 12, 31, 23, 59, 59, 500000)), "1969-12-31 23:59:59.500000+00");
}

TEST_F(PgPoolTest, ValuesOfTheWrongKindFailAsDatabaseErrors) {
  auto pool = make_pool({.max_connections = 1});
  struct Case {
    const char* sql;
    std::function<void(const pg::Row&)> read;
  };
  const std::vector<Case> cases = {
      {"SELECT NULL::text", [](const pg::Row& r) { r.get<std::string>(0); }},
      {"SELECT 'abc'", [](const pg::Row& r) { r.get<std::int64_t>(0); }},
      {"SELECT '12 '", [](const pg::Row& r) { r.get<std::int64_t>(0); }},
      {"SELECT 3000000000::int8", [](const pg::Row& r) { r.get<std::int32_t>(0); }},
      {"SELECT 'yes'", [](const pg::Row& r) { r.get<bool>(0); }},
      {"SELECT 'not-a-uuid'", [](const pg::Row& r) { r.get<Uuid>(0); }},
      {"SELECT 'plain text'", [](const pg::Row& r) { r.get<Bytes>(0); }},
      {"SELECT '\\x0g'::text", [](const pg::Row& r) { r.get<Bytes>(0); }},
      {"SELECT 'infinity'::timestamptz", [](const pg::Row& r) { r.get<util::SysTime>(0); }},
      {"SELECT '10000-01-01 00:00:00+00'::timestamptz", [](const pg::Row& r) { r.get<util::SysTime>(0); }},
      {"SELECT ARRAY['a', NULL]", [](const pg::Row& r) { r.get<std::vector<std::string>>(0); }},
      {"SELECT ARRAY[ARRAY['a'], ARRAY['b']]", [](const pg::Row& r) { r.get<std::vector<std::string>>(0); }},
      {"SELECT 'x'", [](const pg::Row& r) { r.get<std::vector<std::string>>(0); }},
      {"SELECT 1", [](const pg::Row& r) { r.get<std::string>(1); }},
      {"SELECT 1 AS one", [](const pg::Row& r) { r.get<std::string>("two"); }},
  };
  run([&]() -> awaitable<void> {
    for (const auto& c : cases) {
      auto r = co_await pool->query(c.sql);
      expect_pg_error([&] { c.read(r[0]); }, c.sql);
    }
    auto r = co_await pool->query("SELECT 1");
    EXPECT_THROW(r[1], pg::Error);
  });
}

TEST_F(PgPoolTest, ServerErrorsCarryTheirStateAndLeaveTheConnectionUsable) {
  auto pool = make_pool({.max_connections = 1});
  sql("CREATE TABLE uniq (k TEXT CONSTRAINT uniq_k UNIQUE)");
  run([&]() -> awaitable<void> {
    co_await pool->execute("INSERT INTO uniq VALUES ($1)", "a");
    auto pid = (co_await pool->query("SELECT pg_backend_pid()"))[0].get<std::int32_t>(0);
    try {
      co_await pool->execute("INSERT INTO uniq VALUES ($1)", "a");
      ADD_FAILURE() << "duplicate accepted";
    } catch (const pg::Error& e) {
      EXPECT_TRUE(e.is_unique_violation());
      EXPECT_EQ(e.constraint(), "uniq_k");
      EXPECT_NE(std::string(e.what()).find("duplicate key"), std::string::npos) << e.what();
    }
    try {
      co_await pool->query("SELEKT 1");
      ADD_FAILURE() << "syntax error accepted";
    } catch (const pg::Error& e) {
      EXPECT_EQ(e.sqlstate(), "42601");
    }
    // A NUL cannot reach the server as text; nothing is sent.
    EXPECT_THROW(co_await pool->query("SELECT $1", std::string("a\0b", 3)), pg::Error);
    auto again = co_await pool->query("SELECT pg_backend_pid()");
    EXPECT_EQ(again[0].get<std::int32_t>(0), pid);
  });
}

TEST_F(PgPoolTest, MultiStatementBatchAndCommandTags) {
  auto pool = make_pool();
  run([&]() -> awaitable<void> {
    auto conn = co_await pool->acquire();
    auto last = co_await conn.batch(
        "CREATE TABLE b (n INT); INSERT INTO b SELECT generate_series(1, 3); SELECT count(*) FROM b");
    EXPECT_EQ(last[0].get<std::int64_t>(0), 3);
    EXPECT_EQ(co_await conn.execute("UPDATE b SET n = n + 1 WHERE n > 1"), 2u);
    auto del = co_await conn.query("DELETE FROM b");
    EXPECT_EQ(del.affected(), 3u);
    EXPECT_EQ(del.command(), "DELETE 3");
    EXPECT_THROW(co_await conn.batch("SELECT 1; SELECT * FROM missing_table; SELECT 2"), pg::Error);
    auto after = co_await conn.batch("SELECT 'still fine'");
    EXPECT_EQ(after[0].get<std::string>(0), "still fine");
  });
}

// ---- limits, order and time-outs ----

TEST_F(PgPoolTest, AtMostTenConnectionsAndTheEleventhWaits) {
  auto pool = make_pool();
  run([&]() -> awaitable<void> {
    std::vector<pg::PooledConnection> held;
    for (int i = 0; i < 10; ++i) held.push_back(co_await pool->acquire());
    EXPECT_EQ(pool->status().open, 10u);
    EXPECT_EQ(pool_sessions(), 10);

    std::atomic<bool> got{false};
    std::atomic<int> eleventh_pid{0};
    asio::co_spawn(
        io,
        [&]() -> awaitable<void> {
          auto conn = co_await pool->acquire();
          eleventh_pid = conn.backend_pid();
          got = true;
        },
        asio::detached);
    co_await eventually([&] { return pool->status().waiting == 1; }, "the eleventh acquisition queues");
    co_await held[0].query("SELECT 1");  // time for a wrongly served waiter to show
    EXPECT_FALSE(got);
    EXPECT_EQ(pool_sessions(), 10);

    const int freed_pid = held.back().backend_pid();
    held.pop_back();
    co_await eventually([&] { return got.load(); }, "the eleventh acquisition is served");
    EXPECT_EQ(eleventh_pid, freed_pid);
    EXPECT_EQ(pool->status().open, 10u);
  });
}

TEST_F(PgPoolTest, WaitersAreServedFirstComeFirstServed) {
  auto pool = make_pool({.max_connections = 1});
  std::mutex mutex;
  std::vector<std::string> order;
  run([&]() -> awaitable<void> {
    auto held = co_await pool->acquire();
    for (std::string name : {"a", "b", "c"}) {
      const auto queued = pool->status().waiting;
      asio::co_spawn(
          io,
          [&, name]() -> awaitable<void> {
            auto conn = co_await pool->acquire();
            std::lock_guard lock(mutex);
            order.push_back(name);
          },
          asio::detached);
      co_await eventually([&] { return pool->status().waiting == queued + 1; }, "the waiter queues");
    }
    held = pg::PooledConnection();
    // A newcomer does not pass those already waiting.
    auto late = co_await pool->acquire();
    std::lock_guard lock(mutex);
    order.push_back("late");
  });
  EXPECT_EQ(order, (std::vector<std::string>{"a", "b", "c", "late"}));
}

// However many requests one tenant (vault) queues, another's waits only for the next freed
// connection; untagged callers count as a tenant that has used nothing, and each is served in order
// but for a caller that goes ahead of its tenant's others.
TEST_F(PgPoolTest, AFreedConnectionGoesToTheTenantThatHasUsedLeast) {
  auto pool = make_pool({.max_connections = 2});
  std::mutex mutex;
  std::vector<std::string> order;
  run([&]() -> awaitable<void> {
    {
      // Untagged work carries nothing of what other untagged work used.
      auto untagged = co_await pool->acquire();
      co_await sleep_for(30ms);
    }
    std::vector<pg::PooledConnection> held;
    for (int i = 0; i < 2; ++i) held.push_back(co_await pool->acquire(pg::Pool::Clock::now() + 20s, "heavy"));
    const std::vector<std::tuple<std::string, std::string, pg::Place>> waiters = {
        {"h1", "heavy", pg::Place::in_order}, {"h2", "heavy", pg::Place::in_order},
        {"h3", "heavy", pg::Place::in_order}, {"l1", "light", pg::Place::in_order},
        {"u1", "", pg::Place::in_order},      {"h4", "heavy", pg::Place::in_order},
        {"l2", "light", pg::Place::in_order}, {"h5", "heavy", pg::Place::ahead}};
    for (const auto& [name, tenant, place] : waiters) {
      const auto queued = pool->status().waiting;
      asio::co_spawn(
          io,
          [&, name, tenant, place]() -> awaitable<void> {
            pg::Session db(*pool, tenant);
            co_await db.take(place);
            co_await db.query("SELECT 1");
            std::lock_guard lock(mutex);
            order.push_back(name);
          },
          asio::detached);
      co_await eventually([&] { return pool->status().waiting == queued + 1; }, "the waiter queues");
    }
    // The heavy tenant's charge grows while it holds both connections.
    co_await sleep_for(50ms);
    held.pop_back();
    co_await eventually([&] { return pool->status().waiting == 0; }, "every waiter is served");
    held.clear();
    co_await eventually([&] { return pool->status().open == pool->status().idle; }, "every connection is back");
  });
  EXPECT_EQ(order, (std::vector<std::string>{"l1", "u1", "l2", "h5", "h1", "h2", "h3", "h4"}));
}

// The limit also covers opening the first connection, which a loaded machine can make slow.
TEST_F(PgPoolTest, AnAcquisitionTimesOutAndThePoolRecovers) {
  auto pool = make_pool({.max_connections = 1, .acquire_timeout = 1500ms});
  run([&]() -> awaitable<void> {
    auto held = co_await pool->acquire();
    try {
      auto second = co_await pool->acquire();
      ADD_FAILURE() << "second connection handed out";
    } catch (const pg::Error& e) {
      EXPECT_EQ(std::string(e.what()), pg::pool_timeout_message);
    }
    EXPECT_EQ(pool->status().waiting, 0u);
    held = pg::PooledConnection();
    auto r = co_await pool->query("SELECT 1");
    EXPECT_EQ(r[0].get<std::int32_t>(0), 1);
  });
}

TEST_F(PgPoolTest, ManyConcurrentStatementsShareTenConnections) {
  auto pool = make_pool();
  std::atomic<int> done{0}, failed{0}, most_sessions{0};
  run(
      [&]() -> awaitable<void> {
        constexpr int tasks = 200;
        for (int i = 0; i < tasks; ++i) {
          asio::co_spawn(
              io,
              [&, i]() -> awaitable<void> {
                auto r = co_await pool->query(
                    "SELECT $1::int, (SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() "
                    "AND application_name = 'tessaran-cloud-server'), pg_sleep(0.002)",
                    i);
                EXPECT_EQ(r[0].get<std::int32_t>(0), i);
                int seen = static_cast<int>(r[0].get<std::int64_t>(1));
                int prev = most_sessions.load();
                while (seen > prev && !most_sessions.compare_exchange_weak(prev, seen)) {
                }
              },
              [&](std::exception_ptr e) {
                if (e) ++failed;
                ++done;
              });
        }
        co_await eventually([&] { return done.load() == tasks; }, "all statements finish");
      },
      8);
  EXPECT_EQ(failed, 0);
  EXPECT_LE(most_sessions, 10);
  EXPECT_GE(most_sessions, 1);
  EXPECT_LE(pool->status().open, 10u);
}

// ---- transactions ----

TEST_F(PgPoolTest, TransactionsCommitOrRollBack) {
  auto pool = make_pool({.max_connections = 1});
  sql("CREATE TABLE tx (k INT PRIMARY KEY)");
  run([&]() -> awaitable<void> {
    {
      auto tx = co_await pool->begin();
      co_await tx.execute("INSERT INTO tx VALUES (1)");
      co_await tx.commit();
      EXPECT_THROW(co_await tx.query("SELECT 1"), pg::Error);
    }
    {
      auto tx = co_await pool->begin();
      co_await tx.execute("INSERT INTO tx VALUES (2)");
      co_await tx.rollback();
    }
    {
      // After a failed statement the server turns COMMIT into a rollback; that is no success.
      auto tx = co_await pool->begin();
      co_await tx.execute("INSERT INTO tx VALUES (3)");
      EXPECT_THROW(co_await tx.execute("INSERT INTO tx VALUES (1)"), pg::Error);
      EXPECT_THROW(co_await tx.commit(), pg::Error);
    }
    auto r = co_await pool->query("SELECT array_agg(k ORDER BY k)::text FROM tx");
    EXPECT_EQ(r[0].get<std::string>(0), "{1}");
  });
}

TEST_F(PgPoolTest, AnAbandonedTransactionRollsBackAndItsConnectionIsReused) {
  auto pool = make_pool({.max_connections = 1});
  sql("CREATE TABLE abandoned (k INT)");
  run([&]() -> awaitable<void> {
    int pid = 0;
    {
      auto tx = co_await pool->begin();
      pid = tx.backend_pid();
      co_await tx.execute("INSERT INTO abandoned VALUES (1)");
    }
    // Thrown out of the middle of a transaction.
    auto failing = [&]() -> awaitable<void> {
      auto tx = co_await pool->begin();
      co_await tx.execute("INSERT INTO abandoned VALUES (2)");
      throw std::runtime_error("handler failed");
    };
    EXPECT_THROW(co_await failing(), std::runtime_error);
    {
      // A plain connection handle left inside a transaction is rolled back too.
      auto conn = co_await pool->acquire();
      co_await conn.batch("BEGIN; INSERT INTO abandoned VALUES (3)");
    }
    auto conn = co_await pool->acquire();
    EXPECT_EQ(conn.backend_pid(), pid);
    // Inside any of those transactions this session would see its own rows.
    auto r = co_await conn.query("SELECT count(*) FROM abandoned");
    EXPECT_EQ(r[0].get<std::int64_t>(0), 0);
  });
  EXPECT_EQ(sql("SELECT count(*) FROM abandoned")[0][0], "0");
}

// ---- pipelines and streamed rows ----

TEST_F(PgPoolTest, PipelinedStatementsAnswerInOrderAndAFailureSkipsTheRest) {
  for (std::size_t cache : {std::size_t{100}, std::size_t{0}}) {
    SCOPED_TRACE(cache);
    auto pool = make_pool({.max_connections = 1, .statement_cache = cache});
    sql("DROP TABLE IF EXISTS piped; CREATE TABLE piped (k INT PRIMARY KEY, b BYTEA)");
    run([&]() -> awaitable<void> {
      int pid = 0;
      {
        auto tx = co_await pool->begin();
        pid = tx.backend_pid();
        auto pipe = tx.pipeline();
        pipe.add("INSERT INTO piped VALUES ($1, $2)", 1, Bytes{1, 2});
        pipe.add("INSERT INTO piped VALUES ($1, $2)", 2, Bytes{});
        pipe.add("SELECT count(*) FROM piped");
        EXPECT_EQ(pipe.pending(), 3u);
        EXPECT_EQ((co_await pipe.next()).affected(), 1u);
        // More may be queued while answers are still to be taken.
        pipe.add("SELECT k FROM piped ORDER BY k DESC");
        EXPECT_EQ((co_await pipe.next()).affected(), 1u);
        EXPECT_EQ((co_await pipe.next())[0].get<std::int64_t>(0), 2);
        EXPECT_EQ((co_await pipe.next())[0].get<std::int32_t>(0), 2);
        co_await pipe.finish();
        // Ordinary statements again, in the same transaction.
        EXPECT_EQ((co_await tx.query("SELECT count(*) FROM piped"))[0].get<std::int64_t>(0), 2);
        co_await tx.commit();
      }
      {
        auto tx = co_await pool->begin();
        auto pipe = tx.pipeline();
        pipe.add("INSERT INTO piped VALUES ($1, $2)", 3, Bytes{3});
        pipe.add("INSERT INTO piped VALUES ($1, $2)", 1, Bytes{9});  // taken
        pipe.add("INSERT INTO piped VALUES ($1, $2)", 4, Bytes{4});
        pipe.add("INSERT INTO piped VALUES ($1, $2)", 5, Bytes{5});
        EXPECT_EQ((co_await pipe.next()).affected(), 1u);
        try {
          co_await pipe.next();
          ADD_FAILURE() << "the duplicate key went in";
        } catch (const pg::Error& e) {
          EXPECT_TRUE(e.is_unique_violation()) << e.what();
        }
        try {
          co_await pipe.next();
          ADD_FAILURE() << "a statement after the failure ran";
        } catch (const pg::Error& e) {
          EXPECT_EQ(std::string_view(e.what()), pg::pipeline_skipped_message);
        }
        // The last answer is left for finish() to take.
        co_await pipe.finish();
        EXPECT_THROW(co_await tx.commit(), pg::Error);
      }
      // The connection came back whole and was reused.
      auto conn = co_await pool->acquire();
      EXPECT_EQ(conn.backend_pid(), pid);
      auto r = co_await conn.query("SELECT array_agg(k ORDER BY k)::text FROM piped");
      EXPECT_EQ(r[0].get<std::string>(0), "{1,2}");
    });
  }
}

TEST_F(PgPoolTest, ALongPipelineNeitherSideWaitsOnTheOther) {
  // Far more than the socket buffers hold, both ways: sending and reading have to interleave.
  constexpr int n = 20000;
  auto pool = make_pool({.max_connections = 1});
  sql("CREATE TABLE long_pipe (k INT PRIMARY KEY, b BYTEA)");
  const Bytes blob(300, 0x5a);
  run([&]() -> awaitable<void> {
    auto tx = co_await pool->begin();
    auto pipe = tx.pipeline();
    for (int k = 0; k < n; ++k) {
      pipe.add("INSERT INTO long_pipe VALUES ($1, $2) RETURNING k, length(b)", k, blob);
    }
    for (int k = 0; k < n; ++k) {
      auto r = co_await pipe.next();
      if (r.size() != 1 || r[0].get<std::int32_t>(0) != k || r[0].get<std::int32_t>(1) != 300) {
        ADD_FAILURE() << "answer " << k << " out of order";
        break;
      }
    }
    co_await pipe.finish();
    co_await tx.commit();
  });
  EXPECT_EQ(sql("SELECT count(*) FROM long_pipe")[0][0], std::to_string(n));
}

TEST_F(PgPoolTest, AnUnfinishedPipelineClosesItsConnection) {
  auto pool = make_pool({.max_connections = 1});
  sql("CREATE TABLE unfinished (k INT)");
  run([&]() -> awaitable<void> {
    int pid = 0;
    {
      auto tx = co_await pool->begin();
      pid = tx.backend_pid();
      auto pipe = tx.pipeline();
      pipe.add("INSERT INTO unfinished VALUES (1)");
      co_await pipe.next();
      pipe.add("INSERT INTO unfinished VALUES (2)");
    }
    co_await eventually([&] { return pool->status().open == 0; }, "the connection closes");
    auto r = co_await pool->query("SELECT pg_backend_pid(), count(*) FROM unfinished");
    EXPECT_NE(r[0].get<std::int32_t>(0), pid);
    EXPECT_EQ(r[0].get<std::int64_t>(1), 0);
  });
}

TEST_F(PgPoolTest, StreamedRowsComeInOrderAndTheConnectionReturnsWithTheLast) {
  auto pool = make_pool({.max_connections = 1});
  run([&]() -> awaitable<void> {
    const int pid = (co_await pool->query("SELECT pg_backend_pid()"))[0].get<std::int32_t>(0);
    {
      pg::Sql text = "SELECT g, repeat('x', g), decode(repeat('ab', g), 'hex') FROM generate_series(1, $1::int) g";
      auto rows = co_await pool->stream(text, 3000);
      int expected = 1;
      while (auto row = co_await rows.next()) {
        if (row->get<std::int32_t>(0) != expected || row->get<std::string_view>(1).size() != std::size_t(expected) ||
            row->get<ByteView>(2).size() != std::size_t(expected)) {
          ADD_FAILURE() << "row " << expected << " out of order";
          break;
        }
        // Held while rows are still coming.
        EXPECT_EQ(pool->status().idle, 0u);
        ++expected;
      }
      EXPECT_EQ(expected, 3001);
      EXPECT_EQ(pool->status().idle, 1u);
    }

    // A failure after some rows throws; the connection goes back and serves the next statement.
    {
      auto rows = co_await pool->stream("SELECT 10 / (3 - g) FROM generate_series(1, 5) g");
      int seen = 0;
      try {
        while (co_await rows.next()) ++seen;
        ADD_FAILURE() << "no error";
      } catch (const pg::Error& e) {
        EXPECT_EQ(e.sqlstate(), "22012");
      }
      EXPECT_LE(seen, 2);
    }
    EXPECT_EQ((co_await pool->query("SELECT pg_backend_pid()"))[0].get<std::int32_t>(0), pid);
    { auto unread = co_await pool->stream("SELECT 1"); }
    auto r = co_await pool->query("SELECT pg_backend_pid()");
    EXPECT_NE(r[0].get<std::int32_t>(0), pid) << "a stream left unread closes its connection";
  });
}

// ---- broken connections and an absent database ----

// A session that lost a statement the connection prepared (26000), or holds the name it prepares
// next (42P05), is what a pooler that moves sessions looks like: the statement outside a transaction
// runs again unnamed and answers right, inside one it fails with its transaction; the pool names no
// statement from then on, and says so once.
TEST_F(PgPoolTest, AStatementNameThatMissesSwitchesThePoolToUnnamedStatements) {
  struct Case {
    const char* name;
    bool in_transaction;
    bool taken;  // the next name is taken by another statement, rather than the first one dropped
  };
  for (const Case c : {Case{"missing", false, false}, Case{"missing in a transaction", true, false},
                       Case{"taken", false, true}, Case{"taken in a transaction", true, true}}) {
    SCOPED_TRACE(c.name);
    auto pool = make_pool({.max_connections = 1, .statement_cache = 100});
    test::LogCapture log;
    run([&]() -> awaitable<void> {
      auto conn = co_await pool->acquire();
      EXPECT_EQ((co_await conn.query("SELECT $1::int + 1", 1))[0].get<std::int32_t>(0), 2);
      // The statement's own name; this look-up is the connection's second statement.
      const auto first =
          (co_await conn.query("SELECT name FROM pg_prepared_statements WHERE statement = 'SELECT $1::int + 1'"))[0]
              .get<std::string>(0);
      EXPECT_TRUE(first.starts_with("tessaran_")) << first;
      EXPECT_GT(first.size(), std::string("tessaran_1").size()) << first;
      EXPECT_TRUE(first.ends_with("_1")) << first;
      const std::string next = first.substr(0, first.size() - 1) + "3";
      std::string sql = "SELECT $1::int + 1";
      if (c.taken) {
        const std::string prepare = "PREPARE \"" + next + "\" AS SELECT 'another statement'";
        co_await conn.batch(prepare);
        sql = "SELECT $1::int + 2";
      } else {
        co_await conn.batch("DEALLOCATE ALL");
      }
      if (c.in_transaction) {
        co_await conn.batch("BEGIN");
        std::string error;
        try {
          co_await conn.query(sql, 5);
        } catch (const pg::Error& e) {
          error = e.sqlstate();
        }
        EXPECT_EQ(error, c.taken ? "42P05" : "26000");
        co_await conn.batch("ROLLBACK");
      } else {
        EXPECT_EQ((co_await conn.query(sql, 5))[0].get<std::int32_t>(0), c.taken ? 7 : 6);
      }
      conn = pg::PooledConnection();
      // From now on the pool's statements go unnamed, and answer right.
      auto again = co_await pool->acquire();
      EXPECT_EQ((co_await again.query(sql, 7))[0].get<std::int32_t>(0), c.taken ? 9 : 8);
      EXPECT_EQ((co_await again.query("SELECT $1::text", std::string("new")))[0].get<std::string>(0), "new");
      const std::vector<std::string> known = {first, next, first.substr(0, first.size() - 1) + "2"};
      EXPECT_EQ((co_await again.query("SELECT count(*) FROM pg_prepared_statements WHERE name <> ALL($1)", known))[0]
                    .get<std::int64_t>(0),
                0);
    });
    const std::string lines = log.stop();
    EXPECT_EQ(switch_warnings(lines), 1u) << lines;
  }
}

TEST_F(PgPoolTest, ATerminatedConnectionIsDiscardedAndTheNextStatementWorks) {
  struct Case {
    const char* check;
    bool ping;
    std::chrono::milliseconds recent_use;
  };
  // A look at the socket of a recently used connection, a round trip for an older one, or no check.
  for (const Case& c : {Case{"look", true, 1h}, Case{"round trip", true, 0ms}, Case{"none", false, 0ms}}) {
    SCOPED_TRACE(c.check);
    const bool ping = c.ping;
    auto pool = make_pool({.max_connections = 1, .ping_before_acquire = ping, .recent_use = c.recent_use});
    run([&]() -> awaitable<void> {
      const int pid = (co_await pool->query("SELECT pg_backend_pid()"))[0].get<std::int32_t>(0);
      sql("SELECT pg_terminate_backend(" + std::to_string(pid) + ")");
      co_await eventually(
          [&] { return sql("SELECT 1 FROM pg_stat_activity WHERE pid = " + std::to_string(pid)).empty(); },
          "the backend ends");
      if (!ping) {
        // Unchecked, the dead session fails its statement, and is then thrown away.
        EXPECT_THROW(co_await pool->query("SELECT 1"), pg::Error);
      }
      const int next = (co_await pool->query("SELECT pg_backend_pid()"))[0].get<std::int32_t>(0);
      EXPECT_NE(next, pid);
      EXPECT_EQ(pool->status().open, 1u);
    });
  }
}

TEST_F(PgPoolTest, ARecentlyUsedConnectionWithUnexpectedInputIsReplaced) {
  auto pool = make_pool({.max_connections = 1, .recent_use = 1h});
  run([&]() -> awaitable<void> {
    const int pid = (co_await pool->query("SELECT pg_backend_pid()"))[0].get<std::int32_t>(0);
    EXPECT_EQ((co_await pool->query("SELECT pg_backend_pid()"))[0].get<std::int32_t>(0), pid) << "a quiet one is kept";
    co_await pool->execute("LISTEN pool_test");
    sql("NOTIFY pool_test");
    // The notification reaches the idle connection's socket unasked.
    co_await sleep_for(300ms);
    EXPECT_NE((co_await pool->query("SELECT pg_backend_pid()"))[0].get<std::int32_t>(0), pid);
    EXPECT_EQ(pool->status().open, 1u);
  });
}

namespace {

// The process's open descriptors, less the one that lists them.
std::set<int> open_descriptors() {
  std::set<int> out;
  DIR* dir = ::opendir("/proc/self/fd");
  if (!dir) return out;
  while (const dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    const int fd = std::atoi(entry->d_name);
    if (fd != ::dirfd(dir)) out.insert(fd);
  }
  ::closedir(dir);
  return out;
}

}  // namespace

// libpq closes its socket when it sees the session end; the number may go to another socket at once.
// Closing the connection afterwards must leave that socket's readiness watch alone.
TEST_F(PgPoolTest, AnEndedSessionLeavesTheSocketThatTookItsNumberWatched) {
  run([&]() -> awaitable<void> {
    auto params = std::make_shared<const pg::ConnectParams>(pg::ConnectParams::parse(database_url()));
    auto here = co_await asio::this_coro::executor;
    // Named: g++ 12 destroys a temporary argument of a co_await expression twice.
    const pg::ConnectionSettings settings;
    auto conn = co_await pg::Connection::open(here, params, settings, std::chrono::steady_clock::now() + 10s);
    const int pid = (co_await conn->run("SELECT pg_backend_pid()", {}))[0].get<std::int32_t>(0);
    sql("SELECT pg_terminate_backend(" + std::to_string(pid) + ")");
    const auto before = open_descriptors();
    EXPECT_THROW(co_await conn->run("SELECT 1", {}), pg::Error);
    std::vector<int> closed;
    const auto after = open_descriptors();
    std::set_difference(before.begin(), before.end(), after.begin(), after.end(), std::back_inserter(closed));
    EXPECT_EQ(closed.size(), 1u) << "libpq closes its socket";
    if (closed.size() != 1) co_return;

    // A listener of this io_context under the freed number, waiting for a connection.
    const int spare = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (spare != closed[0]) {
      EXPECT_EQ(::dup2(spare, closed[0]), closed[0]);
      ::close(spare);
    }
    asio::ip::tcp::acceptor listener(here);
    listener.assign(asio::ip::tcp::v4(), closed[0]);
    listener.bind({asio::ip::make_address("127.0.0.1"), 0});
    listener.listen();
    auto accepted = std::make_shared<std::atomic<bool>>(false);
    listener.async_accept([accepted](boost::system::error_code ec, asio::ip::tcp::socket) { *accepted = !ec; });
    conn.reset();

    asio::ip::tcp::socket client(here);
    co_await client.async_connect(listener.local_endpoint(), asio::use_awaitable);
    for (int i = 0; i < 200 && !*accepted; ++i) co_await sleep_for(10ms);
    EXPECT_TRUE(*accepted) << "the listener's accept never completed";
  });
}

TEST_F(PgPoolTest, ASessionRunsItsStatementsOnOneConnection) {
  auto pool = make_pool({.max_connections = 2});
  auto pid_of = [](auto& on) -> awaitable<int> {
    co_return (co_await on.query("SELECT pg_backend_pid()"))[0].template get<std::int32_t>(0);
  };
  run([&]() -> awaitable<void> {
    pg::Session db(*pool);
    EXPECT_EQ(pool->status().open, 0u) << "nothing is taken before the first statement";
    const int pid = co_await pid_of(db);
    EXPECT_EQ(co_await pid_of(db), pid);
    EXPECT_EQ(pool->status().idle, 0u) << "held between statements";

    // A transaction takes the session's connection; the session's next statement takes another.
    auto tx = co_await db.begin();
    EXPECT_EQ(co_await pid_of(tx), pid);
    const int other = co_await pid_of(db);
    EXPECT_NE(other, pid);
    co_await tx.commit();
    db.release();
    EXPECT_EQ(pool->status().idle, 2u);

    // A failed statement leaves the connection with the session; one whose session ended is replaced.
    EXPECT_THROW(co_await db.query("SELECT 1 / 0"), pg::Error);
    const int kept = co_await pid_of(db);
    sql("SELECT pg_terminate_backend(" + std::to_string(kept) + ")");
    co_await eventually([&] { return sql("SELECT 1 FROM pg_stat_activity WHERE pid = " + std::to_string(kept)).empty(); },
                        "the backend ends");
    EXPECT_THROW(co_await db.query("SELECT 1"), pg::Error);
    EXPECT_NE(co_await pid_of(db), kept);
  });
}

TEST_F(PgPoolTest, APipelinesRowsStreamAndItsConnectionReturnsWithTheLast) {
  auto pool = make_pool({.max_connections = 1});
  run([&]() -> awaitable<void> {
    const int pid = (co_await pool->query("SELECT pg_backend_pid()"))[0].get<std::int32_t>(0);
    for (int round = 0; round < 2; ++round) {  // the second prepares nothing: the statements are cached
      pg::Session db(*pool);
      auto pipe = co_await db.pipeline();
      pipe.add("SELECT $1::int + 1", 41);
      pipe.add("SELECT g FROM generate_series(1, $1::int) g", 2000);
      pipe.add("SELECT 'after'");
      pipe.sync();
      EXPECT_EQ((co_await pipe.next())[0].get<std::int32_t>(0), 42);
      auto rows = co_await db.stream_next(pipe);
      EXPECT_FALSE(db.holds_connection());
      int expected = 1;
      while (auto row = co_await rows.next()) {
        if (row->get<std::int32_t>(0) != expected) {
          ADD_FAILURE() << "row " << expected << " out of order";
          break;
        }
        ++expected;
      }
      EXPECT_EQ(expected, 2001);
      // The statement after the rows was taken with the pipeline's end; the connection is reused.
      EXPECT_EQ(pool->status().idle, 1u);
      EXPECT_EQ((co_await pool->query("SELECT pg_backend_pid()"))[0].get<std::int32_t>(0), pid);
    }

    // A pipeline settled with results untaken, one of them a failure, leaves its connection reusable.
    {
      pg::Session db(*pool);
      auto pipe = co_await db.pipeline();
      pipe.add("SELECT 1");
      pipe.add("SELECT 1 / 0");
      pipe.add("SELECT 3");
      pipe.sync();
      EXPECT_EQ((co_await pipe.next())[0].get<std::int32_t>(0), 1);
      co_await pipe.settle();
      EXPECT_EQ((co_await db.query("SELECT pg_backend_pid()"))[0].get<std::int32_t>(0), pid);
    }
    // Rows of a statement the server skipped after an earlier failure throw.
    {
      pg::Session db(*pool);
      auto pipe = co_await db.pipeline();
      pipe.add("SELECT 1 / 0");
      pipe.add("SELECT g FROM generate_series(1, 3) g");
      pipe.sync();
      EXPECT_THROW(co_await pipe.next(), pg::Error);
      auto rows = co_await db.stream_next(pipe);
      EXPECT_THROW(co_await rows.next(), pg::Error);
    }
    EXPECT_EQ(pool->status().open, 1u);
  });
}

// While opening fails, the pool tries again after a growing delay, one open at a time, and every
// statement meanwhile fails at once with the last failure; once the database is back, so is service.
TEST_F(PgPoolTest, StatementsFailWhileTheDatabaseIsGoneAndWorkOnceItIsBack) {
  test::Relay relay("127.0.0.1", test::url_address(database_url()).port);
  auto pool = make_pool_for(test::url_with_address(database_url(), {"127.0.0.1", relay.port()}));
  struct Reopen {
    ~Reopen() { admin("ALTER DATABASE " + database_name() + " ALLOW_CONNECTIONS true"); }
  } reopen;
  run([&]() -> awaitable<void> {
    std::vector<pg::PooledConnection> warm;
    for (int i = 0; i < 3; ++i) warm.push_back(co_await pool->acquire());
    warm.clear();
    admin("ALTER DATABASE " + database_name() + " ALLOW_CONNECTIONS false");
    admin("SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE datname = '" + database_name() + "'");
    co_await eventually([&] { return pool_sessions() == 0; }, "the sessions end");
    const std::size_t opened_before = relay.client_ports().size();
    // Eight statements at a time for two seconds.
    int statements = 0;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (std::chrono::steady_clock::now() < until) {
      std::vector<std::string> messages(8);
      std::vector<std::future<void>> done;
      for (auto& message : messages) {
        done.push_back(asio::co_spawn(
            io,
            [&]() -> awaitable<void> {
              try {
                co_await pool->query("SELECT 1");
              } catch (const pg::Error& e) {
                message = e.what();
              }
            },
            asio::use_future));
      }
      for (auto& d : done) {
        while (d.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready) co_await sleep_for(1ms);
      }
      for (const auto& message : messages) {
        EXPECT_NE(message.find("not currently accepting connections"), std::string::npos) << message;
      }
      statements += 8;
      co_await sleep_for(10ms);
    }
    const std::size_t attempts = relay.client_ports().size() - opened_before;
    std::printf("%d statements over 2 s while the database refused: %zu connection attempts\n", statements, attempts);
    // The first eight opens go out together, before any has failed; after that 50 ms doubling up to
    // a second, each delay drawn from its upper half, one open at a time: about ten more.
    EXPECT_GE(attempts, 2u);
    EXPECT_LE(attempts, 24u);

    admin("ALTER DATABASE " + database_name() + " ALLOW_CONNECTIONS true");
    const auto back = std::chrono::steady_clock::now();
    bool served = false;
    while (!served && std::chrono::steady_clock::now() - back < std::chrono::seconds(10)) {
      try {
        served = (co_await pool->query("SELECT 1"))[0].get<std::int32_t>(0) == 1;
      } catch (const pg::Error&) {
      }
      if (!served) co_await sleep_for(10ms);
    }
    EXPECT_TRUE(served);
    std::printf("served again %.3f s after the database took connections\n",
                std::chrono::duration<double>(std::chrono::steady_clock::now() - back).count());
  });
}

TEST_F(PgPoolTest, OpenFailsFastWithTheClientsDescription) {
  int port = 0;
  {
    // A port nothing listens on.
    asio::ip::tcp::acceptor probe(io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    port = probe.local_endpoint().port();
  }
  struct Case {
    std::string url;
    std::string message_part;
  };
  const std::vector<Case> cases = {
      {"postgresql://postgres@127.0.0.1:" + std::to_string(port) + "/postgres", "Connection refused"},
      {test::url_with_database(test::test_database_url(), "no_such_database_here"),
       "database \"no_such_database_here\" does not exist"},
      {test::url_with_database(test::test_database_url(), "postgres") + "?user=no_such_role",
       "role \"no_such_role\" does not exist"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto pool = make_pool_for(c.url);
    auto message = expect_pg_error([&] { run(pool->open()); });
    EXPECT_NE(message.find(c.message_part), std::string::npos) << message;
    EXPECT_EQ(pool->status().open, 0u);
  }
}

TEST_F(PgPoolTest, ASilentServerTimesOut) {
  // Accepts TCP connections and never answers.
  asio::ip::tcp::acceptor silent(io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const auto url = "postgresql://postgres@127.0.0.1:" + std::to_string(silent.local_endpoint().port()) + "/postgres";
  auto pool = make_pool_for(url, {.acquire_timeout = 300ms});
  // The words name the host and what became of it.
  EXPECT_EQ(expect_pg_error([&] { run(pool->open()); }),
            fmt::format("{}\nconnection to server at \"127.0.0.1\", port {} failed: timeout expired",
                        pg::pool_timeout_message, silent.local_endpoint().port()));
  EXPECT_EQ(pool->status().open, 0u);
}

// Each host of the URL gets connect_timeout (libpq's meaning) before the next is tried: a host that
// accepts and never answers is left for the next, and one the pool reaches alone fails with libpq's
// words for it, well inside the acquire time-out.
TEST_F(PgPoolTest, AHostThatDoesNotAnswerIsLeftAfterConnectTimeout) {
  asio::ip::tcp::acceptor silent(io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  asio::ip::tcp::acceptor also_silent(io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const auto at = [](const asio::ip::tcp::acceptor& a) { return "127.0.0.1:" + std::to_string(a.local_endpoint().port()); };
  const auto served = test::url_address(database_url());
  const std::string database = "postgresql://postgres@";
  const std::string served_at = served.host + ":" + std::to_string(served.port);
  struct Case {
    std::string hosts;
    std::string options;
    bool opens;
    std::vector<std::string> message_parts;
  };
  const std::vector<Case> cases = {
      {at(silent) + "," + served_at, "connect_timeout=2", true, {}},
      {at(silent) + "," + served_at, "connect_timeout=2&target_session_attrs=read-write", true, {}},
      {at(silent), "connect_timeout=2", false,
       {"connection to server at \"127.0.0.1\", port " + std::to_string(silent.local_endpoint().port()) +
        " failed: timeout expired"}},
      // libpq's texts for each host, in order.
      {at(silent) + "," + at(also_silent), "connect_timeout=2", false,
       {"port " + std::to_string(silent.local_endpoint().port()) + " failed: timeout expired\nconnection to server at",
        "port " + std::to_string(also_silent.local_endpoint().port()) + " failed: timeout expired"}},
  };
  for (const auto& c : cases) {
    const std::string url = database + c.hosts + "/" + database_name() + "?" + c.options;
    SCOPED_TRACE(url);
    auto pool = make_pool_for(url);
    const auto start = std::chrono::steady_clock::now();
    if (c.opens) {
      run([&]() -> awaitable<void> { EXPECT_EQ((co_await pool->query("SELECT 1"))[0].get<std::int32_t>(0), 1); });
    } else {
      const auto message = expect_pg_error([&] { run(pool->open()); });
      for (const auto& part : c.message_parts) EXPECT_NE(message.find(part), std::string::npos) << message;
    }
    const auto took = std::chrono::steady_clock::now() - start;
    // Two seconds a silent host; never the pool's 30 s.
    EXPECT_GE(took, 1900ms);
    EXPECT_LT(took, 15s);
  }
}

// Both connections busy and five requests queued; one connection goes away, and the open that
// replaces it is dropped on the way. While the other connection is open no queued request gets that
// failure: each waits for a released connection or the next permitted open, and all are served.
TEST_F(PgPoolTest, AFailedOpenFailsNoQueuedRequestWhileAConnectionIsOpen) {
  const auto served_at = test::url_address(database_url());
  test::Relay relay(served_at.host, served_at.port);
  auto pool = make_pool_for(test::url_with_address(database_url(), {"127.0.0.1", relay.port()}),
                            {.max_connections = 2});
  std::mutex mutex;
  std::vector<std::string> failures;
  int served = 0;
  run([&]() -> awaitable<void> {
    auto first = co_await pool->acquire();
    auto second = co_await pool->acquire();
    const auto here = co_await asio::this_coro::executor;
    for (int i = 0; i < 5; ++i) {
      asio::co_spawn(
          here,
          [&]() -> awaitable<void> {
            try {
              co_await pool->query("SELECT 1");
              std::lock_guard lock(mutex);
              ++served;
            } catch (const pg::Error& e) {
              std::lock_guard lock(mutex);
              failures.push_back(e.what());
            }
          },
          asio::detached);
    }
    co_await eventually([&] { return pool->status().waiting == 5; }, "five requests queued");
    relay.drop_next(1);
    first.discard();  // its place passes to the first waiter, whose open is dropped
    co_await sleep_for(100ms);
    second = pg::PooledConnection();
    co_await eventually(
        [&] {
          std::lock_guard lock(mutex);
          return served + failures.size() == 5;
        },
        "every queued request answered");
  });
  EXPECT_EQ(failures, std::vector<std::string>{});
  EXPECT_EQ(served, 5);
  EXPECT_GE(relay.client_ports().size(), 4u) << "the dropped open was made";
}

// A pool of 2: one connection in use, and a caller whose opens hang (the path accepts and never
// answers). The connection released meanwhile goes to that caller at once, not after its open
// gives up; the open goes on for the place it holds, and what it comes to is the pool's: its
// connection joins the idle ones, or its time-out gives the place back.
TEST_F(PgPoolTest, ACallerWhoseOpenHangsTakesAConnectionReleasedMeanwhile) {
  struct Case {
    const char* name;
    bool open_goes_through;
    const char* connect_timeout;
  };
  for (const Case c : {Case{"the open then goes through", true, "20"}, Case{"the open then times out", false, "3"}}) {
    SCOPED_TRACE(c.name);
    const auto served_at = test::url_address(database_url());
    test::Relay relay(served_at.host, served_at.port);
    const std::string url =
        test::url_with_address(database_url(), {"127.0.0.1", relay.port()}) + "?connect_timeout=" + c.connect_timeout;
    auto pool = make_pool_for(url, {.max_connections = 2});
    run([&]() -> awaitable<void> {
      auto held = co_await pool->acquire();
      const int held_pid = held.backend_pid();
      relay.hold_next(1000);  // every open from here on hangs
      struct Outcome {
        std::atomic<bool> done{false};
        std::atomic<int> pid{0};
        std::string error;
        std::chrono::steady_clock::time_point at;
      };
      auto outcome = std::make_shared<Outcome>();
      asio::co_spawn(
          io,
          [pool, outcome]() -> awaitable<void> {
            try {
              auto conn = co_await pool->acquire();
              outcome->pid = (co_await conn.query("SELECT pg_backend_pid()"))[0].get<std::int32_t>(0);
            } catch (const pg::Error& e) {
              outcome->error = e.what();
            }
            outcome->at = std::chrono::steady_clock::now();
            outcome->done = true;
          },
          asio::detached);
      co_await eventually([&] { return relay.client_ports().size() == 2; }, "the caller's open reaches the relay");
      co_await sleep_for(200ms);
      EXPECT_FALSE(outcome->done) << outcome->error;
      const auto released = std::chrono::steady_clock::now();
      held = pg::PooledConnection();
      // Past the pool's 30 s, so that a caller left to its deadline shows as such.
      while (!outcome->done && std::chrono::steady_clock::now() - released < 40s) co_await sleep_for(5ms);
      EXPECT_TRUE(outcome->done);
      if (!outcome->done) co_return;
      const auto took = outcome->at - released;
      std::printf("served %.3f s after the release\n", std::chrono::duration<double>(took).count());
      EXPECT_EQ(outcome->error, "");
      EXPECT_EQ(outcome->pid, held_pid);
      EXPECT_LT(took, 5s);
      if (c.open_goes_through) {
        EXPECT_EQ(pool->status().open, 2u) << "the open in flight keeps its place";
        relay.pass_held();
        co_await eventually([&] { return pool->status().idle == 2; }, "the open's connection joins the pool");
        auto first = co_await pool->acquire();
        auto second = co_await pool->acquire();
        EXPECT_NE(first.backend_pid(), second.backend_pid());
        EXPECT_EQ((co_await second.query("SELECT 1"))[0].get<std::int32_t>(0), 1);
        EXPECT_EQ((co_await first.query("SELECT 1"))[0].get<std::int32_t>(0), 1);
      } else {
        co_await eventually([&] { return pool->status().open == 1; }, "the timed-out open gives its place back");
        EXPECT_EQ(pool->status().idle, 1u);
        EXPECT_EQ((co_await pool->query("SELECT pg_backend_pid()"))[0].get<std::int32_t>(0), held_pid);
      }
    });
  }
}

// Every idle session ended by the server while the database refuses new ones: a request hears the
// refusal at once, whether the pool looks at a recently used connection's socket or pings an older
// one, instead of waiting out its time-out for sessions that are gone.
TEST_F(PgPoolTest, WithEveryIdleSessionGoneARequestGetsTheRefusalAtOnce) {
  struct Reopen {
    ~Reopen() { admin("ALTER DATABASE " + database_name() + " ALLOW_CONNECTIONS true"); }
  } reopen;
  for (const auto recent_use : {std::chrono::milliseconds(1h), std::chrono::milliseconds(0)}) {
    SCOPED_TRACE(recent_use.count());
    auto pool = make_pool({.max_connections = 3, .recent_use = recent_use});
    run([&]() -> awaitable<void> {
      std::vector<pg::PooledConnection> warm;
      for (int i = 0; i < 3; ++i) warm.push_back(co_await pool->acquire());
      warm.clear();
      EXPECT_EQ(pool->status().idle, 3u);
      admin("ALTER DATABASE " + database_name() + " ALLOW_CONNECTIONS false");
      admin("SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE datname = '" + database_name() + "'");
      co_await eventually([&] { return pool_sessions() == 0; }, "the sessions end");
      const auto start = std::chrono::steady_clock::now();
      std::string message;
      try {
        co_await pool->query("SELECT 1");
        ADD_FAILURE() << "served with the database refusing";
      } catch (const pg::Error& e) {
        message = e.what();
      }
      const auto took = std::chrono::steady_clock::now() - start;
      std::printf("refused after %.3f s\n", std::chrono::duration<double>(took).count());
      EXPECT_NE(message.find("not currently accepting connections"), std::string::npos) << message;
      EXPECT_LT(took, 10s);
      EXPECT_EQ(pool->status().open, 0u);
      admin("ALTER DATABASE " + database_name() + " ALLOW_CONNECTIONS true");
    });
  }
}

// A name that misses inside a transaction (the connection's statement lost from the server
// session, or the name it prepares next taken there) fails the transaction on the server. It runs
// again from its start, unnamed, and goes on where every statement answers as it did; where one
// answers otherwise, or a pipeline ran in it, the statement fails with the miss and nothing is stored.
TEST_F(PgPoolTest, ATransactionWhoseStatementNameMissedRunsAgainUnnamed) {
  struct Case {
    const char* name;
    bool taken;
    bool answers_otherwise;
    bool pipeline;
    const char* sqlstate;  // what the missed statement throws; none when the transaction goes on
  };
  const std::vector<Case> cases = {
      {"missing", false, false, false, ""},
      {"taken", true, false, false, ""},
      {"missing after a statement that answers otherwise", false, true, false, "26000"},
      {"missing after a pipeline", false, false, true, "26000"},
  };
  sql("CREATE TABLE replayed (k INT); CREATE SEQUENCE replayed_numbers");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sql("TRUNCATE replayed");
    auto pool = make_pool({.max_connections = 1, .statement_cache = 100});
    test::LogCapture log;
    std::string sqlstate = "not run";
    run([&]() -> awaitable<void> {
      {
        auto conn = co_await pool->acquire();
        EXPECT_EQ((co_await conn.query("SELECT $1::int + 1", 1))[0].get<std::int32_t>(0), 2);
        // A simple query prepares nothing: the next name is the connection's second.
        const auto first = (co_await conn.batch("SELECT name FROM pg_prepared_statements"))[0].get<std::string>(0);
        EXPECT_TRUE(first.ends_with("_1")) << first;
        if (c.taken) {
          const std::string prepare =
              "PREPARE \"" + first.substr(0, first.size() - 1) + "2\" AS SELECT 'another statement'";
          co_await conn.batch(prepare);
        } else {
          co_await conn.batch("DEALLOCATE ALL");
        }
      }
      try {
        auto tx = co_await pool->begin();
        if (c.answers_otherwise) co_await tx.query("SELECT nextval('replayed_numbers')");
        if (c.pipeline) {
          auto pipe = tx.pipeline();
          pipe.add("SELECT 1");
          co_await pipe.next();
          co_await pipe.finish();
        }
        EXPECT_EQ(co_await tx.execute("INSERT INTO replayed VALUES ($1)", 7), 1u);
        EXPECT_EQ((co_await tx.query("SELECT $1::int + 1", 5))[0].get<std::int32_t>(0), 6);
        EXPECT_EQ((co_await tx.query("SELECT count(*) FROM replayed"))[0].get<std::int64_t>(0), 1);
        co_await tx.commit();
        sqlstate = "";
      } catch (const pg::Error& e) {
        sqlstate = e.sqlstate();
      }
    });
    EXPECT_EQ(sqlstate, c.sqlstate);
    EXPECT_EQ(sql("SELECT count(*) FROM replayed")[0][0], *c.sqlstate ? "0" : "1");
    const std::string lines = log.stop();
    EXPECT_EQ(switch_warnings(lines), 1u) << lines;
  }
}

// Every thread of the outgoing pool held by a fetch that never ends: a database connection still
// opens in its usual time, on threads of its own.
TEST_F(PgPoolTest, AnOpenDoesNotWaitBehindHungOutgoingWork) {
  struct Gate {
    std::promise<void> promise;
    std::shared_future<void> opened = promise.get_future().share();
    ~Gate() { promise.set_value(); }
  };
  auto gate = std::make_unique<Gate>();
  for (int i = 0; i < 48; ++i) asio::post(util::outgoing_pool(), [opened = gate->opened] { opened.wait_for(30s); });
  auto pool = make_pool();
  const auto start = std::chrono::steady_clock::now();
  run(pool->open());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  gate.reset();
}

// ---- upkeep ----

TEST_F(PgPoolTest, IdleAndOldConnectionsAreClosed) {
  {
    auto pool = make_pool({.idle_timeout = 50ms, .upkeep_interval = 10ms});
    run([&]() -> awaitable<void> {
      co_await pool->open();
      EXPECT_EQ(pool->status().open, 1u);
      co_await eventually([&] { return pool->status().open == 0; }, "the idle connection closes");
      co_await eventually([&] { return pool_sessions() == 0; }, "its session ends");
    });
  }
  {
    auto pool = make_pool({.max_lifetime = 1ms});
    run([&]() -> awaitable<void> {
      int first = 0;
      {
        auto conn = co_await pool->acquire();
        first = conn.backend_pid();
        co_await sleep_for(5ms);
      }
      EXPECT_EQ(pool->status().open, 0u);  // too old to go back
      auto conn = co_await pool->acquire();
      EXPECT_NE(conn.backend_pid(), first);
    });
  }
}

// ---- log lines ----

TEST_F(PgPoolTest, SlowWorkAndServerNoticesReachTheLog) {
  std::string lines;
  log::capture_for_tests(&lines);
  auto pool = make_pool({.max_connections = 1, .slow_acquire = 50ms, .slow_statement = 100ms});
  run([&]() -> awaitable<void> {
    co_await pool->execute("SELECT pg_sleep(0.2)");
    co_await pool->execute(
        "DO $$ BEGIN RAISE NOTICE 'a notice for the log'; RAISE WARNING 'a warning for the log'; END $$");
    auto held = co_await pool->acquire();
    std::atomic<bool> done{false};
    asio::co_spawn(
        io,
        [&]() -> awaitable<void> {
          auto conn = co_await pool->acquire();
          done = true;
        },
        asio::detached);
    co_await eventually([&] { return pool->status().waiting == 1; }, "the waiter queues");
    co_await sleep_for(100ms);
    held = pg::PooledConnection();
    co_await eventually([&] { return done.load(); }, "the waiter is served");
  });
  log::capture_for_tests(nullptr);
  auto has = [&](std::string_view level, std::string_view text) {
    std::string needle = std::string(level) + " tessaran_cloud_server::pg: " + std::string(text);
    return lines.find(needle) != std::string::npos;
  };
  EXPECT_TRUE(has("WARN", "slow statement: SELECT pg_sleep(0.2) took")) << lines;
  EXPECT_TRUE(has("INFO", "a notice for the log")) << lines;
  EXPECT_TRUE(has("WARN", "a warning for the log")) << lines;
  EXPECT_TRUE(has("WARN", "acquiring a database connection took")) << lines;
  EXPECT_EQ(lines.find("a notice for the log took"), std::string::npos);
}

}  // namespace
