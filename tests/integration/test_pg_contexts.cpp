#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <future>
#include <thread>

#include "pg/pool.hpp"
#include "support/test_server.hpp"

using namespace tessaran;
namespace asio = boost::asio;

// Pooled connections move between tasks on different io_contexts (one thread each), as the server
// runs them; statements and transactions keep working wherever a connection goes next.
TEST(PgContexts, ConnectionsMoveBetweenContexts) {
  test::TestDatabase db;
  std::vector<std::unique_ptr<asio::io_context>> contexts;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards;
  std::vector<std::thread> threads;
  for (int i = 0; i < 3; ++i) {
    contexts.push_back(std::make_unique<asio::io_context>(1));
    guards.push_back(asio::make_work_guard(*contexts.back()));
  }
  for (auto& c : contexts) threads.emplace_back([io = c.get()] { io->run(); });

  pg::PoolOptions options;
  options.max_connections = 2;
  auto pool = pg::Pool::create(contexts[0]->get_executor(), db.url(), options);

  auto worker = [](pg::Pool& p, int id) -> asio::awaitable<std::int64_t> {
    std::int64_t sum = 0;
    for (int i = 0; i < 50; ++i) {
      auto r = co_await p.query("SELECT $1::int8 + $2::int8", std::int64_t{id}, std::int64_t{i});
      sum += r[0].get<std::int64_t>(0);
      auto tx = co_await p.begin();
      co_await tx.execute("SELECT pg_sleep(0)");
      co_await tx.commit();
    }
    co_return sum;
  };
  std::vector<std::future<std::int64_t>> results;
  for (int id = 0; id < 9; ++id) {
    results.push_back(asio::co_spawn(*contexts[id % 3], worker(*pool, id), asio::use_future));
  }
  for (int id = 0; id < 9; ++id) EXPECT_EQ(results[id].get(), 50 * id + 49 * 50 / 2) << id;
  EXPECT_LE(pool->status().open, 2u);

  for (auto& c : contexts) c->stop();
  for (auto& t : threads) t.join();
  // The pool's connections reference these contexts' reactors: keep them until the pool is gone.
  pool.reset();
}
