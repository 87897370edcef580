#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <thread>
#include <vector>

#include "http/client.hpp"
#include "support/fake_http_server.hpp"

using namespace tessaran;
namespace asio = boost::asio;
using namespace std::chrono_literals;
using http::client::Client;
using http::client::Limits;
using http::client::Reply;

namespace {

// Room enough for a loaded machine; time-out cases use `short_wait`, and only its lower bound matters
// (the held answers never come in time).
const Limits roomy{10s, 10s, 64 * 1024, 0, {}};
const Limits short_wait{1500ms, 1500ms, 64 * 1024, 0, {}};

Reply run(asio::awaitable<Reply> task) {
  asio::io_context io;
  auto reply = asio::co_spawn(io, std::move(task), asio::use_future);
  io.run();
  return reply.get();
}

Reply get(const std::string& url, Limits limits = roomy) {
  const Client client;
  return run(client.get(url, limits));
}

test::FakeResponse held_reply(std::string body, std::shared_ptr<test::Gate> gate) {
  test::FakeResponse r = test::reply(200, std::move(body));
  r.hold = std::move(gate);
  return r;
}

}  // namespace

TEST(HttpClient, GetAndPost) {
  test::FakeHttpServer fake;
  fake.respond(test::reply(201, "made", "text/plain"));
  const Client client;
  Reply r = run(client.post(fake.base_url() + "/things?x=1", {"Authorization: Bearer k", "X-Extra: 1"}, "{\"a\":1}",
                            roomy));
  ASSERT_FALSE(r.failure) << *r.failure;
  EXPECT_EQ(r.status, 201);
  EXPECT_EQ(r.body, "made");
  EXPECT_FALSE(r.capped);
  EXPECT_FALSE(r.body_error);
  r = run(client.get(fake.base_url() + "/plain", roomy));
  EXPECT_EQ(r.status, 201);

  const auto requests = fake.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].target, "/things?x=1");
  EXPECT_EQ(requests[0].header("Authorization"), "Bearer k");
  EXPECT_EQ(requests[0].header("X-Extra"), "1");
  EXPECT_EQ(requests[0].body, "{\"a\":1}");
  EXPECT_EQ(requests[1].method, "GET");
  EXPECT_EQ(requests[1].body, "");
  EXPECT_FALSE(requests[1].header("Authorization"));
  EXPECT_FALSE(requests[1].header("Content-Type"));
}

TEST(HttpClient, BodyCap) {
  test::FakeHttpServer fake;
  std::string body;
  for (int i = 0; body.size() < 200'000; ++i) body += std::to_string(i) + ",";
  fake.respond(test::reply(200, body));
  Reply r = get(fake.base_url());
  ASSERT_FALSE(r.failure) << *r.failure;
  EXPECT_EQ(r.status, 200);
  EXPECT_TRUE(r.capped);
  EXPECT_EQ(r.body, body.substr(0, 64 * 1024));
  EXPECT_FALSE(r.body_error);

  fake.respond(test::reply(200, body.substr(0, 64 * 1024)));
  r = get(fake.base_url());
  EXPECT_FALSE(r.capped);
  EXPECT_EQ(r.body.size(), 64u * 1024);
}

TEST(HttpClient, RedirectsOnlyWhenAsked) {
  test::FakeHttpServer fake;
  fake.on_request([&](const test::RecordedRequest& req) {
    if (req.target == "/moved") return test::reply(200, "here");
    auto r = test::reply(302, "", "");
    r.headers = {{"Location", fake.base_url() + "/moved"}};
    return r;
  });
  Reply r = get(fake.base_url() + "/start");
  EXPECT_EQ(r.status, 302);
  EXPECT_EQ(fake.request_count(), 1u);

  Limits follow = roomy;
  follow.max_redirects = 2;
  r = get(fake.base_url() + "/start", follow);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "here");
  EXPECT_EQ(fake.request_count(), 3u);
}

TEST(HttpClient, OnlyHttpAndHttps) {
  test::FakeHttpServer fake;
  for (const std::string& url : {"ftp://127.0.0.1:" + std::to_string(fake.port()) + "/", std::string("file:///etc/hostname"),
                                std::string("gopher://127.0.0.1:1/")}) {
    Reply r = get(url);
    ASSERT_TRUE(r.failure) << url;
    EXPECT_EQ(r.failure_summary, "Unsupported protocol") << url;
    EXPECT_EQ(r.failure->substr(0, 20), "Unsupported protocol") << *r.failure;
  }
  Reply r = get(std::string("http://127.0.0.1:1\0/x", 21));
  ASSERT_TRUE(r.failure);
  EXPECT_EQ(fake.request_count(), 0u);
}

TEST(HttpClient, TimeOutsBeforeTheHeadAndDuringTheBody) {
  test::FakeHttpServer fake;
  auto gate = std::make_shared<test::Gate>();
  test::FakeResponse held = held_reply("0123456789", gate);
  fake.respond(held);
  Reply r = get(fake.base_url(), short_wait);
  ASSERT_TRUE(r.failure);
  EXPECT_EQ(r.failure_summary, "Timeout was reached");
  EXPECT_EQ(r.failure->substr(0, r.failure_summary.size() + 2), "Timeout was reached: ") << *r.failure;
  EXPECT_EQ(r.status, 0);

  held.body_before_hold = 4;
  fake.respond(held);
  r = get(fake.base_url(), short_wait);
  ASSERT_FALSE(r.failure) << *r.failure;
  EXPECT_EQ(r.status, 200);
  ASSERT_TRUE(r.body_error);
  EXPECT_EQ(r.body_error_summary, "Timeout was reached");
  EXPECT_EQ(r.body, "0123");
  gate->open();
}

// The transfer waits on its pool: the caller's single I/O thread keeps serving other work meanwhile,
// here the task that lets the held answer go.
TEST(HttpClient, NeverBlocksTheCallersThread) {
  test::FakeHttpServer fake;
  auto gate = std::make_shared<test::Gate>();
  fake.respond(held_reply("late", gate));

  asio::io_context io;
  const Client client;
  Limits patient = roomy;
  patient.total_timeout = 20s;
  auto reply = asio::co_spawn(io, client.get(fake.base_url(), patient), asio::use_future);
  auto release = [](asio::io_context& io, test::FakeHttpServer& fake,
                    std::shared_ptr<test::Gate> gate) -> asio::awaitable<bool> {
    asio::steady_timer timer(io);
    while (fake.request_count() == 0) {
      timer.expires_after(5ms);
      co_await timer.async_wait(asio::use_awaitable);
    }
    gate->open();
    co_return true;
  };
  auto released = asio::co_spawn(io, release(io, fake, gate), asio::use_future);
  io.run();
  EXPECT_TRUE(released.get());
  const Reply r = reply.get();
  ASSERT_FALSE(r.failure) << *r.failure;
  EXPECT_EQ(r.body, "late");
}

TEST(HttpClient, OneClientServesManyThreads) {
  test::FakeHttpServer fake;
  fake.on_request([](const test::RecordedRequest& req) { return test::reply(200, req.target); });
  const Client client;
  asio::io_context io;
  std::vector<std::future<Reply>> replies;
  for (int i = 0; i < 24; ++i)
    replies.push_back(asio::co_spawn(io, client.get(fake.base_url() + "/" + std::to_string(i), roomy), asio::use_future));
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) threads.emplace_back([&io] { io.run(); });
  for (auto& t : threads) t.join();
  for (int i = 0; i < 24; ++i) {
    const Reply r = replies[static_cast<std::size_t>(i)].get();
    EXPECT_EQ(r.body, "/" + std::to_string(i));
  }
}

TEST(HttpClient, StatusLine) {
  EXPECT_EQ(http::client::status_line(404), "404 Not Found");
  EXPECT_EQ(http::client::status_line(503), "503 Service Unavailable");
  EXPECT_EQ(http::client::status_line(299), "299");
  EXPECT_EQ(http::client::status_line(0), "0");
}
