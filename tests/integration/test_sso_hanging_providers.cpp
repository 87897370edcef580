// Many vaults, each keeping a save in flight against a provider of its own (a port of a loopback
// listener that answers each request after a while, or never), try to hold every outgoing slot of
// the server. Meanwhile new vaults save their configuration and sign in, with keys their cached
// sets lack (so each sign-in fetches), and login codes go out.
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
#include <ostream>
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

// More vaults than slots, so that every slot is taken and some wait, whatever the providers do.
const std::size_t attacking_vaults = util::outgoing_in_flight + util::outgoing_in_flight / 2;
// Long enough for every attacking vault to have held a slot: the first of them hold theirs for the
// 10 s of a request's time-out when their providers never answer.
constexpr auto warm_up = 12s;
constexpr const char* client_id = "client-1";
// A new vault's save or sign-in is meant to take well under 3 s, a login code under 2 s: the
// bounds leave room for a loaded machine, where the attack's saves take the processors too. A vault
// served behind the attack's waiters would wait out the line's 10 s.
constexpr auto served_within = 6s;
constexpr auto code_within = 4s;

// Loopback ports that answer each request after `delay` (never, without one) with a discovery
// document naming the issuer the request's path is under, and a key set of one P-256 key. A
// connection left unanswered stays open until its peer closes it.
class ProviderPorts {
 public:
  ProviderPorts(std::size_t count, std::optional<std::chrono::milliseconds> delay) : delay_(delay) {
    const auto key = test::SigningKey::generate(test::KeyType::p256, "attacker");
    keys_ = boost::json::serialize(boost::json::object{{"keys", boost::json::array{key.jwk()}}});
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
  ~ProviderPorts() {
    io_.stop();
    thread_.join();
  }
  ProviderPorts(const ProviderPorts&) = delete;
  ProviderPorts& operator=(const ProviderPorts&) = delete;

  std::string base(std::size_t i) const { return "http://127.0.0.1:" + std::to_string(ports_[i]->number); }
  std::size_t most_open() const { return most_open_.load(); }
  std::size_t answered() const { return answered_.load(); }

 private:
  struct Port {
    tcp::acceptor acceptor;
    unsigned short number = 0;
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
    co_await asio::async_read_until(socket, asio::dynamic_buffer(received), "\r\n\r\n",
                                    asio::redirect_error(asio::use_awaitable, ec));
    if (!ec && delay_) {
      const std::string line = received.substr(0, received.find("\r\n"));
      const std::size_t from = line.find(' ') + 1;
      const std::string path = line.substr(from, line.find(' ', from) - from);
      constexpr std::string_view discovery = "/.well-known/openid-configuration";
      std::string body = keys_;
      if (path.ends_with(discovery)) {
        const std::string issuer = "http://127.0.0.1:" + std::to_string(p.number) +
                                   path.substr(0, path.size() - discovery.size());
        body = boost::json::serialize(boost::json::object{{"issuer", issuer}, {"jwks_uri", issuer + "/jwks"}});
      }
      asio::steady_timer wait(io_, *delay_);
      co_await wait.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      ++answered_;
      const std::string answer = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nConnection: close\r\n"
                                 "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
      co_await asio::async_write(socket, asio::buffer(answer), asio::redirect_error(asio::use_awaitable, ec));
      socket.shutdown(tcp::socket::shutdown_both, ec);
      --open_;
      co_return;
    }
    // Reads whatever comes and answers nothing, until the peer gives up.
    char sink[4096];
    while (!ec) co_await socket.async_read_some(asio::buffer(sink), asio::redirect_error(asio::use_awaitable, ec));
    --open_;
  }

  const std::optional<std::chrono::milliseconds> delay_;
  std::string keys_;
  asio::io_context io_;
  std::vector<std::unique_ptr<Port>> ports_;
  std::atomic<std::size_t> open_{0}, most_open_{0}, answered_{0};
  std::thread thread_;
};

// One loop per vault, all on two threads of their own: a signed PUT of an enabled configuration
// naming an issuer under the vault's own port, a new one each time so that no save is answered from
// the key-set cache, until stopped; they all start together. After each answer a loop pauses up to
// 200 ms at random, so that saves that end together (their providers' time-outs come together) do
// not come back together.
class SaveLoops {
 public:
  SaveLoops(std::uint16_t port, const std::vector<const test::TestDevice*>& admins,
            const std::vector<std::string>& vault_ids, const ProviderPorts& providers)
      : port_(port) {
    for (std::size_t i = 0; i < vault_ids.size(); ++i)
      asio::co_spawn(io_, loop(test::vault_path(vault_ids[i]) + "/sso", providers.base(i), *admins[i]), asio::detached);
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
  asio::awaitable<void> loop(std::string path, std::string base, const test::TestDevice& admin) {
    auto executor = co_await asio::this_coro::executor;
    tcp::socket socket(executor);
    boost::beast::flat_buffer buffer;
    asio::steady_timer pace(executor);
    std::minstd_rand random(static_cast<unsigned>(std::hash<std::string>{}(path)));
    for (std::size_t n = 0; !stop_; ++n) {
      boost::system::error_code ec;
      if (!socket.is_open()) {
        co_await socket.async_connect({asio::ip::make_address("127.0.0.1"), port_},
                                      asio::redirect_error(asio::use_awaitable, ec));
      }
      const std::string body = R"({"enabled":true,"required":false,"issuer":")" + base + "/s" + std::to_string(n) +
                               R"(","client_id":"c","default_role":"viewer"})";
      bhttp::request<bhttp::string_body> req{bhttp::verb::put, path, 11};
      req.set(bhttp::field::host, "127.0.0.1");
      for (const auto& [k, v] : admin.sign("PUT", path, body)) req.set(k, v);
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
      pace.expires_after(std::chrono::milliseconds(std::uniform_int_distribution<int>(0, 200)(random)));
      co_await pace.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
  }

  const std::uint16_t port_;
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

struct Attack {
  const char* name;
  std::optional<std::chrono::milliseconds> delay;  // none: the providers never answer
  bool device_per_vault;                           // else one device made every vault
};

// For the tests' names, which must not change from one listing to the next.
void PrintTo(const Attack& attack, std::ostream* out) { *out << attack.name; }

class SsoHangingProviders : public ::testing::TestWithParam<Attack> {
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

  // A new vault whose provider answers at once, with `device` a viewer that signed in once (with
  // the set the save's probe cached); `save` is how long the first save of its configuration took.
  std::unique_ptr<Member> member_vault(Clock::duration& save) {
    auto m = std::make_unique<Member>();
    m->key = test::SigningKey::generate(test::KeyType::p256, "key-0");
    m->provider.publish({*m->key});
    m->vault_id = test::create_vault(port(), m->admin);
    m->base = test::vault_path(m->vault_id);
    test::add_member(server_->db(), m->vault_id, m->device.pubkey(), "viewer");
    const auto start = Clock::now();
    auto saved = m->admin.send(port(), "PUT", m->base + "/sso",
                               R"({"enabled":true,"required":false,"issuer":")" + m->provider.issuer() +
                                   R"(","client_id":")" + client_id + R"(","default_role":"viewer"})");
    save = Clock::now() - start;
    EXPECT_EQ(saved.status, 204u) << saved.body;
    EXPECT_EQ(m->provider.jwks_requests(), 1u);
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

long ms(Clock::duration d) { return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count()); }

}  // namespace

// Every slot is taken and more saves wait, each charged to its own vault. Vaults that came after
// have used little: each new vault's first save, each sign-in (each a fetch) is served at the next
// freed slot or cuts a transfer of a vault that has used much, and login codes have slots of their
// own.
TEST_P(SsoHangingProviders, NewVaultsAreServedWhileManyVaultsHoldEverySlot) {
  const Attack attack = GetParam();
  util::Slots& slots = util::outgoing_slots();
  auto provider_ports = std::make_unique<ProviderPorts>(attacking_vaults, attack.delay);
  ProviderPorts& providers = *provider_ports;
  std::vector<std::unique_ptr<test::TestDevice>> devices(attack.device_per_vault ? attacking_vaults : 1);
  for (auto& d : devices) d = std::make_unique<test::TestDevice>();
  std::vector<const test::TestDevice*> admins(attacking_vaults);
  std::vector<std::string> vault_ids(attacking_vaults);
  {
    std::vector<std::future<void>> making;
    for (std::size_t t = 0; t < 8; ++t) {
      making.push_back(std::async(std::launch::async, [&, t] {
        for (std::size_t i = t; i < attacking_vaults; i += 8) {
          admins[i] = devices[attack.device_per_vault ? i : 0].get();
          vault_ids[i] = test::create_vault(port(), *admins[i]);
        }
      }));
    }
    for (auto& f : making) f.get();
  }
  ASSERT_FALSE(HasFailure());

  const auto attack_start = Clock::now();
  auto save_loops = std::make_unique<SaveLoops>(port(), admins, vault_ids, providers);
  SaveLoops& saves = *save_loops;
  std::size_t most_wanted = 0;
  while (Clock::now() < attack_start + warm_up) {
    std::this_thread::sleep_for(100ms);
    most_wanted = std::max(most_wanted, slots.in_use() + slots.waiting());
  }
  std::printf("%s: %zu vaults' saves; after %ld ms slots in use %zu, waiting %zu, wanted at most %zu\n", attack.name,
              attacking_vaults, ms(Clock::now() - attack_start), slots.in_use(), slots.waiting(), most_wanted);
  // Providers that answer within a second make each save mostly the server's own work, which on a
  // loaded machine bounds the saves in flight before the slots do.
  if (!attack.delay || *attack.delay >= 1s) EXPECT_GT(most_wanted, slots.count());

  // New vaults, each a tenant that has used nothing: the first save of each fetches its provider.
  Timings first_saves, sign_ins, codes;
  std::vector<std::unique_ptr<Member>> members;
  for (int i = 0; i < 5; ++i) {
    Clock::duration took{};
    members.push_back(member_vault(took));
    first_saves.add(took);
    EXPECT_LT(took, served_within) << "new vault " << i;
  }
  ASSERT_FALSE(HasFailure());
  // Before it, a sign-in is answered by the probe's set without a fetch.
  const auto past_the_cool_down = Clock::now() + oidc::JwksCache::cool_down + 500ms;

  std::size_t tries = 0, tries_with_every_slot_taken = 0;
  auto login_code = [&] {
    test::TestDevice asking;
    const auto start = Clock::now();
    auto code = test::http_request(port(), "POST", "/v1/account/request-code", {{"Content-Type", "application/json"}},
                                   R"({"email":"user)" + std::to_string(codes.ms.size()) +
                                       R"(@example.com","device_pubkey":")" + asking.pubkey() + "\"}");
    const auto took = Clock::now() - start;
    codes.add(took);
    EXPECT_EQ(code.status, 200u) << code.body;
    EXPECT_LT(took, code_within) << "login code " << codes.ms.size();
  };
  while (Clock::now() < past_the_cool_down) {
    login_code();
    std::this_thread::sleep_for(1s);
  }
  for (auto& member : members) {
    Member& m = *member;
    most_wanted = std::max(most_wanted, slots.in_use() + slots.waiting());
    if (slots.in_use() == slots.count()) ++tries_with_every_slot_taken;
    ++tries;
    const std::size_t fetched = m.provider.jwks_requests();
    const auto start = Clock::now();
    auto r = sign_in(m);
    const auto took = Clock::now() - start;
    sign_ins.add(took);
    std::printf("sign-in %zu at %ld ms: %ld ms (slots in use %zu, waiting %zu)\n", tries, ms(start - attack_start),
                ms(took), slots.in_use(), slots.waiting());
    EXPECT_EQ(r.status, 200u) << r.body;
    EXPECT_LT(took, served_within) << "sign-in " << tries;
    EXPECT_EQ(m.provider.jwks_requests(), fetched + 1) << "sign-in " << tries;
    login_code();
  }

  std::string answers;
  for (const auto& [status, n] : saves.answers()) answers += " " + std::to_string(status) + ":" + std::to_string(n);
  std::printf("%s: first saves %s; sign-ins %s; login codes %s; connections open at the ports at most %zu; slots "
              "wanted at most %zu; sign-ins with every slot taken %zu; port answers %zu; attack's save answers%s\n",
              attack.name, first_saves.summary().c_str(), sign_ins.summary().c_str(), codes.summary().c_str(),
              providers.most_open(), most_wanted, tries_with_every_slot_taken, providers.answered(), answers.c_str());
  RecordProperty("first_save_ms", first_saves.summary());
  RecordProperty("sign_in_ms", sign_ins.summary());
  RecordProperty("login_code_ms", codes.summary());

  // The attack stops and its ports close: what the server still has in flight for it ends at once
  // or within its time in the line, before the server goes.
  save_loops.reset();
  provider_ports.reset();
  for (int i = 0; i < 3000 && slots.in_use() + slots.waiting() > 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(slots.in_use(), 0u);
  EXPECT_EQ(slots.waiting(), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Attacks, SsoHangingProviders,
    ::testing::Values(Attack{"OneDeviceAnswering300ms", 300ms, false}, Attack{"OneDeviceAnswering1900ms", 1900ms, false},
                      Attack{"OneDeviceAnswering8s", 8s, false}, Attack{"OneDeviceNeverAnswering", std::nullopt, false},
                      Attack{"DevicePerVaultAnswering300ms", 300ms, true},
                      Attack{"DevicePerVaultAnswering1900ms", 1900ms, true},
                      Attack{"DevicePerVaultAnswering8s", 8s, true},
                      Attack{"DevicePerVaultNeverAnswering", std::nullopt, true}),
    [](const ::testing::TestParamInfo<Attack>& info) { return std::string(info.param.name); });
