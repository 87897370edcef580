#include <gtest/gtest.h>

#include <numeric>

#include "pg/pool.hpp"
#include "support/db_fixture.hpp"

using namespace tessaran;
namespace asio = boost::asio;
using asio::awaitable;

namespace {

util::SysTime utc(int y, unsigned mo, unsigned d, int h, int mi, int s, int us) {
  using namespace std::chrono;
  return sys_days(year(y) / month(mo) / day(d)) + hours(h) + minutes(mi) + seconds(s) + microseconds(us);
}

// Sessions that inherit settings no decoder may lean on: behind a pooler in transaction mode a
// server session keeps whatever the database, or the last client, left it.
class PgSessionSettings : public test::DatabaseTest {
 protected:
  void SetUp() override {
    test::DatabaseTest::SetUp();
    sql("DO $$ BEGIN "
        "EXECUTE format('ALTER DATABASE %I SET bytea_output = %L', current_database(), 'escape'); "
        "EXECUTE format('ALTER DATABASE %I SET TimeZone = %L', current_database(), 'America/New_York'); "
        "EXECUTE format('ALTER DATABASE %I SET DateStyle = %L', current_database(), 'SQL, DMY'); "
        "EXECUTE format('ALTER DATABASE %I SET IntervalStyle = %L', current_database(), 'sql_standard'); "
        "END $$");
  }
};

}  // namespace

// Every type the handlers read decodes to the value stored, with and without prepared statements.
TEST_F(PgSessionSettings, ValuesReadTheSameWhateverTheSessionsSettings) {
  Bytes all_bytes(256);
  std::iota(all_bytes.begin(), all_bytes.end(), 0);
  const Uuid id = *util::parse_uuid("0f8e7c5a-1b2d-4c3e-9f10-a1b2c3d4e5f6");
  const std::vector<Uuid> ids = {util::random_uuid(), util::random_uuid()};
  const std::vector<std::string> texts = {"x", "NULL", "comma,inside", "quote\"inside", "back\\slash", ""};
  // A day and month that DMY and MDY would swap, and a time that New York's offset moves across midnight.
  const util::SysTime when = utc(2026, 3, 4, 2, 5, 6, 789012);
  sql("CREATE TABLE everything (id UUID PRIMARY KEY, b BYTEA, ts TIMESTAMPTZ, j JSONB, a TEXT[], u UUID[], "
      "i INT, s SMALLINT)");

  for (std::size_t cache : {std::size_t{100}, std::size_t{0}}) {
    SCOPED_TRACE(cache);
    sql("TRUNCATE everything");
    auto pool = pg::Pool::create(io.get_executor(), database_url(), {.statement_cache = cache});
    run([&]() -> awaitable<void> {
      auto settings = co_await pool->query(
          "SELECT current_setting('bytea_output'), current_setting('TimeZone'), current_setting('DateStyle')");
      EXPECT_EQ(settings[0].get<std::string>(0), "escape");
      EXPECT_EQ(settings[0].get<std::string>(1), "America/New_York");
      EXPECT_EQ(settings[0].get<std::string>(2), "SQL, DMY");

      co_await pool->execute(
          "INSERT INTO everything (id, b, ts, j, a, u, i, s) VALUES ($1, $2, $3, $4, $5, $6, $7, $8)", id, all_bytes,
          when, std::string(R"({"k": [1, "two"]})"), texts, ids, -7, std::int16_t{-2});
      // Stored as sent: the database's own reading of the time, in UTC.
      auto stored = co_await pool->query(
          "SELECT to_char(ts AT TIME ZONE 'UTC', 'YYYY-MM-DD HH24:MI:SS.US'), ts = $2::timestamptz "
          "FROM everything WHERE id = $1",
          id, std::string("2026-03-04 02:05:06.789012+00"));
      EXPECT_EQ(stored[0].get<std::string>(0), "2026-03-04 02:05:06.789012");
      EXPECT_TRUE(stored[0].get<bool>(1));

      for (int round = 0; round < 2; ++round) {
        auto r = co_await pool->query(
            "SELECT id, b, ts, j, a, u, i, s, i::text, id::text, b = $2, ts - interval '1 day' "
            "FROM everything WHERE id = $1",
            id, all_bytes);
        EXPECT_EQ(r.size(), 1u);
        if (r.size() != 1) co_return;
        auto row = r[0];
        EXPECT_EQ(row.get<Uuid>(0), id);
        EXPECT_EQ(row.get<Bytes>(1), all_bytes);
        EXPECT_EQ(row.get<util::SysTime>(2), when);
        EXPECT_EQ(row.get<std::string>(3), R"({"k": [1, "two"]})");
        EXPECT_EQ(row.get<std::string_view>(3), R"({"k": [1, "two"]})");
        EXPECT_EQ(row.get<std::vector<std::string>>(4), texts);
        EXPECT_EQ(row.get<std::vector<Uuid>>(5), ids);
        EXPECT_EQ(row.get<std::int32_t>(6), -7);
        EXPECT_EQ(row.get<std::int64_t>(6), -7) << "a narrower integer column reads into a wider type";
        EXPECT_EQ(row.get<std::int16_t>(7), -2);
        EXPECT_EQ(row.get<std::string>(8), "-7");
        EXPECT_EQ(row.get<std::string>(9), util::to_string(id));
        EXPECT_TRUE(row.get<bool>(10));
        EXPECT_EQ(row.get<util::SysTime>(11), when - std::chrono::hours(24));
      }
      // Columns read as text give the text output of their type, whatever the session's styles.
      auto as_text = co_await pool->query("SELECT id, i, true, b, ts FROM everything WHERE id = $1", id);
      EXPECT_EQ(as_text[0].get<std::string>(0), util::to_string(id));
      EXPECT_EQ(as_text[0].get<std::string>(1), "-7");
      EXPECT_EQ(as_text[0].get<std::string>(2), "t");
      EXPECT_EQ(as_text[0].get<std::string>(3).substr(0, 8), "\\x000102");
      EXPECT_EQ(as_text[0].get<std::string>(4), "2026-03-04 02:05:06.789012+00");
      // A value that does not fit the type asked for is refused, not cut.
      auto wide = co_await pool->query("SELECT 70000::int4, 5000000000::int8");
      EXPECT_THROW(wide[0].get<std::int16_t>(0), pg::Error);
      EXPECT_THROW(wide[0].get<std::int32_t>(1), pg::Error);
      EXPECT_THROW(wide[0].get<Uuid>(0), pg::Error);
    });
  }
}

// The simple protocol answers in text, in the session's bytea_output: escape output decodes too.
TEST_F(PgSessionSettings, TextRowsOfEitherByteaOutputDecode) {
  auto pool = pg::Pool::create(io.get_executor(), database_url());
  run([&]() -> awaitable<void> {
    auto conn = co_await pool->acquire();
    for (const char* output : {"escape", "hex"}) {
      co_await conn.batch(std::string("SET bytea_output = '") + output + "'");
      auto r = co_await conn.batch("SELECT decode('005c78ff41207f80', 'hex'), ''::bytea");
      EXPECT_EQ(r[0].get<Bytes>(0), (Bytes{0x00, 0x5c, 0x78, 0xff, 0x41, 0x20, 0x7f, 0x80})) << output;
      EXPECT_TRUE(r[0].get<Bytes>(1).empty()) << output;
    }
    for (const char* bad : {"\\", "\\0", "\\08a", "\\400", "\\x0", "\\xzz"}) {
      auto r = co_await conn.batch(std::string("SELECT '") + bad + "'::text");
      EXPECT_THROW(r[0].get<Bytes>(0), pg::Error) << bad;
    }
  });
}
