#include <gtest/gtest.h>

#include <curl/curl.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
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
#include <fstream>
#include <iterator>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>
#include <vector>

#include <unistd.h>

#include "http/client.hpp"
#include "pg/pool.hpp"
#include "support/database.hpp"
#include "support/db_fixture.hpp"
#include "support/fake_http_server.hpp"
#include "support/fake_idp.hpp"
#include "util/blocking.hpp"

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

// A fresh self-signed certificate for `san` (127.0.0.1 by default) that no system store holds,
// written as a PEM file and into a directory under its subject hash, the two forms OpenSSL looks up.
struct PrivateCa {
  std::filesystem::path dir;
  std::string cert_file, key_file, hashed_dir;

  explicit PrivateCa(const std::string& san = "IP:127.0.0.1") {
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
                              std::pair{NID_subject_alt_name, san.c_str()}}) {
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

// Listens on 127.0.0.1 and hands each connection, one at a time, to `serve` on a thread of its own.
class LoopbackListener {
 public:
  explicit LoopbackListener(std::function<void(asio::ip::tcp::socket&)> serve) : serve_(std::move(serve)) {
    acceptor_.open(asio::ip::tcp::v4());
    acceptor_.bind({asio::ip::make_address("127.0.0.1"), 0});
    acceptor_.listen();
    thread_ = std::thread([this] { run(); });
  }
  ~LoopbackListener() {
    stop_ = true;
    boost::system::error_code ec;
    asio::ip::tcp::socket wake(io_);
    wake.connect(acceptor_.local_endpoint(), ec);
    thread_.join();
  }
  std::string port() const { return std::to_string(acceptor_.local_endpoint().port()); }

 private:
  void run() {
    while (!stop_) {
      boost::system::error_code ec;
      asio::ip::tcp::socket socket(io_);
      acceptor_.accept(socket, ec);
      if (ec || stop_) return;
      serve_(socket);
    }
  }

  std::function<void(asio::ip::tcp::socket&)> serve_;
  asio::io_context io_;
  asio::ip::tcp::acceptor acceptor_{io_};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// A loopback HTTPS server under that certificate: answers "ok" to one request per connection.
class TlsServer {
 public:
  explicit TlsServer(const PrivateCa& ca) : tls_(context_for(ca)) {}
  std::string url() const { return "https://127.0.0.1:" + listener_.port() + "/"; }

 private:
  static asio::ssl::context context_for(const PrivateCa& ca) {
    asio::ssl::context tls(asio::ssl::context::tls_server);
    tls.use_certificate_chain_file(ca.cert_file);
    tls.use_private_key_file(ca.key_file, asio::ssl::context::pem);
    return tls;
  }

  void serve(asio::ip::tcp::socket& socket) {
    boost::system::error_code ec;
    asio::ssl::stream<asio::ip::tcp::socket&> stream(socket, tls_);
    stream.handshake(asio::ssl::stream_base::server, ec);
    if (ec) return;  // a client that does not trust the certificate gives up here
    std::string head;
    asio::read_until(stream, asio::dynamic_buffer(head), "\r\n\r\n", ec);
    asio::write(stream, asio::buffer(std::string_view("HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok")),
                ec);
    stream.shutdown(ec);
  }

  asio::ssl::context tls_;
  LoopbackListener listener_{[this](asio::ip::tcp::socket& socket) { serve(socket); }};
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
    for (int i = 0; i < 2; ++i) {  // the second from the store the first read
      const Reply r = run(client.get(server.url(), roomy));
      ASSERT_FALSE(r.failure) << *r.failure;
      EXPECT_EQ(r.status, 200);
      EXPECT_EQ(r.body, "ok");
    }
  }
}

// A trusted authority vouches only for the names it signed: a certificate for another address is
// refused. A file of authorities that cannot be read fails each request, as libcurl's own reading does.
TEST(HttpClient, TheStoreOfAuthoritiesLeavesVerificationAsStrict) {
  const PrivateCa elsewhere("IP:127.0.0.2");
  TlsServer server(elsewhere);
  const Client client(http::client::Trust{elsewhere.cert_file, std::nullopt});
  const Reply r = run(client.get(server.url(), roomy));
  ASSERT_TRUE(r.failure);
  EXPECT_NE(r.failure->find("127.0.0.1"), std::string::npos) << *r.failure;

  const Client missing(http::client::Trust{elsewhere.dir.string() + "/absent.pem", std::nullopt});
  const Reply unread = run(missing.get(server.url(), roomy));
  ASSERT_TRUE(unread.failure);
  EXPECT_EQ(*unread.failure, "Problem with the SSL CA cert (path? access rights?): error setting certificate file: " +
                                 elsewhere.dir.string() + "/absent.pem");
  EXPECT_FALSE(unread.server_refused());
}

namespace {

void write_file(const std::string& path, const std::string& text) {
  const std::string next = path + ".next";
  FILE* f = std::fopen(next.c_str(), "w");
  ASSERT_NE(f, nullptr);
  std::fwrite(text.data(), 1, text.size(), f);
  std::fclose(f);
  std::filesystem::rename(next, path);
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace

// The store is read again once its file changes: an authority taken out of the file is no longer
// trusted, and one put back is trusted again, each within a few seconds.
TEST(HttpClient, TheStoreOfAuthoritiesIsReadAgainWhenItsFileChanges) {
  const PrivateCa ca, other;
  TlsServer server(ca);
  const std::string file = ca.dir.string() + "/trusted.pem";
  write_file(file, read_file(ca.cert_file));
  const Client client(http::client::Trust{file, std::nullopt});
  const Reply first = run(client.get(server.url(), roomy));
  ASSERT_FALSE(first.failure) << *first.failure;

  auto until = [&](bool trusted) {
    for (int i = 0; i < 100; ++i) {
      const Reply r = run(client.get(server.url(), roomy));
      if (!r.failure == trusted) return true;
      std::this_thread::sleep_for(100ms);
    }
    return false;
  };
  write_file(file, read_file(other.cert_file));
  EXPECT_TRUE(until(false)) << "still trusted 10 s after its authority left the file";
  write_file(file, read_file(other.cert_file) + read_file(ca.cert_file));
  EXPECT_TRUE(until(true)) << "not trusted 10 s after its authority came back";
}

namespace {

// CPU seconds the outgoing client's loop thread has used (utime and stime of /proc); none before
// the loop runs.
std::optional<double> loop_cpu_seconds() {
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::string name;
    std::getline(std::ifstream(task.path() / "comm"), name);
    if (name != "http-client") continue;
    const std::string stat = read_file((task.path() / "stat").string());
    // Past the command's parenthesis: field 3 (the state) onwards; utime and stime are 14 and 15.
    std::istringstream fields(stat.substr(stat.rfind(')') + 2));
    std::string skip;
    for (int field = 3; field < 14; ++field) fields >> skip;
    long long user = 0, system = 0;
    fields >> user >> system;
    return static_cast<double>(user + system) / static_cast<double>(::sysconf(_SC_CLK_TCK));
  }
  return std::nullopt;
}

}  // namespace

// TLS connections verify against the store read once: with the system's authorities in the file
// beside the test's own, a connection costs the client's loop little more than with the test's
// alone (reading the system's ~140 for each connection cost many times the handshake). The loop
// thread's CPU, not wall time.
TEST(HttpClient, ATlsConnectionReadsNoAuthoritiesOfItsOwn) {
  char* system_file = nullptr;
  CURL* h = curl_easy_init();
  ASSERT_NE(h, nullptr);
  curl_easy_getinfo(h, CURLINFO_CAINFO, &system_file);
  const std::string system_bundle = system_file ? system_file : "";
  curl_easy_cleanup(h);
  if (system_bundle.empty() || !std::filesystem::exists(system_bundle)) GTEST_SKIP() << "no system bundle";
  const std::string system_text = read_file(system_bundle);
  std::size_t authorities = 0;
  for (auto at = system_text.find("BEGIN CERTIFICATE"); at != std::string::npos;
       at = system_text.find("BEGIN CERTIFICATE", at + 1))
    ++authorities;

  const PrivateCa ca;
  TlsServer server(ca);
  const std::string bundle = ca.dir.string() + "/bundle.pem";
  write_file(bundle, system_text + read_file(ca.cert_file));
  constexpr int connections = 500;
  auto per_connection = [&](const std::string& file) -> double {
    const Client client(http::client::Trust{file, std::nullopt});
    const Reply first = run(client.get(server.url(), roomy));  // the store is read here, once
    EXPECT_FALSE(first.failure) << first.failure.value_or("");
    const std::optional<double> before = loop_cpu_seconds();
    EXPECT_TRUE(before);
    for (int i = 0; i < connections; ++i) {
      const Reply r = run(client.get(server.url(), roomy));
      EXPECT_FALSE(r.failure) << r.failure.value_or("");
      if (r.failure) return 0;
    }
    return (loop_cpu_seconds().value_or(0) - before.value_or(0)) / connections;
  };
  const double alone = per_connection(ca.cert_file);
  const double with_system = per_connection(bundle);
  std::printf("client loop CPU per TLS connection: %.3f ms trusting the test's authority alone, %.3f ms with the "
              "system's %zu beside it (%.2fx)\n",
              alone * 1000, with_system * 1000, authorities, with_system / alone);
  RecordProperty("cpu_ms_one_authority", std::to_string(alone * 1000));
  RecordProperty("cpu_ms_system_bundle", std::to_string(with_system * 1000));
  EXPECT_GT(alone, 0);
  EXPECT_LT(with_system, 3 * alone);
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

// The transfer waits in the loop: the caller's single I/O thread keeps serving other work meanwhile,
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

// The names a client's guard looked up, in order.
using Asked = std::shared_ptr<std::vector<std::string>>;

// A client whose proxy for both schemes is `proxy`, and whose guard looks names up in `names` alone,
// so that no test reaches a real resolver.
Client proxied_client(std::string proxy, std::map<std::string, std::vector<std::string>> names = {},
                      std::string no_proxy = "", Asked asked = nullptr) {
  http::client::Proxies proxies;
  proxies.https = proxies.http = std::move(proxy);
  proxies.no_proxy = std::move(no_proxy);
  proxies.lookup = [names = std::move(names), asked](const std::string& host, std::chrono::milliseconds) {
    if (asked) asked->push_back(host);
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
    {"pinned.test", {"127.0.0.2"}},
};

// Refused under the guard before any proxy hears of them. The names under test_names are looked up
// without their trailing dots; the localhost names, which a lookup may know nothing of while the
// proxy maps them to loopback, are never looked up.
const char* const refused_urls[] = {
    "https://10.0.0.5/", "https://127.0.0.1:8443/x", "https://[::1]/", "http://169.254.169.254/latest",
    "https://[64:ff9b::a9fe:a9fe]/", "https://internal.test/", "https://mixed.test/",
    "https://127.0.0.1./", "https://10.0.0.5../", "https://internal.test./", "https://[::1]./",
    "https://[::1]..:8443/x", "https://0x7f.1./", "https://2130706433.:8443/", "https://user@[fd00::7].:1/",
    "https://localhost/", "http://localhost./keys", "https://LocalHost../", "https://idp.localhost/",
    "https://a.b.LOCALHOST./",
};
const std::vector<std::string> refused_lookups{"internal.test", "mixed.test", "internal.test"};

const char* const refused_text = "the address the host resolved to is not allowed";

// A loopback SOCKS4 and SOCKS5 proxy that records where each request asks to go ("127.0.0.2:443",
// "idp.invalid:443", "[::1]:443"), then refuses it.
class SocksProxy {
 public:
  std::string url(const std::string& scheme) const { return scheme + "://127.0.0.1:" + listener_.port(); }
  std::size_t connection_count() const {
    std::lock_guard lock(mutex_);
    return connections_;
  }
  std::vector<std::string> destinations() const {
    std::lock_guard lock(mutex_);
    return destinations_;
  }

 private:
  void serve(asio::ip::tcp::socket& socket) {
    {
      std::lock_guard lock(mutex_);
      ++connections_;
    }
    char version = 0;
    const auto destination = read_request(socket, version);
    if (!destination) return;
    {
      std::lock_guard lock(mutex_);
      destinations_.push_back(*destination);
    }
    const std::string_view no = version == 5 ? std::string_view("\x05\x05\x00\x01\0\0\0\0\0\0", 10)
                                             : std::string_view("\x00\x5b\0\0\0\0\0\0", 8);
    boost::system::error_code ec;
    asio::write(socket, asio::buffer(no), ec);
  }

  static std::optional<std::string> read_request(asio::ip::tcp::socket& socket, char& version) {
    boost::system::error_code ec;
    auto read = [&](std::size_t n) {
      std::string bytes(n, '\0');
      asio::read(socket, asio::buffer(bytes), ec);
      return bytes;
    };
    auto read_to_nul = [&] {
      std::string out;
      char c = 0;
      while (asio::read(socket, asio::buffer(&c, 1), ec) == 1 && c != '\0') out += c;
      return out;
    };
    auto byte = [](const std::string& s, std::size_t i) { return static_cast<unsigned char>(s[i]); };
    auto v4 = [&](const std::string& s, std::size_t at) {
      return asio::ip::address_v4({byte(s, at), byte(s, at + 1), byte(s, at + 2), byte(s, at + 3)}).to_string();
    };
    version = read(1)[0];
    std::string host, port;
    if (version == 5) {
      read(byte(read(1), 0));  // the methods offered: none is asked for
      asio::write(socket, asio::buffer(std::string_view("\x05\x00", 2)), ec);
      const std::string head = read(4);  // version, command, reserved, address type
      if (ec) return std::nullopt;
      if (head[3] == 1) {
        host = v4(read(4), 0);
      } else if (head[3] == 3) {
        host = read(byte(read(1), 0));
      } else if (head[3] == 4) {
        asio::ip::address_v6::bytes_type b;
        const std::string raw = read(16);
        std::copy(raw.begin(), raw.end(), b.begin());
        host = "[" + asio::ip::address_v6(b).to_string() + "]";
      }
      port = read(2);
    } else if (version == 4) {
      const std::string head = read(7);  // command, port, address
      read_to_nul();                     // user id
      port = head.substr(1, 2);
      host = v4(head, 3);
      // SOCKS4a: an address 0.0.0.x, x not 0, says a name follows.
      if (host.starts_with("0.0.0.") && host != "0.0.0.0") host = read_to_nul();
    }
    if (ec || host.empty()) return std::nullopt;
    return host + ":" + std::to_string(byte(port, 0) << 8 | byte(port, 1));
  }

  mutable std::mutex mutex_;
  std::size_t connections_ = 0;
  std::vector<std::string> destinations_;
  LoopbackListener listener_{[this](asio::ip::tcp::socket& socket) { serve(socket); }};
};

}  // namespace

// The proxy's own address is never judged: on loopback here it stands for the usual proxy on a
// private address, and a filter that admits it stands for one on a public address.
TEST(HttpClient, BehindAProxyTheGuardJudgesTheHostBeforeTheProxyHearsOfIt) {
  for (const bool admits_proxy : {false, true}) {
    SCOPED_TRACE(admits_proxy ? "public proxy" : "private proxy");
    test::FakeHttpServer proxy;
    proxy.respond(test::reply(403));
    const auto asked = std::make_shared<std::vector<std::string>>();
    const Client client = proxied_client(proxy.base_url(), test_names, "", asked);
    Limits guarded = roomy;
    guarded.connect_filter = [admits_proxy, port = proxy.port()](const asio::ip::tcp::endpoint& e) {
      return (admits_proxy && e.port() == port) || http::client::is_public_endpoint(e);
    };
    for (const char* url : refused_urls) {
      const Reply r = run(client.get(url, guarded));
      EXPECT_TRUE(r.address_refused) << url;
      EXPECT_EQ(r.failure, refused_text) << url;
      EXPECT_EQ(proxy.connection_count(), 0u) << url;
    }
    EXPECT_EQ(*asked, refused_lookups);

    // Names that resolve nowhere, or only to public addresses, are the proxy's to reach, as it was
    // asked for them.
    for (const auto& [url, target] : std::vector<std::pair<std::string, std::string>>{
             {"https://idp.invalid/.well-known/openid-configuration", "idp.invalid:443"},
             {"https://public.test:8443/", "public.test:8443"},
             {"https://public.test./", "public.test.:443"},
             {"https://localhost.example/", "localhost.example:443"},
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

// socks4://, socks:// and socks5:// proxies take an address that libcurl resolves, and a second lookup
// may answer otherwise than the guard's: libcurl is handed the guard's. socks4a:// and socks5h://
// proxies take the name, as an HTTP proxy does.
TEST(HttpClient, BehindASocksProxyTheGuardJudgesTheHostAndLibcurlUsesWhatItJudged) {
  // 127.0.0.2 stands for a public address: the SOCKS request names it, and nothing connects to it.
  Limits guarded = roomy;
  guarded.connect_filter = [](const asio::ip::tcp::endpoint& e) {
    return e.address() == asio::ip::make_address("127.0.0.2") || http::client::is_public_endpoint(e);
  };
  struct Case {
    const char* url;
    // Where the proxy is asked to go, by a proxy that takes addresses and by one that takes names;
    // null: the name does not resolve and the proxy hears nothing.
    const char* by_address;
    const char* by_name;
  } cases[] = {
      {"https://pinned.test:8443/", "127.0.0.2:8443", "pinned.test:8443"},
      {"http://pinned.test./keys", "127.0.0.2:80", "pinned.test.:80"},
      {"https://127.0.0.2/", "127.0.0.2:443", "127.0.0.2:443"},
      {"https://idp.invalid/", nullptr, "idp.invalid:443"},
  };
  for (const auto& [scheme, by_address] : std::vector<std::pair<std::string, bool>>{
           {"socks5", true}, {"socks", true}, {"socks4", true}, {"SOCKS5", true}, {"socks5h", false}, {"socks4a", false}}) {
    SCOPED_TRACE(scheme);
    SocksProxy socks;
    const auto asked = std::make_shared<std::vector<std::string>>();
    const Client client = proxied_client(socks.url(scheme), test_names, "", asked);
    for (const char* url : refused_urls) {
      const Reply r = run(client.get(url, guarded));
      EXPECT_TRUE(r.address_refused) << url;
      EXPECT_EQ(r.failure, refused_text) << url;
    }
    EXPECT_EQ(socks.connection_count(), 0u);
    EXPECT_EQ(*asked, refused_lookups);

    std::vector<std::string> expected;
    for (const auto& c : cases) {
      const Reply r = run(client.get(c.url, guarded));
      ASSERT_TRUE(r.failure) << c.url;  // the proxy refuses every request
      EXPECT_FALSE(r.address_refused) << c.url;
      if (const char* where = by_address ? c.by_address : c.by_name) {
        expected.push_back(where);
      } else {
        EXPECT_EQ(r.failure_summary, "Couldn't resolve host name") << c.url;
        EXPECT_EQ(r.failure, "Couldn't resolve host name: Could not resolve host: idp.invalid") << c.url;
      }
    }
    EXPECT_EQ(socks.destinations(), expected);
    EXPECT_EQ(socks.connection_count(), expected.size());
  }
}

// Whatever the system resolver says of them, which for a name with a trailing dot or under
// localhost is often nothing.
TEST(HttpClient, BehindAProxyLocalhostNamesAreRefusedWithoutTheSystemResolver) {
  test::FakeHttpServer proxy;
  http::client::Proxies proxies;
  proxies.https = proxy.base_url();
  const Client client({}, proxies);
  Limits guarded = roomy;
  guarded.connect_filter = http::client::is_public_endpoint;
  for (const char* url : {"https://localhost/", "https://localhost./", "https://idp.localhost/"}) {
    const Reply r = run(client.get(url, guarded));
    EXPECT_TRUE(r.address_refused) << url;
  }
  EXPECT_EQ(proxy.connection_count(), 0u);
}

// The operator's allowance (no guard) lets a provider on this host be named localhost.
TEST(HttpClient, DirectlyTheGuardRefusesLocalhostNamesBeforeAnyLookup) {
  test::FakeHttpServer fake;
  const std::string port = std::to_string(fake.port());
  Limits guarded = roomy;
  guarded.connect_filter = http::client::is_public_endpoint;
  for (const std::string host : {"localhost", "LocalHost", "localhost.", "localhost..", "idp.localhost", "a.b.LOCALHOST."}) {
    const Reply r = get("http://" + host + ":" + port + "/", guarded);
    EXPECT_TRUE(r.address_refused) << host;
    EXPECT_EQ(r.failure, refused_text) << host;
  }
  EXPECT_EQ(fake.connection_count(), 0u);

  const Reply r = get("http://localhost:" + port + "/", roomy);
  ASSERT_FALSE(r.failure) << *r.failure;
  EXPECT_EQ(r.status, 200);
}

// A host that is an address once its trailing dots are stripped is that address: the guard
// refuses it with its own text before any connection, and without the guard it is fetched from
// that address. None of these is a name to look up.
TEST(HttpClient, DirectlyAnAddressWithTrailingDotsIsThatAddress) {
  test::FakeHttpServer fake;
  const std::string port = std::to_string(fake.port());
  Limits guarded = roomy;
  guarded.connect_filter = http::client::is_public_endpoint;
  for (const std::string host : {"127.0.0.1.", "127.0.0.1..", "[::1].", "[::1]..", "0x7f.1.", "2130706433.", "127.1."}) {
    for (const std::string scheme : {"https", "http"}) {
      const Reply r = get(scheme + "://" + host + ":" + port + "/", guarded);
      EXPECT_TRUE(r.address_refused) << scheme << " " << host;
      EXPECT_EQ(r.failure, refused_text) << scheme << " " << host;
    }
  }
  EXPECT_EQ(fake.connection_count(), 0u);

  for (const std::string host : {"127.0.0.1.", "127.0.0.1..", "0x7f.1.", "2130706433."}) {
    const Reply r = get("http://" + host + ":" + port + "/keys", roomy);
    ASSERT_FALSE(r.failure) << host << ": " << *r.failure;
    EXPECT_EQ(r.status, 200) << host;
  }
  ASSERT_EQ(fake.request_count(), 4u);
  EXPECT_EQ(fake.requests()[0].header("Host"), "127.0.0.1:" + port);
}

// Threads of this process now.
std::size_t thread_count() {
  return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator("/proc/self/task"),
                                                std::filesystem::directory_iterator()));
}

// Requests held by peers that read them and never answer until `release`: `per_peer` to each of
// `peers` loopback servers, each a destination of its own. They run on an I/O thread of their own,
// all for one vault unless `limits` names another.
struct Hog {
  Hog(std::size_t peers, std::size_t per_peer, Limits limits = {30s, 30s, 64 * 1024, 0, {}}) {
    for (std::size_t p = 0; p < peers; ++p) {
      servers.push_back(std::make_unique<test::FakeHttpServer>());
      servers.back()->respond(held_reply("late", gate));
    }
    for (auto& server : servers) {
      for (std::size_t i = 0; i < per_peer; ++i)
        replies.push_back(asio::co_spawn(io, client.get(server->base_url(), limits), asio::use_future));
    }
    runner = std::thread([this] { io.run(); });
  }
  ~Hog() {
    release();
    guard.reset();
    runner.join();
  }
  std::size_t reached() const {
    std::size_t n = 0;
    for (const auto& server : servers) n += server->request_count();
    return n;
  }
  // Waits until `n` of the requests have reached their peers.
  bool wait_reached(std::size_t n) const {
    for (int i = 0; i < 3000 && reached() < n; ++i) std::this_thread::sleep_for(10ms);
    return reached() >= n;
  }
  void release() {
    gate->open();
    for (auto& f : replies) {
      if (f.valid()) finished.push_back(f.get());
    }
  }

  const Client client;
  std::shared_ptr<test::Gate> gate = std::make_shared<test::Gate>();
  std::vector<std::unique_ptr<test::FakeHttpServer>> servers;
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> guard = asio::make_work_guard(io);
  std::vector<std::future<Reply>> replies;
  std::vector<Reply> finished;
  std::thread runner;
};

long ms_since(std::chrono::steady_clock::time_point start) {
  return static_cast<long>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
}

// Many requests in flight hold a socket each and no thread: with 200 held by their peers the
// process has a thread or two more than before, a database connection opens meanwhile, and all
// of them end once the peers answer.
TEST(HttpClient, TwoHundredHeldRequestsHoldNoThreadEach) {
  util::Slots& slots = util::outgoing_slots();
  ASSERT_GE(slots.count(), 200u);
  const std::size_t before = thread_count();
  Hog hog(8, 25);
  const std::size_t servers_threads = 8;  // one for each loopback peer
  ASSERT_TRUE(hog.wait_reached(200)) << hog.reached() << " reached their peers";
  const std::size_t during = thread_count();
  std::printf("threads with 200 requests in flight: %zu more than before (of which %zu the peers')\n",
              during - before, servers_threads);
  // The hog's I/O thread, the peers', and the transfers' loop.
  EXPECT_LE(during, before + servers_threads + 1 + 3);
  EXPECT_EQ(slots.in_use(), 200u);
  EXPECT_EQ(slots.waiting(), 0u);

  {
    asio::io_context db_io;
    pg::PoolOptions options;
    options.max_connections = 1;
    auto pool = pg::Pool::create(db_io.get_executor(), test::test_database_url(), options);
    const std::string opened = test::run_async(db_io, [&]() -> asio::awaitable<std::string> {
      auto rows = co_await pool->query("SELECT 'open'");
      co_return rows[0].get<std::string>(0);
    }, 1);
    EXPECT_EQ(opened, "open");
  }

  hog.release();
  ASSERT_EQ(hog.finished.size(), 200u);
  for (const Reply& r : hog.finished) {
    ASSERT_FALSE(r.failure) << *r.failure;
    EXPECT_EQ(r.body, "late");
  }
  EXPECT_EQ(slots.in_use(), 0u);
}

// One destination holds at most its share of the slots: past it its own requests wait, and a
// request for another destination starts at once.
TEST(HttpClient, ADestinationThatHoldsItsShareLeavesTheOthersTheirSlots) {
  util::Slots& slots = util::outgoing_slots();
  const std::size_t share = util::outgoing_per_destination;
  ASSERT_LT(share, slots.count() / 4);
  Hog hog(1, share + 10);
  ASSERT_TRUE(hog.wait_reached(share));
  for (int i = 0; i < 1000 && slots.waiting() < 10; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(slots.waiting(), 10u);
  EXPECT_EQ(hog.reached(), share);

  test::FakeHttpServer other;
  other.respond(test::reply(200, "fresh"));
  const auto start = std::chrono::steady_clock::now();
  const Reply r = get(other.base_url(), short_wait);
  std::printf("another destination's request took %ld ms while one destination held %zu\n", ms_since(start), share);
  ASSERT_FALSE(r.failure) << *r.failure;
  EXPECT_EQ(r.body, "fresh");
  EXPECT_EQ(hog.reached(), share);

  hog.release();
  for (const Reply& held : hog.finished) {
    ASSERT_FALSE(held.failure) << *held.failure;
    EXPECT_EQ(held.body, "late");
  }
  EXPECT_EQ(hog.servers[0]->request_count(), share + 10);
}

// With every slot held, a request whose time runs out in line never starts and says that the
// server is the one refusing; one that gets a slot late still has its whole time for the peer.
TEST(HttpClient, AWaitInLineIsTheServersAndTakesNothingFromTheTransfer) {
  util::Slots& slots = util::outgoing_slots();
  const std::size_t share = util::outgoing_per_destination;
  ASSERT_EQ(slots.count() % share, 0u);
  Hog hog(slots.count() / share, share);
  ASSERT_TRUE(hog.wait_reached(slots.count()));
  EXPECT_EQ(slots.in_use(), slots.count());

  test::FakeHttpServer later;
  later.respond(test::reply(200, "fresh"));
  const auto start = std::chrono::steady_clock::now();
  const Reply refused = get(later.base_url(), short_wait);
  ASSERT_TRUE(refused.failure);
  EXPECT_TRUE(refused.waited_out_line);
  EXPECT_FALSE(refused.address_refused);
  EXPECT_EQ(*refused.failure, "the server has too many outgoing requests in flight: waited 1500 ms for a turn");
  EXPECT_EQ(refused.failure_summary, "the server has too many outgoing requests in flight");
  EXPECT_GE(ms_since(start), 1400);
  EXPECT_EQ(later.connection_count(), 0u);

  // The peer answers 4 s after the request reaches it, which the 6 s limit allows only if the 3 s
  // spent in line are not taken from it.
  auto slow_gate = std::make_shared<test::Gate>();
  later.respond(held_reply("slow", slow_gate));
  std::thread answer([&] {
    if (later.wait_for_requests(1, 30s)) std::this_thread::sleep_for(4s);
    slow_gate->open();
  });
  const Limits six_seconds{6s, 6s, 64 * 1024, 0, {}};
  auto slow = std::async(std::launch::async, [&] { return get(later.base_url(), six_seconds); });
  for (int i = 0; i < 1000 && slots.waiting() == 0; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(slots.waiting(), 1u);
  std::this_thread::sleep_for(3s);
  hog.release();
  const Reply r = slow.get();
  answer.join();
  ASSERT_FALSE(r.failure) << *r.failure;
  EXPECT_FALSE(r.waited_out_line);
  EXPECT_EQ(r.body, "slow");
}

// With every slot held by one vault's requests hung on their peers, a request of a vault that has
// used less cuts the one that has hung longest, once it has hung 2 s, and is answered: the cut one
// fails as the server's refusal.
TEST(HttpClient, ARequestOfAVaultThatHasUsedLessCutsTheHeaviestVaultsLongestHungRequest) {
  util::Slots& slots = util::outgoing_slots();
  const std::size_t share = util::outgoing_per_destination;
  test::FakeHttpServer light;
  light.respond(test::reply(200, "answered"));
  Limits hogs = {30s, 30s, 64 * 1024, 0, {}};
  hogs.tenant = "hog-vault";
  Hog hog(slots.count() / share, share, hogs);
  ASSERT_TRUE(hog.wait_reached(slots.count()));
  Limits lights = roomy;
  lights.tenant = "light-vault";
  const auto start = std::chrono::steady_clock::now();
  const Reply r = get(light.base_url(), lights);
  const long took = ms_since(start);
  std::printf("a request of a vault that had used none took %ld ms with every slot hung\n", took);
  ASSERT_FALSE(r.failure) << *r.failure;
  EXPECT_EQ(r.body, "answered");
  EXPECT_LT(took, 8000);

  // The cut one's failure reaches its caller through the hog's own loop, which may come after the
  // light one's answer; the rest stay held by their gate.
  std::vector<std::size_t> ended;
  for (int wait = 0; wait < 1000 && ended.empty(); ++wait) {
    if (wait > 0) std::this_thread::sleep_for(10ms);
    for (std::size_t i = 0; i < hog.replies.size(); ++i) {
      if (hog.replies[i].wait_for(0s) == std::future_status::ready) ended.push_back(i);
    }
  }
  ASSERT_EQ(ended.size(), 1u);
  const Reply cut = hog.replies[ended[0]].get();
  ASSERT_TRUE(cut.failure);
  EXPECT_TRUE(cut.cut);
  EXPECT_TRUE(cut.server_refused());
  EXPECT_FALSE(cut.waited_out_line);
  EXPECT_EQ(cut.failure_summary, "the server has too many outgoing requests in flight");
  const std::string prefix = "the server has too many outgoing requests in flight: cut after ";
  ASSERT_EQ(cut.failure->rfind(prefix, 0), 0u) << *cut.failure;
  // Counted from when its caller resumed, a moment after its slot was taken.
  EXPECT_GE(std::stol(cut.failure->substr(prefix.size())), 1900) << *cut.failure;
  EXPECT_TRUE(cut.failure->ends_with(" ms for a vault that has used less")) << *cut.failure;
  EXPECT_GT(slots.charge("hog-vault"), slots.charge("light-vault"));
}

// A loopback peer that reads each request and holds its answer, "late", until `gate` opens.
struct HungPeer {
  HungPeer() { server.respond(held_reply("late", gate)); }
  std::shared_ptr<test::Gate> gate = std::make_shared<test::Gate>();
  test::FakeHttpServer server;
};

// A caller that goes away ends its transfer: it gets operation_aborted and the slot is free at once.
TEST(HttpClient, ACancelledCallerEndsItsTransfer) {
  HungPeer peer;
  test::FakeHttpServer& hung = peer.server;
  util::Slots& slots = util::outgoing_slots();
  const Client client;
  asio::io_context io;
  auto guard = asio::make_work_guard(io);
  std::thread runner([&io] { io.run(); });
  asio::cancellation_signal cancel;
  auto cancelled = asio::co_spawn(io, client.get(hung.base_url(), roomy),
                                  asio::bind_cancellation_slot(cancel.slot(), asio::use_future));
  ASSERT_TRUE(hung.wait_for_requests(1));
  EXPECT_EQ(slots.in_use(), 1u);
  asio::post(io, [&cancel] { cancel.emit(asio::cancellation_type::terminal); });
  try {
    cancelled.get();
    ADD_FAILURE() << "the cancelled request ended without an error";
  } catch (const boost::system::system_error& e) {
    EXPECT_EQ(e.code(), asio::error::operation_aborted);
  }
  EXPECT_EQ(slots.in_use(), 0u);
  peer.gate->open();
  guard.reset();
  runner.join();
  const Reply after = get(hung.base_url());
  ASSERT_FALSE(after.failure) << *after.failure;
  EXPECT_EQ(after.body, "late");
}

// A context that goes while its transfer waits on the peer takes the transfer with it: the slot is
// free at once and nothing is handed to the context that is gone.
TEST(HttpClient, AContextThatGoesTakesItsTransfersWithIt) {
  HungPeer peer;
  test::FakeHttpServer& hung = peer.server;
  util::Slots& slots = util::outgoing_slots();
  const Client client;
  {
    auto io = std::make_unique<asio::io_context>();
    for (int i = 0; i < 3; ++i) asio::co_spawn(*io, client.get(hung.base_url(), roomy), asio::detached);
    std::thread runner([&io] { io->run(); });
    ASSERT_TRUE(hung.wait_for_requests(3));
    EXPECT_EQ(slots.in_use(), 3u);
    io->stop();
    runner.join();
    io.reset();
  }
  EXPECT_EQ(slots.in_use(), 0u);
  peer.gate->open();
  const Reply after = get(hung.base_url());
  ASSERT_FALSE(after.failure) << *after.failure;
  EXPECT_EQ(after.body, "late");
}

// Past their number, takers wait in the order they asked; one whose deadline passes, or whose wait
// is cancelled, leaves the line and the next keeps its place.
TEST(OutgoingSlots, TakersWaitInLineUntilTheirDeadlineOrCancellation) {
  util::Slots slots(1);
  asio::io_context io;
  auto guard = asio::make_work_guard(io);
  std::thread runner([&io] { io.run(); });
  const auto far = std::chrono::steady_clock::now() + 60s;
  auto take = [&](std::chrono::steady_clock::time_point deadline) {
    return asio::co_spawn(io, slots.take(deadline), asio::use_future);
  };
  auto first = take(far).get();
  ASSERT_TRUE(first);
  auto second = take(far);
  asio::cancellation_signal cancel;
  auto cancelled = asio::co_spawn(io, slots.take(far), asio::bind_cancellation_slot(cancel.slot(), asio::use_future));
  auto soon = take(std::chrono::steady_clock::now() + 200ms);
  auto third = take(far);
  for (int i = 0; i < 1000 && slots.waiting() < 4; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(slots.waiting(), 4u);

  asio::post(io, [&cancel] { cancel.emit(asio::cancellation_type::terminal); });
  try {
    cancelled.get();
    ADD_FAILURE() << "the cancelled wait ended without an error";
  } catch (const boost::system::system_error& e) {
    EXPECT_EQ(e.code(), asio::error::operation_aborted);
  }
  EXPECT_FALSE(soon.get());  // its deadline passed in the line
  EXPECT_EQ(slots.waiting(), 2u);
  EXPECT_EQ(second.wait_for(0s), std::future_status::timeout);

  first.give_back();
  auto held = second.get();
  ASSERT_TRUE(held);
  EXPECT_EQ(third.wait_for(0s), std::future_status::timeout);
  held = util::Slots::Held();  // gives it back: the next in line has it
  EXPECT_TRUE(third.get());
  EXPECT_EQ(slots.in_use(), 0u);
  EXPECT_EQ(slots.waiting(), 0u);
  guard.reset();
  runner.join();
}

TEST(HttpClient, WithoutTheGuardTheProxyCarriesEveryRequest) {
  test::FakeHttpServer proxy;
  proxy.on_request([](const test::RecordedRequest& req) {
    return req.method == "CONNECT" ? test::reply(403) : test::reply(200, "via " + req.target);
  });
  const Client client = proxied_client(proxy.base_url());
  Reply r = run(client.get("http://10.0.0.5/keys", roomy));
  ASSERT_FALSE(r.failure) << *r.failure;
  EXPECT_EQ(r.body, "via http://10.0.0.5/keys");
  r = run(client.get("https://169.254.169.254/", roomy));
  EXPECT_TRUE(r.failure);
  EXPECT_FALSE(r.address_refused);
  r = run(client.get("http://localhost./keys", roomy));
  EXPECT_EQ(r.body, "via http://localhost./keys");
  ASSERT_EQ(proxy.request_count(), 3u);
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
  const Client client = proxied_client(proxy.base_url(), test_names);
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
  const Client client = proxied_client(proxy.base_url(), {}, "example.test, 127.0.0.0/8");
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
