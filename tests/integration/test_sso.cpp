#include <gtest/gtest.h>
#include <sodium.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "oidc/cache.hpp"
#include "oidc/discovery.hpp"
#include "oidc/jwk.hpp"
#include "routes/router.hpp"
#include "routes/services.hpp"
#include "routes/sso.hpp"
#include "support/database.hpp"
#include "support/fake_idp.hpp"
#include "support/http_client.hpp"
#include "support/log_capture.hpp"
#include "support/scenario.hpp"
#include "support/test_server.hpp"
#include "pg/lock_queue.hpp"
#include "pg/pool.hpp"
#include "util/uuid.hpp"

using namespace tessaran;
using namespace std::chrono_literals;
namespace asio = boost::asio;

namespace {

constexpr const char* client_id = "client-1";
constexpr const char* not_admin = "admin access required";
constexpr const char* not_enabled = "SSO is not enabled for this vault";
constexpr const char* issuer_text =
    "The issuer must be an https:// URL (plain http is only allowed for localhost testing).";
constexpr const char* client_text = "Enter the client ID registered for Tessaran at the IdP.";
constexpr const char* hours_text = "The SSO session length must be between 1 and 168 hours.";
constexpr const char* default_role_text = "The default role can be editor or viewer, never admin.";
constexpr const char* everyone_text = "Requiring SSO with no group mapping and no default role would refuse everyone.";
constexpr const char* sealing_text = "sealing_pubkey must be a hex X25519 key";
constexpr const char* too_many_text = "too many sign-ins in progress for this device — finish or wait a few minutes";
constexpr const char* nonce_text =
    "This sign-in was not started from this device, or it expired or was already used — start again.";
constexpr const char* domain_text = "Your identity's email domain is not allowed in this vault.";
constexpr const char* no_role_text = "Your identity provider groups do not grant access to this vault.";
constexpr const char* join_text =
    "to join, start the sign-in with this device's sealing key (sso/nonce sealing_pubkey)";

const std::string sealing_key(64, 'a');

class SsoRoutes : public test::ServerSuite {
 protected:
  static void SetUpTestSuite() {
    idp_ = std::make_unique<test::FakeIdp>();
    start();
  }
  static void TearDownTestSuite() {
    test::ServerSuite::TearDownTestSuite();
    idp_.reset();
  }

  static test::FakeIdp& idp() { return *idp_; }

  struct Vault {
    test::TestDevice admin;
    std::string id;
    std::string base;
  };
  Vault vault(const test::TestDevice* recovery = nullptr) {
    Vault v;
    v.id = test::create_vault(port(), v.admin, "v", recovery);
    v.base = test::vault_path(v.id);
    return v;
  }

  test::HttpResponse put_config(const Vault& v, const std::string& body, const test::TestDevice* as = nullptr) {
    return (as ? *as : v.admin).send(port(), "PUT", v.base + "/sso", body);
  }
  // An enabled configuration on the suite's provider with the given tail of keys.
  void enable(const Vault& v, const std::string& tail = R"("role_map":{"admins":"admin","staff":"viewer"})",
              const std::string& issuer = {}) {
    auto r = put_config(v, R"({"enabled":true,"required":true,"issuer":")" + (issuer.empty() ? idp().issuer() : issuer) +
                               R"(","client_id":")" + client_id + "\"," + tail + "}");
    ASSERT_EQ(r.status, 204u) << r.body;
  }

  // The same stored with no probe, as if saved before this process cached anything of the issuer:
  // the next sign-in fetches its key set.
  void enable_unprobed(const Vault& v, const std::string& tail, const std::string& issuer) {
    auto r = put_config(v, R"({"enabled":false,"required":false,"issuer":")" + issuer + R"(","client_id":")" +
                               client_id + "\"," + tail + "}");
    ASSERT_EQ(r.status, 204u) << r.body;
    db().sql("UPDATE vault_sso_config SET enabled = true WHERE vault_id = $1", {v.id});
  }

  // A new vault with `member` as a viewer, whose configuration names `provider` and was stored
  // with no probe.
  Vault unprobed_vault(const test::FakeIdp& provider, const test::TestDevice& member) {
    Vault v = vault();
    test::add_member(db(), v.id, member.pubkey(), "viewer");
    enable_unprobed(v, R"("default_role":"viewer")", provider.issuer());
    return v;
  }
  // A token of `provider`'s first key for a fresh nonce of `dev` in `v`.
  std::string token_of(const test::FakeIdp& provider, const test::TestDevice& dev, const Vault& v) {
    const test::SigningKey key = provider.keys().front();
    return test::sign_jws(test::jose_header(key.default_alg(), key.kid()),
                          provider.claims(client_id, nonce(dev, v).nonce), key);
  }

  struct Nonce {
    std::string nonce, server_random;
  };
  test::HttpResponse nonce_request(const test::TestDevice& dev, const Vault& v, const std::string& body,
                                   const std::string& content_type = "application/json") {
    return dev.send(port(), "POST", v.base + "/sso/nonce", body, content_type);
  }
  Nonce nonce(const test::TestDevice& dev, const Vault& v, const std::string& sealing = "") {
    auto r = nonce_request(dev, v, sealing.empty() ? "" : R"({"sealing_pubkey":")" + sealing + "\"}");
    EXPECT_EQ(r.status, 200u) << r.body;
    auto o = boost::json::parse(r.body).as_object();
    return {std::string(o.at("nonce").as_string()), std::string(o.at("server_random").as_string())};
  }

  // The provider's claims for this nonce with "groups" added.
  static boost::json::object claims(const std::string& nonce, std::vector<std::string> groups = {"staff"}) {
    auto c = idp().claims(client_id, nonce);
    boost::json::array g;
    for (auto& s : groups) g.emplace_back(s);
    c["groups"] = std::move(g);
    return c;
  }
  static std::string token(const boost::json::object& c) {
    const test::SigningKey key = idp().keys().front();
    return test::sign_jws(test::jose_header(key.default_alg(), key.kid()), c, key);
  }
  static std::string token(const std::string& nonce, std::vector<std::string> groups = {"staff"}) {
    return token(claims(nonce, std::move(groups)));
  }

  test::HttpResponse sign_in(const test::TestDevice& dev, const Vault& v, const std::string& id_token,
                             std::optional<std::string> label = std::nullopt) {
    boost::json::object body{{"id_token", id_token}};
    if (label) body["label"] = *label;
    return dev.send(port(), "POST", v.base + "/sso/session", boost::json::serialize(body));
  }

  std::optional<std::string> role_of(const Vault& v, const test::TestDevice& dev) {
    auto rows = db().sql("SELECT role FROM vault_members WHERE vault_id = $1 AND device_pubkey = $2", {v.id, dev.pubkey()});
    if (rows.empty()) return std::nullopt;
    return rows[0][0];
  }
  std::string admins(const Vault& v) {
    return *db().scalar("SELECT count(*) FROM vault_members WHERE vault_id = $1 AND role = 'admin' AND NOT is_recovery",
                        {v.id});
  }

  std::string gate(const Vault& v, const test::TestDevice& dev) {
    const Uuid id = *util::parse_uuid(v.id);
    auto out = asio::co_spawn(
                   server().io(),
                   [id, key = dev.pubkey()]() -> asio::awaitable<std::optional<http::Response>> {
                     co_return co_await routes::sso::gate(server().pool(), id, key);
                   },
                   asio::use_future)
                   .get();
    return out ? std::to_string(out->status) : "pass";
  }

  // Until the server's pool has every connection idle and nobody waiting for one, and `also`
  // holds; for at most ten seconds.
  static bool settled_idle(const std::function<bool()>& also) {
    for (int i = 0; i < 1000; ++i) {
      const pg::PoolStatus pool = server().pool().status();
      if (pool.open == pool.idle && pool.waiting == 0 && also()) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
  std::string live_nonces(const Vault& v) {
    return *db().scalar("SELECT count(*) FROM sso_nonces WHERE vault_id = $1", {v.id});
  }

  // Until `n` statements of the server wait for locks.
  bool wait_for_lock_waiters(int n) {
    for (int i = 0; i < 2000; ++i) {
      if (std::stoi(*db().scalar("SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() "
                                 "AND wait_event_type = 'Lock'")) >= n)
        return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  // Another process changes the vault under its row: it commits once the sign-in held at `gate`,
  // let go, waits for that row, so the change lands between the fetch and the sign-in's turn.
  void commit_behind_the_vault_row(const Vault& v, test::Gate& gate, const std::string& statement,
                                   const test::Params& params) {
    test::SyncSession other(db().url());
    other.exec("BEGIN");
    other.exec("SELECT 1 FROM vaults WHERE vault_id = $1 FOR UPDATE", {v.id});
    other.exec(statement, params);
    gate.open();
    EXPECT_TRUE(wait_for_lock_waiters(1));
    other.exec("COMMIT");
  }

 protected:
  static inline std::unique_ptr<test::FakeIdp> idp_;
};

// The server as deployed: identity-provider fetches reach no loopback or private address.
class SsoPublicIdpOnly : public SsoRoutes {
 protected:
  static void SetUpTestSuite() {
    idp_ = std::make_unique<test::FakeIdp>();
    start([](Config& c) { c.sso_allow_private_idp = false; });
  }
};

std::string sha256_base64url(const std::string& text) {
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(text.data()), text.size());
  return test::base64url(std::string(reinterpret_cast<const char*>(digest), sizeof digest));
}

// ---- Configuration ----

TEST_F(SsoRoutes, RefusedConfigurationsSaveNothing) {
  Vault v = vault();
  const std::string ok_issuer = "https://idp.example";
  auto body = [](const std::string& issuer, const std::string& tail) {
    return R"({"enabled":false,"required":false,"issuer":")" + issuer + R"(","client_id":"c")" + tail + "}";
  };
  struct Case {
    std::string body;
    std::string text;
  };
  const std::vector<Case> cases = {
      {body("http://idp.example", ""), issuer_text},
      {body("HTTPS://idp.example", ""), issuer_text},
      {body("ftp://localhost", ""), issuer_text},
      {body("http://localhost.evil.example", ""), issuer_text},
      {body("http://127.0.0.1.evil.example/realm", ""), issuer_text},
      {body("http://localhost:80@evil.example/", ""), issuer_text},
      {body("http://127.0.0.1@evil.example", ""), issuer_text},
      {R"({"enabled":false,"required":false,"issuer":"https://x","client_id":"  "})", client_text},
      {body(ok_issuer, R"(,"session_hours":0)"), hours_text},
      {body(ok_issuer, R"(,"session_hours":169)"), hours_text},
      {body(ok_issuer, R"(,"session_hours":-5)"), hours_text},
      {body(ok_issuer, R"(,"default_role":"admin")"), default_role_text},
      {body(ok_issuer, R"(,"default_role":"")"), default_role_text},
      {body(ok_issuer, R"(,"default_role":"Editor")"), default_role_text},
      {body(ok_issuer, R"(,"role_map":{"  ":"admin"})"), "Group mapping \"  \" → \"admin\" is not valid."},
      {body(ok_issuer, R"(,"role_map":{"ops":"Editor"})"), "Group mapping \"ops\" → \"Editor\" is not valid."},
      {body(ok_issuer, R"(,"role_map":{"a\"b":"owner"})"), "Group mapping \"a\\\"b\" → \"owner\" is not valid."},
      {R"({"enabled":false,"required":true,"issuer":"https://x","client_id":"c"})", everyone_text},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    test::expect_answer(put_config(v, c.body), 400, c.text);
  }
  auto read = v.admin.send(port(), "GET", v.base + "/sso");
  EXPECT_EQ(read.status, 200u);
  EXPECT_EQ(read.body, "null");

  test::TestDevice outsider;
  test::expect_answer(put_config(v, body(ok_issuer, ""), &outsider), 403, not_admin);
  test::expect_answer(outsider.send(port(), "GET", v.base + "/sso"), 403, not_admin);
  // The body is refused before anything looks at the caller.
  EXPECT_EQ(put_config(v, R"({"enabled":false})", &outsider).status, 422u);
  EXPECT_EQ(put_config(v, body(ok_issuer, R"(,"groups_claim":null)")).status, 422u);
}

TEST_F(SsoRoutes, SavedConfigurationIsNormalisedAndReplacedWhole) {
  Vault v = vault();
  const auto probes = idp().discovery_requests();
  ASSERT_EQ(put_config(v, R"({"enabled":false,"required":false,"issuer":"  https://idp.example/realms/a/// ","client_id":" c1 "})")
                .status,
            204u);
  EXPECT_EQ(v.admin.send(port(), "GET", v.base + "/sso").body,
            R"({"enabled":false,"required":false,"issuer":"https://idp.example/realms/a","client_id":"c1",)"
            R"("groups_claim":"groups","allowed_domains":[],"session_hours":12,"default_role":null,"role_map":{}})");

  for (const std::string issuer : {"http://localhost:8080/realms/x", "http://127.0.0.1:9/p", "http://localhost"}) {
    SCOPED_TRACE(issuer);
    EXPECT_EQ(put_config(v, R"({"enabled":false,"required":false,"issuer":")" + issuer + R"(","client_id":"c"})").status,
              204u);
  }
  ASSERT_EQ(put_config(v, R"({"enabled":false,"required":true,"issuer":"https://i","client_id":"c",)"
                          R"("groups_claim":" org.groups ","allowed_domains":[" Example.COM",""],"session_hours":168,)"
                          R"("default_role":"viewer","role_map":{" ops ":"admin","dev":"editor"}})")
                .status,
            204u);
  EXPECT_EQ(v.admin.send(port(), "GET", v.base + "/sso").body,
            R"({"enabled":false,"required":true,"issuer":"https://i","client_id":"c","groups_claim":"org.groups",)"
            R"("allowed_domains":[" Example.COM",""],"session_hours":168,"default_role":"viewer",)"
            R"("role_map":{"dev":"editor","ops":"admin"}})");
  EXPECT_EQ(*db().scalar("SELECT updated_by FROM vault_sso_config WHERE vault_id = $1", {v.id}), v.admin.pubkey());

  // A group given twice keeps its last role; a configuration key given twice is refused.
  ASSERT_EQ(put_config(v, R"({"enabled":false,"required":false,"issuer":"https://i","client_id":"c",)"
                          R"("role_map":{"ops":"viewer","dev":"editor","ops":"admin"}})")
                .status,
            204u);
  EXPECT_EQ(v.admin.send(port(), "GET", v.base + "/sso").body,
            R"({"enabled":false,"required":false,"issuer":"https://i","client_id":"c","groups_claim":"groups",)"
            R"("allowed_domains":[],"session_hours":12,"default_role":null,"role_map":{"dev":"editor","ops":"admin"}})");
  test::expect_answer(put_config(v, R"({"enabled":false,"required":false,"issuer":"https://j","client_id":"c",)"
                                    R"("client_id":"d"})"),
                      422, "Failed to deserialize the JSON body into the target type: duplicate field `client_id`");

  // Two groups equal after trimming are the client's mistake: nothing of that save stays.
  const std::pair<std::string, std::string> twice[] = {
      {R"({"g":"admin"," g":"viewer"})", R"(Group "g" is mapped more than once.)"},
      {R"({"ops":"admin","ops\t":"admin"})", R"(Group "ops" is mapped more than once.)"},
  };
  for (const auto& [map, text] : twice) {
    SCOPED_TRACE(map);
    test::LogCapture capture;
    test::expect_answer(put_config(v, R"({"enabled":false,"required":false,"issuer":"https://j","client_id":"c",)"
                                      R"("session_hours":1,"role_map":)" + map + "}"),
                        400, text);
    EXPECT_EQ(capture.stop().find("db error"), std::string::npos);
  }
  EXPECT_EQ(*db().scalar("SELECT issuer || ' ' || (SELECT count(*) FROM vault_sso_role_map WHERE vault_id = $1) "
                         "FROM vault_sso_config WHERE vault_id = $1",
                         {v.id}),
            "https://i 2");
  // A disabled configuration never reaches the provider.
  EXPECT_EQ(idp().discovery_requests(), probes);
}

TEST_F(SsoRoutes, EnablingProbesTheProvider) {
  Vault v = vault();
  test::FakeIdp fresh;  // an issuer with no set cached and no fetch just ended
  enable(v, R"("default_role":"viewer")", fresh.issuer());
  EXPECT_EQ(fresh.discovery_requests(), 1u);
  EXPECT_EQ(fresh.jwks_requests(), 1u);

  test::FakeIdp failing;
  failing.answer_discovery(test::reply(500, "down", "text/plain"));
  test::expect_answer(put_config(v, R"({"enabled":true,"required":false,"issuer":")" + failing.issuer() +
                                        R"(","client_id":"other"})"),
                      502, "IdP discovery failed: HTTP status 500 Internal Server Error");
  EXPECT_EQ(*db().scalar("SELECT client_id FROM vault_sso_config WHERE vault_id = $1", {v.id}), client_id);
}

TEST_F(SsoPublicIdpOnly, LoopbackProvidersAreNeverContacted) {
  Vault v = vault();
  const std::string port_text = std::to_string(idp().server().port());
  const std::string refused = ": the address is not allowed for identity-provider fetches";
  for (const std::string& issuer : std::vector<std::string>{idp().issuer(), "http://localhost:" + port_text}) {
    SCOPED_TRACE(issuer);
    test::expect_answer(put_config(v, R"({"enabled":true,"required":false,"issuer":")" + issuer + R"(/","client_id":"c"})"),
                        502, "could not reach the IdP at " + issuer + "/.well-known/openid-configuration" + refused);
  }
  EXPECT_EQ(db().scalar("SELECT count(*) FROM vault_sso_config WHERE vault_id = $1", {v.id}), "0");

  // A configuration already stored (saved disabled, then switched on) fails at sign-in the same way.
  ASSERT_EQ(put_config(v, R"({"enabled":false,"required":false,"issuer":")" + idp().issuer() +
                              R"(","client_id":")" + client_id + R"(","default_role":"viewer"})")
                .status,
            204u);
  db().sql("UPDATE vault_sso_config SET enabled = true WHERE vault_id = $1", {v.id});
  const Nonce n = nonce(v.admin, v);
  test::expect_answer(sign_in(v.admin, v, token(n.nonce)), 502,
                      "could not reach the IdP at " + idp().issuer() + "/.well-known/openid-configuration" + refused);
  EXPECT_EQ(idp().server().connection_count(), 0u);
}

TEST_F(SsoRoutes, PublicSettingsOnlyOfAnEnabledConfiguration) {
  Vault v = vault();
  auto get_public = [&](const std::string& id) { return test::http_request(port(), "GET", test::vault_path(id) + "/sso/public"); };
  test::expect_answer(get_public(v.id), 404, not_enabled);
  test::expect_answer(get_public(util::to_string(util::random_uuid())), 404, not_enabled);
  ASSERT_EQ(put_config(v, R"({"enabled":false,"required":false,"issuer":"https://i","client_id":"c"})").status, 204u);
  test::expect_answer(get_public(v.id), 404, not_enabled);

  enable(v, R"("default_role":"viewer")", idp().issuer() + "/");
  auto r = get_public(v.id);
  EXPECT_EQ(r.status, 200u);
  EXPECT_EQ(r.body, R"({"client_id":"client-1","issuer":")" + idp().issuer() + R"(","required":true})");
}

// ---- Nonces ----

TEST_F(SsoRoutes, NonceSealingKeyIsCheckedFirst) {
  Vault v = vault();
  test::TestDevice dev;
  for (const std::string& bad : {std::string(63, 'a'), std::string(65, 'a'), std::string(63, 'a') + "g"}) {
    test::expect_answer(nonce_request(dev, v, R"({"sealing_pubkey":")" + bad + "\"}"), 400, sealing_text);
  }
  test::expect_answer(nonce_request(dev, v, ""), 404, not_enabled);
  ASSERT_EQ(put_config(v, R"({"enabled":false,"required":false,"issuer":"https://i","client_id":"c"})").status, 204u);
  test::expect_answer(nonce_request(dev, v, ""), 404, not_enabled);
  EXPECT_EQ(*db().scalar("SELECT count(*) FROM sso_nonces"), "0");
}

TEST_F(SsoRoutes, NonceIsBoundToVaultDeviceSealingKeyAndRandom) {
  Vault v = vault();
  enable(v);
  struct Case {
    std::string body, content_type, sealing;
  };
  const std::string upper(64, 'F');
  const std::vector<Case> cases = {
      {"", "application/json", ""},
      {"{}", "application/json", ""},
      {R"({"sealing_pubkey":""})", "application/json", ""},
      {"{not json", "application/json", ""},
      {R"({"sealing_pubkey":")" + upper + "\"}", "text/plain", ""},
      {"[]", "application/json", ""},
      {R"({"sealing_pubkey":")" + upper + "\"}", "application/json", upper},
      {R"([")" + sealing_key + "\"]", "application/json", sealing_key},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    test::TestDevice dev;
    auto r = nonce_request(dev, v, c.body, c.content_type);
    ASSERT_EQ(r.status, 200u) << r.body;
    auto o = boost::json::parse(r.body).as_object();
    const std::string nonce(o.at("nonce").as_string());
    const std::string random(o.at("server_random").as_string());
    EXPECT_EQ(r.body, R"({"expires_in":600,"nonce":")" + nonce + R"(","server_random":")" + random + "\"}");
    EXPECT_EQ(random.size(), 32u);
    EXPECT_EQ(random.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(nonce, sha256_base64url("tessaran-sso|" + v.id + "|" + dev.pubkey() + "|" + c.sealing + "|" + random));
    EXPECT_EQ(nonce, routes::sso::device_nonce(v.id, dev.pubkey(), c.sealing, random));
    auto row = db().sql("SELECT sealing_pubkey, server_random, device_pubkey, "
                        "expires_at > now() + interval '9 minutes 50 seconds' FROM sso_nonces WHERE nonce = $1",
                        {nonce});
    ASSERT_EQ(row.size(), 1u);
    EXPECT_EQ(row[0][0], c.sealing);
    EXPECT_EQ(row[0][1], random);
    EXPECT_EQ(row[0][2], dev.pubkey());
    EXPECT_EQ(row[0][3], "t");
  }
}

TEST_F(SsoRoutes, FiveLiveNoncesPerDeviceAndVault) {
  Vault v = vault(), other = vault();
  enable(v);
  enable(other);
  test::TestDevice dev, neighbour;
  std::vector<std::string> seen;
  for (int i = 0; i < 5; ++i) seen.push_back(nonce(dev, v).nonce);
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(std::unique(seen.begin(), seen.end()), seen.end());
  test::expect_answer(nonce_request(dev, v, ""), 429, too_many_text);
  nonce(dev, other);
  nonce(neighbour, v);

  db().sql("UPDATE sso_nonces SET expires_at = now() - interval '1 second' WHERE vault_id = $1 AND device_pubkey = $2",
           {v.id, dev.pubkey()});
  nonce(dev, v);
  EXPECT_EQ(*db().scalar("SELECT count(*) FROM sso_nonces WHERE expires_at < now()"), "0");
}

// ---- Sign-in ----

TEST_F(SsoRoutes, MemberSignsInAndPassesTheGate) {
  Vault v = vault();
  test::TestDevice editor;
  test::add_member(db(), v.id, editor.pubkey(), "editor");
  enable(v);
  EXPECT_EQ(gate(v, editor), "403");
  EXPECT_EQ(editor.send(port(), "GET", v.base + "/sso/session").body, "null");

  Nonce n = nonce(editor, v);
  auto r = sign_in(editor, v, token(n.nonce, {"admins", "staff"}));
  ASSERT_EQ(r.status, 200u) << r.body;
  auto o = boost::json::parse(r.body).as_object();
  const std::string end(o.at("expires_at").as_string());
  EXPECT_EQ(*db().scalar("SELECT expires_at = $3::timestamptz FROM sso_sessions WHERE vault_id = $1 AND device_pubkey = $2",
                         {v.id, editor.pubkey(), end}),
            "t");
  EXPECT_EQ(r.body, R"({"email":"user@example.com","expires_at":")" + end + R"(","role":"admin","status":"member"})");
  EXPECT_EQ(role_of(v, editor), "admin");
  EXPECT_EQ(db().sql("SELECT subject, email, idp_groups::text, role, "
                     "expires_at BETWEEN now() + interval '11 hours 59 minutes' AND now() + interval '12 hours 1 minute' "
                     "FROM sso_sessions WHERE vault_id = $1 AND device_pubkey = $2",
                     {v.id, editor.pubkey()}),
            (test::Rows{{"user-1", "user@example.com", R"(["admins", "staff"])", "admin", "t"}}));

  auto mine = editor.send(port(), "GET", v.base + "/sso/session");
  ASSERT_EQ(mine.status, 200u);
  auto m = boost::json::parse(mine.body).as_object();
  EXPECT_EQ(mine.body, R"({"authenticated_at":")" + std::string(m.at("authenticated_at").as_string()) +
                           R"(","email":"user@example.com","expires_at":")" + end +
                           R"(","live":true,"role":"admin"})");
  EXPECT_EQ(gate(v, editor), "pass");
  EXPECT_EQ(gate(v, v.admin), "403");

  // An unchanged role writes nothing; an expired session is shown, no longer live, and no longer passes.
  Nonce again = nonce(editor, v);
  ASSERT_EQ(sign_in(editor, v, token(again.nonce, {"admins"})).status, 200u);
  db().sql("UPDATE sso_sessions SET expires_at = now() - interval '1 second' WHERE device_pubkey = $1", {editor.pubkey()});
  m = boost::json::parse(editor.send(port(), "GET", v.base + "/sso/session").body).as_object();
  EXPECT_EQ(m.at("live"), false);
  EXPECT_EQ(m.at("role"), "admin");
  EXPECT_EQ(gate(v, editor), "403");
}

TEST_F(SsoRoutes, NonMemberBecomesAJoinRequestWithTheEvidence) {
  Vault v = vault();
  enable(v);
  test::TestDevice newcomer;
  Nonce n = nonce(newcomer, v, sealing_key);
  const std::string id_token = token(n.nonce, {"admins"});
  auto r = sign_in(newcomer, v, id_token, "laptop");
  ASSERT_EQ(r.status, 200u) << r.body;
  auto o = boost::json::parse(r.body).as_object();
  EXPECT_EQ(o.at("status"), "pending");
  EXPECT_EQ(o.at("role"), "admin");
  EXPECT_EQ(role_of(v, newcomer), std::nullopt);

  auto listed = v.admin.send(port(), "GET", v.base + "/join-requests");
  ASSERT_EQ(listed.status, 200u) << listed.body;
  auto entry = boost::json::parse(listed.body).as_array().at(0).as_object();
  EXPECT_EQ(entry.at("device_pubkey"), newcomer.pubkey().c_str());
  EXPECT_EQ(entry.at("sealing_pubkey"), sealing_key.c_str());
  EXPECT_EQ(entry.at("label"), "laptop");
  EXPECT_EQ(entry.at("sso_role"), "admin");
  EXPECT_EQ(entry.at("sso_email"), "user@example.com");
  EXPECT_EQ(entry.at("sso_id_token"), id_token.c_str());
  EXPECT_EQ(entry.at("sso_random"), n.server_random.c_str());
  // The evidence lets an admin's device recompute the nonce the token carries.
  EXPECT_EQ(routes::sso::device_nonce(v.id, newcomer.pubkey(), sealing_key, n.server_random), n.nonce);
  EXPECT_EQ(gate(v, newcomer), "pass");

  // A second sign-in replaces the request; no label stores the empty text.
  const std::string other_sealing(64, 'b');
  Nonce n2 = nonce(newcomer, v, other_sealing);
  ASSERT_EQ(sign_in(newcomer, v, token(n2.nonce)).status, 200u);
  EXPECT_EQ(db().sql("SELECT sealing_pubkey, label, sso_role, sso_random FROM pending_join_requests "
                     "WHERE vault_id = $1 AND device_pubkey = $2",
                     {v.id, newcomer.pubkey()}),
            (test::Rows{{other_sealing, "", "viewer", n2.server_random}}));

  // Without a sealing key a non-member cannot file a request, and its nonce is spent.
  test::TestDevice bare;
  Nonce n3 = nonce(bare, v);
  const std::string t3 = token(n3.nonce);
  test::expect_answer(sign_in(bare, v, t3), 400, join_text);
  test::expect_answer(sign_in(bare, v, t3), 403, nonce_text);
}

TEST_F(SsoRoutes, RefusalsOfSignIn) {
  Vault v = vault();
  test::TestDevice dev, other;
  test::add_member(db(), v.id, dev.pubkey(), "editor");
  test::add_member(db(), v.id, other.pubkey(), "editor");

  // Without an enabled configuration.
  test::expect_answer(sign_in(dev, v, "x.y.z"), 404, not_enabled);
  ASSERT_EQ(put_config(v, R"({"enabled":false,"required":false,"issuer":")" + idp().issuer() + R"(","client_id":"c"})").status,
            204u);
  test::expect_answer(sign_in(dev, v, "x.y.z"), 404, not_enabled);
  enable(v, R"("allowed_domains":["example.com"],"role_map":{"staff":"viewer"})");

  // Size, then the claimed nonce; neither spends the nonce.
  Nonce n = nonce(dev, v);
  const std::string good = token(n.nonce);
  test::expect_answer(sign_in(dev, v, good + std::string(16385 - good.size(), 'A')), 400, "ID token too large");
  test::expect_answer(sign_in(dev, v, "a." + std::string(16380, 'A') + ".b"), 400, "ID token carries no nonce");
  test::expect_answer(sign_in(dev, v, "a." + test::base64url(R"({"nonce":7})") + ".b"), 400,
                      "ID token carries no nonce");

  // Another device's, another vault's, an unknown or an expired nonce; the owner's stays usable.
  test::expect_answer(sign_in(other, v, good), 403, nonce_text);
  Vault elsewhere = vault();
  enable(elsewhere);
  test::add_member(db(), elsewhere.id, dev.pubkey(), "editor");
  test::expect_answer(sign_in(dev, elsewhere, good), 403, nonce_text);
  test::expect_answer(sign_in(dev, v, token("never-issued")), 403, nonce_text);
  Nonce stale = nonce(dev, v);
  db().sql("UPDATE sso_nonces SET expires_at = now() WHERE nonce = $1", {stale.nonce});
  test::expect_answer(sign_in(dev, v, token(stale.nonce)), 403, nonce_text);
  EXPECT_EQ(sign_in(dev, v, good).status, 200u);
  test::expect_answer(sign_in(dev, v, good), 403, nonce_text);

  // After the nonce is spent: the verifier's, the domain's and the role map's refusals.
  struct Case {
    std::function<std::string(const std::string&)> make;
    std::string text;  // a prefix when it ends with ": "
  };
  const std::vector<Case> cases = {
      {[](const std::string& nc) { return test::sign_jws(test::jose_header("RS256", "rsa-1"), claims(nc), test::SigningKey::generate(test::KeyType::rsa, "rsa-1")); },
       "ID token rejected: "},
      {[](const std::string& nc) { auto c = claims(nc); c["aud"] = "someone-else"; return token(c); },
       "ID token rejected: "},
      {[](const std::string& nc) { auto c = claims(nc); c["email_verified"] = "true"; return token(c); },
       "ID token claims: "},
      {[](const std::string& nc) { auto c = claims(nc); c["email"] = "user@example.org"; return token(c); },
       domain_text},
      {[](const std::string& nc) { return token(nc, {"strangers"}); }, no_role_text},
      {[](const std::string& nc) {
         return test::sign_jws(test::jose_header("RS256", std::string(10 * 1024, 'w')), claims(nc), idp().keys().front());
       },
       "the IdP's keys do not include key id " + std::string(64, 'w') + "…"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Nonce fresh = nonce(dev, v);
    const std::string t = c.make(fresh.nonce);
    auto r = sign_in(dev, v, t);
    EXPECT_EQ(r.status, 403u) << r.body;
    if (c.text.ends_with(": ")) {
      EXPECT_TRUE(r.body.starts_with(c.text)) << r.body;
    } else {
      EXPECT_EQ(r.body, c.text);
    }
    test::expect_answer(sign_in(dev, v, t), 403, nonce_text);
  }

  // A provider that fails once its keys are needed.
  test::FakeIdp failing;
  Vault broken = vault();
  test::add_member(db(), broken.id, dev.pubkey(), "editor");
  enable_unprobed(broken, R"("default_role":"viewer")", failing.issuer());
  failing.answer_discovery(test::reply(503, "", "text/plain"));
  Nonce nb = nonce(dev, broken);
  const std::string tb = test::sign_jws(test::jose_header("RS256", "rsa-1"),
                                        failing.claims(client_id, nb.nonce), failing.keys().front());
  test::expect_answer(sign_in(dev, broken, tb), 502, "IdP discovery failed: HTTP status 503 Service Unavailable");
}

TEST_F(SsoRoutes, OneNonceSignsInOnceEvenAtOnce) {
  Vault v = vault();
  enable(v);
  test::TestDevice dev;
  test::add_member(db(), v.id, dev.pubkey(), "viewer");
  for (int round = 0; round < 5; ++round) {
    const std::string t = token(nonce(dev, v).nonce);
    auto a = std::async(std::launch::async, [&] { return sign_in(dev, v, t); });
    auto b = std::async(std::launch::async, [&] { return sign_in(dev, v, t); });
    std::vector<test::HttpResponse> both{a.get(), b.get()};
    std::sort(both.begin(), both.end(), [](auto& x, auto& y) { return x.status < y.status; });
    EXPECT_EQ(both[0].status, 200u) << both[0].body;
    test::expect_answer(both[1], 403, nonce_text);
  }
}

TEST_F(SsoRoutes, TheLastNonRecoveryAdminIsNeverDemoted) {
  test::TestDevice recovery;
  Vault v = vault(&recovery);
  enable(v);
  auto r = sign_in(v.admin, v, token(nonce(v.admin, v).nonce, {"staff"}));
  ASSERT_EQ(r.status, 200u) << r.body;
  EXPECT_EQ(boost::json::parse(r.body).at("role"), "admin");
  EXPECT_EQ(role_of(v, v.admin), "admin");
  EXPECT_EQ(*db().scalar("SELECT role FROM sso_sessions WHERE device_pubkey = $1", {v.admin.pubkey()}), "admin");

  test::TestDevice second;
  test::add_member(db(), v.id, second.pubkey(), "admin");
  r = sign_in(v.admin, v, token(nonce(v.admin, v).nonce, {"staff"}));
  EXPECT_EQ(boost::json::parse(r.body).at("role"), "viewer");
  EXPECT_EQ(role_of(v, v.admin), "viewer");
  EXPECT_EQ(admins(v), "1");
}

// The test holds the member rows so that both demotions have read what they read before either
// writes; without one lock for both paths they would both go ahead.
TEST_F(SsoRoutes, ConcurrentDemotionsLeaveAnAdmin) {
  Vault v = vault();
  enable(v);
  test::TestDevice second;
  test::add_member(db(), v.id, second.pubkey(), "admin");
  const std::string t1 = token(nonce(v.admin, v).nonce), t2 = token(nonce(second, v).nonce),
                    t3 = token(nonce(v.admin, v).nonce);

  auto race = [&](auto first, auto other) {
    test::SyncSession holder(db().url());
    holder.exec("BEGIN");
    holder.exec("SELECT 1 FROM vault_members WHERE vault_id = $1 FOR UPDATE", {v.id});
    auto a = std::async(std::launch::async, first);
    const bool locked = wait_for_lock_waiters(1);
    // The other waits for the vault row's turn inside the process, without a database connection.
    auto b = std::async(std::launch::async, other);
    bool queued = false;
    for (int i = 0; i < 2000 && !queued; ++i) {
      queued = server().locks().waiting("vaults", *util::parse_uuid(v.id)) == 1;
      if (!queued) std::this_thread::sleep_for(10ms);
    }
    holder.exec("COMMIT");
    EXPECT_TRUE(locked);
    EXPECT_TRUE(queued);
    a.get();
    b.get();
  };

  // Two demoting sign-ins of the two admins.
  race([&] { return sign_in(v.admin, v, t1); }, [&] { return sign_in(second, v, t2); });
  EXPECT_EQ(admins(v), "1");

  // A demoting sign-in and the members route demoting the other admin.
  db().sql("UPDATE vault_members SET role = 'admin' WHERE vault_id = $1", {v.id});
  race([&] { return sign_in(v.admin, v, t3); },
       [&] { return v.admin.send(port(), "PATCH", v.base + "/members/" + second.pubkey(), R"({"role":"viewer"})"); });
  EXPECT_EQ(admins(v), "1");
}

// ---- What a sign-in acts on ----

// A provider of its own, whose key-set answer a test can hold: no set of it is cached (its
// configuration is stored without a probe), so a sign-in fetches one.
struct HeldProvider {
  test::FakeIdp idp;
  std::shared_ptr<test::Gate> gate = std::make_shared<test::Gate>();

  // Holds the key-set answers from now on.
  void hold() {
    test::FakeResponse keys = test::reply(200, idp.jwks_json());
    keys.hold = gate;
    idp.answer_jwks(keys);
  }
  // Until a held request came; then new requests are answered at once again.
  bool held_one(std::size_t before) {
    for (int i = 0; i < 1000 && idp.jwks_requests() == before; ++i) std::this_thread::sleep_for(10ms);
    idp.answer_jwks(std::nullopt);
    return idp.jwks_requests() > before;
  }
  std::string token(const std::string& nonce, const std::vector<std::string>& groups) const {
    auto c = idp.claims(client_id, nonce);
    c["groups"] = boost::json::array(groups.begin(), groups.end());
    const test::SigningKey key = idp.keys().front();
    return test::sign_jws(test::jose_header(key.default_alg(), key.kid()), c, key);
  }
};

// The role map changes while the sign-in's key fetch is held, in another process that commits
// while the sign-in waits for the vault's row. The new map's role is stored.
TEST_F(SsoRoutes, ASignInResolvesWithTheRoleMapCommittedBeforeItsTurn) {
  HeldProvider p;
  Vault v = vault();
  test::TestDevice dev;
  test::add_member(db(), v.id, dev.pubkey(), "viewer");
  enable_unprobed(v, R"("role_map":{"staff":"admin"})", p.idp.issuer());
  const std::string t = p.token(nonce(dev, v).nonce, {"staff"});

  const std::size_t before = p.idp.jwks_requests();
  p.hold();
  auto signing_in = std::async(std::launch::async, [&] { return sign_in(dev, v, t); });
  ASSERT_TRUE(p.held_one(before));
  commit_behind_the_vault_row(v, *p.gate, "UPDATE vault_sso_role_map SET role = 'editor' WHERE vault_id = $1", {v.id});

  auto r = signing_in.get();
  ASSERT_EQ(r.status, 200u) << r.body;
  auto o = boost::json::parse(r.body).as_object();
  EXPECT_EQ(o.at("role"), "editor");
  EXPECT_EQ(o.at("status"), "member");
  EXPECT_EQ(role_of(v, dev), "editor");
  EXPECT_EQ(*db().scalar("SELECT role FROM sso_sessions WHERE vault_id = $1 AND device_pubkey = $2",
                         {v.id, dev.pubkey()}),
            "editor");
}

// The vault's provider is replaced while the sign-in's key fetch is held: an admin saves another
// issuer (with a role map that would promote), or another process changes the client id while the
// sign-in waits for the vault's row. The token was verified for the old provider: refused, and
// neither a member's role, a join request nor a session is written.
TEST_F(SsoRoutes, ASignInVerifiedForAReplacedProviderWritesNothing) {
  struct Case {
    const char* name;
    bool member;
    bool through_the_save;
  };
  for (const Case c : {Case{"a member, another issuer saved", true, true},
                       Case{"a newcomer, another issuer saved", false, true},
                       Case{"a member, another client id committed", true, false},
                       Case{"a newcomer, another client id committed", false, false}}) {
    SCOPED_TRACE(c.name);
    HeldProvider p;
    Vault v = vault();
    test::TestDevice dev;
    if (c.member) test::add_member(db(), v.id, dev.pubkey(), "viewer");
    enable_unprobed(v, R"("role_map":{"staff":"viewer"})", p.idp.issuer());
    const std::string t = p.token(nonce(dev, v, sealing_key).nonce, {"staff"});

    const std::size_t before = p.idp.jwks_requests();
    p.hold();
    auto signing_in = std::async(std::launch::async, [&] { return sign_in(dev, v, t, "laptop"); });
    ASSERT_TRUE(p.held_one(before));
    if (c.through_the_save) {
      test::FakeIdp next;
      ASSERT_EQ(put_config(v, R"({"enabled":true,"required":false,"issuer":")" + next.issuer() +
                                  R"(","client_id":")" + client_id + R"(","role_map":{"staff":"editor"}})")
                    .status,
                204u);
      p.gate->open();
    } else {
      commit_behind_the_vault_row(v, *p.gate, "UPDATE vault_sso_config SET client_id = 'client-2' WHERE vault_id = $1",
                                  {v.id});
    }
    auto r = signing_in.get();
    EXPECT_EQ(r.status, 403u);
    EXPECT_EQ(r.body, "ID token rejected: the vault's identity provider changed during sign-in");
    EXPECT_EQ(role_of(v, dev), c.member ? std::optional<std::string>("viewer") : std::nullopt);
    EXPECT_EQ(*db().scalar("SELECT count(*) FROM pending_join_requests WHERE vault_id = $1", {v.id}), "0");
    EXPECT_EQ(*db().scalar("SELECT count(*) FROM sso_sessions WHERE vault_id = $1", {v.id}), "0");
  }
}

// The device is removed while the sign-in's key fetch is held: by an admin, or by another process
// that commits while the sign-in waits for the vault's row. The sign-in is a non-member's.
TEST_F(SsoRoutes, ASignInOfADeviceRemovedBeforeItsTurnIsANonMembers) {
  for (const bool by_an_admin : {true, false}) {
    SCOPED_TRACE(by_an_admin ? "an admin" : "another process");
    HeldProvider p;
    Vault v = vault();
    test::TestDevice dev;
    test::add_member(db(), v.id, dev.pubkey(), "editor");
    enable_unprobed(v, R"("role_map":{"staff":"viewer"})", p.idp.issuer());
    const Nonce n = nonce(dev, v, sealing_key);
    const std::string t = p.token(n.nonce, {"staff"});

    const std::size_t before = p.idp.jwks_requests();
    p.hold();
    auto signing_in = std::async(std::launch::async, [&] { return sign_in(dev, v, t, "laptop"); });
    ASSERT_TRUE(p.held_one(before));
    if (by_an_admin) {
      ASSERT_EQ(v.admin.send(port(), "DELETE", v.base + "/members/" + dev.pubkey()).status, 200u);
      p.gate->open();
    } else {
      commit_behind_the_vault_row(v, *p.gate, "DELETE FROM vault_members WHERE vault_id = $1 AND device_pubkey = $2",
                                  {v.id, dev.pubkey()});
    }
    auto r = signing_in.get();
    ASSERT_EQ(r.status, 200u) << r.body;
    auto o = boost::json::parse(r.body).as_object();
    EXPECT_EQ(o.at("role"), "viewer");
    EXPECT_EQ(o.at("status"), "pending");
    EXPECT_EQ(role_of(v, dev), std::nullopt);
    EXPECT_EQ(db().sql("SELECT sealing_pubkey, label, sso_role, sso_id_token = $3 FROM pending_join_requests "
                       "WHERE vault_id = $1 AND device_pubkey = $2",
                       {v.id, dev.pubkey(), t}),
              (test::Rows{{sealing_key, "laptop", "viewer", "t"}}));
    EXPECT_EQ(*db().scalar("SELECT role FROM sso_sessions WHERE vault_id = $1 AND device_pubkey = $2",
                           {v.id, dev.pubkey()}),
              "viewer");
  }
}

// A provider that also publishes keys verification cannot use: a token under its usable key
// signs in, whether it names that key or, as the set's one usable key, none.
TEST_F(SsoRoutes, AKeySetMixingUnusableKeysSignsInUnderItsUsableKey) {
  test::FakeIdp mixed;
  const test::SigningKey key = mixed.keys().front();
  boost::json::array keys{boost::json::object{{"kty", "oct"}, {"kid", "hmac"}, {"k", "c2VjcmV0"}},
                          test::SigningKey::generate(test::KeyType::ed25519, "ed").jwk(), key.jwk(),
                          boost::json::object{{"kty", "EC"}, {"kid", "broken"}, {"crv", "P-521"}}};
  mixed.answer_jwks(test::reply(200, boost::json::serialize(boost::json::object{{"keys", keys}})));
  Vault v = vault();
  test::TestDevice dev;
  test::add_member(db(), v.id, dev.pubkey(), "viewer");
  enable(v, R"("default_role":"viewer")", mixed.issuer());
  for (const std::optional<std::string>& kid : {std::optional<std::string>(key.kid()), std::optional<std::string>()}) {
    SCOPED_TRACE(kid.value_or("no key id"));
    const std::string t =
        test::sign_jws(test::jose_header(key.default_alg(), kid), mixed.claims(client_id, nonce(dev, v).nonce), key);
    auto r = sign_in(dev, v, t);
    EXPECT_EQ(r.status, 200u) << r.body;
  }
  test::expect_answer(
      sign_in(dev, v,
              test::sign_jws(test::jose_header("RS256", "hmac"), mixed.claims(client_id, nonce(dev, v).nonce), key)),
      403, "the IdP's keys do not include key id hmac");
}

// ---- Key sets that follow their provider ----

// A server whose key-set cache reads a clock that only the tests move.
class SsoKeySets : public SsoRoutes {
 protected:
  static void SetUpTestSuite() { start_with_cache(oidc::fetch_settings(true)); }
  // The server with a key-set cache that fetches with these settings.
  static void start_with_cache(oidc::FetchSettings settings) {
    idp_ = std::make_unique<test::FakeIdp>();
    start({}, 4, [settings](const routes::Services& made) {
      services_ = made;
      services_.jwks = std::make_shared<oidc::JwksCache>(*made.client, settings, clock_.clock());
      return routes::build(services_);
    });
  }
  static void TearDownTestSuite() {
    SsoRoutes::TearDownTestSuite();
    services_ = {};
  }

  static void past_the_cool_down() { clock_.advance(oidc::JwksCache::cool_down); }
  // Fetch pairs the provider answered: a discovery document, then its key set.
  static std::size_t pairs() {
    EXPECT_EQ(idp().discovery_requests(), idp().jwks_requests());
    return idp().jwks_requests();
  }
  // A sign-in of a member with a token of the provider's first key.
  test::HttpResponse sign_in_now(const test::TestDevice& dev, const Vault& v) {
    return sign_in(dev, v, token(nonce(dev, v).nonce));
  }

  static inline routes::Services services_;  // what the router hands out: the made ones, this cache
  static inline test::ManualClock clock_;
};

// ---- Waits on the provider ----

// A save probing the provider and a sign-in fetching its keys give their connection back while
// they wait: more of them at once than the pool has connections all wait on the provider, and none
// holds a connection meanwhile. The saves share one probe fetch, the sign-ins one fetch.
TEST_F(SsoKeySets, WaitsOnTheProviderHoldNoConnection) {
  test::FakeIdp slow;  // a new issuer: no key set of it is cached yet
  const std::size_t n = server().pool().options().max_connections + 2;
  std::vector<Vault> vaults;
  for (std::size_t i = 0; i < n; ++i) vaults.push_back(vault());
  std::vector<test::TestDevice> members(n);
  for (auto& dev : members) test::add_member(db(), vaults[0].id, dev.pubkey(), "viewer");

  // n calls at once, whose one fetch of the key set the provider holds until all n wait for it.
  auto all_wait = [&](const char* name, const std::function<test::HttpResponse(std::size_t)>& call, unsigned status) {
    auto gate = std::make_shared<test::Gate>();
    test::FakeResponse keys = test::reply(200, slow.jwks_json());
    keys.hold = gate;
    slow.answer_jwks(keys);
    const std::size_t before = slow.jwks_requests();
    std::vector<std::future<test::HttpResponse>> calls;
    for (std::size_t i = 0; i < n; ++i) calls.push_back(std::async(std::launch::async, call, i));
    EXPECT_TRUE(settled_idle([&] {
      return services_.jwks->waiting(slow.issuer()) == n - 1 && slow.jwks_requests() == before + 1;
    })) << name << ": " << services_.jwks->waiting(slow.issuer()) << " waiting for the fetch; connections held or wanted: "
        << server().pool().status().open - server().pool().status().idle << ", " << server().pool().status().waiting;
    gate->open();
    for (auto& c : calls) {
      auto r = c.get();
      EXPECT_EQ(r.status, status) << name << ": " << r.body;
    }
    EXPECT_EQ(slow.jwks_requests(), before + 1) << name;
    slow.answer_jwks(std::nullopt);
  };

  const std::string settings = R"({"enabled":true,"required":false,"issuer":")" + slow.issuer() +
                               R"(","client_id":")" + client_id + R"(","default_role":"viewer"})";
  all_wait("save", [&](std::size_t i) { return put_config(vaults[i], settings); }, 204);

  // A rotation: past the cool-down every token names a key the probe's stored set lacks.
  slow.publish({test::SigningKey::generate(test::KeyType::p256, "next")});
  past_the_cool_down();
  const test::SigningKey key = slow.keys().front();
  std::vector<std::string> tokens;
  for (std::size_t i = 0; i < n; ++i) {
    tokens.push_back(test::sign_jws(test::jose_header(key.default_alg(), key.kid()),
                                    slow.claims(client_id, nonce(members[i], vaults[0]).nonce), key));
  }
  all_wait("sign-in", [&](std::size_t i) { return sign_in(members[i], vaults[0], tokens[i]); }, 200);
}

TEST_F(SsoKeySets, ANewKeyUnderTheSameKeyIdSignsInOnceTheCoolDownHasPassed) {
  Vault v = vault();
  test::TestDevice dev;
  test::add_member(db(), v.id, dev.pubkey(), "viewer");
  idp().publish({test::SigningKey::generate(test::KeyType::rsa, "main")});
  past_the_cool_down();
  const std::size_t before = pairs();
  enable(v);  // the probe stores the set it fetched
  EXPECT_EQ(pairs(), before + 1);
  auto r = sign_in_now(dev, v);
  ASSERT_EQ(r.status, 200u) << r.body;
  EXPECT_EQ(pairs(), before + 1);

  // The provider replaces the key under the same key id: within the cool-down the cached set
  // answers, with no traffic; past it, one fetch.
  idp().publish({test::SigningKey::generate(test::KeyType::rsa, "main")});
  test::expect_answer(sign_in_now(dev, v), 403, "ID token rejected: invalid signature");
  EXPECT_EQ(pairs(), before + 1);
  past_the_cool_down();
  r = sign_in_now(dev, v);
  EXPECT_EQ(r.status, 200u) << r.body;
  EXPECT_EQ(pairs(), before + 2);

  // Once more, with a save's probe past the cool-down: sign-ins are served by the set it stored.
  idp().publish({test::SigningKey::generate(test::KeyType::rsa, "main")});
  past_the_cool_down();
  enable(v);
  EXPECT_EQ(pairs(), before + 3);
  for (int i = 0; i < 2; ++i) {
    r = sign_in_now(dev, v);
    EXPECT_EQ(r.status, 200u) << r.body;
  }
  EXPECT_EQ(pairs(), before + 3);
}

TEST_F(SsoKeySets, TenConcurrentMissesAfterARotationMakeOneFetchPair) {
  Vault v = vault();
  enable(v);
  std::vector<test::TestDevice> devices(10);
  for (auto& dev : devices) test::add_member(db(), v.id, dev.pubkey(), "viewer");
  past_the_cool_down();
  ASSERT_EQ(sign_in_now(devices[0], v).status, 200u);

  idp().publish({test::SigningKey::generate(test::KeyType::p256, "next")});
  past_the_cool_down();
  std::vector<std::string> tokens;
  for (auto& dev : devices) tokens.push_back(token(nonce(dev, v).nonce));
  const std::size_t before = pairs();
  auto gate = std::make_shared<test::Gate>();
  test::FakeResponse keys = test::reply(200, idp().jwks_json());
  keys.hold = gate;
  idp().answer_jwks(keys);
  std::vector<std::future<test::HttpResponse>> calls;
  for (std::size_t i = 0; i < devices.size(); ++i)
    calls.push_back(std::async(std::launch::async, [&, i] { return sign_in(devices[i], v, tokens[i]); }));
  // Held until every sign-in has spent its nonce and handed its connection back.
  EXPECT_TRUE(settled_idle([&] { return live_nonces(v) == "0"; }));
  gate->open();
  for (auto& c : calls) {
    auto r = c.get();
    EXPECT_EQ(r.status, 200u) << r.body;
  }
  idp().answer_jwks(std::nullopt);
  EXPECT_EQ(pairs(), before + 1);
}

// A provider that is down, for an issuer with no set cached (its configuration saved while it was
// up, the server's cache empty since): twenty sign-ins of fresh devices make one fetch and get the
// same answer; past the cool-down, with the provider back, a sign-in fetches and succeeds.
TEST_F(SsoKeySets, SignInsForAProviderThatIsDownMakeOneFetchACoolDown) {
  test::FakeIdp down;
  test::TestDevice member;
  Vault v = unprobed_vault(down, member);
  down.answer_discovery(test::reply(503, "", "text/plain"));
  const std::size_t before = down.discovery_requests();
  auto token_for = [&](const test::TestDevice& dev) { return token_of(down, dev, v); };
  for (int i = 0; i < 20; ++i) {
    test::TestDevice fresh;
    test::expect_answer(sign_in(fresh, v, token_for(fresh)), 502,
                        "IdP discovery failed: HTTP status 503 Service Unavailable");
    clock_.advance(100ms);
  }
  EXPECT_EQ(down.discovery_requests(), before + 1);

  past_the_cool_down();
  down.answer_discovery(std::nullopt);
  const std::size_t keys_before = down.jwks_requests();
  auto r = sign_in(member, v, token_for(member));
  EXPECT_EQ(r.status, 200u) << r.body;
  EXPECT_EQ(down.discovery_requests(), before + 2);
  EXPECT_EQ(down.jwks_requests(), keys_before + 1);
}

// Anyone may take nonces and post tokens: forged ones, from a device that is no member, reach the
// provider at most once a cool-down, whether they name a key id the set lacks or one it holds.
TEST_F(SsoKeySets, FiftyForgedTokensWithinFiveSecondsMakeAtMostOneFetchPair) {
  Vault v = vault();
  enable(v);
  test::TestDevice member, outsider;
  test::add_member(db(), v.id, member.pubkey(), "viewer");
  idp().publish({test::SigningKey::generate(test::KeyType::p256, "current")});
  past_the_cool_down();
  ASSERT_EQ(sign_in_now(member, v).status, 200u);
  const test::SigningKey forger = test::SigningKey::generate(test::KeyType::p256, "");

  for (const bool unknown_kid : {true, false}) {
    SCOPED_TRACE(unknown_kid ? "unknown key ids" : "the provider's key id");
    past_the_cool_down();
    const std::size_t before = pairs();
    for (int i = 0; i < 50; ++i) {
      const std::string kid = unknown_kid ? "forged-" + std::to_string(i) : "current";
      const std::string forged =
          test::sign_jws(test::jose_header("ES256", kid), claims(nonce(outsider, v, sealing_key).nonce), forger);
      test::expect_answer(sign_in(outsider, v, forged), 403,
                          unknown_kid ? "the IdP's keys do not include key id " + kid
                                      : "ID token rejected: invalid signature");
      clock_.advance(100ms);
    }
    EXPECT_LE(pairs(), before + 1);
  }
  EXPECT_EQ(sign_in_now(member, v).status, 200u);
}

// Vault A's admins keep 200 saves in flight against an issuer that accepts and never answers (50
// for each of four vaults), and 20 more of one vault naming 20 other such issuers: between them they
// hold one outgoing request. Meanwhile vault B, whose provider answers each request after 600 ms,
// signs in within 5 s.
TEST_F(SsoKeySets, SavesAgainstAProviderThatNeverAnswersHoldOneRequest) {
  test::FakeHttpServer hanging;
  auto never = std::make_shared<test::Gate>();
  test::FakeResponse silent = test::reply(503, "", "text/plain");
  silent.hold = never;
  hanging.respond(silent);
  std::vector<Vault> a;
  for (int i = 0; i < 4; ++i) a.push_back(vault());
  auto settings = [](const std::string& issuer) {
    return R"({"enabled":true,"required":false,"issuer":")" + issuer + R"(","client_id":"c","default_role":"viewer"})";
  };
  const std::string x = hanging.base_url() + "/x";
  std::vector<std::future<test::HttpResponse>> saves;
  for (std::size_t i = 0; i < 200; ++i)
    saves.push_back(std::async(std::launch::async, [&, i] { return put_config(a[i % 4], settings(x)); }));
  for (int i = 0; i < 20; ++i) {
    saves.push_back(std::async(std::launch::async, [&, i] {
      return put_config(a[0], settings(hanging.base_url() + "/y" + std::to_string(i)));
    }));
  }
  auto queued = [&] {
    std::size_t n = services_.jwks->waiting(x);
    for (const Vault& v : a) n += server().locks().waiting("sso_probe", *util::parse_uuid(v.id));
    return n;
  };
  // Each vault's first save of x probes, three of them joining the fourth's fetch; the rest wait
  // for their vault's probe.
  EXPECT_TRUE(settled_idle([&] { return queued() == 219; })) << queued();

  test::FakeIdp b_provider;
  b_provider.answer_after(600ms);
  test::TestDevice dev;
  Vault b = unprobed_vault(b_provider, dev);
  const std::string t = token_of(b_provider, dev, b);
  const auto start = std::chrono::steady_clock::now();
  auto r = sign_in(dev, b, t);
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  RecordProperty("vault_b_sign_in_ms", std::to_string(took.count()));
  EXPECT_EQ(r.status, 200u) << r.body;
  EXPECT_LT(took, 5s);
  EXPECT_EQ(hanging.connection_count(), 1u);

  never->open();
  for (auto& save : saves) {
    auto answer = save.get();
    EXPECT_EQ(answer.status, 502u) << answer.body;
  }
  EXPECT_EQ(hanging.connection_count(), 21u);
}

// A server whose key-set fetches may take half a second, their wait in the outgoing line included.
class SsoShortFetches : public SsoKeySets {
 protected:
  static void SetUpTestSuite() {
    oidc::FetchSettings quick = oidc::fetch_settings(true);
    quick.timeout = 500ms;
    start_with_cache(quick);
  }
};

// With every outgoing slot held, a sign-in and a save wait out their line: 503 with the server's
// own text, and nothing remembered for the issuer: the next sign-in fetches and signs in.
TEST_F(SsoShortFetches, AWaitOutInTheOutgoingLineIsTheServers503AndNotRemembered) {
  test::FakeIdp provider;
  test::TestDevice dev;
  Vault v = unprobed_vault(provider, dev);
  auto token_now = [&] { return token_of(provider, dev, v); };
  const std::string busy(oidc::busy_text);
  {
    auto slots = test::take_every_outgoing_slot();
    test::expect_answer(sign_in(dev, v, token_now()), 503, busy);
    test::expect_answer(put_config(v, R"({"enabled":true,"required":false,"issuer":")" + provider.issuer() +
                                          R"(","client_id":"other"})"),
                        503, busy);
    test::expect_answer(sign_in(dev, v, token_now()), 503, busy);
  }
  EXPECT_EQ(*db().scalar("SELECT client_id FROM vault_sso_config WHERE vault_id = $1", {v.id}), client_id);
  EXPECT_EQ(provider.server().connection_count(), 0u);
  auto r = sign_in(dev, v, token_now());
  EXPECT_EQ(r.status, 200u) << r.body;
  EXPECT_EQ(provider.discovery_requests(), 1u);
}

// The server on one I/O thread: a sign-in whose provider serves a 1 MiB key set (its key among
// about 95,000 that no verification can use) holds up no other connection's pulls while the set is
// read. p99 of the pulls with and without the sign-ins are recorded.
class SsoOneIoThread : public SsoRoutes {
 protected:
  static void SetUpTestSuite() {
    idp_ = std::make_unique<test::FakeIdp>();
    start({}, 1);
  }
};

TEST_F(SsoOneIoThread, ReadingALargeKeySetHoldsUpNoPull) {
  const test::SigningKey key = test::SigningKey::generate(test::KeyType::p256, "k");
  std::string large = R"({"keys":[)" + boost::json::serialize(key.jwk());
  while (large.size() + 16 < oidc::FetchSettings{}.body_cap) large += R"(,{"kty":""})";
  large += "]}";
  auto parse_start = std::chrono::steady_clock::now();
  ASSERT_TRUE(oidc::read_jwks(large));
  const auto parse = std::chrono::steady_clock::now() - parse_start;

  test::FakeHttpServer provider;
  provider.on_request([&](const test::RecordedRequest& r) {
    const std::string issuer = provider.base_url() + r.target.substr(0, r.target.find('/', 1));
    if (r.target.ends_with("/.well-known/openid-configuration"))
      return test::reply(200, boost::json::serialize(boost::json::object{{"issuer", issuer}, {"jwks_uri", issuer + "/jwks"}}));
    return test::reply(200, large);
  });
  constexpr int sign_ins = 3;
  std::vector<Vault> vaults;
  std::vector<test::TestDevice> devices(sign_ins);
  std::vector<std::string> tokens;
  for (int i = 0; i < sign_ins; ++i) {
    vaults.push_back(vault());
    const std::string issuer = provider.base_url() + "/i" + std::to_string(i);
    test::add_member(db(), vaults[i].id, devices[i].pubkey(), "viewer");
    enable_unprobed(vaults[i], R"("default_role":"viewer")", issuer);
    auto claims = idp().claims(client_id, nonce(devices[i], vaults[i]).nonce);
    claims["iss"] = issuer;
    tokens.push_back(test::sign_jws(test::jose_header("ES256", "k"), claims, key));
  }

  Vault pulled = vault();
  using Ms = std::chrono::duration<double, std::milli>;
  auto pull = [&] {
    const auto start = std::chrono::steady_clock::now();
    auto r = pulled.admin.send(port(), "GET", pulled.base + "/records");
    EXPECT_EQ(r.status, 200u) << r.body;
    return Ms(std::chrono::steady_clock::now() - start).count();
  };
  auto p99 = [](std::vector<double> ms) {
    std::sort(ms.begin(), ms.end());
    return ms[std::min(ms.size() - 1, ms.size() * 99 / 100)];
  };
  std::vector<double> alone;
  for (int i = 0; i < 200; ++i) alone.push_back(pull());

  std::atomic<bool> done{false};
  auto signing_in = std::async(std::launch::async, [&] {
    std::vector<test::HttpResponse> out;
    for (int i = 0; i < sign_ins; ++i) out.push_back(sign_in(devices[i], vaults[i], tokens[i]));
    done = true;
    return out;
  });
  std::vector<double> during;
  while (!done) during.push_back(pull());
  for (const auto& r : signing_in.get()) EXPECT_EQ(r.status, 200u) << r.body;
  EXPECT_EQ(provider.request_count(), 2u * sign_ins);

  const double parse_ms = Ms(parse).count();
  RecordProperty("parse_ms", std::to_string(parse_ms));
  RecordProperty("pull_p99_alone_ms", std::to_string(p99(alone)));
  RecordProperty("pull_p99_during_ms", std::to_string(p99(during)));
  RecordProperty("pulls_during", std::to_string(during.size()));
  // Generous: a pull that waited behind the parse would wait for much of it.
  EXPECT_LT(p99(during), p99(alone) + parse_ms / 2) << during.size() << " pulls, the parse " << parse_ms << " ms";
}

}  // namespace
