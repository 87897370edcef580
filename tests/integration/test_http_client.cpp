#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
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

// A fresh self-signed certificate for 127.0.0.1 that no system store holds, written as a PEM file
// and into a directory under its subject hash, the two forms OpenSSL looks up.
struct PrivateCa {
  std::filesystem::path dir;
  std::string cert_file, key_file, hashed_dir;

  PrivateCa() {
    char name[] = "/tmp/tessaran-ca-XXXXXX";
    dir = ::mkdtemp(name);
    cert_file = (dir / "ca.pem").string();
    key_file = (dir / "key.pem").string();
    hashed_dir = (dir / "hashed").string();
    std::filesystem::create_directory(hashed_dir);

    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* cert = X509_new();
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert), -60);
    X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
    X509_set_pubkey(cert, key);
    X509_NAME* subject = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("private test CA"),
                               -1, -1, 0);
    X509_set_issuer_name(cert, subject);
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
    for (auto [nid, value] : {std::pair{NID_basic_constraints, "critical,CA:TRUE"},
                              std::pair{NID_subject_alt_name, "IP:127.0.0.1"}}) {
      X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
      X509_add_ext(cert, ext, -1);
      X509_EXTENSION_free(ext);
    }
    X509_sign(cert, key, EVP_sha256());

    char hashed[16];
    std::snprintf(hashed, sizeof hashed, "%08lx.0", X509_subject_name_hash(cert));
    for (const std::string& path : {cert_file, (std::filesystem::path(hashed_dir) / hashed).string()}) {
      FILE* f = std::fopen(path.c_str(), "w");
      PEM_write_X509(f, cert);
      std::fclose(f);
    }
    FILE* f = std::fopen(key_file.c_str(), "w");
    PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr);
    std::fclose(f);
    X509_free(cert);
    EVP_PKEY_free(key);
  }
  ~PrivateCa() { std::filesystem::remove_all(dir); }
};

// A loopback HTTPS server under that certificate: answers "ok" to one request per connection.
class TlsServer {
 public:
  explicit TlsServer(const PrivateCa& ca) : tls_(asio::ssl::context::tls_server) {
    tls_.use_certificate_chain_file(ca.cert_file);
    tls_.use_private_key_file(ca.key_file, asio::ssl::context::pem);
    acceptor_.open(asio::ip::tcp::v4());
    acceptor_.bind({asio::ip::make_address("127.0.0.1"), 0});
    acceptor_.listen();
    thread_ = std::thread([this] { serve(); });
  }
  ~TlsServer() {
    stop_ = true;
    boost::system::error_code ec;
    asio::ip::tcp::socket wake(io_);
    wake.connect(acceptor_.local_endpoint(), ec);
    thread_.join();
  }
  std::string url() const { return "https://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()) + "/"; }

 private:
  void serve() {
    while (!stop_) {
      boost::system::error_code ec;
      asio::ip::tcp::socket socket(io_);
      acceptor_.accept(socket, ec);
      if (ec || stop_) return;
      asio::ssl::stream<asio::ip::tcp::socket&> stream(socket, tls_);
      stream.handshake(asio::ssl::stream_base::server, ec);
      if (ec) continue;  // a client that does not trust the certificate gives up here
      std::string head;
      asio::read_until(stream, asio::dynamic_buffer(head), "\r\n\r\n", ec);
      asio::write(stream, asio::buffer(std::string_view("HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok")),
                  ec);
      stream.shutdown(ec);
    }
  }

  asio::io_context io_;
  asio::ssl::context tls_;
  asio::ip::tcp::acceptor acceptor_{io_};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace

TEST(HttpClient, TrustsTheCertificateAuthoritiesItIsGiven) {
  const PrivateCa ca;
  TlsServer server(ca);
  const Reply untrusted = get(server.url());
  ASSERT_TRUE(untrusted.failure);
  EXPECT_NE(untrusted.failure->find("certificate"), std::string::npos) << *untrusted.failure;

  const http::client::Trust trusts[] = {{ca.cert_file, std::nullopt}, {std::nullopt, ca.hashed_dir}};
  for (const auto& trust : trusts) {
    SCOPED_TRACE(trust.ca_file.value_or(trust.ca_dir.value_or("")));
    const Client client(trust);
    const Reply r = run(client.get(server.url(), roomy));
    ASSERT_FALSE(r.failure) << *r.failure;
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "ok");
  }
}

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

namespace {

// A client whose proxy for both schemes is `proxy`, and whose guard looks names up in `names` alone,
// so that no test reaches a real resolver.
Client proxied_client(const test::FakeHttpServer& proxy, std::map<std::string, std::vector<std::string>> names = {},
                      std::string no_proxy = "") {
  http::client::Proxies proxies;
  proxies.https = proxies.http = proxy.base_url();
  proxies.no_proxy = std::move(no_proxy);
  proxies.lookup = [names = std::move(names)](const std::string& host, std::chrono::milliseconds) {
    std::vector<asio::ip::address> out;
    if (const auto it = names.find(host); it != names.end())
      for (const auto& a : it->second) out.push_back(asio::ip::make_address(a));
    return out;
  };
  return Client({}, std::move(proxies));
}

const std::map<std::string, std::vector<std::string>> test_names{
    {"internal.test", {"10.0.0.5"}},
    {"mixed.test", {"93.184.216.34", "fd00::7"}},
    {"public.test", {"93.184.216.34", "2606:2800:220:1::1"}},
};

}  // namespace

// The proxy's own address is never judged: on loopback here it stands for the usual proxy on a
// private address, and a filter that admits it stands for one on a public address.
TEST(HttpClient, BehindAProxyTheGuardJudgesTheHostBeforeTheProxyHearsOfIt) {
  for (const bool admits_proxy : {false, true}) {
    SCOPED_TRACE(admits_proxy ? "public proxy" : "private proxy");
    test::FakeHttpServer proxy;
    proxy.respond(test::reply(403));
    const Client client = proxied_client(proxy, test_names);
    Limits guarded = roomy;
    guarded.connect_filter = [admits_proxy, port = proxy.port()](const asio::ip::tcp::endpoint& e) {
      return (admits_proxy && e.port() == port) || http::client::is_public_endpoint(e);
    };
    for (const char* url : {"https://10.0.0.5/", "https://127.0.0.1:8443/x", "https://[::1]/", "http://169.254.169.254/latest",
                            "https://[64:ff9b::a9fe:a9fe]/", "https://internal.test/", "https://mixed.test/"}) {
      const Reply r = run(client.get(url, guarded));
      EXPECT_TRUE(r.address_refused) << url;
      EXPECT_EQ(r.failure, "the address the host resolved to is not allowed") << url;
      EXPECT_EQ(proxy.connection_count(), 0u) << url;
    }

    // Names that resolve nowhere, or only to public addresses, are the proxy's to reach.
    for (const auto& [url, target] : std::vector<std::pair<std::string, std::string>>{
             {"https://idp.invalid/.well-known/openid-configuration", "idp.invalid:443"},
             {"https://public.test:8443/", "public.test:8443"},
             {"http://idp.invalid/keys", "http://idp.invalid/keys"}}) {
      proxy.clear();
      const Reply r = run(client.get(url, guarded));
      EXPECT_FALSE(r.address_refused) << url;
      ASSERT_EQ(proxy.request_count(), 1u) << url;
      EXPECT_EQ(proxy.requests()[0].method, target.starts_with("http:") ? "GET" : "CONNECT") << url;
      EXPECT_EQ(proxy.requests()[0].target, target);
    }
  }
}

TEST(HttpClient, BehindAProxyTheSystemResolverJudgesNames) {
  test::FakeHttpServer proxy;
  http::client::Proxies proxies;
  proxies.https = proxy.base_url();
  const Client client({}, proxies);
  Limits guarded = roomy;
  guarded.connect_filter = http::client::is_public_endpoint;
  const Reply r = run(client.get("https://localhost/", guarded));
  EXPECT_TRUE(r.address_refused);
  EXPECT_EQ(proxy.connection_count(), 0u);
}

TEST(HttpClient, WithoutTheGuardTheProxyCarriesEveryRequest) {
  test::FakeHttpServer proxy;
  proxy.on_request([](const test::RecordedRequest& req) {
    return req.method == "CONNECT" ? test::reply(403) : test::reply(200, "via " + req.target);
  });
  const Client client = proxied_client(proxy);
  Reply r = run(client.get("http://10.0.0.5/keys", roomy));
  ASSERT_FALSE(r.failure) << *r.failure;
  EXPECT_EQ(r.body, "via http://10.0.0.5/keys");
  r = run(client.get("https://169.254.169.254/", roomy));
  EXPECT_TRUE(r.failure);
  EXPECT_FALSE(r.address_refused);
  ASSERT_EQ(proxy.request_count(), 2u);
  EXPECT_EQ(proxy.requests()[1].target, "169.254.169.254:443");
}

// A redirect's host would reach the proxy unjudged, so a guarded request through one follows none.
TEST(HttpClient, BehindAProxyAGuardedRequestFollowsNoRedirect) {
  test::FakeHttpServer proxy;
  proxy.on_request([](const test::RecordedRequest& req) {
    if (req.target != "http://public.test/start") return test::reply(200, "moved");
    auto r = test::reply(302, "", "");
    r.headers = {{"Location", "http://10.0.0.5/"}};
    return r;
  });
  const Client client = proxied_client(proxy, test_names);
  Limits follow = roomy;
  follow.max_redirects = 3;
  Limits guarded = follow;
  guarded.connect_filter = http::client::is_public_endpoint;

  Reply r = run(client.get("http://public.test/start", guarded));
  EXPECT_EQ(r.status, 302);
  EXPECT_EQ(proxy.request_count(), 1u);

  r = run(client.get("http://public.test/start", follow));
  EXPECT_EQ(r.status, 200);
  ASSERT_EQ(proxy.request_count(), 3u);
  EXPECT_EQ(proxy.requests()[2].target, "http://10.0.0.5/");
}

// A host that no_proxy names connects directly, and its socket is judged as without a proxy.
TEST(HttpClient, NoProxyHostsGoDirectUnderTheSocketCheck) {
  test::FakeHttpServer proxy, target;
  const Client client = proxied_client(proxy, {}, "example.test, 127.0.0.0/8");
  Reply r = run(client.get(target.base_url() + "/direct", roomy));
  ASSERT_FALSE(r.failure) << *r.failure;
  EXPECT_EQ(target.request_count(), 1u);

  Limits guarded = roomy;
  guarded.connect_filter = http::client::is_public_endpoint;
  r = run(client.get(target.base_url() + "/direct", guarded));
  EXPECT_TRUE(r.address_refused);
  EXPECT_EQ(target.connection_count(), 1u);
  EXPECT_EQ(proxy.connection_count(), 0u);
}

TEST(HttpClient, StatusLine) {
  EXPECT_EQ(http::client::status_line(404), "404 Not Found");
  EXPECT_EQ(http::client::status_line(503), "503 Service Unavailable");
  EXPECT_EQ(http::client::status_line(299), "299");
  EXPECT_EQ(http::client::status_line(0), "0");
}
