#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <thread>
#include <utility>

#include <openssl/evp.h>
#include <unistd.h>

#include "http/client.hpp"
#include "oidc/cache.hpp"
#include "oidc/discovery.hpp"
#include "oidc/jwk.hpp"
#include "oidc/jws.hpp"
#include "oidc/verify.hpp"
#include "support/fake_idp.hpp"

using namespace tessaran;
namespace asio = boost::asio;
namespace bj = boost::json;
using namespace std::chrono_literals;

namespace {

template <class T>
asio::awaitable<void> into(std::optional<T>& out, asio::awaitable<T> task) {
  out.emplace(co_await std::move(task));
}

// Runs the coroutine to its end on a context of its own.
template <class T>
T run(asio::awaitable<T> task) {
  asio::io_context io;
  std::optional<T> out;
  asio::co_spawn(io, into(out, std::move(task)), [](std::exception_ptr e) {
    if (e) std::rethrow_exception(e);
  });
  io.run();
  return std::move(*out);
}

// The fake providers listen on loopback, which only the operator's setting lets fetches reach.
const oidc::FetchSettings loopback_allowed = oidc::fetch_settings(true);

// For the time-out cases only: the held answers never come, and the head of a stalled one goes out
// at once, so only the lower bound matters. Everything else keeps the real 10 s.
const oidc::FetchSettings short_wait{1500ms, loopback_allowed.body_cap, loopback_allowed.connect_filter};

util::Result<oidc::Jwks> fetch(const std::string& issuer, oidc::FetchSettings settings = loopback_allowed) {
  const http::client::Client client;
  return run(oidc::fetch_jwks(client, issuer, settings));
}

std::string discovery_doc(const bj::value& issuer, const bj::value& jwks_uri) {
  bj::object doc{{"issuer", issuer}, {"jwks_uri", jwks_uri}};
  return bj::serialize(doc);
}

test::FakeResponse held(test::FakeResponse response, std::shared_ptr<test::Gate> gate,
                        std::optional<std::size_t> body_first = std::nullopt) {
  response.hold = std::move(gate);
  response.body_before_hold = body_first;
  return response;
}

// A port that nothing listens on.
std::uint16_t closed_port() {
  auto server = std::make_unique<test::FakeHttpServer>();
  const std::uint16_t port = server->port();
  server.reset();
  return port;
}

using test::ManualClock;

// A key-set document of one usable key under each of these key ids.
std::string keyed_json(const std::vector<std::string>& kids) {
  static const test::SigningKey key = test::SigningKey::generate(test::KeyType::p256, "");
  bj::array keys;
  for (const auto& kid : kids) {
    bj::object k = key.jwk();
    k["kid"] = kid;
    keys.push_back(std::move(k));
  }
  return bj::serialize(bj::object{{"keys", std::move(keys)}});
}

oidc::Jwks keyed(const std::vector<std::string>& kids) {
  auto set = oidc::read_jwks(keyed_json(kids));
  EXPECT_TRUE(set && set->keys.size() == kids.size());
  return set ? std::move(*set) : oidc::Jwks{};
}

// Bytes the allocator has handed out and not taken back, where it can tell (AddressSanitizer's);
// else the process's resident memory, which also holds what the allocator keeps for reuse.
extern "C" std::size_t __sanitizer_get_current_allocated_bytes() __attribute__((weak));
std::size_t memory_in_use() {
  if (__sanitizer_get_current_allocated_bytes) return __sanitizer_get_current_allocated_bytes();
  std::ifstream statm("/proc/self/statm");
  std::size_t pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
}

std::vector<std::string> kids(const oidc::Jwks& set) {
  std::vector<std::string> out;
  for (const auto& k : set.keys) out.push_back(k.kid.value_or(""));
  return out;
}

// A set serves a token naming `kid` when it holds that key id; one naming none, always.
oidc::JwksCache::Serves holds(std::optional<std::string> kid) {
  return [kid = std::move(kid)](const oidc::Jwks& set) {
    return !kid || std::any_of(set.keys.begin(), set.keys.end(), [&](const oidc::Jwk& k) { return k.kid == kid; });
  };
}

// As the sign-in judges a set.
oidc::JwksCache::Serves verifies(std::string token) {
  return [token = std::move(token)](const oidc::Jwks& set) { return !oidc::wants_newer_keys(token, set); };
}

// What a lookup gave, as a value a future can carry: the set's key ids, or the failure's text.
asio::awaitable<std::string> lookup(oidc::JwksCache& cache, std::string issuer, oidc::JwksCache::Serves serves) {
  auto set = co_await cache.jwks_for(std::move(issuer), std::move(serves));
  if (!set) co_return set.error();
  std::string out = "keys:";
  for (const auto& k : kids(**set)) out += " " + k;
  co_return out;
}

// Until `done` holds, for at most ten seconds.
bool eventually(const std::function<bool()>& done) {
  for (int i = 0; i < 1000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return done();
}

// One io_context per thread, as the server runs them.
struct Contexts {
  explicit Contexts(std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
      contexts.push_back(std::make_unique<asio::io_context>(1));
      guards.push_back(asio::make_work_guard(*contexts.back()));
    }
    for (auto& c : contexts) threads.emplace_back([&io = *c] { io.run(); });
  }
  ~Contexts() {
    guards.clear();
    for (auto& t : threads) t.join();
  }
  asio::io_context& operator[](std::size_t i) { return *contexts[i % contexts.size()]; }

  std::vector<std::unique_ptr<asio::io_context>> contexts;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards;
  std::vector<std::thread> threads;
};

}  // namespace

TEST(FetchJwks, RestrictedAddressesAreRefusedBeforeConnecting) {
  const std::string refused = ": the address is not allowed for identity-provider fetches";
  test::FakeIdp idp;
  auto set = fetch(idp.issuer(), oidc::FetchSettings{});
  ASSERT_FALSE(set);
  EXPECT_EQ(set.error(), "could not reach the IdP at " + idp.issuer() + "/.well-known/openid-configuration" + refused);
  // An address written with trailing dots is that address, not a name to look up.
  const std::string port = std::to_string(idp.server().port());
  for (const std::string& issuer :
       {"https://127.0.0.1.:" + port, "https://[::1].:" + port, "http://127.0.0.1..:" + port + "/realm"}) {
    set = fetch(issuer, oidc::FetchSettings{});
    ASSERT_FALSE(set);
    EXPECT_EQ(set.error(), "could not reach the IdP at " + issuer + "/.well-known/openid-configuration" + refused);
  }
  EXPECT_EQ(idp.server().connection_count(), 0u);

  // The key set's own address is asked again; here a filter admits the provider and not the key host.
  test::FakeHttpServer keys;
  idp.answer_discovery(test::reply(200, discovery_doc(bj::string(idp.issuer()), bj::string(keys.base_url() + "/jwks"))));
  oidc::FetchSettings settings;
  settings.connect_filter = [port = keys.port()](const asio::ip::tcp::endpoint& e) { return e.port() != port; };
  set = fetch(idp.issuer(), settings);
  ASSERT_FALSE(set);
  EXPECT_EQ(set.error(), "could not fetch the IdP's keys" + refused);
  EXPECT_EQ(idp.server().connection_count(), 1u);
  EXPECT_EQ(keys.connection_count(), 0u);
}

// The loopback listener stands for the operator's proxy; names resolve nowhere for the guard, so
// the proxy takes them, and addresses are judged before it hears of them.
TEST(FetchJwks, BehindAProxyTheProvidersAddressesAreJudged) {
  const std::string refused = ": the address is not allowed for identity-provider fetches";
  test::FakeHttpServer proxy;
  const std::string keys_json = R"({"keys":[]})";
  proxy.on_request([&](const test::RecordedRequest& req) {
    if (req.target == "http://idp.invalid/.well-known/openid-configuration")
      return test::reply(200, discovery_doc("http://idp.invalid", "https://169.254.169.254/keys"));
    if (req.target == "http://localhost:1/.well-known/openid-configuration")
      return test::reply(200, discovery_doc("http://localhost:1", "http://localhost:1/jwks"));
    if (req.target == "http://localhost:1/jwks") return test::reply(200, keys_json);
    return test::reply(403);
  });
  http::client::Proxies proxies;
  proxies.all = proxy.base_url();
  proxies.lookup = [](const std::string&, std::chrono::milliseconds) { return std::vector<asio::ip::address>{}; };
  const http::client::Client client({}, proxies);
  auto via_proxy = [&](const std::string& issuer, oidc::FetchSettings settings) {
    return run(oidc::fetch_jwks(client, issuer, settings));
  };

  for (const std::string issuer : {"https://10.0.0.5", "https://127.0.0.1.:8443", "https://[::1].:8443", "https://0x7f.1."}) {
    auto set = via_proxy(issuer, oidc::FetchSettings{});
    ASSERT_FALSE(set);
    EXPECT_EQ(set.error(), "could not reach the IdP at " + issuer + "/.well-known/openid-configuration" + refused);
  }
  EXPECT_EQ(proxy.connection_count(), 0u);

  auto set = via_proxy("http://idp.invalid", oidc::FetchSettings{});
  ASSERT_FALSE(set);
  EXPECT_EQ(set.error(), "could not fetch the IdP's keys" + refused);
  EXPECT_EQ(proxy.request_count(), 1u);

  // With private addresses allowed the proxy carries both requests.
  proxy.clear();
  set = via_proxy("http://localhost:1", oidc::fetch_settings(true));
  ASSERT_TRUE(set) << set.error();
  const auto requests = proxy.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].target, "http://localhost:1/jwks");
}

TEST(FetchJwks, ReadsDiscoveryThenKeySet) {
  test::FakeIdp idp;
  auto set = fetch("  " + idp.issuer() + "///  ");
  ASSERT_TRUE(set) << set.error();
  EXPECT_EQ(kids(*set), std::vector<std::string>{"rsa-1"});
  const auto requests = idp.server().requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].target, "/.well-known/openid-configuration");
  EXPECT_EQ(requests[1].target, "/jwks");
  for (const auto& r : requests) {
    EXPECT_FALSE(r.header("Authorization"));
    EXPECT_FALSE(r.header("Cookie"));
  }

  // The document's issuer may carry a trailing slash; an empty key set is a success.
  idp.answer_discovery(test::reply(200, discovery_doc(bj::string(idp.issuer() + "/"), bj::string(idp.jwks_uri()))));
  idp.answer_jwks(test::reply(200, R"({"keys":[]})"));
  set = fetch(idp.issuer());
  ASSERT_TRUE(set) << set.error();
  EXPECT_TRUE(set->keys.empty());

  // A key set of exactly the cap is read; the cap counts body bytes only.
  std::string padded = R"({"keys":[]})";
  padded.append(oidc::FetchSettings{}.body_cap - padded.size(), ' ');
  idp.answer_jwks(test::reply(200, padded));
  set = fetch(idp.issuer());
  EXPECT_TRUE(set) << set.error();
}

TEST(FetchJwks, FailureTexts) {
  test::FakeIdp idp;
  const std::string issuer = idp.issuer();
  const std::string url = issuer + "/.well-known/openid-configuration";
  const bj::string jwks_uri(idp.jwks_uri());
  auto dropped = test::reply(200);
  dropped.drop_connection = true;
  struct Case {
    const char* what;
    std::optional<test::FakeResponse> discovery;
    std::optional<test::FakeResponse> jwks;
    std::string error;
    bool prefix_only = false;
  };
  const std::vector<Case> cases = {
      {"discovery 404", test::reply(404, "no", "text/plain"), {}, "IdP discovery failed: HTTP status 404 Not Found"},
      {"discovery 503", test::reply(503), {}, "IdP discovery failed: HTTP status 503 Service Unavailable"},
      {"an HTML page with 200", test::reply(200, "<html>hi</html>", "text/html"), {},
       "IdP discovery document is not JSON: expected a value at byte 0"},
      {"another issuer", test::reply(200, discovery_doc("https://other.example/", jwks_uri)), {},
       "the IdP's discovery document names issuer \"https://other.example/\", not \"" + issuer + "\""},
      {"issuer in capitals", test::reply(200, discovery_doc(bj::string("HTTP://127.0.0.1:" + issuer.substr(17)), jwks_uri)),
       {}, "the IdP's discovery document names issuer \"HTTP://127.0.0.1:" + issuer.substr(17) + "\", not \"" + issuer + "\""},
      {"no issuer", test::reply(200, R"({"jwks_uri":")" + idp.jwks_uri() + R"("})"), {},
       "the IdP's discovery document names issuer \"\", not \"" + issuer + "\""},
      {"issuer not a string", test::reply(200, discovery_doc(5, jwks_uri)), {},
       "the IdP's discovery document names issuer \"\", not \"" + issuer + "\""},
      {"a JSON array", test::reply(200, R"([")" + issuer + R"("])"), {},
       "the IdP's discovery document names issuer \"\", not \"" + issuer + "\""},
      {"issuer with a quote and a line feed", test::reply(200, discovery_doc("a\"b\nc", jwks_uri)), {},
       "the IdP's discovery document names issuer \"a\\\"b\\nc\", not \"" + issuer + "\""},
      {"no jwks_uri", test::reply(200, R"({"issuer":")" + issuer + R"("})"), {},
       "IdP discovery document has no jwks_uri"},
      {"jwks_uri a number", test::reply(200, discovery_doc(bj::string(issuer), 7)), {},
       "IdP discovery document has no jwks_uri"},
      {"jwks_uri null", test::reply(200, discovery_doc(bj::string(issuer), nullptr)), {},
       "IdP discovery document has no jwks_uri"},
      {"key set 500", {}, test::reply(500), "IdP key fetch failed: HTTP status 500 Internal Server Error"},
      {"key set 404", {}, test::reply(404), "IdP key fetch failed: HTTP status 404 Not Found"},
      {"key set not a JWKS", {}, test::reply(200, R"({"keys":5})"),
       "IdP key set is not a JWKS: expected an object whose `keys` member is an array"},
      {"key set not JSON", {}, test::reply(200, "keys"), "IdP key set is not a JWKS: expected a value at byte 0"},
      {"key set with a bad key", {}, test::reply(200, R"({"keys":[{"kid":"a"}]})"),
       "IdP key set is not a JWKS: `keys[0].kty` is missing or not a string"},
      {"key set of 101 usable keys", {}, test::reply(200, keyed_json(std::vector<std::string>(101, "k"))),
       "IdP key set is not a JWKS: the set holds more than 100 usable keys"},
      {"key set connection dropped", {}, dropped, "could not fetch the IdP's keys: Server returned nothing (no headers, no data)"},
      {"discovery connection dropped", dropped, {}, "could not reach the IdP at " + url + ": Server returned nothing", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    idp.answer_discovery(c.discovery);
    idp.answer_jwks(c.jwks);
    idp.server().clear();
    auto set = fetch(issuer);
    ASSERT_FALSE(set);
    if (c.prefix_only) {
      EXPECT_EQ(set.error().substr(0, c.error.size()), c.error);
    } else {
      EXPECT_EQ(set.error(), c.error);
    }
    // Nothing after the first failure.
    EXPECT_EQ(idp.server().request_count(), c.discovery ? 1u : 2u);
  }

  const std::string nowhere = "http://127.0.0.1:" + std::to_string(closed_port()) + "/";
  auto set = fetch(nowhere);
  ASSERT_FALSE(set);
  const std::string expected =
      "could not reach the IdP at " + nowhere.substr(0, nowhere.size() - 1) + "/.well-known/openid-configuration: ";
  EXPECT_EQ(set.error().substr(0, expected.size()), expected) << set.error();
}

TEST(FetchJwks, TimeOuts) {
  test::FakeIdp idp;
  const std::string url = idp.issuer() + "/.well-known/openid-configuration";
  auto gate = std::make_shared<test::Gate>();
  const auto doc = test::reply(200, discovery_doc(bj::string(idp.issuer()), bj::string(idp.jwks_uri())));
  const auto keys = test::reply(200, idp.jwks_json());
  struct Case {
    const char* what;
    std::optional<test::FakeResponse> discovery;
    std::optional<test::FakeResponse> jwks;
    std::string error;  // its start; the rest is the client's detail
  } cases[] = {
      {"no discovery answer", held(doc, gate), {}, "could not reach the IdP at " + url + ": Timeout was reached"},
      {"discovery body still arriving", held(doc, gate, 5), {}, "IdP discovery document is not JSON: Timeout was reached"},
      {"no key set answer", {}, held(keys, gate), "could not fetch the IdP's keys: Timeout was reached"},
      {"key set body still arriving", {}, held(keys, gate, 5), "IdP key set is not a JWKS: Timeout was reached"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    idp.answer_discovery(c.discovery);
    idp.answer_jwks(c.jwks);
    auto set = fetch(idp.issuer(), short_wait);
    ASSERT_FALSE(set);
    EXPECT_EQ(set.error().substr(0, c.error.size()), c.error) << set.error();
  }
  // The key-set texts use the client's summary alone, which names no URL.
  idp.answer_discovery({});
  idp.answer_jwks(held(keys, gate));
  auto set = fetch(idp.issuer(), short_wait);
  ASSERT_FALSE(set);
  EXPECT_EQ(set.error(), "could not fetch the IdP's keys: Timeout was reached");
  gate->open();
}

TEST(FetchJwks, KeySetUrlMustBeHttpsOrLoopbackFromALoopbackIssuer) {
  test::FakeIdp idp;
  const std::string issuer = idp.issuer();
  const std::string port = std::to_string(idp.server().port());
  const std::string refused =
      "could not fetch the IdP's keys: the key set URL must be https (plain http only for a loopback issuer)";
  for (const std::string& uri : std::vector<std::string>{"file:///etc/passwd", "ftp://127.0.0.1:" + port + "/jwks", "http://10.0.0.1/jwks",
                                "http://169.254.169.254/latest/meta-data", "http://user:pw@127.0.0.1:" + port + "/jwks",
                                "gopher://127.0.0.1:" + port + "/", "127.0.0.1:" + port + "/jwks", " " + idp.jwks_uri(),
                                "http://127.0.0.1.evil.example/jwks", "http://localhost@10.0.0.1/"}) {
    SCOPED_TRACE(uri);
    idp.server().clear();
    idp.answer_discovery(test::reply(200, discovery_doc(bj::string(issuer), bj::string(uri))));
    auto set = fetch(issuer);
    ASSERT_FALSE(set);
    EXPECT_EQ(set.error(), refused);
    EXPECT_EQ(idp.server().request_count(), 1u);  // the key set was never asked for
  }

  // The loopback issuer may name its keys on localhost as well.
  idp.answer_discovery(test::reply(200, discovery_doc(bj::string(issuer), bj::string("http://localhost:" + port + "/jwks"))));
  auto set = fetch(issuer);
  EXPECT_TRUE(set) << set.error();
}

TEST(FetchJwks, RedirectsAreNotFollowed) {
  test::FakeIdp idp;
  auto moved = [&](const std::string& to) {
    auto r = test::reply(302, "", "");
    r.headers = {{"Location", to}};
    return r;
  };
  idp.answer_discovery(moved(idp.issuer() + "/.well-known/openid-configuration"));
  auto set = fetch(idp.issuer());
  ASSERT_FALSE(set);
  EXPECT_EQ(set.error(), "IdP discovery document is not JSON: expected a value at byte 0");
  EXPECT_EQ(idp.server().request_count(), 1u);

  idp.server().clear();
  idp.answer_discovery({});
  idp.answer_jwks(moved(idp.jwks_uri()));
  set = fetch(idp.issuer());
  ASSERT_FALSE(set);
  EXPECT_EQ(set.error(), "IdP key set is not a JWKS: expected a value at byte 0");
  EXPECT_EQ(idp.server().request_count(), 2u);
}

TEST(FetchJwks, BodiesOverTheCapFailWithoutEcho) {
  test::FakeIdp idp;
  const std::string marker = "SECRET-MARKER";
  std::string huge_doc = R"({"issuer":")" + idp.issuer() + R"(","jwks_uri":")" + idp.jwks_uri() + R"(","x":")";
  while (huge_doc.size() < 2 * 1024 * 1024) huge_doc += marker;
  huge_doc += R"("})";
  std::string huge_keys = R"({"keys":[],"x":")";
  while (huge_keys.size() < 2 * 1024 * 1024) huge_keys += marker;
  huge_keys += R"("})";

  idp.answer_discovery(test::reply(200, huge_doc));
  auto set = fetch(idp.issuer());
  ASSERT_FALSE(set);
  EXPECT_EQ(set.error(), "IdP discovery document is not JSON: the body is larger than 1048576 bytes");

  idp.answer_discovery({});
  idp.answer_jwks(test::reply(200, huge_keys));
  set = fetch(idp.issuer());
  ASSERT_FALSE(set);
  EXPECT_EQ(set.error(), "IdP key set is not a JWKS: the body is larger than 1048576 bytes");

  // Parse errors of a fetched body name a place, never its bytes.
  idp.answer_jwks(test::reply(200, R"({"keys":[],")" + marker + R"(":1,")" + marker + R"(":2})"));
  set = fetch(idp.issuer());
  ASSERT_FALSE(set);
  EXPECT_EQ(set.error(), "IdP key set is not a JWKS: a key is repeated in an object");
  idp.answer_jwks(test::reply(200, R"({"keys":[{"kty":"RSA","kid":12345678901}]})"));
  set = fetch(idp.issuer());
  ASSERT_FALSE(set);
  EXPECT_EQ(set.error().find("12345678901"), std::string::npos) << set.error();
}

class JwksCacheTest : public ::testing::Test {
 protected:
  util::Result<oidc::JwksCache::Keys> jwks_for(const std::string& issuer, oidc::JwksCache::Serves serves) {
    return run(cache.jwks_for(issuer, std::move(serves)));
  }

  test::FakeIdp idp;
  ManualClock clock;
  http::client::Client client;
  oidc::JwksCache cache{client, loopback_allowed, clock.clock()};
};

TEST_F(JwksCacheTest, ServesFreshEntriesAndCoolsDownBetweenFetches) {
  auto set = jwks_for(idp.issuer(), holds("rsa-1"));
  ASSERT_TRUE(set) << set.error();
  EXPECT_EQ(idp.jwks_requests(), 1u);

  // Fresh and serving: no traffic; vaults naming the issuer differently share the entry.
  for (const auto& [issuer, kid] : std::vector<std::pair<std::string, std::optional<std::string>>>{
           {idp.issuer(), "rsa-1"}, {idp.issuer(), std::nullopt}, {idp.issuer() + "/", "rsa-1"},
           {" " + idp.issuer() + "//", std::nullopt}}) {
    set = jwks_for(issuer, holds(kid));
    ASSERT_TRUE(set) << set.error();
    EXPECT_EQ(kids(**set), std::vector<std::string>{"rsa-1"});
  }
  EXPECT_EQ(idp.discovery_requests(), 1u);
  EXPECT_EQ(idp.jwks_requests(), 1u);

  // Within the cool-down a set that does not serve is returned as it is, with no traffic.
  set = jwks_for(idp.issuer(), holds("unknown"));
  ASSERT_TRUE(set) << set.error();
  EXPECT_EQ(kids(**set), std::vector<std::string>{"rsa-1"});
  clock.advance(oidc::JwksCache::cool_down - 1ms);
  ASSERT_TRUE(jwks_for(idp.issuer(), holds("unknown")));
  EXPECT_EQ(idp.jwks_requests(), 1u);

  // Past it, one fetch, whose set is stored even without the key id; then the next cool-down.
  clock.advance(1ms);
  ASSERT_TRUE(jwks_for(idp.issuer(), holds("unknown")));
  EXPECT_EQ(idp.jwks_requests(), 2u);
  ASSERT_TRUE(jwks_for(idp.issuer(), holds("unknown")));
  EXPECT_EQ(idp.jwks_requests(), 2u);
  clock.advance(oidc::JwksCache::cool_down);
  ASSERT_TRUE(jwks_for(idp.issuer(), holds("unknown")));
  EXPECT_EQ(idp.discovery_requests(), 3u);
  EXPECT_EQ(idp.jwks_requests(), 3u);
  EXPECT_EQ(cache.size(), 1u);
}

TEST_F(JwksCacheTest, KeyRotationThroughVerification) {
  const std::string client_id = "client-1";
  auto verified_by = [&](const std::string& token, const std::string& nonce) {
    auto set = jwks_for(idp.issuer(), verifies(token));
    if (!set) return set.error();
    auto verified = oidc::verify_id_token(token, **set, idp.issuer(), client_id, nonce);
    return verified ? "verified" : verified.error();
  };
  const std::string first = idp.id_token(client_id, "n-1");
  EXPECT_EQ(verified_by(first, "n-1"), "verified");
  EXPECT_EQ(idp.jwks_requests(), 1u);

  // A new key under the same key id: refused from the cached set within the cool-down, verified
  // after one fetch past it.
  idp.publish({test::SigningKey::generate(test::KeyType::rsa, "rsa-1")});
  const std::string second = idp.id_token(client_id, "n-2");
  EXPECT_EQ(verified_by(second, "n-2"), "ID token rejected: invalid signature");
  EXPECT_EQ(idp.jwks_requests(), 1u);
  clock.advance(oidc::JwksCache::cool_down);
  EXPECT_EQ(verified_by(second, "n-2"), "verified");
  EXPECT_EQ(verified_by(second, "n-2"), "verified");
  EXPECT_EQ(idp.jwks_requests(), 2u);

  // The replaced key's tokens: one fetch past the cool-down, then the signature's refusal.
  clock.advance(oidc::JwksCache::cool_down);
  EXPECT_EQ(verified_by(first, "n-1"), "ID token rejected: invalid signature");
  EXPECT_EQ(idp.jwks_requests(), 3u);

  // A new key id, and the retired one refused by key id.
  idp.publish({test::SigningKey::generate(test::KeyType::p384, "ec-2")});
  clock.advance(oidc::JwksCache::cool_down);
  EXPECT_EQ(verified_by(idp.id_token(client_id, "n-3"), "n-3"), "verified");
  EXPECT_EQ(idp.jwks_requests(), 4u);
  clock.advance(oidc::JwksCache::cool_down);
  EXPECT_EQ(verified_by(second, "n-2"), "the IdP's keys do not include key id rsa-1");
  EXPECT_EQ(idp.jwks_requests(), 5u);
  EXPECT_EQ(idp.discovery_requests(), 5u);
}

TEST_F(JwksCacheTest, AnHourOldEntryFetchesAndAFailedFetchKeepsIt) {
  ASSERT_TRUE(jwks_for(idp.issuer(), holds(std::nullopt)));
  clock.advance(3599'900ms);
  ASSERT_TRUE(jwks_for(idp.issuer(), holds(std::nullopt)));
  EXPECT_EQ(idp.jwks_requests(), 1u);

  clock.advance(100ms);  // 3600 s: stale
  idp.answer_jwks(test::reply(503));
  const std::string failed = "IdP key fetch failed: HTTP status 503 Service Unavailable";
  auto set = jwks_for(idp.issuer(), holds(std::nullopt));
  ASSERT_FALSE(set);
  EXPECT_EQ(set.error(), failed);
  EXPECT_EQ(idp.jwks_requests(), 2u);
  EXPECT_EQ(cache.size(), 1u);

  // The stale entry never serves: within the cool-down the failure is the answer, without traffic,
  // and past it the next sign-in tries again.
  idp.answer_jwks({});
  set = jwks_for(idp.issuer(), holds(std::nullopt));
  ASSERT_FALSE(set);
  EXPECT_EQ(set.error(), failed);
  EXPECT_EQ(idp.jwks_requests(), 2u);
  clock.advance(oidc::JwksCache::cool_down);
  ASSERT_TRUE(jwks_for(idp.issuer(), holds(std::nullopt)));
  EXPECT_EQ(idp.jwks_requests(), 3u);
  ASSERT_TRUE(jwks_for(idp.issuer(), holds(std::nullopt)));
  EXPECT_EQ(idp.jwks_requests(), 3u);
}

TEST_F(JwksCacheTest, AFailedFetchCoolsDownWhetherOrNotASetIsCached) {
  ASSERT_TRUE(jwks_for(idp.issuer(), holds("rsa-1")));
  clock.advance(oidc::JwksCache::cool_down);
  idp.answer_discovery(test::reply(503));
  const std::string down = "IdP discovery failed: HTTP status 503 Service Unavailable";
  auto set = jwks_for(idp.issuer(), holds("new"));
  ASSERT_FALSE(set);
  EXPECT_EQ(set.error(), down);

  // Within the cool-down the fresh set answers what it cannot serve; past it, a fetch again.
  set = jwks_for(idp.issuer(), holds("new"));
  ASSERT_TRUE(set) << set.error();
  EXPECT_EQ(kids(**set), std::vector<std::string>{"rsa-1"});
  EXPECT_EQ(idp.discovery_requests(), 2u);
  clock.advance(oidc::JwksCache::cool_down);
  EXPECT_FALSE(jwks_for(idp.issuer(), holds("new")));
  EXPECT_EQ(idp.discovery_requests(), 3u);

  // An issuer with no set: within the cool-down its failure is the answer, with no traffic; past
  // it one fetch, whose success replaces the failure.
  test::FakeIdp other;
  other.answer_discovery(test::reply(503));
  const auto quarter = std::chrono::duration_cast<std::chrono::milliseconds>(oidc::JwksCache::cool_down) / 4;
  for (int i = 0; i < 3; ++i) {
    set = jwks_for(" " + other.issuer() + "/", holds(std::nullopt));
    ASSERT_FALSE(set);
    EXPECT_EQ(set.error(), down);
    clock.advance(quarter);
  }
  EXPECT_EQ(other.discovery_requests(), 1u);
  EXPECT_EQ(cache.size(), 2u);
  clock.advance(quarter);
  other.answer_discovery({});
  for (int i = 0; i < 2; ++i) {
    set = jwks_for(other.issuer(), holds(std::nullopt));
    ASSERT_TRUE(set) << set.error();
    EXPECT_EQ(kids(**set), std::vector<std::string>{"rsa-1"});
  }
  EXPECT_EQ(other.discovery_requests(), 2u);
  EXPECT_EQ(other.jwks_requests(), 1u);

  // A failure after that success keeps the set, as for any issuer with one.
  clock.advance(oidc::JwksCache::cool_down);
  other.answer_jwks(test::reply(500));
  EXPECT_FALSE(jwks_for(other.issuer(), holds("new")));
  set = jwks_for(other.issuer(), holds("new"));
  ASSERT_TRUE(set) << set.error();
  EXPECT_EQ(kids(**set), std::vector<std::string>{"rsa-1"});
  EXPECT_EQ(other.jwks_requests(), 2u);
}

// Twenty sign-ins on four threads' contexts for an issuer with no set, whose provider is down:
// one fetch, whose failure each gets, and none more within the cool-down.
TEST_F(JwksCacheTest, ConcurrentSignInsForAFailingIssuerWithNoSetShareOneFetch) {
  Contexts io(4);
  auto gate = std::make_shared<test::Gate>();
  idp.answer_discovery(held(test::reply(502, "", "text/plain"), gate));
  std::vector<std::future<std::string>> misses;
  for (int i = 0; i < 20; ++i) misses.push_back(asio::co_spawn(io[i], lookup(cache, idp.issuer(), holds(std::nullopt)), asio::use_future));
  EXPECT_TRUE(eventually([&] { return cache.waiting(idp.issuer()) == 19; })) << cache.waiting(idp.issuer());
  gate->open();
  const std::string failed = "IdP discovery failed: HTTP status 502 Bad Gateway";
  for (auto& m : misses) EXPECT_EQ(m.get(), failed);
  for (int i = 0; i < 20; ++i) EXPECT_EQ(asio::co_spawn(io[i], lookup(cache, idp.issuer(), holds(std::nullopt)), asio::use_future).get(), failed);
  EXPECT_EQ(idp.discovery_requests(), 1u);
  EXPECT_EQ(idp.jwks_requests(), 0u);
}

// A provider's key set of 1 MiB whose keys verification cannot use (about 95,000 of them) leaves
// next to nothing in its entry, whichever 50 issuers serve one.
TEST_F(JwksCacheTest, KeySetsOfUnusableKeysHoldLittleMemory) {
  std::string unusable = R"({"keys":[{"kty":""})";
  while (unusable.size() + 16 < oidc::FetchSettings{}.body_cap) unusable += R"(,{"kty":""})";
  unusable += "]}";
  test::FakeHttpServer server;
  server.on_request([&](const test::RecordedRequest& r) {
    const std::string issuer = server.base_url() + r.target.substr(0, r.target.find('/', 1));
    if (r.target.ends_with("/.well-known/openid-configuration"))
      return test::reply(200, discovery_doc(bj::string(issuer), bj::string(issuer + "/jwks")));
    return test::reply(200, unusable);
  });
  auto issuer = [&](int i) { return server.base_url() + "/i" + std::to_string(i); };
  ASSERT_TRUE(jwks_for(issuer(0), holds(std::nullopt)));  // the client's one-time set-up
  const std::size_t before = memory_in_use();
  {
    // Four at a time, so that on a loaded machine no fetch waits out its deadline in the line for
    // the outgoing bound behind the others' 1 MiB parses.
    Contexts io(4);
    for (int round = 0; round < 50; round += 4) {
      std::vector<std::future<std::string>> fetched;
      for (int i = round + 1; i <= std::min(round + 4, 50); ++i)
        fetched.push_back(asio::co_spawn(io[i], lookup(cache, issuer(i), holds(std::nullopt)), asio::use_future));
      for (auto& f : fetched) EXPECT_EQ(f.get(), "keys:");
    }
  }
  const std::size_t after = memory_in_use();
  EXPECT_EQ(cache.size(), 51u);
  EXPECT_EQ(server.request_count(), 102u);
  const std::size_t grown = after > before ? after - before : 0;
  RecordProperty("bytes_for_50_entries", std::to_string(grown));
  // Kept whole, each such set held about 25 MiB.
  EXPECT_LT(grown, (__sanitizer_get_current_allocated_bytes ? 4u : 100u) * 1024 * 1024) << grown << " bytes for 50 entries";
}

// Ten sign-ins on four threads' contexts need a fetch at once: one fetch, whose set or failure each
// gets; a sign-in the entry serves is answered meanwhile, as no lock is held across the fetch.
TEST_F(JwksCacheTest, ConcurrentMissesShareOneFetch) {
  ASSERT_TRUE(jwks_for(idp.issuer(), holds("rsa-1")));
  Contexts io(4);
  const std::string failed = "IdP key fetch failed: HTTP status 503 Service Unavailable";
  const std::vector<std::pair<unsigned, std::string>> rounds{{200, "keys: rsa-1"}, {503, failed}};
  for (const auto& [answer, outcome] : rounds) {
    SCOPED_TRACE(answer);
    clock.advance(oidc::JwksCache::cool_down);
    const std::size_t before = idp.jwks_requests();
    auto gate = std::make_shared<test::Gate>();
    idp.answer_jwks(held(test::reply(answer, answer == 200 ? idp.jwks_json() : ""), gate));
    std::vector<std::future<std::string>> misses;
    for (int i = 0; i < 10; ++i)
      misses.push_back(asio::co_spawn(io[i], lookup(cache, idp.issuer(), holds("new-" + std::to_string(i))),
                                      asio::use_future));
    EXPECT_TRUE(eventually([&] { return cache.waiting(idp.issuer()) == 9; })) << cache.waiting(idp.issuer());
    auto served = asio::co_spawn(io[0], lookup(cache, idp.issuer(), holds("rsa-1")), asio::use_future);
    ASSERT_EQ(served.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(served.get(), "keys: rsa-1");
    EXPECT_EQ(misses[0].wait_for(0s), std::future_status::timeout);

    gate->open();
    for (auto& m : misses) EXPECT_EQ(m.get(), outcome);
    EXPECT_EQ(idp.jwks_requests(), before + 1);
    EXPECT_EQ(idp.discovery_requests(), before + 1);
    EXPECT_EQ(cache.waiting(idp.issuer()), 0u);
    idp.answer_jwks({});
  }
}

TEST_F(JwksCacheTest, ACancelledWaitEndsAloneAndTheFetchGoesOn) {
  ASSERT_TRUE(jwks_for(idp.issuer(), holds("rsa-1")));
  clock.advance(oidc::JwksCache::cool_down);
  auto gate = std::make_shared<test::Gate>();
  idp.answer_jwks(held(test::reply(200, idp.jwks_json()), gate));
  Contexts io(1);
  auto fetching = asio::co_spawn(io[0], lookup(cache, idp.issuer(), holds("a")), asio::use_future);
  ASSERT_TRUE(idp.server().wait_for_requests(4));  // its key-set request is in and held
  asio::cancellation_signal cancel;
  auto cancelled = asio::co_spawn(io[0], lookup(cache, idp.issuer(), holds("b")),
                                  asio::bind_cancellation_slot(cancel.slot(), asio::use_future));
  auto waiting = asio::co_spawn(io[0], lookup(cache, idp.issuer(), holds("c")), asio::use_future);
  ASSERT_TRUE(eventually([&] { return cache.waiting(idp.issuer()) == 2; }));

  asio::post(io[0], [&cancel] { cancel.emit(asio::cancellation_type::terminal); });
  ASSERT_EQ(cancelled.wait_for(10s), std::future_status::ready);
  try {
    cancelled.get();
    ADD_FAILURE() << "the cancelled wait ended without an error";
  } catch (const boost::system::system_error& e) {
    EXPECT_EQ(e.code(), asio::error::operation_aborted);
  }
  EXPECT_EQ(cache.waiting(idp.issuer()), 1u);
  EXPECT_EQ(fetching.wait_for(0s), std::future_status::timeout);

  gate->open();
  EXPECT_EQ(fetching.get(), "keys: rsa-1");
  EXPECT_EQ(waiting.get(), "keys: rsa-1");
  EXPECT_EQ(idp.jwks_requests(), 2u);
}

// The fetching sign-in's context is destroyed mid-fetch (as at shutdown): its waiter on another
// context is not left waiting, and fetches for itself.
TEST(JwksCacheFlight, AWaiterWhoseFetcherGoesAwayFetchesItself) {
  ManualClock clock;
  std::atomic<int> fetches{0};
  oidc::JwksCache cache(
      [&fetches](std::string, std::string) -> asio::awaitable<util::Result<oidc::Jwks>> {
        if (fetches++ == 0) {
          asio::steady_timer never(co_await asio::this_coro::executor, std::chrono::hours(1));
          co_await never.async_wait(asio::use_awaitable);
        }
        co_return keyed({"k"});
      },
      clock.clock());
  const std::string issuer = "https://idp.example";

  auto doomed = std::make_unique<asio::io_context>();
  asio::co_spawn(*doomed, lookup(cache, issuer, holds(std::nullopt)), asio::detached);
  doomed->poll();
  ASSERT_EQ(fetches, 1);
  Contexts io(1);
  asio::cancellation_signal give_up;  // so that a waiter left waiting fails the test, not hangs it
  auto waiter = asio::co_spawn(io[0], lookup(cache, issuer, holds(std::nullopt)),
                               asio::bind_cancellation_slot(give_up.slot(), asio::use_future));
  ASSERT_TRUE(eventually([&] { return cache.waiting(issuer) == 1; }));

  doomed.reset();
  if (waiter.wait_for(10s) != std::future_status::ready) {
    ADD_FAILURE() << "the waiter was left waiting";
    asio::post(io[0], [&give_up] { give_up.emit(asio::cancellation_type::terminal); });
  }
  EXPECT_EQ(waiter.get(), "keys: k");
  EXPECT_EQ(fetches, 2);
  EXPECT_EQ(cache.waiting(issuer), 0u);
}

// Another sign-in's fetch stores a newer set while this one judges the older: it judges the newer
// in its turn rather than being answered from the set it saw.
TEST(JwksCacheFlight, ASetStoredWhileASignInJudgesIsJudgedInItsTurn) {
  ManualClock clock;
  int fetches = 0;
  oidc::JwksCache cache(
      [&fetches](std::string, std::string) -> asio::awaitable<util::Result<oidc::Jwks>> {
        co_return keyed({"k" + std::to_string(++fetches)});
      },
      clock.clock());
  const std::string issuer = "https://idp.example";
  ASSERT_TRUE(run(cache.jwks_for(issuer, holds("k1"))));
  clock.advance(oidc::JwksCache::cool_down);

  bool first = true;
  auto set = run(cache.jwks_for(issuer, [&](const oidc::Jwks& seen) {
    if (std::exchange(first, false)) {
      EXPECT_TRUE(run(cache.jwks_for(issuer, holds("k2"))));
    }
    return holds("k2")(seen);
  }));
  ASSERT_TRUE(set) << set.error();
  EXPECT_EQ(kids(**set), std::vector<std::string>{"k2"});
  EXPECT_EQ(fetches, 2);
}

// A cache whose fetch fails for issuers under "https://down" and serves a set of one key named
// after the issuer otherwise, on a clock the test moves.
class JwksCacheBound : public ::testing::Test {
 protected:
  util::Result<oidc::JwksCache::Keys> lookup(const std::string& issuer) {
    return run(cache.jwks_for(issuer, holds(std::nullopt)));
  }

  ManualClock clock;
  std::atomic<int> fetches{0};
  oidc::JwksCache cache{[this](std::string issuer, std::string) -> asio::awaitable<util::Result<oidc::Jwks>> {
                          ++fetches;
                          if (issuer.starts_with("https://down")) co_return util::Failure{"down"};
                          co_return keyed({std::move(issuer)});
                        },
                        clock.clock()};
};

TEST_F(JwksCacheBound, RememberedFailuresCountAgainstTheCapAndGoAfterTheirCoolDown) {
  auto down = [](std::size_t i) { return "https://down" + std::to_string(i) + ".example"; };

  for (std::size_t i = 0; i < oidc::JwksCache::max_entries; ++i) {
    ASSERT_FALSE(lookup(down(i)));
    clock.advance(1ms);
  }
  EXPECT_EQ(cache.size(), 1024u);
  ASSERT_TRUE(lookup("https://up.example"));  // past the cap: the oldest failure goes
  EXPECT_EQ(cache.size(), 1024u);
  EXPECT_FALSE(lookup(down(1023)));
  EXPECT_EQ(fetches, 1025);
  EXPECT_FALSE(lookup(down(0)));
  EXPECT_EQ(fetches, 1026);

  // Past their cool-down the failures serve no more, and the next store drops them.
  clock.advance(oidc::JwksCache::cool_down);
  ASSERT_TRUE(lookup("https://up2.example"));
  EXPECT_EQ(cache.size(), 2u);
  EXPECT_FALSE(lookup(down(5)));
  EXPECT_EQ(fetches, 1028);
}

TEST_F(JwksCacheBound, DropsHourOldEntriesAndEvictsTheOldestPastTheCap) {
  auto lookup = [&](std::size_t i) { return JwksCacheBound::lookup("https://idp" + std::to_string(i) + ".example"); };

  for (std::size_t i = 0; i < oidc::JwksCache::max_entries; ++i) {
    ASSERT_TRUE(lookup(i));
    clock.advance(1ms);
  }
  EXPECT_EQ(cache.size(), 1024u);
  EXPECT_EQ(fetches, 1024);
  ASSERT_TRUE(lookup(5000));  // one past the cap: the oldest goes
  EXPECT_EQ(cache.size(), 1024u);
  ASSERT_TRUE(lookup(1));
  ASSERT_TRUE(lookup(1023));
  EXPECT_EQ(fetches, 1025);
  ASSERT_TRUE(lookup(0));
  EXPECT_EQ(fetches, 1026);

  // An hour after the last store every entry is stale, and the next store drops them all.
  clock.advance(std::chrono::seconds(3600) - 1ms);
  ASSERT_TRUE(lookup(7000));
  EXPECT_EQ(cache.size(), 3u);  // lookup(5000) and lookup(0) are 3599.999 s old
  clock.advance(1ms);
  ASSERT_TRUE(lookup(7001));
  EXPECT_EQ(cache.size(), 2u);
  EXPECT_EQ(fetches, 1028);
}

namespace {

// A key-set document of `count` usable RSA keys with moduli of `bits` bits (random numbers: no
// signature is checked) under key ids of `kid_bytes` bytes.
std::string rsa_set_json(std::size_t count, std::size_t bits, std::size_t kid_bytes) {
  bj::array keys;
  for (std::size_t i = 0; i < count; ++i) {
    std::string modulus(bits / 8, '\0');
    for (auto& c : modulus) c = static_cast<char>(std::rand());
    modulus.front() = static_cast<char>(modulus.front() | 0x80);
    modulus.back() = static_cast<char>(modulus.back() | 1);
    std::string kid = std::to_string(i);
    kid.resize(kid_bytes, 'k');
    keys.push_back(bj::object{{"kty", "RSA"}, {"kid", kid}, {"n", test::base64url(modulus)}, {"e", "AQAB"}});
  }
  return bj::serialize(bj::object{{"keys", std::move(keys)}});
}

}  // namespace

// Every outgoing slot is taken for longer than a fetch may wait: the fetch never reached the
// provider, so its failure is the server's, which is not remembered; once slots are free again the
// next lookup fetches.
TEST_F(JwksCacheTest, AFetchThatWaitsOutTheOutgoingLineIsNotRemembered) {
  oidc::FetchSettings quick = loopback_allowed;
  quick.timeout = 300ms;
  oidc::JwksCache lined{client, quick, clock.clock()};
  {
    auto slots = test::take_every_outgoing_slot();
    for (int i = 0; i < 2; ++i) {
      auto set = run(lined.jwks_for(idp.issuer(), holds(std::nullopt)));
      ASSERT_FALSE(set);
      EXPECT_EQ(set.error(), oidc::busy_text);
      EXPECT_EQ(oidc::failure_status(set.error()), 503u);
      EXPECT_EQ(lined.size(), 0u);
    }
    auto direct = run(oidc::fetch_jwks(client, idp.issuer(), quick));
    ASSERT_FALSE(direct);
    EXPECT_EQ(direct.error(), oidc::busy_text);
  }
  EXPECT_EQ(idp.server().connection_count(), 0u);
  auto set = run(lined.jwks_for(idp.issuer(), holds(std::nullopt)));
  ASSERT_TRUE(set) << set.error();
  EXPECT_EQ(idp.discovery_requests(), 1u);
}

// A provider's failure after the other entries are all sets: it takes no set's place. With one
// remembered failure among sets, a new set takes the failure's place, not the oldest set's.
TEST_F(JwksCacheBound, AFailureNeverTakesTheRoomOfASet) {
  auto up = [](std::size_t i) { return "https://idp" + std::to_string(i) + ".example"; };

  for (std::size_t i = 0; i + 1 < oidc::JwksCache::max_entries; ++i) {
    ASSERT_TRUE(lookup(up(i)));
    clock.advance(1ms);
  }
  EXPECT_FALSE(lookup("https://down1.example"));
  EXPECT_EQ(cache.size(), 1024u);
  ASSERT_TRUE(lookup(up(5000)));
  EXPECT_EQ(cache.size(), 1024u);
  const int fetched = fetches;
  ASSERT_TRUE(lookup(up(0)));  // the oldest set is still there
  EXPECT_EQ(fetches, fetched);

  // Only sets now: a failure goes unremembered, and each lookup of its issuer fetches again.
  for (int i = 0; i < 2; ++i) EXPECT_FALSE(lookup("https://down2.example"));
  EXPECT_EQ(fetches, fetched + 2);
  EXPECT_EQ(cache.size(), 1024u);
  ASSERT_TRUE(lookup(up(0)));
  EXPECT_EQ(fetches, fetched + 2);
}

// Sets as large as a provider can make them (100 usable keys, 8192-bit moduli, 256-byte key ids)
// from 1,024 issuers: the entries' bytes stay within the bound all along, the newest sets kept.
TEST(JwksCacheBytes, StayWithinTheirBoundAcrossAThousandIssuers) {
  auto large = oidc::read_jwks(rsa_set_json(oidc::max_usable_keys, 8192, oidc::max_kid_bytes));
  ASSERT_TRUE(large) << large.error();
  ASSERT_EQ(large->keys.size(), 100u);
  const std::size_t set_bytes = large->bytes();
  ASSERT_GT(set_bytes * oidc::JwksCache::max_entries, 4 * oidc::JwksCache::max_bytes);
  ManualClock clock;
  std::atomic<int> fetches{0};
  oidc::JwksCache cache(
      [&](std::string, std::string) -> asio::awaitable<util::Result<oidc::Jwks>> {
        ++fetches;
        co_return oidc::Jwks(*large);
      },
      clock.clock());
  auto name = [](std::size_t i) { return "https://idp" + std::to_string(i) + ".example"; };
  auto lookup = [&](std::size_t i) { return run(cache.jwks_for(name(i), holds(std::nullopt))); };
  std::size_t most = 0;
  for (std::size_t i = 0; i < oidc::JwksCache::max_entries; ++i) {
    ASSERT_TRUE(lookup(i));
    most = std::max(most, cache.bytes());
    clock.advance(1ms);
  }
  RecordProperty("most_bytes", std::to_string(most));
  RecordProperty("entries", std::to_string(cache.size()));
  EXPECT_LE(most, oidc::JwksCache::max_bytes);
  EXPECT_GT(most, oidc::JwksCache::max_bytes - 2 * set_bytes);
  EXPECT_LE(cache.size(), oidc::JwksCache::max_bytes / set_bytes);
  ASSERT_TRUE(lookup(oidc::JwksCache::max_entries - 1));
  EXPECT_EQ(fetches, 1024);
  ASSERT_TRUE(lookup(0));
  EXPECT_EQ(fetches, 1025);
}

// What a set counts for itself covers the memory its keys hold, once each has verified a signature
// (RSA keys keep their Montgomery form from then on), by AddressSanitizer's count.
TEST(JwksMemory, ASetCountsAtLeastWhatItHolds) {
  if (!__sanitizer_get_current_allocated_bytes) GTEST_SKIP() << "needs AddressSanitizer's count of allocated bytes";
  const test::SigningKey p256 = test::SigningKey::generate(test::KeyType::p256, "");
  const test::SigningKey p384 = test::SigningKey::generate(test::KeyType::p384, "");
  auto ec_set = [](const test::SigningKey& key) {
    bj::array keys;
    for (int i = 0; i < 100; ++i) {
      bj::object k = key.jwk();
      k["kid"] = std::string(oidc::max_kid_bytes, 'a' + static_cast<char>(i % 26)) ;
      keys.push_back(std::move(k));
    }
    return bj::serialize(bj::object{{"keys", std::move(keys)}});
  };
  const std::pair<const char*, std::string> cases[] = {
      {"RSA 2048", rsa_set_json(100, 2048, 16)},
      {"RSA 16384", rsa_set_json(100, 16384, oidc::max_kid_bytes)},
      {"P-256", ec_set(p256)},
      {"P-384", ec_set(p384)},
  };
  for (const auto& [what, json] : cases) {
    SCOPED_TRACE(what);
    const std::size_t before = __sanitizer_get_current_allocated_bytes();
    auto set = oidc::read_jwks(json);
    ASSERT_TRUE(set) << set.error();
    ASSERT_EQ(set->keys.size(), 100u);
    for (const auto& k : set->keys) {
      const std::size_t width = k.key.kind() == oidc::KeyKind::rsa       ? EVP_PKEY_get_size(k.key.get())
                                : k.key.kind() == oidc::KeyKind::ec_p256 ? 64
                                                                         : 96;
      const std::string signature(width, '\1');
      oidc::verify_signature(k.key.kind() == oidc::KeyKind::rsa    ? oidc::Algorithm::RS256
                             : k.key.kind() == oidc::KeyKind::ec_p256 ? oidc::Algorithm::ES256
                                                                      : oidc::Algorithm::ES384,
                             k.key, "input", as_bytes(signature));
    }
    const std::size_t held = __sanitizer_get_current_allocated_bytes() - before;
    RecordProperty(std::string(what) + " held", std::to_string(held));
    RecordProperty(std::string(what) + " counted", std::to_string(set->bytes()));
    EXPECT_GE(set->bytes(), held);
    EXPECT_LE(set->bytes(), 3 * held);
  }
}
