#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "pg/pool.hpp"
#include "support/test_server.hpp"

using namespace tessaran;

namespace {

struct Decoded {
  Uuid id;
  std::string text;
  Bytes blob;
  std::int64_t big;
  std::int32_t small;
  bool flag;
  util::SysTime at;
  double real;
  std::optional<std::string> none;
};

boost::asio::awaitable<Decoded> fetch(pg::Pool& pool, bool binary, const Uuid& id, const Bytes& blob) {
  static const std::string sql =
      "SELECT $1::uuid, 'héllo'::text, $2::bytea, -9000000000::int8, -7::int4, true, "
      "timestamptz '1999-12-31 23:59:58.123456+00', 2.5::float8, NULL::text";
  auto r = co_await pool.query(binary ? pg::Sql::binary_results(sql) : pg::Sql(sql), id, blob);
  auto row = r[0];
  co_return Decoded{row.get<Uuid>(0),         row.get<std::string>(1),  row.get<Bytes>(2),
                    row.get<std::int64_t>(3), row.get<std::int32_t>(4), row.get<bool>(5),
                    row.get<util::SysTime>(6), row.get<double>(7),       row.get<std::optional<std::string>>(8)};
}

}  // namespace

// Rows in the binary format decode to the same values as in text.
TEST(PgBinaryResults, DecodeLikeText) {
  test::TestServer server;
  Bytes blob(256);
  for (int i = 0; i < 256; ++i) blob[i] = static_cast<std::uint8_t>(i);
  const Uuid id = util::random_uuid();
  Decoded d[2];
  for (int binary = 0; binary < 2; ++binary) {
    d[binary] = boost::asio::co_spawn(server.io(), fetch(server.pool(), binary == 1, id, blob), boost::asio::use_future).get();
  }
  for (const auto& v : d) {
    EXPECT_EQ(v.id, id);
    EXPECT_EQ(v.text, "héllo");
    EXPECT_EQ(v.blob, blob);
    EXPECT_EQ(v.big, -9000000000);
    EXPECT_EQ(v.small, -7);
    EXPECT_TRUE(v.flag);
    EXPECT_EQ(v.real, 2.5);
    EXPECT_FALSE(v.none);
  }
  EXPECT_EQ(d[0].at, d[1].at);
  EXPECT_EQ(std::chrono::duration_cast<std::chrono::microseconds>(d[1].at.time_since_epoch()).count(),
            946684798123456);
}
