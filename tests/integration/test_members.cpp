/*
 * Exercises the vault membership HTTP routes against a running server: unsigned join requests,
 * admin approval, the roster, role changes under the last-admin rule, revocation, wrapped-key
 * replacement ("rekey") and recovery-member rotation. Each test first makes its own vault through
 * create_vault, because every other helper needs the path prefix that call returns. Helpers build
 * JSON bodies by plain string concatenation and send them either signed, through TestDevice::send,
 * or unsigned, through http_request. Results are checked twice: through the HTTP answer, and
 * through direct SQL reads of vault_members, pending_join_requests and devices. Race tests release
 * threads together with a std::latch and repeat for many rounds.
 */
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <algorithm>
#include <cctype>
#include <functional>
#include <latch>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "log.hpp"
#include "support/http_client.hpp"
#include "support/scenario.hpp"
#include "support/test_server.hpp"

using namespace tessaran;

namespace {

// Exact refusal texts the tests pass as expected bodies. Any change of wording on the server must
// be copied here, or every test that uses the constant fails.
constexpr const char* not_admin = "admin access required";
constexpr const char* not_member = "not a member of this vault";
constexpr const char* bad_role = "role must be one of: admin, editor, viewer";
constexpr const char* last_admin = "can't demote the last admin — promote someone else first";
constexpr const char* no_pending = "no such pending request";
constexpr const char* no_member = "no such member";
// Refusal text for a rekey whose list does not match the current members one for one. Only the
// rekey tests and the routing test use it.
constexpr const char* coverage = "wrapped_keys must cover every current member — rotation aborted, nothing changed";

// Both accessors reach the server and database that test::ServerSuite shares across the tests.
std::uint16_t port() { return test::ServerSuite::port(); }
test::TestDatabase& db() { return test::ServerSuite::db(); }

// Builds a wrapped-key JSON object whose "ct" is the tag. For example, wrapped("k") gives
// {"ct":"k","ephemeral_pub":"e","nonce":"n"}. The keys are already in byte order, so the text
// equals the sorted form that my-key returns. The tag is not escaped, so it must contain no quote
// or backslash.
std::string wrapped(const std::string& tag) {
  return R"({"ct":")" + tag + R"(","ephemeral_pub":"e","nonce":"n"})";
}

std::string upper(std::string s) {
  // Casts each char through unsigned char before std::toupper, because passing a negative char
  // value is undefined. Tests use the result as a differently cased copy of a key, to show that
  // lookups match case exactly.
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return s;
}

// A vault made through the real creation route; its path prefix.
std::string create_vault(const test::TestDevice& creator, const test::TestDevice* recovery = nullptr) {
  // Passes wrapped as the key builder. The tests expect the creator's stored key to come back as
  // wrapped("creator") and the recovery member's as wrapped("recovery").
  return test::vault_path(test::create_vault(port(), creator, "v", recovery, wrapped));
}

// Assumes base starts with "/v1/vaults/" and cuts those 11 characters. For example,
// "/v1/vaults/abc" becomes "abc", the id that the SQL queries bind.
std::string vault_id_of(const std::string& base) { return base.substr(std::string("/v1/vaults/").size()); }

test::HttpResponse request_join(const std::string& base, const std::string& body,
                                const std::string& content_type = "application/json") {
  // An empty content_type sends no Content-Type header at all, not an empty one.
  test::Headers h;
  if (!content_type.empty()) h.emplace_back("Content-Type", content_type);
  // Sent unsigned through http_request, because filing a join request needs no device signature.
  return test::http_request(port(), "POST", base + "/join-requests", h, body);
}

test::HttpResponse join(const std::string& base, const std::string& device_pubkey, const std::string& sealing,
                        const std::string& label) {
  // Values are spliced in unescaped, so callers pass only keys and labels without quotes.
  return request_join(base, R"({"device_pubkey":")" + device_pubkey + R"(","sealing_pubkey":")" + sealing +
                                R"(","label":")" + label + R"("})");
}

test::HttpResponse approve(const test::TestDevice& admin, const std::string& base, const std::string& device_pubkey,
                           const std::string& role, const std::string& wrapped_key) {
  // wrapped_key is inserted as raw JSON, not quoted. Callers therefore pass JSON text such as
  // "null", "[3,1,2]" or the output of wrapped.
  return admin.send(port(), "POST", base + "/members",
                    R"({"device_pubkey":")" + device_pubkey + R"(","wrapped_key":)" + wrapped_key + R"(,"role":")" +
                        role + R"("})");
}

void add_member(const test::TestDevice& admin, const std::string& base, const std::string& device_pubkey,
                const std::string& role) {
  // Derives the sealing key from the first six characters of the pubkey and the label from the
  // role. EXPECT rather than ASSERT, because a void helper cannot abort the calling test.
  EXPECT_EQ(join(base, device_pubkey, "seal-" + device_pubkey.substr(0, 6), "label-" + role).status, 200u);
  auto r = approve(admin, base, device_pubkey, role, wrapped(device_pubkey.substr(0, 6)));
  EXPECT_EQ(r.status, 200u) << r.body;
}

test::HttpResponse set_role(const test::TestDevice& caller, const std::string& base, const std::string& target,
                            const std::string& role) {
  return caller.send(port(), "PATCH", base + "/members/" + target, R"({"role":")" + role + R"("})");
}

test::HttpResponse revoke(const test::TestDevice& caller, const std::string& base, const std::string& target) {
  return caller.send(port(), "DELETE", base + "/members/" + target);
}

// Every column of the vault's member rows, for before-and-after comparisons.
test::TestDatabase::Rows member_rows(const std::string& base) {
  // Casts every column to text so rows compare as strings. Ordering by device_pubkey makes two
  // snapshots line up row by row, so one EXPECT_EQ proves a refused call wrote nothing.
  return db().sql(
      "SELECT device_pubkey, role, is_recovery::text, wrapped_key::text, added_by, sealing_pubkey, label, "
      "added_at::text FROM vault_members WHERE vault_id = $1 ORDER BY device_pubkey",
      {vault_id_of(base)});
}

std::optional<std::string> column(const std::string& base, const std::string& device_pubkey, const std::string& col) {
  // col is spliced into the SQL text, so callers may pass an expression such as "added_at::text".
  auto rows = db().sql("SELECT " + col + " FROM vault_members WHERE vault_id = $1 AND device_pubkey = $2",
                       {vault_id_of(base), device_pubkey});
  // nullopt means the device has no member row. A NULL column value also comes back as nullopt,
  // through rows[0][0].
  if (rows.empty()) return std::nullopt;
  return rows[0][0];
}

std::string role_of(const std::string& base, const std::string& device_pubkey) {
  return column(base, device_pubkey, "role").value_or("<none>");
}

int count(const std::string& statement, const std::vector<std::optional<std::string>>& params) {
  // Dereferences the scalar without a check. This is safe only for count(*) queries, which always
  // return one row; std::stoi turns the text into an int.
  return std::stoi(*db().scalar(statement, params));
}

using test::expect_answer;

}  // namespace

// Adds nothing to ServerSuite; the derived fixtures below hang their helpers on it.
class MembersTest : public test::ServerSuite {};

// ---- Join requests ----

TEST_F(MembersTest, JoinRequestIsPublicAndStoredAsSent) {
  test::TestDevice admin;
  const std::string base = create_vault(admin);

  // No signature needed; label defaults to empty; keys are not tested for form.
  expect_answer(request_join(base, R"({"device_pubkey":"dev-a","sealing_pubkey":"seal-a"})"), 200, "");
  expect_answer(request_join(base, R"({"device_pubkey":"   ","sealing_pubkey":"not hex!"})"), 200, "");
  // The rows come back ordered by device_pubkey. "   " sorts before "dev-a" because a space byte
  // is lower than 'd', which fixes the expected order below.
  auto rows = db().sql("SELECT device_pubkey, sealing_pubkey, label FROM pending_join_requests WHERE vault_id = $1 "
                       "ORDER BY device_pubkey",
                       {vault_id_of(base)});
  ASSERT_EQ(rows.size(), 2u);
  // An omitted label is stored as an empty string, not as NULL.
  EXPECT_EQ(rows[0], (std::vector<std::optional<std::string>>{"   ", "not hex!", ""}));
  EXPECT_EQ(rows[1], (std::vector<std::optional<std::string>>{"dev-a", "seal-a", ""}));

  // The same path's GET is a signed route.
  auto unsigned_get = test::http_request(port(), "GET", base + "/join-requests");
  EXPECT_EQ(unsigned_get.status, 400u);
  EXPECT_EQ(unsigned_get.body, "missing X-Device-Pubkey");
}

TEST_F(MembersTest, JoinRequestRefusals) {
  test::TestDevice admin;
  const std::string base = create_vault(admin);
  struct Case {
    std::string body;
    std::string content_type;
    unsigned status;
    std::string text;  // empty: the framework's own wording
  };
  // Keys that are present but empty get this wording. Missing keys, a null label and a duplicate
  // key instead fail body parsing with 422, using the framework's own text.
  const std::string required = "device_pubkey and sealing_pubkey are required";
  // The cases run in order against one vault: empty fields give 400, a wrong JSON shape gives 422,
  // truncated JSON gives 400, and a non-JSON content type gives 415.
  const Case cases[] = {
      {R"({"device_pubkey":"","sealing_pubkey":"s"})", "application/json", 400, required},
      {R"({"device_pubkey":"d","sealing_pubkey":""})", "application/json", 400, required},
      {R"({"device_pubkey":"","sealing_pubkey":"","label":"x"})", "application/json", 400, required},
      {R"({"device_pubkey":"d"})", "application/json", 422, ""},
      {R"({"device_pubkey":"d","sealing_pubkey":"s","label":null})", "application/json", 422, ""},
      {R"({"device_pubkey":"d","sealing_pubkey":"s","device_pubkey":"e"})", "application/json", 422, ""},
      {R"({"device_pubkey":"d",)", "application/json", 400, ""},
      {R"({"device_pubkey":"d","sealing_pubkey":"s"})", "text/plain", 415, ""},
  };
  for (const auto& c : cases) {
    auto r = request_join(base, c.body, c.content_type);
    EXPECT_EQ(r.status, c.status) << c.body;
    if (!c.text.empty()) {
      EXPECT_EQ(r.body, c.text) << c.body;
    }
  }
  // No refused case may leave a pending row behind.
  EXPECT_EQ(count("SELECT count(*) FROM pending_join_requests WHERE vault_id = $1", {vault_id_of(base)}), 0);

  // A body over the JSON reader's limit.
  std::string big = R"({"device_pubkey":"d","sealing_pubkey":"s","label":")" + std::string(2097152, 'x') + "\"}";
  EXPECT_EQ(request_join(base, big).status, 413u);
}

TEST_F(MembersTest, JoinRequestForUnknownVaultIsInternalErrorAndLogged) {
  std::string lines;
  // Log lines are appended to lines until capture is turned off with nullptr. It is turned off
  // before any check runs, so the pointer never outlives this local.
  log::capture_for_tests(&lines);
  // The id belongs to no vault this test created. The failing insert surfaces as 500, not 404.
  auto r = request_join("/v1/vaults/67e55044-10b1-426f-9247-bb680e5fe0c8",
                        R"({"device_pubkey":"d","sealing_pubkey":"s"})");
  log::capture_for_tests(nullptr);
  expect_answer(r, 500, "internal error");
  // The log line carries the route module's path and the "db error: " prefix, so the failure is
  // traceable even though the client sees only "internal error".
  EXPECT_NE(lines.find("tessaran_cloud_server::routes::members"), std::string::npos) << lines;
  EXPECT_NE(lines.find("db error: "), std::string::npos) << lines;
}

TEST_F(MembersTest, RepeatedJoinRequestReplacesRowAndDropsSsoEvidence) {
  test::TestDevice admin;
  const std::string base = create_vault(admin);
  const std::string vid = vault_id_of(base);
  ASSERT_EQ(join(base, "dev", "seal-1", "first").status, 200u);
  // Fills in the SSO columns directly and moves requested_at back one hour, so a replacement row's
  // fresh timestamp is measurably later.
  db().sql("UPDATE pending_join_requests SET sso_role = 'viewer', sso_email = 'a@b.c', sso_id_token = 'tok', "
           "sso_random = 'rnd', requested_at = requested_at - interval '1 hour' WHERE vault_id = $1",
           {vid});
  // before is an optional<string>; it is bound below as the $2 timestamp.
  const auto before = db().scalar("SELECT requested_at::text FROM pending_join_requests WHERE vault_id = $1", {vid});

  // The evidence is visible to admins while it stands.
  auto listed = admin.send(port(), "GET", base + "/join-requests");
  ASSERT_EQ(listed.status, 200u);
  auto row = boost::json::parse(listed.body).as_array().at(0).as_object();
  EXPECT_EQ(row.at("sso_role"), "viewer");
  EXPECT_EQ(row.at("sso_email"), "a@b.c");
  EXPECT_EQ(row.at("sso_id_token"), "tok");
  EXPECT_EQ(row.at("sso_random"), "rnd");

  // Same device and vault again: the stored row is overwritten rather than duplicated.
  ASSERT_EQ(join(base, "dev", "seal-2", "second").status, 200u);
  // The last column reads "true" only if requested_at was reset past the backdated value. The four
  // SSO columns must come back NULL.
  auto rows = db().sql(
      "SELECT sealing_pubkey, label, sso_role, sso_email, sso_id_token, sso_random, (requested_at > $2::timestamptz)::text "
      "FROM pending_join_requests WHERE vault_id = $1",
      {vid, before});
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0], (std::vector<std::optional<std::string>>{"seal-2", "second", std::nullopt, std::nullopt,
                                                               std::nullopt, std::nullopt, "true"}));
}

TEST_F(MembersTest, ListPendingShapeAndAccess) {
  test::TestDevice admin, recovery, editor, viewer, outsider;
  const std::string base = create_vault(admin, &recovery);
  add_member(admin, base, editor.pubkey(), "editor");
  add_member(admin, base, viewer.pubkey(), "viewer");

  // With no requests, the body is exactly "[]" with a JSON content type.
  auto empty = admin.send(port(), "GET", base + "/join-requests");
  EXPECT_EQ(empty.status, 200u);
  EXPECT_EQ(empty.body, "[]");
  EXPECT_EQ(empty.content_type, "application/json");

  ASSERT_EQ(join(base, "dev-x", "seal-x", "Laptop").status, 200u);
  // Listing is done by the recovery member, which passes the admin check.
  auto r = recovery.send(port(), "GET", base + "/join-requests");
  ASSERT_EQ(r.status, 200u) << r.body;
  // requested_at varies from run to run, so only the fixed head and tail are compared. The tail
  // also pins the field order and the timestamp's trailing Z.
  const std::string head = R"([{"device_pubkey":"dev-x","sealing_pubkey":"seal-x","label":"Laptop","requested_at":")";
  const std::string tail = R"(Z","sso_role":null,"sso_email":null,"sso_id_token":null,"sso_random":null}])";
  EXPECT_EQ(r.body.substr(0, head.size()), head) << r.body;
  // Guards the substr below: if the body were shorter than tail, the unsigned subtraction would
  // wrap and substr would throw.
  ASSERT_GE(r.body.size(), tail.size());
  EXPECT_EQ(r.body.substr(r.body.size() - tail.size()), tail) << r.body;

  for (const auto* caller : {&editor, &viewer, &outsider}) {
    expect_answer(caller->send(port(), "GET", base + "/join-requests"), 403, not_admin);
  }
  // A vault id that does not exist answers like a vault the caller does not administer: 403 with
  // not_admin, not 404.
  expect_answer(admin.send(port(), "GET", "/v1/vaults/67e55044-10b1-426f-9247-bb680e5fe0c8/join-requests"), 403,
                not_admin);
}

TEST_F(MembersTest, DenyPending) {
  test::TestDevice admin, editor;
  const std::string base = create_vault(admin);
  add_member(admin, base, editor.pubkey(), "editor");
  ASSERT_EQ(join(base, "dev-x", "seal-x", "").status, 200u);

  expect_answer(editor.send(port(), "DELETE", base + "/join-requests/dev-x"), 403, not_admin);
  // The key is matched exactly, so "DEV-X" finds nothing.
  expect_answer(admin.send(port(), "DELETE", base + "/join-requests/DEV-X"), 404, no_pending);
  expect_answer(admin.send(port(), "DELETE", base + "/join-requests/dev-x"), 200, "");
  // The first deny removed the row, so a second deny is a 404.
  expect_answer(admin.send(port(), "DELETE", base + "/join-requests/dev-x"), 404, no_pending);
  // The device may ask again at once.
  EXPECT_EQ(join(base, "dev-x", "seal-x", "").status, 200u);
}

// ---- Approval ----

TEST_F(MembersTest, BadRoleIsRefusedBeforeThePendingRequestIsLookedUp) {
  test::TestDevice admin;
  const std::string base = create_vault(admin);
  ASSERT_EQ(join(base, "dev-x", "seal-x", "").status, 200u);
  // Only the exact lower-case words pass. Case changes, other words, the empty string and
  // surrounding spaces are all refused.
  for (const std::string role : {"Admin", "EDITOR", "Viewer", "owner", "", " admin", "admin "}) {
    // Both with a pending request and without one: the role check comes first.
    for (const std::string device : {"dev-x", "dev-none"}) {
      // dev-none has no pending request, yet it still gets bad_role, not no_pending. This shows
      // the order of the two checks.
      expect_answer(approve(admin, base, device, role, wrapped("k")), 400, bad_role);
    }
  }
  // Refusals leave the one pending request in place and add no devices rows.
  EXPECT_EQ(count("SELECT count(*) FROM pending_join_requests WHERE vault_id = $1", {vault_id_of(base)}), 1);
  EXPECT_EQ(count("SELECT count(*) FROM devices WHERE device_pubkey IN ('dev-x', 'dev-none')", {}), 0);
}

TEST_F(MembersTest, ApproveWithoutPendingRequestWritesNothing) {
  test::TestDevice admin;
  const std::string base = create_vault(admin);
  // The 404 comes before any write: no devices row appears and the vault keeps only its creator.
  expect_answer(approve(admin, base, "dev-none", "viewer", wrapped("k")), 404, no_pending);
  EXPECT_EQ(count("SELECT count(*) FROM devices WHERE device_pubkey = 'dev-none'", {}), 0);
  EXPECT_EQ(count("SELECT count(*) FROM vault_members WHERE vault_id = $1", {vault_id_of(base)}), 1);
}

TEST_F(MembersTest, ApprovalTakesSealingKeyAndLabelFromThePendingRow) {
  test::TestDevice admin, newcomer;
  const std::string base = create_vault(admin);
  ASSERT_EQ(join(base, newcomer.pubkey(), "seal-from-request", "Request label").status, 200u);

  // No role: editor. A sealing key or label in the body is ignored.
  auto r = admin.send(port(), "POST", base + "/members",
                      R"({"device_pubkey":")" + newcomer.pubkey() +
                          R"(","wrapped_key":{"ct":"c"},"sealing_pubkey":"seal-from-body","label":"Body label"})");
  expect_answer(r, 200, "");
  auto rows = db().sql(
      "SELECT role, is_recovery::text, sealing_pubkey, label, added_by, wrapped_key::text FROM vault_members "
      "WHERE vault_id = $1 AND device_pubkey = $2",
      {vault_id_of(base), newcomer.pubkey()});
  ASSERT_EQ(rows.size(), 1u);
  // The database's text form of the stored JSON puts a space after the colon, hence {"ct": "c"}
  // rather than the bytes as sent.
  EXPECT_EQ(rows[0], (std::vector<std::optional<std::string>>{"editor", "false", "seal-from-request",
                                                               "Request label", admin.pubkey(), R"({"ct": "c"})"}));
  // Approval also records the device in devices, with last_seen_at filled in.
  EXPECT_EQ(count("SELECT count(*) FROM devices WHERE device_pubkey = $1 AND last_seen_at IS NOT NULL",
                  {newcomer.pubkey()}),
            1);

  // The request is gone and the roster shows the new member.
  EXPECT_EQ(admin.send(port(), "GET", base + "/join-requests").body, "[]");
  // The newcomer can read the roster itself, which proves membership. It sits at index 1 because
  // it was added after the creator.
  auto roster = boost::json::parse(newcomer.send(port(), "GET", base + "/members").body).as_array();
  ASSERT_EQ(roster.size(), 2u);
  EXPECT_EQ(roster[1].at("device_pubkey"), newcomer.pubkey().c_str());
  EXPECT_EQ(roster[1].at("role"), "editor");
  EXPECT_EQ(roster[1].at("label"), "Request label");
}

TEST_F(MembersTest, ApprovalStoresAnyWrappedKeyValue) {
  test::TestDevice admin;
  const std::string base = create_vault(admin);
  // Each pair holds the wrapped_key JSON sent and the my-key body expected back.
  const std::pair<std::string, std::string> cases[] = {
      {"null", R"({"wrapped_key":null})"},
      {R"("a string")", R"({"wrapped_key":"a string"})"},
      {"[3, 1, 2]", R"({"wrapped_key":[3,1,2]})"},
  };
  for (const auto& [sent, expected] : cases) {
    // A fresh device for each case, because approval consumes the join request for that pubkey.
    test::TestDevice dev;
    ASSERT_EQ(join(base, dev.pubkey(), "s", "").status, 200u);
    expect_answer(approve(admin, base, dev.pubkey(), "viewer", sent), 200, "");
    auto mine = dev.send(port(), "GET", base + "/members/my-key");
    EXPECT_EQ(mine.status, 200u);
    // A JSON null is stored and returned as null, not treated as a missing key.
    EXPECT_EQ(mine.body, expected);
  }
  // A missing wrapped_key is a body of the wrong shape.
  ASSERT_EQ(join(base, "dev-y", "s", "").status, 200u);
  EXPECT_EQ(admin.send(port(), "POST", base + "/members", R"({"device_pubkey":"dev-y"})").status, 422u);
}

TEST_F(MembersTest, ReapprovingAMemberKeepsRecoveryFlagAndAddedAt) {
  test::TestDevice admin, other_admin, member, recovery;
  const std::string base = create_vault(admin, &recovery);
  add_member(admin, base, other_admin.pubkey(), "admin");
  add_member(admin, base, member.pubkey(), "editor");

  // The recovery member is an admin, yet demoting it to viewer is allowed, because admin and
  // other_admin remain admin devices.
  for (const auto* dev : {&member, &recovery}) {
    const auto added_at = column(base, dev->pubkey(), "added_at::text");
    const auto is_recovery = column(base, dev->pubkey(), "is_recovery::text");
    ASSERT_EQ(join(base, dev->pubkey(), "seal-new", "label-new").status, 200u);
    // Approved by other_admin, so the row's added_by switches to the approver, while added_at
    // stays as it was.
    expect_answer(approve(other_admin, base, dev->pubkey(), "viewer", wrapped("new")), 200, "");
    auto rows = db().sql(
        "SELECT role, is_recovery::text, sealing_pubkey, label, added_by, wrapped_key->>'ct', added_at::text "
        "FROM vault_members WHERE vault_id = $1 AND device_pubkey = $2",
        {vault_id_of(base), dev->pubkey()});
    ASSERT_EQ(rows.size(), 1u);
    // is_recovery must equal its value before re-approval: "false" for member, "true" for
    // recovery.
    EXPECT_EQ(rows[0], (std::vector<std::optional<std::string>>{"viewer", is_recovery, "seal-new", "label-new",
                                                                 other_admin.pubkey(), "new", added_at}));
    EXPECT_EQ(count("SELECT count(*) FROM pending_join_requests WHERE vault_id = $1", {vault_id_of(base)}), 0);
  }
  EXPECT_EQ(column(base, recovery.pubkey(), "is_recovery::text"), "true");
}

// Join requests are unsigned, so anyone can file one in a member's name; approving it must not do
// what a role change may not.
TEST_F(MembersTest, ReapprovalKeepsTheLastAdminRule) {
  test::TestDevice admin, recovery, editor, newcomer;
  const std::string base = create_vault(admin, &recovery);
  add_member(admin, base, editor.pubkey(), "editor");
  const std::string vid = vault_id_of(base);
  // Returns the sealing key of a pending request for the device, or no rows if none is pending.
  auto pending_of = [&](const std::string& device_pubkey) {
    return db().sql("SELECT sealing_pubkey FROM pending_join_requests WHERE vault_id = $1 AND device_pubkey = $2",
                    {vid, device_pubkey});
  };

  // A request planted in the name of the only admin device; the recovery member does not count.
  ASSERT_EQ(join(base, admin.pubkey(), "seal-planted", "planted").status, 200u);
  // Taken after the planted request, so later comparisons cover only member rows.
  const auto before = member_rows(base);
  for (const auto* caller : {&admin, &recovery}) {
    for (const std::string role : {"viewer", "editor"}) {
      SCOPED_TRACE(role);
      // Both the admin device itself and the recovery member are refused, with either demoting
      // role.
      expect_answer(approve(*caller, base, admin.pubkey(), role, wrapped("planted")), 400, last_admin);
      EXPECT_EQ(member_rows(base), before);
      // The planted request survives each refusal and can be tried again.
      EXPECT_EQ(pending_of(admin.pubkey()), (test::TestDatabase::Rows{{"seal-planted"}}));
    }
  }

  // The rule is the role change's: only a demotion counts, and only the other admin devices.
  struct Step {
    const char* name;
    const test::TestDevice* caller;
    std::string target;
    std::string role;
    unsigned status;
    std::string body;
  };
  // The steps depend on one another's roles. The recovery member is demoted while admin still
  // holds admin; editor is promoted before it demotes admin; in the last step editor is the only
  // admin device, so its own demotion is refused.
  const Step steps[] = {
      {"a newcomer is no member yet", &recovery, newcomer.pubkey(), "viewer", 200, ""},
      {"the recovery member, with an admin device beside it", &admin, recovery.pubkey(), "viewer", 200, ""},
      {"the admin device kept admin", &admin, admin.pubkey(), "admin", 200, ""},
      {"an editor promoted", &admin, editor.pubkey(), "admin", 200, ""},
      {"the first admin device, now with another beside it", &editor, admin.pubkey(), "editor", 200, ""},
      {"the last admin device", &editor, editor.pubkey(), "viewer", 400, last_admin},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.name);
    // Each step files a fresh request whose sealing key names the role, so the checks below can
    // tell the new row came from it.
    ASSERT_EQ(join(base, s.target, "seal-" + s.role, "").status, 200u);
    expect_answer(approve(*s.caller, base, s.target, s.role, wrapped(s.role)), s.status, s.body);
    if (s.status == 200) {
      EXPECT_EQ(role_of(base, s.target), s.role);
      EXPECT_EQ(column(base, s.target, "sealing_pubkey"), "seal-" + s.role);
      EXPECT_TRUE(pending_of(s.target).empty());
    } else {
      // A refused approval leaves its request pending.
      EXPECT_EQ(pending_of(s.target).size(), 1u);
    }
  }
  EXPECT_EQ(role_of(base, editor.pubkey()), "admin");
}

TEST_F(MembersTest, ApprovalRefusesNonAdminsAfterTheBody) {
  test::TestDevice admin, editor;
  const std::string base = create_vault(admin);
  add_member(admin, base, editor.pubkey(), "editor");
  ASSERT_EQ(join(base, "dev-x", "s", "").status, 200u);
  // A well-formed body from a non-admin reaches the role check and gets 403.
  expect_answer(approve(editor, base, "dev-x", "viewer", wrapped("k")), 403, not_admin);
  // The body is refused before the role check runs.
  EXPECT_EQ(editor.send(port(), "POST", base + "/members", R"({"wrapped_key":1})").status, 422u);
  // role may be omitted, in which case it defaults to editor, but an explicit null is a shape
  // error.
  EXPECT_EQ(editor.send(port(), "POST", base + "/members", R"({"device_pubkey":"dev-x","wrapped_key":1,"role":null})")
                .status,
            422u);
}

// ---- Roster ----

TEST_F(MembersTest, RosterForEveryMemberInAddedOrder) {
  test::TestDevice admin, recovery, viewer, outsider;
  const std::string base = create_vault(admin, &recovery);
  add_member(admin, base, viewer.pubkey(), "viewer");

  auto r = viewer.send(port(), "GET", base + "/members");
  ASSERT_EQ(r.status, 200u) << r.body;
  EXPECT_EQ(r.content_type, "application/json");
  auto roster = boost::json::parse(r.body).as_array();
  // Three members: the creator, the recovery member and the viewer.
  ASSERT_EQ(roster.size(), 3u);
  // Creator and first recovery member share added_at and come first, in either order.
  std::vector<std::string> first_two = {std::string(roster[0].at("device_pubkey").as_string()),
                                        std::string(roster[1].at("device_pubkey").as_string())};
  std::sort(first_two.begin(), first_two.end());
  std::vector<std::string> expected = {admin.pubkey(), recovery.pubkey()};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(first_two, expected);
  EXPECT_EQ(roster[0].at("added_at"), roster[1].at("added_at"));
  // The viewer was added later, so it comes last.
  EXPECT_EQ(roster[2].at("device_pubkey"), viewer.pubkey().c_str());

  for (const auto& m : roster) {
    const auto& o = m.as_object();
    std::vector<std::string> keys;
    // boost::json::object iterates in stored order, so this compares the server's field order, not
    // just the field set.
    for (const auto& kv : o) keys.emplace_back(kv.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"device_pubkey", "sealing_pubkey", "role", "is_recovery", "label",
                                              "added_at"}));
    // Compares the JSON value directly with a C string.
    const bool is_recovery = o.at("device_pubkey") == recovery.pubkey().c_str();
    EXPECT_EQ(o.at("is_recovery"), is_recovery);
    if (is_recovery) {
      EXPECT_EQ(o.at("role"), "admin");
      // Fixed values expected for the recovery member made alongside the vault.
      EXPECT_EQ(o.at("label"), "Recovery code");
      EXPECT_EQ(o.at("sealing_pubkey"), "seal-recovery");
    }
    EXPECT_EQ(o.at("added_at").as_string().back(), 'Z');
  }

  // Non-members and vault ids that do not exist both get not_member.
  expect_answer(outsider.send(port(), "GET", base + "/members"), 403, not_member);
  expect_answer(viewer.send(port(), "GET", "/v1/vaults/67e55044-10b1-426f-9247-bb680e5fe0c8/members"), 403,
                not_member);
  // A malformed vault id is a 400, refused before any membership check.
  EXPECT_EQ(viewer.send(port(), "GET", "/v1/vaults/not-a-uuid/members").status, 400u);
}

// ---- Roles ----

TEST_F(MembersTest, SetRoleChangesOnlyTheRole) {
  test::TestDevice admin, member;
  const std::string base = create_vault(admin);
  add_member(admin, base, member.pubkey(), "editor");
  auto before = member_rows(base);

  // Setting the role it already has still answers 200. The sequence ends on editor, the starting
  // role, so the full-row comparison at the end holds.
  for (const std::string role : {"viewer", "viewer", "admin", "editor"}) {
    expect_answer(set_role(admin, base, member.pubkey(), role), 200, "");
    EXPECT_EQ(role_of(base, member.pubkey()), role);
  }
  EXPECT_EQ(member_rows(base), before);  // back at editor, nothing else touched
}

TEST_F(MembersTest, SetRoleRefusals) {
  test::TestDevice admin, editor;
  const std::string base = create_vault(admin);
  add_member(admin, base, editor.pubkey(), "editor");

  // Same exact-match rule as approval: case, other words, empty and trailing space are refused.
  for (const std::string role : {"Admin", "VIEWER", "member", "", "editor "}) {
    expect_answer(set_role(admin, base, editor.pubkey(), role), 400, bad_role);
  }
  // A bad role is refused before the last-admin count would refuse the demotion.
  expect_answer(set_role(admin, base, admin.pubkey(), "Viewer"), 400, bad_role);
  // A well-formed request from an editor is refused as not_admin.
  expect_answer(set_role(editor, base, admin.pubkey(), "viewer"), 403, not_admin);
  // The body is taken before the caller is checked.
  EXPECT_EQ(editor.send(port(), "PATCH", base + "/members/" + admin.pubkey(), R"({"role":null})").status, 422u);
  // An empty object lacks role and is a shape error, answered even to a non-admin.
  EXPECT_EQ(editor.send(port(), "PATCH", base + "/members/" + admin.pubkey(), "{}").status, 422u);

  // Unknown targets: 404 whenever some other admin device exists.
  expect_answer(set_role(admin, base, "nobody", "viewer"), 404, no_member);
  // Promoting an unknown key is also a 404; nothing is created.
  expect_answer(set_role(admin, base, "nobody", "admin"), 404, no_member);
  EXPECT_EQ(role_of(base, admin.pubkey()), "admin");
  EXPECT_EQ(role_of(base, editor.pubkey()), "editor");
}

TEST_F(MembersTest, LastAdminRuleIgnoresTheRecoveryMember) {
  test::TestDevice admin, recovery, editor;
  const std::string base = create_vault(admin, &recovery);
  add_member(admin, base, editor.pubkey(), "editor");

  // Caller and recovery member are the only admins: the caller may not step down.
  expect_answer(set_role(admin, base, admin.pubkey(), "editor"), 400, last_admin);
  // The same refusal applies when the recovery member itself is the caller.
  expect_answer(set_role(recovery, base, admin.pubkey(), "viewer"), 400, last_admin);
  EXPECT_EQ(role_of(base, admin.pubkey()), "admin");

  // Once editor is an admin device, admin may step down.
  expect_answer(set_role(admin, base, editor.pubkey(), "admin"), 200, "");
  expect_answer(set_role(admin, base, admin.pubkey(), "editor"), 200, "");
  EXPECT_EQ(role_of(base, admin.pubkey()), "editor");
}

TEST_F(MembersTest, LastAdminRuleInAVaultRunByItsRecoveryMember) {
  test::TestDevice admin, recovery, first, second;
  const std::string base = create_vault(admin, &recovery);
  add_member(admin, base, first.pubkey(), "editor");
  add_member(admin, base, second.pubkey(), "editor");
  // Leave the recovery member as the vault's only admin.
  expect_answer(revoke(recovery, base, admin.pubkey()), 200, "");

  struct Step {
    std::string target;
    std::string role;
    unsigned status;
    std::string body;
  };
  // With no admin device left, any change that leaves the vault without one is refused, even for
  // an editor target. Promoting first creates an admin device, after which second's demotion
  // passes. Demoting first again would remove the last admin device.
  const Step steps[] = {
      {first.pubkey(), "viewer", 400, last_admin},
      {"nobody", "viewer", 400, last_admin},  // the count comes before the target is looked up
      {first.pubkey(), "admin", 200, ""},
      {second.pubkey(), "viewer", 200, ""},
      {first.pubkey(), "editor", 400, last_admin},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.target.substr(0, 8) + " -> " + s.role);
    expect_answer(set_role(recovery, base, s.target, s.role), s.status, s.body);
  }
  EXPECT_EQ(role_of(base, first.pubkey()), "admin");
  EXPECT_EQ(role_of(base, second.pubkey()), "viewer");
}

TEST_F(MembersTest, RecoveryMemberDemotedKeepsItsFlagAndLosesAdminRights) {
  test::TestDevice admin, recovery;
  const std::string base = create_vault(admin, &recovery);
  // Allowed, because admin remains an admin device.
  expect_answer(set_role(admin, base, recovery.pubkey(), "viewer"), 200, "");
  EXPECT_EQ(column(base, recovery.pubkey(), "is_recovery::text"), "true");
  // The stored is_recovery flag alone does not grant admin rights; role viewer is what counts.
  expect_answer(recovery.send(port(), "GET", base + "/join-requests"), 403, not_admin);
}

// Two or more admin devices demoting each other at the same moment must still leave one admin.
TEST_F(MembersTest, ConcurrentDemotionsLeaveAnAdmin) {
  // Two and four admins, 12 rounds each. A lost race shows only now and then.
  for (std::size_t n : {2u, 4u}) {
    for (int round = 0; round < 12; ++round) {
      SCOPED_TRACE("admins " + std::to_string(n) + ", round " + std::to_string(round));
      // Fresh devices and a fresh vault every round, so the rounds are independent.
      std::vector<test::TestDevice> admins(n);
      const std::string base = create_vault(admins[0]);
      for (std::size_t i = 1; i < n; ++i) add_member(admins[0], base, admins[i].pubkey(), "admin");

      // The latch counts n arrivals, so no thread sends before all are ready.
      std::latch start(static_cast<std::ptrdiff_t>(n));
      std::vector<test::HttpResponse> answers(n);
      std::vector<std::thread> threads;
      for (std::size_t i = 0; i < n; ++i) {
        // i is captured by value. Each thread demotes the next device in a ring: i demotes (i + 1)
        // % n, so every target is distinct.
        threads.emplace_back([&, i] {
          start.arrive_and_wait();
          // Each thread writes only its own answers slot, and the slots are read only after join.
          answers[i] = set_role(admins[i], base, admins[(i + 1) % n].pubkey(), "editor");
        });
      }
      for (auto& t : threads) t.join();

      const int remaining =
          count("SELECT count(*) FROM vault_members WHERE vault_id = $1 AND role = 'admin'", {vault_id_of(base)});
      EXPECT_GE(remaining, 1);
      std::size_t granted = 0;
      for (const auto& a : answers) {
        if (a.status == 200) {
          ++granted;
        } else {
          // The caller had itself been demoted by a change ahead of it: a caller still an admin
          // counts as an admin other than its target, so the last-admin rule never refuses here.
          expect_answer(a, 403, not_admin);
        }
      }
      // Each grant demotes a distinct admin, so grants plus remaining admins equal n. For example,
      // with n = 4 and 3 granted, 1 admin remains. With n = 2, one grant leaves one admin.
      EXPECT_EQ(granted, n - static_cast<std::size_t>(remaining));
    }
  }
}

// An admin re-promoting itself while another admin demotes it: whichever comes first, a demotion
// that was granted is the last word, and a promotion after it finds its caller no admin.
TEST_F(MembersTest, SelfPromotionRacingADemotionCannotUndoIt) {
  // Four promotions give the demotion several chances to land between them.
  constexpr int promotions = 4;
  for (int round = 0; round < 25; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    test::TestDevice a, b;
    const std::string base = create_vault(a);
    add_member(a, base, b.pubkey(), "admin");

    std::latch start(2);
    std::vector<test::HttpResponse> by_a;
    test::HttpResponse by_b;
    // by_a is touched only by this thread and by_b only by tb. Both are read after the joins.
    std::thread ta([&] {
      start.arrive_and_wait();
      for (int i = 0; i < promotions; ++i) by_a.push_back(set_role(a, base, a.pubkey(), "admin"));
    });
    std::thread tb([&] {
      start.arrive_and_wait();
      by_b = set_role(b, base, a.pubkey(), "viewer");
    });
    ta.join();
    tb.join();

    // The demotion is always granted, since b is never demoted, and a's role ends as viewer.
    expect_answer(by_b, 200, "");
    EXPECT_EQ(role_of(base, a.pubkey()), "viewer");
    // Once refused, every later promotion is refused too: the demotion came between them.
    bool refused = false;
    for (const auto& r : by_a) {
      // Promotions before the demotion return 200. Any non-200 starts the refused stretch that
      // must run to the end.
      if (refused || r.status != 200) {
        refused = true;
        expect_answer(r, 403, not_admin);
      }
    }
  }
}

// ---- Revocation ----

TEST_F(MembersTest, RevokeMember) {
  test::TestDevice admin, other_admin, recovery, editor;
  const std::string base = create_vault(admin, &recovery);
  add_member(admin, base, other_admin.pubkey(), "admin");
  add_member(admin, base, editor.pubkey(), "editor");

  // Self-revocation is refused with its own text.
  expect_answer(revoke(admin, base, admin.pubkey()), 400, "you can't revoke your own device");
  // Another letter case is another key, looked up as written.
  expect_answer(revoke(admin, base, upper(admin.pubkey())), 404, no_member);
  expect_answer(revoke(editor, base, other_admin.pubkey()), 403, not_admin);
  // %00 decodes to a NUL in the path segment, which is refused with the framework's wording.
  expect_answer(revoke(admin, base, editor.pubkey() + "%00"), 400,
                "Invalid URL: path parameter contains a NUL character");

  // No last-admin rule: the only other admin device and the recovery member may go.
  expect_answer(revoke(admin, base, other_admin.pubkey()), 200, "");
  expect_answer(revoke(admin, base, recovery.pubkey()), 200, "");
  // The first revoke removed the row, so a second is a 404.
  expect_answer(revoke(admin, base, recovery.pubkey()), 404, no_member);
  expect_answer(revoke(admin, base, editor.pubkey()), 200, "");

  for (const auto* gone : {&other_admin, &recovery, &editor}) {
    expect_answer(gone->send(port(), "GET", base + "/members"), 403, not_member);
    expect_answer(gone->send(port(), "GET", base + "/members/my-key"), 403, not_member);
    expect_answer(gone->send(port(), "GET", base + "/join-requests"), 403, not_admin);
    // Revocation deletes membership only; each device's devices row stays.
    EXPECT_EQ(count("SELECT count(*) FROM devices WHERE device_pubkey = $1", {gone->pubkey()}), 1);
  }
  // Only the caller remains after the three revocations.
  auto roster = boost::json::parse(admin.send(port(), "GET", base + "/members").body).as_array();
  ASSERT_EQ(roster.size(), 1u);
  EXPECT_EQ(roster[0].at("device_pubkey"), admin.pubkey().c_str());
}

// Two governance changes of one vault, each of which takes the other caller's admin role, made at
// once: as if one came after the other, exactly one is granted and the other finds its caller no
// admin. Each race is run many times, since a lost one shows only now and then.
TEST_F(MembersTest, RacedGovernanceChangesActAsIfMadeOneAfterAnother) {
  // One race: a_acts runs against b's revocation of a.
  struct Race {
    const char* name;
    bool with_recovery;  // b is then the vault's recovery member, else a second admin device
    // True when the winner always leaves exactly one non-recovery admin device to count.
    bool admin_device_remains;
    std::function<test::HttpResponse(const test::TestDevice& a, const test::TestDevice& b, const std::string& base)>
        a_acts;
  };
  const Race races[] = {
      {"a demotes b while b revokes a", false, true,
       [](auto& a, auto& b, auto& base) { return set_role(a, base, b.pubkey(), "viewer"); }},
      {"a re-approves b as viewer while b revokes a", false, true,
       [](auto& a, auto& b, auto& base) { return approve(a, base, b.pubkey(), "viewer", wrapped("again")); }},
      // Rotation removes the recovery member, which passes admin checks.
      {"a rotates the recovery away while it revokes a", true, false,
       [](auto& a, auto&, auto& base) {
         // Replaces the recovery member with a new key, which removes b, since b is the recovery
         // member in this race.
         return a.send(port(), "PUT", base + "/recovery",
                       R"({"device_pubkey":"rec-new","sealing_pubkey":"s","wrapped_key":{"k":1}})");
       }},
  };
  for (const auto& race : races) {
    for (int round = 0; round < 25; ++round) {
      SCOPED_TRACE(std::string(race.name) + ", round " + std::to_string(round));
      test::TestDevice a, b;
      // With recovery, b is created as the recovery member. Otherwise b is added as an admin
      // device, and a join request in b's name is filed so the re-approval race has one to
      // consume.
      const std::string base = race.with_recovery ? create_vault(a, &b) : create_vault(a);
      if (!race.with_recovery) {
        add_member(a, base, b.pubkey(), "admin");
        ASSERT_EQ(join(base, b.pubkey(), "seal-b", "b").status, 200u);
      }
      std::latch start(2);
      test::HttpResponse by_a, by_b;
      std::thread ta([&] {
        start.arrive_and_wait();
        by_a = race.a_acts(a, b, base);
      });
      std::thread tb([&] {
        start.arrive_and_wait();
        by_b = revoke(b, base, a.pubkey());
      });
      ta.join();
      tb.join();

      // Exactly one of the two calls is granted, never both or neither.
      ASSERT_TRUE((by_a.status == 200) != (by_b.status == 200)) << by_a.status << " " << by_b.status;
      // The loser was stripped of admin by the winner first, so it gets not_admin.
      expect_answer(by_a.status == 200 ? by_b : by_a, 403, not_admin);
      if (race.admin_device_remains) {
        // If a won, a remains an admin device; if b won, a is gone and b remains. Either way there
        // is one. The rotation race is skipped here: if b wins, no admin device is left.
        EXPECT_EQ(count("SELECT count(*) FROM vault_members WHERE vault_id = $1 AND role = 'admin' "
                        "AND NOT is_recovery",
                        {vault_id_of(base)}),
                  1);
      }
    }
  }
}

// ---- Routing of the literal member paths ----

TEST_F(MembersTest, LiteralMemberPathsOutrankTheDeviceSegment) {
  test::TestDevice admin;
  const std::string base = create_vault(admin);
  // Members whose device keys read like the literal segments.
  for (const char* name : {"my-key", "rekey"}) {
    ASSERT_EQ(join(base, name, "s", "").status, 200u);
    ASSERT_EQ(approve(admin, base, name, "editor", wrapped(name)).status, 200u);
  }
  const auto before = member_rows(base);

  auto mine = admin.send(port(), "GET", base + "/members/my-key");
  EXPECT_EQ(mine.status, 200u);
  // The creator's own key comes back, not that of the member keyed "my-key".
  EXPECT_EQ(mine.body, R"({"wrapped_key":{"ct":"creator","ephemeral_pub":"e","nonce":"n"}})");
  // The literal paths serve only their own methods.
  EXPECT_EQ(admin.send(port(), "DELETE", base + "/members/my-key").status, 405u);
  EXPECT_EQ(admin.send(port(), "PATCH", base + "/members/my-key", R"({"role":"viewer"})").status, 405u);
  EXPECT_EQ(admin.send(port(), "DELETE", base + "/members/rekey").status, 405u);
  EXPECT_EQ(admin.send(port(), "PATCH", base + "/members/rekey", R"({"role":"viewer"})").status, 405u);
  // None of the 405s touched a row.
  EXPECT_EQ(member_rows(base), before);
  // PUT reaches rekey, whose coverage check refuses an empty list.
  expect_answer(admin.send(port(), "PUT", base + "/members/rekey", R"({"wrapped_keys":[]})"), 400, coverage);
  // Other segments are device keys.
  expect_answer(set_role(admin, base, "my-keys", "viewer"), 404, no_member);
}

// ---- Wrapped keys ----

TEST_F(MembersTest, MyKeyReturnsTheCallersKeyWithSortedKeys) {
  test::TestDevice admin, recovery, viewer, outsider;
  const std::string base = create_vault(admin, &recovery);
  ASSERT_EQ(join(base, viewer.pubkey(), "s", "").status, 200u);
  // Sent with keys out of order, and with spaces, to show the answer is reordered.
  ASSERT_EQ(approve(admin, base, viewer.pubkey(), "viewer", R"({"nonce": "n1", "ct": "c1", "ephemeral_pub": "e1"})")
                .status,
            200u);

  auto v = viewer.send(port(), "GET", base + "/members/my-key");
  EXPECT_EQ(v.status, 200u);
  EXPECT_EQ(v.content_type, "application/json");
  EXPECT_EQ(v.body, R"({"wrapped_key":{"ct":"c1","ephemeral_pub":"e1","nonce":"n1"}})");

  auto rec = recovery.send(port(), "GET", base + "/members/my-key");
  EXPECT_EQ(rec.status, 200u);
  EXPECT_EQ(rec.body, R"({"wrapped_key":{"ct":"recovery","ephemeral_pub":"e","nonce":"n"}})");

  // Byte order at every depth, not the database's shorter-keys-first order.
  const std::string nested = R"({"b": {"zz": 1, "a": [{"y": true, "x": null}]}, "aa": "s", "B": 1.5})";
  // Covers exactly the three current members, so the coverage check passes.
  const std::string rekey_body = R"({"wrapped_keys":[{"device_pubkey":")" + admin.pubkey() +
                                 R"(","wrapped_key":)" + nested + R"(},{"device_pubkey":")" + recovery.pubkey() +
                                 R"(","wrapped_key":1},{"device_pubkey":")" + viewer.pubkey() +
                                 R"(","wrapped_key":2}]})";
  ASSERT_EQ(admin.send(port(), "PUT", base + "/members/rekey", rekey_body).status, 200u);
  EXPECT_EQ(admin.send(port(), "GET", base + "/members/my-key").body,
            R"({"wrapped_key":{"B":1.5,"aa":"s","b":{"a":[{"x":null,"y":true}],"zz":1}}})");

  expect_answer(outsider.send(port(), "GET", base + "/members/my-key"), 403, not_member);
  // A vault id that does not exist is answered as not_member.
  expect_answer(admin.send(port(), "GET", "/v1/vaults/67e55044-10b1-426f-9247-bb680e5fe0c8/members/my-key"), 403,
                not_member);
}

class RekeyTest : public MembersTest {
 protected:
  // Four current members result: admin, recovery, editor and viewer. revoked was a member and was
  // removed; pending has only a join request. The refusal cases rely on this split.
  void SetUp() override {
    base = create_vault(admin, &recovery);
    add_member(admin, base, editor.pubkey(), "editor");
    add_member(admin, base, viewer.pubkey(), "viewer");
    add_member(admin, base, revoked.pubkey(), "viewer");
    ASSERT_EQ(revoke(admin, base, revoked.pubkey()).status, 200u);
    ASSERT_EQ(join(base, pending.pubkey(), "s", "").status, 200u);
  }
  static std::string entry(const std::string& device_pubkey, const std::string& tag) {
    return R"({"device_pubkey":")" + device_pubkey + R"(","wrapped_key":)" + wrapped(tag) + "}";
  }
  // Joins the entries with commas; no entries gives {"wrapped_keys":[]}.
  static std::string body(const std::vector<std::string>& entries) {
    std::string out = R"({"wrapped_keys":[)";
    for (std::size_t i = 0; i < entries.size(); ++i) out += (i ? "," : "") + entries[i];
    return out + "]}";
  }
  // b is the request body; the path always uses the fixture's vault.
  test::HttpResponse rekey(const test::TestDevice& caller, const std::string& b) {
    return caller.send(port(), "PUT", base + "/members/rekey", b);
  }

  // Fields are constructed before SetUp runs, so each test gets fresh devices.
  test::TestDevice admin, recovery, editor, viewer, revoked, pending;
  std::string base;
};

TEST_F(RekeyTest, ReplacesEveryWrappedKeyAndNothingElse) {
  const auto before = member_rows(base);
  // Any order.
  expect_answer(rekey(admin, body({entry(viewer.pubkey(), "v2"), entry(recovery.pubkey(), "r2"),
                                   entry(admin.pubkey(), "a2"), entry(editor.pubkey(), "e2")})),
                200, "");
  const std::pair<const test::TestDevice*, std::string> expected[] = {
      {&admin, "a2"}, {&recovery, "r2"}, {&editor, "e2"}, {&viewer, "v2"}};
  for (const auto& [dev, tag] : expected) {
    EXPECT_EQ(dev->send(port(), "GET", base + "/members/my-key").body, R"({"wrapped_key":)" + wrapped(tag) + "}");
  }
  auto after = member_rows(base);
  ASSERT_EQ(after.size(), before.size());
  for (std::size_t i = 0; i < after.size(); ++i) {
    // Copies, because the wrapped_key column (index 3 in member_rows) is cleared before comparing.
    auto a = after[i], b = before[i];
    // Every member's key changed.
    EXPECT_NE(a[3], b[3]);
    a[3] = b[3] = std::nullopt;  // all but the wrapped key stay
    EXPECT_EQ(a, b);
  }
}

TEST_F(RekeyTest, IncompleteOrForeignListsChangeNothing) {
  const std::string a = admin.pubkey(), r = recovery.pubkey(), e = editor.pubkey(), v = viewer.pubkey();
  const std::string not_current = " is not a current member of this vault";
  struct Case {
    std::string name;
    std::vector<std::string> entries;
    std::string refusal;
  };
  // A key that is not a current member wins over a count mismatch. "revoked device last" has 5
  // entries for 4 members, and "empty key" has 1, yet both name the foreign key. The first foreign
  // key in list order is named, so pending is reported before revoked.
  const Case cases[] = {
      {"empty list", {}, coverage},
      {"recovery member left out", {entry(a, "x"), entry(e, "x"), entry(v, "x")}, coverage},
      {"one twice, another left out", {entry(a, "x"), entry(e, "x"), entry(v, "x"), entry(e, "y")}, coverage},
      {"all once and one twice",
       {entry(a, "x"), entry(r, "x"), entry(e, "x"), entry(v, "x"), entry(a, "y")},
       coverage},
      {"pending requester second",
       {entry(a, "x"), entry(pending.pubkey(), "x"), entry(revoked.pubkey(), "x"), entry(r, "x"), entry(e, "x"),
        entry(v, "x")},
       pending.pubkey() + not_current},
      {"revoked device last",
       {entry(a, "x"), entry(r, "x"), entry(e, "x"), entry(v, "x"), entry(revoked.pubkey(), "x")},
       revoked.pubkey() + not_current},
      {"upper-case key", {entry(upper(a), "x"), entry(r, "x"), entry(e, "x"), entry(v, "x")},
       upper(a) + not_current},
      {"empty key", {entry("", "x")}, not_current},
  };
  // Guards the upper-case case: if upper left the key unchanged, that case would test nothing.
  ASSERT_NE(upper(a), a);
  const auto before = member_rows(base);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    expect_answer(rekey(admin, body(c.entries)), 400, c.refusal);
    // Every refusal leaves all member rows as they were.
    EXPECT_EQ(member_rows(base), before);
  }
}

TEST_F(RekeyTest, OnlyAdminsAfterTheBody) {
  const std::string full = body({entry(admin.pubkey(), "x"), entry(recovery.pubkey(), "x"),
                                 entry(editor.pubkey(), "x"), entry(viewer.pubkey(), "x")});
  const auto before = member_rows(base);
  // pending is not a member at all and still gets not_admin.
  for (const auto* caller : {&editor, &viewer, &pending}) {
    expect_answer(rekey(*caller, full), 403, not_admin);
    // An entry without wrapped_key is a shape error, answered before the admin check.
    EXPECT_EQ(rekey(*caller, R"({"wrapped_keys":[{"device_pubkey":"x"}]})").status, 422u);
  }
  // A vault id that does not exist gives not_admin.
  expect_answer(admin.send(port(), "PUT", "/v1/vaults/67e55044-10b1-426f-9247-bb680e5fe0c8/members/rekey", full), 403,
                not_admin);
  EXPECT_EQ(member_rows(base), before);
  // The recovery member is an admin for this purpose.
  expect_answer(rekey(recovery, full), 200, "");
}

// ---- Recovery rotation ----

class RecoveryTest : public MembersTest {
 protected:
  // Sends device_pubkey, sealing_pubkey and wrapped(tag) as the new recovery member.
  test::HttpResponse rotate(const test::TestDevice& caller, const std::string& base, const std::string& device_pubkey,
                            const std::string& sealing, const std::string& tag) {
    return caller.send(port(), "PUT", base + "/recovery",
                       R"({"device_pubkey":")" + device_pubkey + R"(","sealing_pubkey":")" + sealing +
                           R"(","wrapped_key":)" + wrapped(tag) + "}");
  }
  // wrapped_key->>'ct' extracts the tag that wrapped embedded, so rows compare by tag.
  static test::TestDatabase::Rows recovery_rows(const std::string& base) {
    return db().sql(
        "SELECT device_pubkey, sealing_pubkey, role, label, added_by, wrapped_key->>'ct' FROM vault_members "
        "WHERE vault_id = $1 AND is_recovery ORDER BY device_pubkey",
        {vault_id_of(base)});
  }
};

TEST_F(RecoveryTest, CreatesOrReplacesTheRecoveryMember) {
  test::TestDevice admin, other_admin;
  const std::string base = create_vault(admin);
  add_member(admin, base, other_admin.pubkey(), "admin");

  // The vault had no recovery member, so this rotation creates one: role admin, label "Recovery
  // code", added_by the caller.
  expect_answer(rotate(admin, base, "rec-1", "seal-1", "k1"), 200, "");
  EXPECT_EQ(recovery_rows(base), (test::TestDatabase::Rows{{"rec-1", "seal-1", "admin", "Recovery code",
                                                            admin.pubkey(), "k1"}}));
  // The new recovery key is also registered in devices, with last_seen_at set.
  EXPECT_EQ(count("SELECT count(*) FROM devices WHERE device_pubkey = 'rec-1' AND last_seen_at IS NOT NULL", {}), 1);

  // Replaced whole by another admin; the old key's devices row stays.
  db().sql("UPDATE vault_members SET added_at = added_at - interval '1 hour' WHERE vault_id = $1 AND is_recovery",
           {vault_id_of(base)});
  // added_by follows whichever admin performed the rotation.
  expect_answer(rotate(other_admin, base, "rec-2", "seal-2", "k2"), 200, "");
  EXPECT_EQ(recovery_rows(base), (test::TestDatabase::Rows{{"rec-2", "seal-2", "admin", "Recovery code",
                                                            other_admin.pubkey(), "k2"}}));
  EXPECT_EQ(count("SELECT count(*) FROM devices WHERE device_pubkey = 'rec-1'", {}), 1);

  // Naming the present recovery key replaces that row, with a fresh added_at.
  db().sql("UPDATE vault_members SET added_at = added_at - interval '1 hour' WHERE vault_id = $1 AND is_recovery",
           {vault_id_of(base)});
  expect_answer(rotate(admin, base, "rec-2", "seal-3", "k3"), 200, "");
  EXPECT_EQ(recovery_rows(base), (test::TestDatabase::Rows{{"rec-2", "seal-3", "admin", "Recovery code",
                                                            admin.pubkey(), "k3"}}));
  // Backdated by an hour, the row counts here only if added_at was reset within the last 10
  // minutes.
  EXPECT_EQ(count("SELECT count(*) FROM vault_members WHERE vault_id = $1 AND is_recovery "
                  "AND added_at > now() - interval '10 minutes'",
                  {vault_id_of(base)}),
            1);

  // Empty strings are stored as sent.
  expect_answer(rotate(admin, base, "", "", "k4"), 200, "");
  EXPECT_EQ(recovery_rows(base),
            (test::TestDatabase::Rows{{"", "", "admin", "Recovery code", admin.pubkey(), "k4"}}));
}

TEST_F(RecoveryTest, RotatingOntoADeviceMemberFailsAndKeepsTheOldRecovery) {
  test::TestDevice admin, recovery, editor;
  const std::string base = create_vault(admin, &recovery);
  add_member(admin, base, editor.pubkey(), "editor");
  const auto before = member_rows(base);
  for (const auto* taken : {&admin, &editor}) {
    // A key that already belongs to a device member gives 500, and no member row changes.
    expect_answer(rotate(admin, base, taken->pubkey(), "seal-x", "kx"), 500, "internal error");
    EXPECT_EQ(member_rows(base), before);
  }
  // The old recovery member still receives its original key.
  EXPECT_EQ(recovery.send(port(), "GET", base + "/members/my-key").body,
            R"({"wrapped_key":)" + wrapped("recovery") + "}");
}

TEST_F(RecoveryTest, OnlyAdminsAfterTheBody) {
  test::TestDevice admin, recovery, editor, viewer;
  const std::string base = create_vault(admin, &recovery);
  add_member(admin, base, editor.pubkey(), "editor");
  add_member(admin, base, viewer.pubkey(), "viewer");
  for (const auto* caller : {&editor, &viewer}) {
    expect_answer(rotate(*caller, base, "rec-x", "s", "k"), 403, not_admin);
    // Missing wrapped_key is a shape error even for non-admins.
    EXPECT_EQ(caller->send(port(), "PUT", base + "/recovery", R"({"device_pubkey":"rec-x","sealing_pubkey":"s"})")
                  .status,
              422u);
  }
  // A vault id that does not exist is refused as not_admin and registers no device.
  expect_answer(rotate(admin, "/v1/vaults/67e55044-10b1-426f-9247-bb680e5fe0c8", "rec-x", "s", "k"), 403, not_admin);
  EXPECT_EQ(count("SELECT count(*) FROM devices WHERE device_pubkey = 'rec-x'", {}), 0);
  // The recovery member may rotate itself away.
  expect_answer(rotate(recovery, base, "rec-y", "s", "k"), 200, "");
  EXPECT_EQ(recovery_rows(base).size(), 1u);
  // Index 4 is added_by: the departing recovery member is recorded as the one who added its
  // replacement.
  EXPECT_EQ(recovery_rows(base)[0][4], recovery.pubkey());
}
