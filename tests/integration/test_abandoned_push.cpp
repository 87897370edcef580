// Pushes whose clients go while they wait for their vault's turn: they leave the line unwritten,
// and the vault's next writer is not kept waiting behind them.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "pg/lock_queue.hpp"
#include "support/http_client.hpp"
#include "support/raw_client.hpp"
#include "support/scenario.hpp"
#include "support/test_server.hpp"
#include "util/uuid.hpp"

using namespace tessaran;
namespace asio = boost::asio;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

std::string push_body(const std::vector<std::string>& ids) {
  std::string body = R"({"changes":[)";
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (i > 0) body += ',';
    body += R"({"id":")" + ids[i] + R"(","record_type":"host","encrypted_blob_b64":"AAECAwQFBgcICQ=="})";
  }
  return body + "]}";
}

std::vector<std::string> fresh_ids(std::size_t n) {
  std::vector<std::string> ids;
  for (std::size_t i = 0; i < n; ++i) ids.push_back(util::to_string(util::random_uuid()));
  return ids;
}

class AbandonedPushTest : public test::ServerSuite {
 protected:
  void SetUp() override {
    ServerSuite::SetUp();
    vault = test::create_vault(port(), admin);
    ASSERT_FALSE(vault.empty());
    path = test::vault_path(vault) + "/records";
    vault_id = *util::parse_uuid(vault);
  }

  // The vault's turn, held here as a long push would hold it.
  pg::LockQueue::Turn hold_turn() {
    return asio::co_spawn(server().io(), server().locks().take("vault_counters", vault_id, Clock::now() + 60s),
                          asio::use_future)
        .get();
  }
  std::size_t waiting() { return server().locks().waiting("vault_counters", vault_id); }
  bool waiting_becomes(std::size_t n, Clock::duration within) {
    const auto until = Clock::now() + within;
    while (waiting() != n) {
      if (Clock::now() > until) return false;
      std::this_thread::sleep_for(10ms);
    }
    return true;
  }
  std::int64_t stored(const std::vector<std::string>& ids) {
    std::string list = "{";
    for (std::size_t i = 0; i < ids.size(); ++i) list += (i ? "," : "") + ids[i];
    list += "}";
    return std::stoll(*db().scalar("SELECT count(*) FROM records WHERE id = ANY($1::uuid[])", {list}));
  }
  std::int64_t next_version() {
    return std::stoll(*db().scalar("SELECT next_version FROM vault_counters WHERE vault_id = $1", {vault}));
  }

  test::TestDevice admin;
  std::string vault, path;
  Uuid vault_id;
};

TEST_F(AbandonedPushTest, ResetClientsLeaveTheLineUnwrittenAndTheNextPushIsPrompt) {
  const auto before = next_version();
  auto turn = hold_turn();

  constexpr std::size_t clients = 30;
  std::vector<std::unique_ptr<test::RawClient>> gone;
  std::vector<std::string> gone_ids;
  for (std::size_t i = 0; i < clients; ++i) {
    auto ids = fresh_ids(200);
    gone_ids.insert(gone_ids.end(), ids.begin(), ids.end());
    gone.push_back(std::make_unique<test::RawClient>(port()));
    const std::string body = push_body(ids);
    ASSERT_TRUE(gone.back()->send(test::signed_head(admin, "POST", path, body) + body));
  }
  ASSERT_TRUE(waiting_becomes(clients, 30s)) << waiting() << " pushes wait in line";
  for (auto& c : gone) c->reset();

  // They leave while the turn is still held: nothing of theirs piles up behind it.
  EXPECT_TRUE(waiting_becomes(0, 10s)) << waiting() << " abandoned pushes still wait";
  turn.release();

  const auto ids = fresh_ids(1);
  const auto started = Clock::now();
  auto honest = admin.send(port(), "POST", path, push_body(ids));
  const auto took = Clock::now() - started;
  ASSERT_EQ(honest.status, 200u) << honest.body;
  EXPECT_LT(took, 1s) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
  EXPECT_EQ(stored(gone_ids), 0);
  EXPECT_EQ(stored(ids), 1);
  // No version was claimed for them: the honest push took the next one.
  EXPECT_NE(honest.body.find("\"version\":" + std::to_string(before) + "}"), std::string::npos) << honest.body;
  EXPECT_EQ(next_version(), before + 1);
}

TEST_F(AbandonedPushTest, WhatAClientDoesWhileItsPushWaitsDecidesWhetherItIsWritten) {
  struct Case {
    const char* name;
    std::function<void(test::RawClient&)> meanwhile;
    bool written;
    std::vector<std::string> answers;  // status lines, in order
  };
  const std::string next_request = "GET /healthz HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n";
  const Case cases[] = {
      // A pipelined next request is not a close: both are answered once the turn comes.
      {"pipelined", [&](test::RawClient& c) { c.send(next_request); }, true,
       {"HTTP/1.1 200 OK", "HTTP/1.1 200 OK"}},
      // The end of the client's stream is a close, even though it could still read.
      {"half-closed", [](test::RawClient& c) { c.shut_sending(); }, false, {"HTTP/1.1 503 Service Unavailable"}},
      // A next request and then the end: the end decides, and nothing after the push is served.
      {"pipelined then half-closed",
       [&](test::RawClient& c) {
         c.send(next_request);
         c.shut_sending();
       },
       false, {"HTTP/1.1 503 Service Unavailable"}},
  };
  for (const Case& c : cases) {
    auto turn = hold_turn();
    const auto ids = fresh_ids(3);
    test::RawClient client(port());
    const std::string body = push_body(ids);
    ASSERT_TRUE(client.send(test::signed_head(admin, "POST", path, body) + body)) << c.name;
    ASSERT_TRUE(waiting_becomes(1, 30s)) << c.name;
    c.meanwhile(client);
    // Time for the server to see what came, before the turn is given.
    std::this_thread::sleep_for(300ms);
    turn.release();
    EXPECT_TRUE(client.read_until_closed(10s)) << c.name;
    const std::string& got = client.received;
    std::vector<std::string> lines;
    for (std::size_t at = got.find("HTTP/1.1 "); at != std::string::npos; at = got.find("HTTP/1.1 ", at + 1)) {
      lines.push_back(got.substr(at, got.find("\r\n", at) - at));
    }
    EXPECT_EQ(lines, c.answers) << c.name << ": " << got;
    EXPECT_EQ(stored(ids), c.written ? 3 : 0) << c.name;
    EXPECT_TRUE(waiting_becomes(0, 5s)) << c.name;
  }
}

}  // namespace
