/*
 * Drives the server over HTTP to check share-link listing and revocation, and the record, share
 * and vault-wide ticket routes. Tests seed rows straight into the database, send requests as test
 * devices, and compare the status, exact body text and table rows with what each route must
 * produce. TicketsTest starts one server per suite with a signing seed read from the binary's
 * keygen output, and verifies every returned ticket with the matching public key. Each ticket test
 * pins the server clock to a whole millisecond and builds a fresh vault with an admin, an editor,
 * a viewer and one host record, so expiries and signed claims compare exactly.
 */
#include <gtest/gtest.h>

#include <openssl/sha.h>

#include <boost/json.hpp>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "routes/posture.hpp"
#include "routes/sso.hpp"
#include "support/http_client.hpp"
#include "support/log_capture.hpp"
#include "support/scenario.hpp"
#include "support/test_server.hpp"
#include "unit/test_ticket_verifier.hpp"
#include "util/clock.hpp"
#include "util/crypto.hpp"
#include "util/hex.hpp"
#include "util/uuid.hpp"

using namespace tessaran;
using test::expect_answer;

namespace {

// Exact answer texts that expect_answer compares whole; any change in the server's wording breaks
// these tests.
constexpr const char* not_member = "not a member of this vault";
constexpr const char* no_link = "no such share link in this vault";
constexpr const char* not_yours = "only an admin or the device that shared this link can revoke it";

// A link row as the share-ticket route writes it, with the times the test wants.
std::string insert_link(const std::string& vault, const std::string& record, const std::string& device,
                        const std::string& issued_at, const std::string& expires_at, bool single_use = true) {
  // A fresh random jti per call, so rows never collide and callers identify the link by the
  // returned id.
  const std::string jti = util::to_string(util::random_uuid());
  // All values go as text for the database to parse, so callers may give fractional seconds and
  // offsets, and single_use goes as true or false.
  test::ServerSuite::db().sql(
      "INSERT INTO share_links (jti, vault_id, record_id, device_pubkey, single_use, issued_at, expires_at) "
      "VALUES ($1, $2, $3, $4, $5, $6, $7)",
      {jti, vault, record, device, single_use ? "true" : "false", issued_at, expires_at});
  return jti;
}

// Every column as text, in jti order, so two snapshots of the same vault compare equal only if
// nothing changed. NULL columns come back as empty optionals.
test::TestDatabase::Rows link_rows(const std::string& vault) {
  return test::ServerSuite::db().sql(
      "SELECT jti::text, record_id::text, device_pubkey, single_use::text, issued_at::text, expires_at::text, "
      "revoked_at::text, revoked_by FROM share_links WHERE vault_id = $1 ORDER BY jti",
      {vault});
}

// Returns the jti values in answer order. A body that is not a JSON array of objects with a string
// jti makes boost::json throw.
std::vector<std::string> listed_jtis(const test::HttpResponse& r) {
  std::vector<std::string> out;
  const boost::json::value parsed = boost::json::parse(r.body);
  for (const auto& item : parsed.as_array()) {
    out.emplace_back(item.at("jti").as_string());
  }
  return out;
}

}  // namespace

class ShareLinksTest : public test::ServerSuite {};

// Admins get the vault's newest 200 links and others only the links they shared, newest first. A
// member who shared nothing gets an empty array, and only a non-member is refused.
TEST_F(ShareLinksTest, ListShowsAdminsEveryLinkAndOthersTheirOwn) {
  test::TestDevice admin, editor, viewer, outsider;
  const std::string vault = test::create_vault(port(), admin);
  test::add_member(db(), vault, editor.pubkey(), "editor");
  test::add_member(db(), vault, viewer.pubkey(), "viewer");
  const std::string record = util::to_string(util::random_uuid());
  // 250 links an hour apart, the editor's at three of them; the newest is i = 249.
  db().sql(
      "INSERT INTO share_links (jti, vault_id, record_id, device_pubkey, single_use, issued_at, expires_at) "
      "SELECT gen_random_uuid(), $1, $2, CASE WHEN i IN (10, 120, 240) THEN $3 ELSE $4 END, i % 2 = 0, "
      "timestamptz '2026-01-01 00:00:00+00' + i * interval '1 hour', "
      "timestamptz '2026-01-01 00:00:00+00' + i * interval '1 hour' + interval '1 hour' "
      "FROM generate_series(0, 249) AS i",
      {vault, record, editor.pubkey(), admin.pubkey()});
  // Builds the expected list from the table itself, using the same filter, issued_at descending
  // and a cap of 200, so any error in order or cap shows up as unequal vectors. When extra names
  // $2, params must supply it.
  auto newest = [&](const std::string& extra, const std::vector<std::optional<std::string>>& params) {
    std::vector<std::string> out;
    for (const auto& row : db().sql("SELECT jti::text FROM share_links WHERE vault_id = $1 " + extra +
                                        " ORDER BY issued_at DESC LIMIT 200",
                                    params)) {
      out.push_back(*row[0]);
    }
    return out;
  };
  const std::string path = test::vault_path(vault) + "/share-links";

  auto all = admin.send(port(), "GET", path);
  ASSERT_EQ(all.status, 200u) << all.body;
  EXPECT_EQ(listed_jtis(all), newest("", {vault}));
  // With 250 rows and a cap of 200, the 50 oldest (i = 0 to 49) are left out, so the admin's list
  // cannot be the whole table.
  EXPECT_EQ(listed_jtis(all).size(), 200u);

  auto own = editor.send(port(), "GET", path);
  ASSERT_EQ(own.status, 200u) << own.body;
  EXPECT_EQ(listed_jtis(own), newest("AND device_pubkey = $2", {vault, editor.pubkey()}));
  // The editor's links sit at i = 10, 120 and 240. The one at i = 10 is outside the admin's newest
  // 200 (i = 50 to 249) yet is still listed, so the cap applies after the per-device filter.
  EXPECT_EQ(listed_jtis(own).size(), 3u);

  auto none = viewer.send(port(), "GET", path);
  EXPECT_EQ(none.status, 200u);
  // The viewer is answered 200 with an empty array, not refused.
  EXPECT_EQ(none.body, "[]");
  expect_answer(outsider.send(port(), "GET", path), 403, not_member);
}

// The editor's own links are listed even when expired or revoked, with every column and its exact
// JSON form.
TEST_F(ShareLinksTest, ListWritesEveryColumnExpiredAndRevokedIncluded) {
  test::TestDevice admin, editor;
  const std::string vault = test::create_vault(port(), admin);
  test::add_member(db(), vault, editor.pubkey(), "editor");
  // A fixed record id, so it can appear literally in the expected body; no records row is inserted
  // for it.
  const std::string record = "5d2c1b0a-9f8e-4d7c-8b6a-5f4e3d2c1b0a";
  const std::string expired =
      insert_link(vault, record, editor.pubkey(), "2026-01-01 10:00:00.5+00", "2026-01-01 11:00:00+00", false);
  const std::string revoked =
      insert_link(vault, record, editor.pubkey(), "2026-01-02 10:00:00+00", "2099-01-01 00:00:00.123456+00");
  // Revoked by the admin, so revoked_by differs from the sharing device in the answer.
  db().sql("UPDATE share_links SET revoked_at = '2026-01-02 10:30:00+00', revoked_by = $2 WHERE jti = $1",
           {revoked, admin.pubkey()});

  auto r = editor.send(port(), "GET", test::vault_path(vault) + "/share-links");
  ASSERT_EQ(r.status, 200u) << r.body;
  EXPECT_EQ(r.content_type, "application/json");
  // Newest issued first and keys in a fixed order. Times are in UTC with Z: whole seconds carry no
  // fraction, a half second is written .500, and six digits are kept as stored. A link never
  // revoked has nulls for both revocation fields.
  EXPECT_EQ(r.body, R"([{"jti":")" + revoked + R"(","record_id":")" + record + R"(","device_pubkey":")" +
                        editor.pubkey() +
                        R"(","single_use":true,"issued_at":"2026-01-02T10:00:00Z",)"
                        R"("expires_at":"2099-01-01T00:00:00.123456Z","revoked_at":"2026-01-02T10:30:00Z",)"
                        R"("revoked_by":")" + admin.pubkey() + R"("},)"
                        R"({"jti":")" + expired + R"(","record_id":")" + record + R"(","device_pubkey":")" +
                        editor.pubkey() +
                        R"(","single_use":false,"issued_at":"2026-01-01T10:00:00.500Z",)"
                        R"("expires_at":"2026-01-01T11:00:00Z","revoked_at":null,"revoked_by":null}])");
}

TEST_F(ShareLinksTest, RevocationIsRecordedOnceByAdminOrSharer) {
  test::TestDevice admin, editor, viewer, outsider;
  const std::string vault = test::create_vault(port(), admin);
  const std::string other_vault = test::create_vault(port(), admin);
  test::add_member(db(), vault, editor.pubkey(), "editor");
  test::add_member(db(), vault, viewer.pubkey(), "viewer");
  const std::string record = util::to_string(util::random_uuid());
  const std::string editors = insert_link(vault, record, editor.pubkey(), "2026-01-01 00:00:00+00", "2099-01-01 00:00:00+00");
  const std::string viewers = insert_link(vault, record, viewer.pubkey(), "2026-01-01 00:00:00+00", "2026-01-01 01:00:00+00");
  const std::string admins = insert_link(vault, record, admin.pubkey(), "2026-01-01 00:00:00+00", "2099-01-01 00:00:00+00");
  const std::string elsewhere =
      insert_link(other_vault, record, admin.pubkey(), "2026-01-01 00:00:00+00", "2099-01-01 00:00:00+00");
  // POSTs with no body to the link's revoked path under vault v.
  auto revoke = [&](const test::TestDevice& who, const std::string& v, const std::string& jti) {
    return who.send(port(), "POST", test::vault_path(v) + "/share-links/" + jti + "/revoked");
  };
  // Snapshots taken before the refusals, used to show that the refusals leave both vaults' rows
  // untouched.
  const auto before = link_rows(vault);
  const auto other_before = link_rows(other_vault);

  struct Refusal {
    const char* name;
    const test::TestDevice& who;
    std::string jti;
    unsigned status;
    const char* body;
  };
  // Membership comes before the link lookup, so an outsider gets 403 even for an unknown jti. A
  // member gets 404 for an unknown jti or for a link of another vault. Non-admins may revoke only
  // links they shared.
  const Refusal refusals[] = {
      {"outsider, real link", outsider, editors, 403, not_member},
      {"outsider, unknown link", outsider, util::to_string(util::random_uuid()), 403, not_member},
      {"unknown link", admin, util::to_string(util::random_uuid()), 404, no_link},
      {"link of another vault", admin, elsewhere, 404, no_link},
      {"viewer, editor's link", viewer, editors, 403, not_yours},
      {"editor, admin's link", editor, admins, 403, not_yours},
  };
  for (const auto& c : refusals) {
    SCOPED_TRACE(c.name);
    expect_answer(revoke(c.who, vault, c.jti), c.status, c.body);
  }
  EXPECT_EQ(link_rows(vault), before);
  // A jti that is not a UUID is refused with 400 by path parsing, even when the sender is an
  // admin.
  expect_answer(admin.send(port(), "POST", test::vault_path(vault) + "/share-links/not-a-uuid/revoked"), 400,
                "Invalid URL: path parameter is not a valid UUID");

  // The sharer revokes its own (expired) link; an admin revokes another's; a second call changes nothing.
  expect_answer(revoke(viewer, vault, viewers), 204, "");
  expect_answer(revoke(admin, vault, editors), 204, "");
  // The state after each link's first revocation. Repeating the calls, even by other devices that
  // are allowed, must leave it equal, so revoked_at and revoked_by keep their first values.
  const auto first = link_rows(vault);
  // The editor revoking its own link after the admin did still gets 204.
  expect_answer(revoke(editor, vault, editors), 204, "");
  expect_answer(revoke(admin, vault, viewers), 204, "");
  EXPECT_EQ(link_rows(vault), first);

  // first and before are both ordered by jti, so index i names the same link in each.
  for (std::size_t i = 0; i < first.size(); ++i) {
    const auto& row = first[i];
    const std::string jti = *row[0];
    // Only the two revocation columns moved.
    EXPECT_EQ(std::vector(row.begin(), row.begin() + 6), std::vector(before[i].begin(), before[i].begin() + 6));
    if (jti == viewers) {
      EXPECT_TRUE(row[6].has_value());
      // revoked_by holds the first revoker; here that is the viewer, for its own link.
      EXPECT_EQ(row[7], viewer.pubkey());
    } else if (jti == editors) {
      EXPECT_TRUE(row[6].has_value());
      // The admin revoked this link first, so the editor's later call did not overwrite
      // revoked_by.
      EXPECT_EQ(row[7], admin.pubkey());
    } else {
      // The admin's own link was never revoked, so both columns stay null.
      EXPECT_EQ(row[6], std::nullopt);
      EXPECT_EQ(row[7], std::nullopt);
    }
  }
  // The other vault's link is untouched, including by the refused attempt that named it.
  EXPECT_EQ(link_rows(other_vault), other_before);
}

// ---- Tickets ----

namespace {

// Exact answer texts of the ticket routes, compared whole by expect_answer.
constexpr const char* unconfigured = "PAM broker is not configured on this server";
constexpr const char* not_visible = "this record is not visible to your device";
constexpr const char* wrong_host = "host_id does not belong to this record";
constexpr const char* update_tessaran =
    "this vault requires a just-in-time access grant for brokered sessions, and this Tessaran version does not send "
    "the host it is connecting to — update Tessaran";
constexpr const char* no_grant =
    "this host requires an approved just-in-time access grant, and this device does not currently hold one";
constexpr const char* grant_expired = "the access grant for this host has expired";
constexpr const char* fleet_admin = "observing the fleet requires an admin role";
// Built from the posture route's own prefix and reason text plus a full stop, so it follows
// changes to those constants.
const std::string posture_refusal =
    std::string(routes::posture::refusal_prefix) + routes::posture::no_fresh_report_text + ".";

// The key pair keygen printed: the server signs with the seed, the test verifies with the public key.
struct KeygenPair {
  std::string seed_hex;
  std::string public_hex;
};
// Runs the built server binary's keygen and keeps the text after each of the two KEY= prefixes. If
// popen fails or a line is missing, that field stays empty, and the size checks in SetUpTestSuite
// then fail. pclose runs when the unique_ptr goes out of scope.
KeygenPair run_keygen() {
  KeygenPair pair;
  std::unique_ptr<FILE, int (*)(FILE*)> out(popen(TESSARAN_SERVER_BINARY " keygen", "r"), pclose);
  if (!out) return pair;
  char line[256];
  while (fgets(line, sizeof line, out.get())) {
    std::string text(line);
    // fgets keeps the trailing newline, which would otherwise end up in the hex.
    if (!text.empty() && text.back() == '\n') text.pop_back();
    // rfind at position 0 is a prefix test; 19 and 20 are the lengths of the two prefixes.
    if (text.rfind("TICKET_SIGNING_KEY=", 0) == 0) pair.seed_hex = text.substr(19);
    if (text.rfind("BROKER_TRUST_PUBKEY=", 0) == 0) pair.public_hex = text.substr(20);
  }
  return pair;
}

// Filled once by SetUpTestSuite and shared by every test in the suite: the server signs with the
// seed, and claims_of verifies with trust_key.
KeygenPair keygen;
test::TicketPublicKey trust_key{};

// The host record id by hand: SHA-1 over the OID name space and the name, version 5, RFC 4122 variant.
std::string host_record_id_by_hand(const std::string& vault, const std::string& host_id) {
  const auto ns = util::from_hex("6ba7b8129dad11d180b400c04fd430c8");
  std::string input(ns->begin(), ns->end());
  // The vault and host id are both in the name, so the same host name in two vaults gives two
  // different ids.
  input += "tessaran-cloud-host:" + vault + ":" + host_id;
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(input.data()), input.size(), digest);
  // Sets the top four bits of byte 6 to 5, the version.
  digest[6] = static_cast<unsigned char>((digest[6] & 0x0f) | 0x50);
  // Sets the top two bits of byte 8 to binary 10, the variant.
  digest[8] = static_cast<unsigned char>((digest[8] & 0x3f) | 0x80);
  // Only the first 16 of the 20 SHA-1 bytes form the id.
  std::string hex = util::to_hex(ByteView(digest, 16));
  // Grouped as 8-4-4-4-12 hex digits.
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" +
         hex.substr(20);
}

// Returns the verified claims text. On any refusal it records a test failure and returns an empty
// string, so a bad signature also fails the claims comparison that follows.
std::string claims_of(const std::string& ticket) {
  auto result = test::verify_ticket(ticket, trust_key);
  if (auto* refused = std::get_if<test::TicketRefused>(&result)) {
    ADD_FAILURE() << refused->why << ": " << ticket;
    return {};
  }
  return std::get<std::string>(result);
}

// The claims a ticket must carry, written in a fixed key order so tests compare the verified
// claims as exact text. grant_ends_ms and jti appear only when set, and once only when true, so a
// reusable share ticket omits once just as a record ticket does.
struct Expected {
  std::string vault, record, device, role;
  std::int64_t exp_ms = 0;
  // Record tickets use the default; the vault-wide ticket sets scope to vault.
  std::string scope = "record";
  std::optional<std::int64_t> grant_ends_ms;
  std::optional<std::string> jti;
  bool once = false;

  std::string json() const {
    std::string out = R"({"vault_id":")" + vault + R"(","record_id":")" + record + R"(","device_pubkey":")" + device +
                      R"(","role":")" + role + R"(","exp_ms":)" + std::to_string(exp_ms) + R"(,"scope":")" + scope +
                      "\"";
    if (grant_ends_ms) out += R"(,"grant_ends_ms":)" + std::to_string(*grant_ends_ms);
    if (jti) out += R"(,"jti":")" + *jti + "\"";
    if (once) out += R"(,"once":true)";
    return out + "}";
  }
};

// Upper-cases ASCII letters; the unsigned char cast keeps toupper defined for bytes above 127.
std::string upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

class TicketsTest : public test::ServerSuite {
 public:
  // Runs once per suite. The keys must be read before start() so the server config can take the
  // seed. The seed must be 64 hex digits (32 bytes) and the public key as many bytes as trust_key
  // holds. A failed ASSERT returns before the server starts.
  static void SetUpTestSuite() {
    keygen = run_keygen();
    ASSERT_EQ(keygen.seed_hex.size(), 64u);
    const auto pub = util::from_hex(keygen.public_hex);
    ASSERT_TRUE(pub && pub->size() == trust_key.size());
    std::copy(pub->begin(), pub->end(), trust_key.begin());
    // The server signs every ticket in this suite with the keygen seed.
    start([](Config& c) {
      util::Ed25519Seed seed;
      const auto seed_bytes = util::from_hex(keygen.seed_hex);
      std::copy(seed_bytes->begin(), seed_bytes->end(), seed.begin());
      c.ticket_signing_key.emplace(seed);
    });
  }
  // The server clock pinned to a whole millisecond near the real time, so expiries are exact.
  void SetUp() override {
    ServerSuite::SetUp();
    // A fatal failure in the base set-up leaves nothing to build on.
    if (HasFatalFailure()) return;
    // Floored to whole milliseconds, so now_ms * 1000 is the pinned clock's exact microsecond
    // count and expiries such as now_ms + 60'000 match to the unit.
    now_ms = std::chrono::floor<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    util::set_clock_for_tests(util::SysTime(std::chrono::milliseconds(now_ms)));
    vault = test::create_vault(port(), admin);
    test::add_member(db(), vault, editor.pubkey(), "editor");
    test::add_member(db(), vault, viewer.pubkey(), "viewer");
    // The id derived from the host name web, so a body host_id of web belongs to this record and
    // any other name does not.
    web = host_record_id_by_hand(vault, "web");
    push_record(web);
  }
  // Resets the pinned clock with a default SysTime after every test.
  void TearDown() override { util::set_clock_for_tests(util::SysTime{}); }

  // Pushes one host record through the records API as the admin, into this vault or into in_vault.
  // The test stops unless the answer is 200 and lists a pushed change.
  void push_record(const std::string& id, bool deleted = false, const std::string& in_vault = "") {
    auto r = admin.send(port(), "POST", test::vault_path(in_vault.empty() ? vault : in_vault) + "/records",
                        R"({"changes":[{"id":")" + id + R"(","record_type":"host","encrypted_blob_b64":"AA==","deleted":)" +
                            (deleted ? "true" : "false") + "}]}");
    ASSERT_EQ(r.status, 200u) << r.body;
    ASSERT_NE(r.body.find("\"pushed\":[{"), std::string::npos) << r.body;
  }
  // Lists a device that may see the record. Unlisted members then lose sight of it, while admins
  // keep it, as VisibilityFollowsRecordPull checks.
  void restrict_to(const std::string& record, const std::string& device) {
    db().sql("INSERT INTO record_restrictions (vault_id, record_id, device_pubkey) VALUES ($1, $2, $3)",
             {vault, record, device});
  }
  // Upserts the vault's single policy row, so a second call replaces both columns. The tests pass
  // off, warn or block as the posture setting.
  void policy(bool jit_for_broker, const std::string& posture = "off") {
    db().sql("INSERT INTO vault_access_policy (vault_id, require_jit_for_broker, posture_disk_encryption) "
             "VALUES ($1, $2, $3) ON CONFLICT (vault_id) DO UPDATE SET "
             "require_jit_for_broker = EXCLUDED.require_jit_for_broker, "
             "posture_disk_encryption = EXCLUDED.posture_disk_encryption",
             {vault, jit_for_broker ? "true" : "false", posture});
  }
  // The case loops delete this row before each setup, so each case inserts it at most once.
  void require_sso() {
    db().sql("INSERT INTO vault_sso_config (vault_id, enabled, required, issuer, client_id) "
             "VALUES ($1, true, true, 'https://idp.example', 'client')",
             {vault});
  }
  // An approved grant ending `ends_in_us` microseconds after the pinned clock.
  void grant(const test::TestDevice& who, const std::string& host, std::int64_t ends_in_us,
             const std::string& status = "approved") {
    // The end is given in whole microseconds since the epoch: now_ms * 1000 + ends_in_us. For
    // example, 50'000'700 ends the grant 50 seconds and 700 microseconds after the pinned clock.
    // The start uses the database's now(), not the pinned clock.
    db().sql("INSERT INTO jit_requests (request_id, vault_id, host_id, requester_pubkey, requested_minutes, status, "
             "grant_starts_at, grant_ends_at) VALUES (gen_random_uuid(), $1, $2, $3, 60, $4, now(), "
             "timestamptz 'epoch' + ($5::bigint * interval '1 microsecond'))",
             {vault, host, who.pubkey(), status, std::to_string(now_ms * 1000 + ends_in_us)});
  }
  // kind picks the route under the record: broker-ticket, share-ticket or the one given.
  test::HttpResponse ticket(const test::TestDevice& who, const std::string& record, const std::string& body = "",
                            const std::string& kind = "broker-ticket", const std::string& content_type = "application/json") {
    return who.send(port(), "POST", test::vault_path(vault) + "/records/" + record + "/" + kind, body, content_type);
  }
  test::HttpResponse share(const test::TestDevice& who, const std::string& record, const std::string& body = "") {
    return ticket(who, record, body, "share-ticket");
  }
  // A record-scope Expected with no grant, jti or once; each test adds those fields as its case
  // needs.
  Expected expected(const test::TestDevice& who, const std::string& role, const std::string& record,
                    std::int64_t exp_ms) const {
    Expected e;
    e.vault = vault;
    e.record = record;
    e.device = who.pubkey();
    e.role = role;
    e.exp_ms = exp_ms;
    return e;
  }

  // Reset in SetUp, so vault and web differ in every test.
  std::int64_t now_ms = 0;
  test::TestDevice admin, editor, viewer, outsider;
  std::string vault, web;
};

TEST_F(TicketsTest, RecordTicketWithoutGrantHasSixClaims) {
  for (const auto* who : {&admin, &editor, &viewer}) {
    const std::string role = who == &admin ? "admin" : who == &editor ? "editor" : "viewer";
    SCOPED_TRACE(role);
    // Upper-case path ids come back lower-case in the claims.
    auto r = who->send(port(), "POST", test::vault_path(upper(vault)) + "/records/" + upper(web) + "/broker-ticket");
    ASSERT_EQ(r.status, 200u) << r.body;
    EXPECT_EQ(r.content_type, "application/json");
    const boost::json::object out = boost::json::parse(r.body).as_object();
    const std::string t(out.at("ticket").as_string());
    // Exact body: exp_ms is the pinned clock plus one minute, and posture_warnings is an empty
    // array.
    EXPECT_EQ(r.body, R"({"exp_ms":)" + std::to_string(now_ms + 60'000) + R"(,"posture_warnings":[],"ticket":")" +
                          t + "\"}");
    EXPECT_EQ(claims_of(t), expected(*who, role, web, now_ms + 60'000).json());
  }
}

TEST_F(TicketsTest, GrantCapsExpiryAndIsAlwaysCarried) {
  policy(true);
  // Sub-millisecond digits of the grant end are dropped. The margin under the minute leaves a slow
  // machine time to reach the request before the database's clock ends the grant.
  grant(editor, "web", 50'000'700);
  auto r = ticket(editor, web, R"({"host_id":"web"})");
  ASSERT_EQ(r.status, 200u) << r.body;
  // 50'000'700 microseconds is 50'000.7 ms. The claims carry 50'000, so the grant end is floored
  // to the millisecond and cuts the one-minute lifetime short.
  const std::int64_t end = now_ms + 50'000;
  auto e = expected(editor, "editor", web, end);
  // Both grant_ends_ms and exp_ms are the grant's end here, because the grant ends before the
  // minute is up.
  e.grant_ends_ms = end;
  EXPECT_EQ(boost::json::parse(r.body).at("exp_ms").as_int64(), end);
  EXPECT_EQ(claims_of(std::string(boost::json::parse(r.body).at("ticket").as_string())), e.json());

  // An eight-hour share link is held to the grant's end too.
  r = share(editor, web, R"({"host_id":"web","ttl_seconds":28800})");
  ASSERT_EQ(r.status, 200u) << r.body;
  const boost::json::object out = boost::json::parse(r.body).as_object();
  // A share ticket adds its register jti and once, since links are single use by default.
  e.jti = std::string(out.at("jti").as_string());
  e.once = true;
  EXPECT_EQ(out.at("exp_ms").as_int64(), end);
  EXPECT_EQ(claims_of(std::string(out.at("ticket").as_string())), e.json());

  // A later grant of the same device and host is the one used; it leaves the minute alone.
  grant(editor, "web", 7'200'000'000);
  // A denied grant ending later is not used; the approved one ending after two hours is.
  grant(editor, "web", 9'000'000'000, "denied");
  r = ticket(editor, web, R"({"host_id":"web"})");
  ASSERT_EQ(r.status, 200u) << r.body;
  e = expected(editor, "editor", web, now_ms + 60'000);
  // 7'200'000'000 microseconds is 7'200'000 ms. That end falls after the minute, so exp_ms stays
  // now_ms + 60'000 while the claim still carries the grant's end.
  e.grant_ends_ms = now_ms + 7'200'000;
  EXPECT_EQ(claims_of(std::string(boost::json::parse(r.body).at("ticket").as_string())), e.json());
}

TEST_F(TicketsTest, GrantEndedByServerClockIsRefused) {
  policy(true);
  grant(editor, "web", 100'000'000);
  // The database still counts the grant as active; the server clock is already past its end.
  util::set_clock_for_tests(util::SysTime(std::chrono::milliseconds(now_ms + 150'000)));
  expect_answer(ticket(editor, web, R"({"host_id":"web"})"), 403, grant_expired);
  expect_answer(share(editor, web, R"({"host_id":"web"})"), 403, grant_expired);
  // Neither refused request left a register row.
  EXPECT_EQ(db().scalar("SELECT count(*) FROM share_links WHERE vault_id = $1", {vault}), "0");
}

TEST_F(TicketsTest, RefusalsComeInTheOrderOfChecks) {
  const std::string hidden = util::to_string(util::random_uuid());
  push_record(hidden);
  // Only the viewer is listed for hidden, so the editor may not see it.
  restrict_to(hidden, viewer.pubkey());
  const std::string other_host = host_record_id_by_hand(vault, "other");
  push_record(other_host);
  // The viewer holds a grant for host web only. It passes the grant check on web but not on
  // other_host.
  grant(viewer, "web", 600'000'000);

  struct Case {
    const char* name;
    std::function<void(TicketsTest&)> setup;
    const test::TestDevice& who;
    std::string record;
    std::string body;
    unsigned status;
    std::string text;
  };
  auto none = [](TicketsTest&) {};
  // Sets every gate to refuse at once: grants required, posture blocking, and SSO required with no
  // session. Each case then shows which refusal comes first.
  auto everything_refuses = [](TicketsTest& t) {
    t.policy(true, "block");
    t.require_sso();
  };
  // Read in order, the cases give the order of checks: membership, visibility, host binding, the
  // grant rule (missing host_id, then missing grant), posture, then SSO. Admins skip only the
  // grant rule, and a host_id with a leading space does not match web.
  const std::vector<Case> cases = {
      {"outsider before visibility", everything_refuses, outsider, hidden, "", 403, not_member},
      {"visibility before host binding", everything_refuses, editor, hidden, R"({"host_id":"other"})", 403,
       not_visible},
      {"host binding before the grant rule", everything_refuses, editor, web, R"({"host_id":"other"})", 400,
       wrong_host},
      {"host needed before posture", everything_refuses, editor, web, "", 403, update_tessaran},
      {"grant needed before posture", everything_refuses, editor, web, R"({"host_id":"web"})", 403, no_grant},
      {"grant of another host does not count", everything_refuses, viewer, other_host, R"({"host_id":"other"})",
       403, no_grant},
      {"posture before SSO", everything_refuses, viewer, web, R"({"host_id":"web"})", 403, posture_refusal},
      {"SSO last", [](TicketsTest& t) { t.require_sso(); }, viewer, web, R"({"host_id":"web"})", 403,
       routes::sso::session_required_text},
      {"admin: host binding still checked", everything_refuses, admin, web, R"({"host_id":" web"})", 400,
       wrong_host},
      {"admin: no grant needed, posture applies", everything_refuses, admin, web, "", 403, posture_refusal},
      {"no policy row: no grant needed", none, editor, web, "", 200, ""},
  };
  // Both gate rows are cleared before each setup, so no case inherits the previous case's policy
  // or SSO config.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    db().sql("DELETE FROM vault_access_policy WHERE vault_id = $1", {vault});
    db().sql("DELETE FROM vault_sso_config WHERE vault_id = $1", {vault});
    c.setup(*this);
    // Both ticket kinds must give the same answer for every case.
    for (const char* kind : {"broker-ticket", "share-ticket"}) {
      SCOPED_TRACE(kind);
      auto r = ticket(c.who, c.record, c.body, kind);
      if (c.status == 200) {
        EXPECT_EQ(r.status, 200u) << r.body;
      } else {
        expect_answer(r, c.status, c.text);
      }
    }
  }
  // Only the one share ticket that passed entered the register.
  EXPECT_EQ(db().scalar("SELECT count(*) FROM share_links WHERE vault_id = $1", {vault}), "1");
}

TEST_F(TicketsTest, GatesPassWithWarningsAndSessions) {
  // Grants are not required and posture only warns; no posture report is sent in this test.
  policy(false, "warn");
  require_sso();
  db().sql("INSERT INTO sso_sessions (vault_id, device_pubkey, subject, role, authenticated_at, expires_at) "
           "VALUES ($1, $2, 'sub', 'editor', now(), now() + interval '1 hour')",
           {vault, editor.pubkey()});
  auto r = ticket(editor, web);
  ASSERT_EQ(r.status, 200u) << r.body;
  const boost::json::array warnings = boost::json::parse(r.body).at("posture_warnings").as_array();
  ASSERT_EQ(warnings.size(), 1u);
  // The warning carries the no-fresh-report reason text without the refusal prefix.
  EXPECT_EQ(warnings[0].as_string(), routes::posture::no_fresh_report_text);
  r = share(editor, web);
  ASSERT_EQ(r.status, 200u) << r.body;
  EXPECT_EQ(boost::json::parse(r.body).at("posture_warnings").as_array().size(), 1u);
  // The viewer has no SSO session, so it is refused once posture has only warned.
  expect_answer(ticket(viewer, web), 403, routes::sso::session_required_text);
}

TEST_F(TicketsTest, VisibilityFollowsRecordPull) {
  const std::string restricted = util::to_string(util::random_uuid());
  const std::string deleted = util::to_string(util::random_uuid());
  const std::string elsewhere = util::to_string(util::random_uuid());
  push_record(restricted);
  // Pushed as deleted, yet the cases expect it to stay visible.
  push_record(deleted, true);
  restrict_to(restricted, editor.pubkey());
  const std::string other_vault = test::create_vault(port(), admin);
  push_record(elsewhere, false, other_vault);

  struct Case {
    const test::TestDevice& who;
    std::string record;
    bool visible;
  };
  // An unknown id and another vault's record get the same 403 as a restricted record, not a 404.
  const Case cases[] = {
      {admin, restricted, true},     // admins see restricted records
      {editor, restricted, true},    // listed
      {viewer, restricted, false},   // not listed
      {viewer, web, true},           // unrestricted
      {viewer, deleted, true},       // a deleted record still exists
      {admin, elsewhere, false},     // another vault's record, not even for an admin
      {admin, util::to_string(util::random_uuid()), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.record);
    for (const char* kind : {"broker-ticket", "share-ticket"}) {
      auto r = ticket(c.who, c.record, "", kind);
      if (c.visible) {
        EXPECT_EQ(r.status, 200u) << r.body;
      } else {
        expect_answer(r, 403, not_visible);
      }
    }
  }
}

TEST_F(TicketsTest, UnreadableBodyCountsAsAbsent) {
  policy(true);
  grant(editor, "web", 600'000'000);
  // A well-formed body passes first, so each refusal below comes only from how the body is read.
  ASSERT_EQ(ticket(editor, web, R"({"host_id":"web"})").status, 200u);
  struct Case {
    const char* name;
    std::string body;
    std::string content_type;
  };
  // A body with the wrong or missing content type, broken JSON, a non-string or null host_id, or a
  // duplicated key all count as no host_id at all, which the grant rule then refuses.
  const Case cases[] = {
      {"no body", "", "application/json"},
      {"not JSON content", R"({"host_id":"web"})", "text/plain"},
      {"no content type", R"({"host_id":"web"})", ""},
      {"malformed", R"({"host_id":"web")", "application/json"},
      {"wrong type", R"({"host_id":5})", "application/json"},
      {"null", R"({"host_id":null})", "application/json"},
      {"key twice", R"({"host_id":"web","host_id":"web"})", "application/json"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    expect_answer(ticket(editor, web, c.body, "broker-ticket", c.content_type), 403, update_tessaran);
    expect_answer(ticket(editor, web, c.body, "share-ticket", c.content_type), 403, update_tessaran);
  }
  // A share body whose ttl_seconds is not an integer is dropped whole, host_id with it.
  expect_answer(share(editor, web, R"({"host_id":"web","ttl_seconds":3600.5})"), 403, update_tessaran);
  // A string ttl_seconds drops the body the same way.
  expect_answer(share(editor, web, R"({"host_id":"web","ttl_seconds":"3600"})"), 403, update_tessaran);
}

TEST_F(TicketsTest, ShareTicketLifetimeSingleUseAndRegisterRow) {
  // The largest int64, to show the cap holds without overflow.
  const std::string max = std::to_string(std::numeric_limits<std::int64_t>::max());
  struct Case {
    std::string body;
    std::int64_t lifetime_ms;
    bool once;
  };
  // A missing, null, zero or negative ttl_seconds gives one hour. Positive values get a one-minute
  // floor and an eight-hour cap: 1 gives 60'000 ms and 100000 gives 28'800'000 ms. single_use
  // defaults to true. A fractional ttl drops the whole body, so its single_use is ignored too.
  const Case cases[] = {
      {"", 3'600'000, true},
      {R"({"ttl_seconds":null})", 3'600'000, true},
      {R"({"ttl_seconds":0})", 3'600'000, true},
      {R"({"ttl_seconds":-5,"single_use":false})", 3'600'000, false},
      {R"({"ttl_seconds":1})", 60'000, true},
      {R"({"ttl_seconds":60,"single_use":true})", 60'000, true},
      {R"({"ttl_seconds":3600})", 3'600'000, true},
      {R"({"ttl_seconds":28800,"single_use":false})", 28'800'000, false},
      {R"({"ttl_seconds":100000})", 28'800'000, true},
      {R"({"ttl_seconds":)" + max + "}", 28'800'000, true},
      {R"({"ttl_seconds":3600.5,"single_use":false})", 3'600'000, true},  // ignored whole
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto r = share(viewer, web, c.body);
    ASSERT_EQ(r.status, 200u) << r.body;
    const boost::json::object out = boost::json::parse(r.body).as_object();
    const std::string jti(out.at("jti").as_string());
    const std::int64_t exp_ms = now_ms + c.lifetime_ms;
    EXPECT_EQ(out.at("exp_ms").as_int64(), exp_ms);
    EXPECT_EQ(r.body, R"({"exp_ms":)" + std::to_string(exp_ms) + R"(,"jti":")" + jti +
                          R"(","posture_warnings":[],"ticket":")" + std::string(out.at("ticket").as_string()) + "\"}");
    EXPECT_EQ(jti[14], '4');  // random, version 4
    auto e = expected(viewer, "viewer", web, exp_ms);
    e.jti = jti;
    e.once = c.once;
    EXPECT_EQ(claims_of(std::string(out.at("ticket").as_string())), e.json());
    // expires_at as epoch milliseconds must equal exp_ms and the revoked columns must be null.
    // issued_at is checked against the database clock, not the pinned one, so it only has to fall
    // within the last minute.
    auto rows = db().sql(
        "SELECT vault_id::text, record_id::text, device_pubkey, single_use::text, "
        "(extract(epoch FROM expires_at) * 1000)::bigint::text, revoked_at::text, revoked_by, "
        "(issued_at > now() - interval '1 minute')::text FROM share_links WHERE jti = $1",
        {jti});
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0], (std::vector<std::optional<std::string>>{vault, web, viewer.pubkey(),
                                                                c.once ? "true" : "false", std::to_string(exp_ms),
                                                                std::nullopt, std::nullopt, "true"}));
  }
}

TEST_F(TicketsTest, FailedRegisterInsertGivesNoTicket) {
  // The trigger raises on every insert into share_links, so the register write fails.
  db().sql("CREATE FUNCTION refuse_link() RETURNS trigger LANGUAGE plpgsql AS "
           "$$ BEGIN RAISE EXCEPTION 'register unavailable'; END $$");
  db().sql("CREATE TRIGGER refuse_link BEFORE INSERT ON share_links FOR EACH ROW EXECUTE FUNCTION refuse_link()");
  test::LogCapture logs;
  auto r = share(editor, web);
  const std::string lines = logs.stop();
  // Dropped right after the request, before the checks, so the trigger does not outlive this test.
  db().sql("DROP TRIGGER refuse_link ON share_links");
  db().sql("DROP FUNCTION refuse_link()");
  expect_answer(r, 500, "internal error");
  // The log names the broker routes module and carries a db error, while the answer stays the
  // generic 500.
  EXPECT_NE(lines.find("tessaran_cloud_server::routes::broker"), std::string::npos) << lines;
  EXPECT_NE(lines.find("db error: "), std::string::npos) << lines;
  // No ticket was returned and no row was kept.
  EXPECT_EQ(db().scalar("SELECT count(*) FROM share_links WHERE vault_id = $1", {vault}), "0");
}

// A ticket to watch the whole fleet: after the admin check it meets the posture and SSO gates, as
// the record ticket does, and it names no host, so no grant is asked for.
TEST_F(TicketsTest, AdminTicketNamesTheVaultAndMeetsTheGates) {
  // Posture blocks and SSO is required, but grants are not.
  auto block_and_require_sso = [](TicketsTest& t) {
    t.policy(false, "block");
    t.require_sso();
  };
  struct Case {
    const char* name;
    std::function<void(TicketsTest&)> setup;
    const test::TestDevice& who;
    unsigned status;
    std::string text;
  };
  // An editor is refused as not an admin even though posture and SSO would refuse too, so the role
  // check runs before the gates. The last case requires grants and only warns on posture, yet
  // succeeds: the vault ticket names no host, and its answer has no posture_warnings key.
  const std::vector<Case> cases = {
      {"no gate set", [](TicketsTest&) {}, admin, 200, ""},
      {"membership first", block_and_require_sso, outsider, 403, not_member},
      {"editor: the admin check before the gates", block_and_require_sso, editor, 403, fleet_admin},
      {"viewer", [](TicketsTest&) {}, viewer, 403, fleet_admin},
      {"posture blocks", [](TicketsTest& t) { t.policy(false, "block"); }, admin, 403, posture_refusal},
      {"posture before SSO", block_and_require_sso, admin, 403, posture_refusal},
      {"SSO required, no session", [](TicketsTest& t) { t.require_sso(); }, admin, 403,
       routes::sso::session_required_text},
      {"warned, signed in, grants required: no warnings in the answer",
       [](TicketsTest& t) {
         t.policy(true, "warn");
         t.require_sso();
         t.db().sql("INSERT INTO sso_sessions (vault_id, device_pubkey, subject, role, authenticated_at, expires_at) "
                    "VALUES ($1, $2, 'sub', 'admin', now(), now() + interval '1 hour')",
                    {t.vault, t.admin.pubkey()});
       },
       admin, 200, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    db().sql("DELETE FROM vault_access_policy WHERE vault_id = $1", {vault});
    db().sql("DELETE FROM vault_sso_config WHERE vault_id = $1", {vault});
    c.setup(*this);
    // The vault id is sent upper-case; the claims must still carry it as create_vault returned it.
    auto r = c.who.send(port(), "POST", test::vault_path(upper(vault)) + "/broker-admin-ticket");
    if (c.status != 200) {
      expect_answer(r, c.status, c.text);
      continue;
    }
    ASSERT_EQ(r.status, 200u) << r.body;
    const std::string t(boost::json::parse(r.body).at("ticket").as_string());
    EXPECT_EQ(r.body, R"({"exp_ms":)" + std::to_string(now_ms + 60'000) + R"(,"ticket":")" + t + "\"}");
    // Upper-case path ids come back lower-case in the claims.
    auto e = expected(admin, "admin", "", now_ms + 60'000);
    // The vault-wide ticket carries an empty record id and scope vault.
    e.scope = "vault";
    EXPECT_EQ(claims_of(t), e.json());
  }
}

// A server with no signing key answers 503 on every ticket route, even for a non-member and a
// record that does not exist, so the key check comes before membership.
TEST(TicketsUnconfigured, AnswerBeforeAnyDatabaseAccess) {
  // A server separate from the TicketsTest suite's; no signing key is set for it here.
  test::TestServer keyless;
  test::TestDevice admin, outsider;
  const std::string vault = test::create_vault(keyless.port(), admin);
  const std::string record = util::to_string(util::random_uuid());
  const std::string base = test::vault_path(vault);
  for (const auto* who : {&admin, &outsider}) {
    for (const std::string& path : {base + "/records/" + record + "/broker-ticket",
                                   base + "/records/" + record + "/share-ticket", base + "/broker-admin-ticket"}) {
      SCOPED_TRACE(path);
      expect_answer(who->send(keyless.port(), "POST", path), 503, unconfigured);
    }
  }
  // A malformed path id is refused by the HTTP layer first.
  expect_answer(outsider.send(keyless.port(), "POST", base + "/records/not-a-uuid/broker-ticket"), 400,
                "Invalid URL: path parameter is not a valid UUID");
  // A vault id that is not a UUID fails the same way on the vault-wide ticket route.
  expect_answer(outsider.send(keyless.port(), "POST", "/v1/vaults/nope/broker-admin-ticket"), 400,
                "Invalid URL: path parameter is not a valid UUID");
}
