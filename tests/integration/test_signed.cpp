/*
 * Integration tests for the layer that checks signed device requests before a route handler runs.
 * The tests send raw HTTP requests to a test server and check the layer's replies. They cover the
 * order in which the three device headers are checked, the status codes for each failure, a forged
 * key and signature pair, the body size limit, the query string being left out of the signed data,
 * and whether key case matters. They also cover how signed and public routes share paths and
 * methods, and the role queries for vault membership and admin rights.
 */
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <tuple>

#include "routes/roles.hpp"
#include "support/http_client.hpp"
#include "support/scenario.hpp"
#include "support/test_server.hpp"
#include "util/clock.hpp"
#include "util/uuid.hpp"

using namespace tessaran;

// Each test gets a new fixture, so `device` is a new signing identity that is shared only by the
// requests within one test.
class SignedLayerTest : public test::ServerSuite {
 protected:
  test::TestDevice device;
};

TEST_F(SignedLayerTest, MissingHeadersInOrder) {
  const std::string path = "/v1/account/status";
  auto h = device.sign("GET", path, "");
  struct Case {
    test::Headers headers;
    std::string answer;
  };
  // The headers are checked in a fixed order: public key, then timestamp, then signature. The
  // first one that is absent or unreadable names the reply, even if later headers are fine. Header
  // names match in any case, as the lower-case and upper-case row shows. A value with non-ASCII
  // bytes counts as missing.
  const Case cases[] = {
      {{}, "missing X-Device-Pubkey"},
      {{h[1], h[2]}, "missing X-Device-Pubkey"},
      {{h[0]}, "missing X-Timestamp"},
      {{h[0], h[2]}, "missing X-Timestamp"},
      {{h[0], h[1]}, "missing X-Signature"},
      {{{"x-device-pubkey", h[0].second}, {"X-TIMESTAMP", h[1].second}}, "missing X-Signature"},
      {{h[0], {"X-Timestamp", "12\xc3\xa9"}, h[2]}, "missing X-Timestamp"},
      {{{"X-Device-Pubkey", h[0].second + "\x80"}, h[1], h[2]}, "missing X-Device-Pubkey"},
      {{h[0], {"X-Timestamp", ""}, h[2]}, "X-Timestamp is not a valid integer"},
      {{h[0], {"X-Timestamp", "1.5"}, h[2]}, "X-Timestamp is not a valid integer"},
      {{h[0], {"X-Timestamp", "99999999999999999999"}, h[2]}, "X-Timestamp is not a valid integer"},
      {{{"X-Device-Pubkey", ""}, h[1], h[2]}, "X-Device-Pubkey must be 32 bytes"},
      {{h[0], {"X-Timestamp", "1"}, h[2]},
       "X-Timestamp is too far from server time — request rejected as a possible replay"},
  };
  for (const auto& c : cases) {
    auto r = test::http_request(port(), "GET", path, c.headers);
    EXPECT_EQ(r.body, c.answer);
    // Replies for a missing header or a bad integer get 400, and every other failure gets 401. For
    // example, "X-Device-Pubkey must be 32 bytes" and the replay message both get 401.
    EXPECT_EQ(r.status, c.answer.rfind("missing", 0) == 0 || c.answer.find("integer") != std::string::npos ? 400u : 401u)
        << c.answer;
    EXPECT_EQ(r.content_type, "text/plain; charset=utf-8");
  }
  // Control characters never get past the HTTP parser; the request is refused there.
  for (const char* bad : {"12\x01", "12\x7f"}) {
    EXPECT_EQ(test::http_request(port(), "GET", path, {h[0], {"X-Timestamp", bad}, h[2]}).status, 400u);
  }
  // A tab inside a value is allowed: the value is then simply not a valid integer.
  auto tab = test::http_request(port(), "GET", path, {h[0], {"X-Timestamp", "1\t2"}, h[2]});
  EXPECT_EQ(tab.body, "X-Timestamp is not a valid integer");
}

// The identity point as key with R the identity and S zero fits every message under the plain
// equation: neither creating a vault under it nor reading its account gets past the layer.
TEST_F(SignedLayerTest, ConstantSignatureOverTheIdentityKeyIsRefused) {
  // The key is 64 hex digits (32 bytes) and the signature is 128 hex digits (64 bytes). The
  // timestamp is current, so the format and freshness checks all pass and only verification can
  // refuse the request.
  const test::Headers forged = {{"X-Device-Pubkey", "01" + std::string(62, '0')},
                                {"X-Timestamp", std::to_string(util::now_unix_ms())},
                                {"X-Signature", "01" + std::string(126, '0')}};
  for (const auto& [method, path, body] : {std::tuple<std::string, std::string, std::string>{
                                               "POST", "/v1/vaults", R"({"name":"open to anyone"})"},
                                           {"GET", "/v1/account/status", ""}}) {
    auto r = test::http_request(port(), method, path, forged, body);
    EXPECT_EQ(r.status, 401u) << path;
    EXPECT_EQ(r.body, "signature verification failed") << path;
  }
}

TEST_F(SignedLayerTest, BodyLimitAndQueryNotSigned) {
  // The handler ignores the body, so the only refusal can come from the layer.
  const std::string path = "/v1/account/status";
  // The body is 2097152 bytes (2 MiB). That size is still accepted, and one more byte is refused,
  // so the limit is inclusive.
  std::string body(2097152, 'a');
  auto ok = test::http_request(port(), "GET", path, device.sign("GET", path, body), body);
  EXPECT_EQ(ok.status, 200u) << ok.body;
  body += 'a';
  auto big = test::http_request(port(), "GET", path, device.sign("GET", path, body), body);
  EXPECT_EQ(big.status, 400u);
  EXPECT_EQ(big.body, "body too large or unreadable");

  auto h = device.sign("GET", path, "");
  // A signature made over the bare path still verifies when a query is appended, which shows the
  // query is not part of the signed data.
  EXPECT_EQ(test::http_request(port(), "GET", path + "?a=1", h).status, 200u);
  EXPECT_EQ(test::http_request(port(), "GET", path + "?b=2&c", h).status, 200u);
  auto with_query = device.sign("GET", path + "?a=1", "");
  // A signature made over the path plus its query fails, because the server verifies against the
  // path alone.
  EXPECT_EQ(test::http_request(port(), "GET", path + "?a=1", with_query).body, "signature verification failed");
}

TEST_F(SignedLayerTest, UpperCaseKeyIsAnotherIdentity) {
  const std::string vault = test::create_vault(port(), device);
  ASSERT_FALSE(vault.empty());
  std::string upper = device.pubkey();
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  const std::string path = "/v1/vaults/" + vault + "/records";
  auto h = device.sign("GET", path, "");
  // The key is the same bytes in upper-case hex, so the signature still verifies, but the
  // membership lookup treats the key as a different identity.
  h[0].second = upper;
  auto r = test::http_request(port(), "GET", path, h);
  EXPECT_EQ(r.status, 403u);
  EXPECT_EQ(r.body, "not a member of this vault");
  // The same request with the original lower-case key succeeds, so the 403 comes only from the
  // change of case.
  EXPECT_EQ(device.send(port(), "GET", path).status, 200u);
}

TEST_F(SignedLayerTest, GroupsAndUnservedMethods) {
  const std::string vault = "67e55044-10b1-426f-9247-bb680e5fe0c8";
  EXPECT_EQ(test::http_request(port(), "GET", "/v1/nothing").status, 404u);
  EXPECT_EQ(test::http_request(port(), "GET", "/v1/vaults/").status, 404u);
  // An unsigned PUT is refused by the signed layer before the method is matched. Only once it is
  // signed does the same PUT get 405 with an empty body.
  auto unsigned_put = test::http_request(port(), "PUT", "/v1/vaults");
  EXPECT_EQ(unsigned_put.status, 400u);
  EXPECT_EQ(unsigned_put.body, "missing X-Device-Pubkey");
  auto signed_put = device.send(port(), "PUT", "/v1/vaults");
  EXPECT_EQ(signed_put.status, 405u);
  EXPECT_EQ(signed_put.body, "");
  auto bad_id = device.send(port(), "DELETE", "/v1/vaults/not-a-uuid");
  EXPECT_EQ(bad_id.status, 400u);
  // A vault id written without hyphens and in upper case is accepted as a UUID. It passes the 400
  // check and reaches the admin check.
  auto plain_id = device.send(port(), "DELETE", "/v1/vaults/67E5504410B1426F9247BB680E5FE0C8");
  EXPECT_EQ(plain_id.body, "admin access required");
  // The join-request path is signed for GET and public for POST.
  EXPECT_EQ(test::http_request(port(), "GET", "/v1/vaults/" + vault + "/join-requests").body,
            "missing X-Device-Pubkey");
  // POST to the join-request path skips the signature check and is refused instead for its
  // non-JSON content type.
  auto join = test::http_request(port(), "POST", "/v1/vaults/" + vault + "/join-requests",
                                 {{"Content-Type", "text/plain"}}, "{}");
  EXPECT_EQ(join.status, 415u);
}

namespace {
template <class T>
T run(test::TestServer& s, boost::asio::awaitable<T> a) {
  return boost::asio::co_spawn(s.io(), std::move(a), boost::asio::use_future).get();
}
}  // namespace

TEST_F(SignedLayerTest, RoleChecks) {
  test::TestDevice editor, recovery;
  // The recovery device given at creation is expected to hold admin rights in the vault, as its
  // row in the table shows.
  const std::string created = test::create_vault(port(), device, "v", &recovery);
  ASSERT_FALSE(created.empty());
  const Uuid vault = *util::parse_uuid(created);
  test::add_member(db(), created, editor.pubkey(), "editor");
  std::string upper = editor.pubkey();
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  struct Case {
    Uuid vault;
    std::string key;
    bool member, admin;
    std::optional<std::string> role;
  };
  // The upper-cased editor key and a random vault id both give no membership and no role. A
  // missing role is nullopt, not an empty string.
  const Case cases[] = {
      {vault, device.pubkey(), true, true, "admin"},
      {vault, editor.pubkey(), true, false, "editor"},
      {vault, recovery.pubkey(), true, true, "admin"},
      {vault, upper, false, false, std::nullopt},
      {util::random_uuid(), device.pubkey(), false, false, std::nullopt},
  };
  auto& pool = server().pool();
  for (const auto& c : cases) {
    EXPECT_EQ(run(server(), routes::is_member(pool, c.vault, c.key)), c.member) << c.key;
    EXPECT_EQ(run(server(), routes::is_admin(pool, c.vault, c.key)), c.admin) << c.key;
    EXPECT_EQ(run(server(), routes::get_role(pool, c.vault, c.key)), c.role) << c.key;
  }
}
