// One device's many vaults, each keeping a save in flight against a provider of its own that never
// answers (a port of a loopback listener that accepts and sends nothing), try to hold every outgoing
// slot of the server. Meanwhile another vault, whose provider has answered before, signs in with a
// key its cached set lacks (so the sign-in fetches), and login codes go out.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/json.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "oidc/cache.hpp"
#include "pg/pool.hpp"
#include "support/fake_http_server.hpp"
#include "support/fake_idp.hpp"
#include "support/http_client.hpp"
#include "support/scenario.hpp"
#include "support/test_server.hpp"
#include "util/blocking.hpp"

using namespace tessaran;
using namespace std::chrono_literals;
namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::size_t hanging_vaults = 700;
constexpr auto attack_time = 60s;
constexpr auto between_tries = 3s;
constexpr const char* client_id = "client-1";

// Loopback ports that accept connections and never send a byte on them; each connection stays open
// until its peer closes it. With `answer_first`, each port first answers one request for its
// discovery document and one for its key set (an empty one), and hangs from then on.
class HangingPorts {
 public:
  HangingPorts(std::size_t count, bool answer_first) : answer_first_(answer_first) {
    for (std::size_t i = 0; i < count; ++i) {
      Port& p = *ports_.emplace_back(std::make_unique<Port>(io_));
      p.acceptor.open(tcp::v4());
      p.acceptor.bind({asio::ip::make_address("127.0.0.1"), 0});
      p.acceptor.listen(1024);
      p.number = p.acceptor.local_endpoint().port();
      asio::co_spawn(io_, accept(p), asio::detached);
    }
    thread_ = std::thread([this] { io_.run(); });
  }
  ~HangingPorts() {
    io_.stop();
    thread_.join();
  }
  HangingPorts(const HangingPorts&) = delete;
  HangingPorts& operator=(const HangingPorts&) = delete;

  std::string issuer(std::size_t i) const { return "http://127.0.0.1:" + std::to_string(ports_[i]->number); }
  std::size_t open() const { return open_.load(); }
  std::size_t most_open() const { return most_open_.load(); }
  std::size_t answered() const { return answered_.load(); }

 private:
  struct Port {
    tcp::acceptor acceptor;
    unsigned short number = 0;
    bool discovery_answered = false, keys_answered = false;  // touched on the one I/O thread only
    explicit Port(asio::io_context& io) : acceptor(io) {}
  };

  asio::awaitable<void> accept(Port& p) {
    for (;;) {
      boost::system::error_code ec;
      tcp::socket socket = co_await p.acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
      asio::co_spawn(io_, serve(std::move(socket), p), asio::detached);
    }
  }

  asio::awaitable<void> serve(tcp::socket socket, Port& p) {
    const std::size_t now_open = ++open_;
    for (std::size_t most = most_open_.load(); now_open > most && !most_open_.compare_exchange_weak(most, now_open);) {
    }
    boost::system::error_code ec;
    std::string received;
    if (answer_first_) {
      co_await asio::async_read_until(socket, asio::dynamic_buffer(received), "\r\n\r\n",
                                      asio::redirect_error(asio::use_awaitable, ec));
      const std::string line = received.substr(0, received.find("\r\n"));
      std::string body;
      if (!ec && line.find(" /.well-known/openid-configuration ") != std::string::npos && !p.discovery_answered) {
        p.discovery_answered = true;
        const std::string issuer = "http://127.0.0.1:" + std::to_string(p.number);
        body = boost::json::serialize(boost::json::object{{"issuer", issuer}, {"jwks_uri", issuer + "/jwks"}});
      } else if (!ec && line.find(" /jwks ") != std::string::npos && !p.keys_answered) {
        p.keys_answered = true;
        body = R"({"keys":[]})";
      }
      if (!body.empty()) {
        ++answered_;
        const std::string answer = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nConnection: close\r\n"
                                   "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
        co_await asio::async_write(socket, asio::buffer(answer), asio::redirect_error(asio::use_awaitable, ec));
        socket.shutdown(tcp::socket::shutdown_both, ec);
        --open_;
        co_return;
      }
    }
    // Reads whatever comes and answers nothing, until the peer gives up.
    char sink[4096];
    while (!ec) co_await socket.async_read_some(asio::buffer(sink), asio::redirect_error(asio::use_awaitable, ec));
    --open_;
  }

  const bool answer_first_;
  asio::io_context io_;
  std::vector<std::unique_ptr<Port>> ports_;
  std::atomic<std::size_t> open_{0}, most_open_{0}, answered_{0};
  std::thread thread_;
};

// One loop per vault, all on two threads of their own: a signed PUT of an enabled configuration
// naming the vault's own issuer, until stopped; they all start together. After each answer a loop
// pauses for up to 5 s, at random: saves that end together (their providers' time-outs come
// together) would otherwise come back together, and those the cache answers at once are each a
// transaction: hundreds at once are a line for the database pool, which is not what these tests
// look at. The pause leaves more saves wanting a slot than there are slots.
class SaveLoops {
 public:
  SaveLoops(std::uint16_t port, const test::TestDevice& admin, const std::vector<std::string>& vault_ids,
            const HangingPorts& issuers)
      : port_(port), admin_(admin) {
    for (std::size_t i = 0; i < vault_ids.size(); ++i) {
      const std::string path = test::vault_path(vault_ids[i]) + "/sso";
      const std::string body = R"({"enabled":true,"required":false,"issuer":")" + issuers.issuer(i) +
                               R"(","client_id":"c","default_role":"viewer"})";
      asio::co_spawn(io_, loop(path, body), asio::detached);
    }
    for (auto& t : threads_) t = std::thread([this] { io_.run(); });
  }
  ~SaveLoops() {
    stop_ = true;
    io_.stop();
    for (auto& t : threads_) t.join();
  }

  std::map<unsigned, std::size_t> answers() const {
    std::lock_guard lock(mutex_);
    return answers_;
  }

 private:
  asio::awaitable<void> loop(std::string path, std::string body) {
    auto executor = co_await asio::this_coro::executor;
    tcp::socket socket(executor);
    boost::beast::flat_buffer buffer;
    asio::steady_timer pace(executor);
    std::minstd_rand random(static_cast<unsigned>(std::hash<std::string>{}(path)));
    while (!stop_) {
      boost::system::error_code ec;
      if (!socket.is_open()) {
        co_await socket.async_connect({asio::ip::make_address("127.0.0.1"), port_},
                                      asio::redirect_error(asio::use_awaitable, ec));
      }
      bhttp::request<bhttp::string_body> req{bhttp::verb::put, path, 11};
      req.set(bhttp::field::host, "127.0.0.1");
      for (const auto& [k, v] : admin_.sign("PUT", path, body)) req.set(k, v);
      req.set(bhttp::field::content_type, "application/json");
      req.body() = body;
      req.prepare_payload();
      if (!ec) co_await bhttp::async_write(socket, req, asio::redirect_error(asio::use_awaitable, ec));
      bhttp::response<bhttp::string_body> res;
      if (!ec) co_await bhttp::async_read(socket, buffer, res, asio::redirect_error(asio::use_awaitable, ec));
      {
        std::lock_guard lock(mutex_);
        ++answers_[ec ? 0 : res.result_int()];
      }
      if (ec || !res.keep_alive()) {
        socket.close(ec);
        buffer.clear();
      }
      pace.expires_after(std::chrono::milliseconds(std::uniform_int_distribution<int>(0, 5000)(random)));
      co_await pace.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
  }

  const std::uint16_t port_;
  const test::TestDevice& admin_;
  asio::io_context io_;
  std::atomic<bool> stop_{false};
  mutable std::mutex mutex_;
  std::map<unsigned, std::size_t> answers_;  // by status; 0: no answer
  std::thread threads_[2];
};

struct Timings {
  std::vector<long> ms;
  void add(Clock::duration d) { ms.push_back(static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count())); }
  std::string summary() {
    if (ms.empty()) return "none";
    std::vector<long> sorted = ms;
    std::sort(sorted.begin(), sorted.end());
    return std::to_string(sorted.size()) + " tries, min " + std::to_string(sorted.front()) + " ms, median " +
           std::to_string(sorted[sorted.size() / 2]) + " ms, max " + std::to_string(sorted.back()) + " ms";
  }
};

class SsoHangingProviders : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    mail_.respond(test::reply(200, R"({"id":"sent"})"));
    server_ = std::make_unique<test::TestServer>([this](Config& c) {
      c.resend_api_key = "test-key";
      c.resend_api_base = mail_.base_url();
    });
  }

  std::uint16_t port() const { return server_->port(); }

  struct Member {
    test::FakeIdp provider;
    test::TestDevice admin, device;
    std::string vault_id, base;
    std::optional<test::SigningKey> key;
    int rotations = 0;
  };

  // A vault whose provider answers, with `device` a viewer that signed in once: its set is cached
  // (by the save's probe) and its provider has answered lately.
  std::unique_ptr<Member> member_vault() {
    auto m = std::make_unique<Member>();
    m->key = test::SigningKey::generate(test::KeyType::p256, "key-0");
    m->provider.publish({*m->key});
    m->vault_id = test::create_vault(port(), m->admin);
    m->base = test::vault_path(m->vault_id);
    test::add_member(server_->db(), m->vault_id, m->device.pubkey(), "viewer");
    auto saved = m->admin.send(port(), "PUT", m->base + "/sso",
                               R"({"enabled":true,"required":false,"issuer":")" + m->provider.issuer() +
                                   R"(","client_id":")" + client_id + R"(","default_role":"viewer"})");
    EXPECT_EQ(saved.status, 204u) << saved.body;
    auto first = sign_in(*m, false);
    EXPECT_EQ(first.status, 200u) << first.body;
    return m;
  }

  // A sign-in with a token of the provider's key; with `rotate`, of a key the provider has just
  // begun to publish, which no cached set holds: the server fetches the provider's set again.
  test::HttpResponse sign_in(Member& m, bool rotate = true) {
    if (rotate) {
      m.key = test::SigningKey::generate(test::KeyType::p256, "key-" + std::to_string(++m.rotations));
      m.provider.publish({*m.key});
    }
    const test::SigningKey& key = *m.key;
    auto n = m.device.send(port(), "POST", m.base + "/sso/nonce", "");
    if (n.status != 200) return n;
    const std::string nonce(boost::json::parse(n.body).at("nonce").as_string());
    const std::string token =
        test::sign_jws(test::jose_header(key.default_alg(), key.kid()), m.provider.claims(client_id, nonce), key);
    return m.device.send(port(), "POST", m.base + "/sso/session",
                         boost::json::serialize(boost::json::object{{"id_token", token}}));
  }

  test::FakeHttpServer mail_;
  std::unique_ptr<test::TestServer> server_;
};

}  // namespace

// Without the answering first, the hanging ports never get standing and hold at most their part of
// the slots; with it, they have standing when they begin to hang and take every slot, and a
// sign-in cuts the one that has hung longest. Either way the member signs in within 5 s on every
// try, each try a fetch of its provider, and each login code goes out within 2 s.
TEST_P(SsoHangingProviders, AProviderThatAnswersIsServedWhileHundredsOfProvidersHang) {
  const bool answer_first = GetParam();
  util::Slots& slots = util::outgoing_slots();
  // Members of five vaults, tried in turn: each provider's sign-ins are further apart than the
  // key-set cache's cool-down and a sign-in's 5 s, so that every one fetches.
  std::vector<std::unique_ptr<Member>> members;
  for (int i = 0; i < 5; ++i) members.push_back(member_vault());
  ASSERT_FALSE(HasFailure());
  // Before it, a sign-in is answered by the probe's set without a fetch.
  const auto past_the_cool_down = Clock::now() + oidc::JwksCache::cool_down + 500ms;

  auto hanging_ports = std::make_unique<HangingPorts>(hanging_vaults, answer_first);
  HangingPorts& hanging = *hanging_ports;
  test::TestDevice owner;
  std::vector<std::string> vault_ids(hanging_vaults);
  {
    std::vector<std::future<void>> making;
    for (int t = 0; t < 8; ++t) {
      making.push_back(std::async(std::launch::async, [&, t] {
        for (std::size_t i = t; i < hanging_vaults; i += 8) vault_ids[i] = test::create_vault(port(), owner);
      }));
    }
    for (auto& f : making) f.get();
  }
  ASSERT_FALSE(HasFailure());

  const auto attack_start = Clock::now();
  auto save_loops = std::make_unique<SaveLoops>(port(), owner, vault_ids, hanging);
  SaveLoops& saves = *save_loops;
  // The hangers hold what they may, and more wait for slots.
  for (int i = 0; i < 3000 && slots.in_use() + slots.waiting() < slots.count(); ++i) std::this_thread::sleep_for(10ms);
  std::printf("%zu hanging vaults' saves in flight; slots in use %zu, waiting %zu, after %lld ms\n", hanging_vaults,
              slots.in_use(), slots.waiting(),
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - attack_start).count()));
  EXPECT_GE(slots.in_use() + slots.waiting(), slots.count());

  Timings sign_ins, codes;
  std::size_t most_wanted = 0, tries = 0, tries_with_every_slot_taken = 0;
  const auto attack_end = Clock::now() + attack_time;
  for (auto next = std::max(Clock::now(), past_the_cool_down); next < attack_end; next += between_tries) {
    std::this_thread::sleep_until(next);
    most_wanted = std::max(most_wanted, slots.in_use() + slots.waiting());
    if (slots.in_use() == slots.count()) ++tries_with_every_slot_taken;
    Member& m = *members[tries++ % members.size()];
    const std::size_t fetched = m.provider.jwks_requests();
    const auto start = Clock::now();
    auto r = sign_in(m);
    const auto took = Clock::now() - start;
    sign_ins.add(took);
    std::printf("try %zu at %lld ms: %lld ms (waiting for a database connection %zu, slots in use %zu, waiting %zu)\n", tries,
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(start - attack_start).count()),
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()),
                server_->pool().status().waiting, slots.in_use(), slots.waiting());
    EXPECT_EQ(r.status, 200u) << r.body;
    EXPECT_LT(took, 5s) << "try " << tries;
    EXPECT_EQ(m.provider.jwks_requests(), fetched + 1) << "try " << tries;

    test::TestDevice asking;
    const auto code_start = Clock::now();
    auto code = test::http_request(port(), "POST", "/v1/account/request-code", {{"Content-Type", "application/json"}},
                                   R"({"email":"user)" + std::to_string(tries) + R"(@example.com","device_pubkey":")" +
                                       asking.pubkey() + "\"}");
    const auto code_took = Clock::now() - code_start;
    codes.add(code_took);
    EXPECT_EQ(code.status, 200u) << code.body;
    EXPECT_LT(code_took, 2s) << "try " << tries;
  }

  std::string answers;
  for (const auto& [status, n] : saves.answers()) answers += " " + std::to_string(status) + ":" + std::to_string(n);
  std::printf("%s: sign-ins %s; login codes %s; hung connections at most %zu; slots wanted at most %zu; "
              "tries with every slot taken %zu; port answers %zu; save answers%s\n",
              answer_first ? "ports that answer first" : "ports that never answer", sign_ins.summary().c_str(),
              codes.summary().c_str(), hanging.most_open(), most_wanted, tries_with_every_slot_taken,
              hanging.answered(), answers.c_str());
  RecordProperty("sign_in_ms", sign_ins.summary());
  RecordProperty("login_code_ms", codes.summary());
  RecordProperty("most_hung", std::to_string(hanging.most_open()));
  const std::size_t most_hung = hanging.most_open();
  // The attack wanted more than every slot. Hangers with standing held every slot but those of the
  // members' requests; without, their part (a connection that has ended may not have closed at the
  // listener yet when the next one comes).
  EXPECT_GT(most_wanted, slots.count());
  if (answer_first) {
    EXPECT_GE(most_hung, slots.count() - members.size());
    EXPECT_GT(tries_with_every_slot_taken, 0u);
  } else {
    EXPECT_LE(most_hung, util::outgoing_without_standing + 8);
  }

  // The attack stops and its ports close: what the server still has in flight for it ends at once
  // or within its time in the line, before the server goes.
  save_loops.reset();
  hanging_ports.reset();
  for (int i = 0; i < 3000 && slots.in_use() + slots.waiting() > 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(slots.in_use(), 0u);
  EXPECT_EQ(slots.waiting(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Attacks, SsoHangingProviders, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? std::string("AnsweringFirst") : std::string("NeverAnswering");
                         });
