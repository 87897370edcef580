// The posture routes: reports and their refusals, and the list of verdicts.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <optional>
#include <string>
#include <vector>

#include "pinned_clock.hpp"
#include "support/db_fixture.hpp"
#include "support/http_client.hpp"
#include "support/scenario.hpp"
#include "support/test_server.hpp"

using namespace tessaran;

namespace {

const std::string not_member = "not a member of this vault";
const std::string too_large = "posture report too large";
const std::string not_json = "posture report is not valid JSON";
const std::string bad_disk = "disk_encryption must be on, off or unknown";
const std::string no_fresh =
    "this device has not reported its security posture recently — update Tessaran and keep it running while you "
    "connect";
const std::string off_text = "disk encryption is off on this device";
const std::string unconfirmed = "disk encryption could not be confirmed on this device";

// Serializes s as a JSON string literal, quotes and escapes included, so that "on" becomes
// "\"on\"" and an embedded quote or control character is escaped the same way the server's output
// escapes it.
std::string quoted(const std::string& s) { return boost::json::serialize(boost::json::string(s)); }

// {"blocked":[...],"warned":[...]} with the one reason where the policy puts it.
std::string verdict(const std::string& policy, const std::optional<std::string>& reason) {
  // The reason becomes a one-element array, or an empty one when there is no reason. The policy
  // then decides which of the two arrays holds it.
  const std::string one = reason ? "[" + quoted(*reason) + "]" : "[]";
  if (policy == "block") return R"({"blocked":)" + one + R"(,"warned":[]})";
  if (policy == "warn") return R"({"blocked":[],"warned":)" + one + "}";
  // Under "off", or any other policy text, both arrays stay empty even when a reason is given.
  return R"({"blocked":[],"warned":[]})";
}

// The server is started once for the whole suite. Each test gets a fresh vault, created by the
// admin device, whose path prefixes every posture request.
class PostureTest : public test::ServerSuite {
 protected:
  static void SetUpTestSuite() {
    start([](Config& c) {
      // The original URL is copied first because c.database_url is overwritten with what
      // install_pinned_clock returns. The executor lambda keeps opening sessions against the
      // copied URL.
      const std::string url = c.database_url;
      c.database_url = test::install_pinned_clock([&](const std::string& s) { test::SyncSession(url).exec(s); }, url);
    });
  }

  void SetUp() override {
    ServerSuite::SetUp();
    // If the base setup failed fatally, no vault is created and the test body sees an empty vault.
    if (HasFatalFailure()) return;
    vault = test::create_vault(port(), admin);
    ASSERT_FALSE(vault.empty());
    base = test::vault_path(vault);
  }

  void set_policy(const std::string& policy) {
    // This is an upsert. A new row gets require_ticket and require_approval_mfa set to false,
    // while an existing row only has its disk-encryption policy replaced. Calling it once per loop
    // turn is therefore enough to switch policies.
    db().sql("INSERT INTO vault_access_policy "
                   "(vault_id, require_ticket, require_approval_mfa, posture_disk_encryption) "
                   "VALUES ($1, false, false, $2) ON CONFLICT (vault_id) DO UPDATE SET posture_disk_encryption = $2",
                   {vault, policy});
  }
  test::HttpResponse report(const test::TestDevice& d, const std::string& body,
                            const std::string& content_type = "application/json") {
    // The content type defaults to JSON; the refusal test also sends "text/plain" and an empty
    // type to show that it is not checked.
    return d.send(port(), "POST", base + "/posture", body, content_type);
  }
  test::HttpResponse list(const test::TestDevice& d) { return d.send(port(), "GET", base + "/posture"); }

  // A report of the device stored `age` seconds before the pinned database clock.
  void stored(const std::string& device_pubkey, const std::string& posture_json, const std::string& age) {
    // The age is appended to ' seconds' before the cast, so fractional ages such as "900.2" give
    // sub-second timestamps. A second call for the same vault and device replaces the row rather
    // than adding one.
    db().sql("INSERT INTO device_posture (vault_id, device_pubkey, posture, reported_at) "
                   "SELECT $1::uuid, $2, $3::jsonb, t - ($4 || ' seconds')::interval FROM pinned_clock.clock "
                   "ON CONFLICT (vault_id, device_pubkey) DO UPDATE SET posture = EXCLUDED.posture, "
                   "reported_at = EXCLUDED.reported_at",
                   {vault, device_pubkey, posture_json, age});
  }
  int reports() {
    // This counts only this vault's rows. The dereference relies on count(*) always returning a
    // value.
    return std::stoi(*db().scalar("SELECT count(*) FROM device_posture WHERE vault_id = $1", {vault}));
  }

  test::TestDevice admin;
  std::string vault;
  std::string base;
};

}  // namespace

TEST_F(PostureTest, ReportRefusals) {
  test::TestDevice editor, outsider;
  test::add_member(db(), vault, editor.pubkey(), "editor");
  // This is valid JSON well over 4096 bytes, so its outcome shows which check runs first. An
  // outsider gets 403 before the size is looked at, while a member gets the size refusal.
  const std::string big_valid = R"({"disk_encryption":"on","os":")" + std::string(4096, 'x') + R"("})";
  std::string exactly_4097 = R"({"disk_encryption":"on"})";
  // The 24-byte object is padded with 4073 spaces to reach 4097 bytes. It stays valid JSON, so the
  // refusal comes from the size alone.
  exactly_4097 += std::string(4097 - exactly_4097.size(), ' ');

  struct Case {
    const test::TestDevice* caller;
    std::string body;
    unsigned status;
    std::string answer;
  };
  // The order of the expected answers traces the order of checks: membership, then size, then JSON
  // shape, then the disk_encryption value. Duplicate keys, a null or non-string os, trailing
  // content and a 0xff byte all count as invalid JSON. The disk value must match exactly, without
  // case folding or trimming.
  const std::vector<Case> cases = {
      {&outsider, R"({"disk_encryption":"on"})", 403, not_member},
      {&outsider, big_valid, 403, not_member},
      {&editor, big_valid, 400, too_large},
      {&editor, exactly_4097, 400, too_large},
      {&editor, "", 400, not_json},
      {&editor, "on", 400, not_json},
      {&editor, "42", 400, not_json},
      {&editor, R"(["linux","6","on",""])", 400, not_json},
      {&editor, R"({"disk_encryption":"on","disk_encryption":"off"})", 400, not_json},
      {&editor, R"({"os":null,"disk_encryption":"on"})", 400, not_json},
      {&editor, R"({"os":7,"disk_encryption":"on"})", 400, not_json},
      {&editor, R"({"disk_encryption":"on"} {})", 400, not_json},
      {&editor, "{\"disk_encryption\":\"on\",\"os\":\"\xff\"}", 400, not_json},
      {&editor, "{}", 400, bad_disk},
      {&editor, R"({"disk_encryption":"ON"})", 400, bad_disk},
      {&editor, R"({"disk_encryption":""})", 400, bad_disk},
      {&editor, R"({"disk_encryption":" on"})", 400, bad_disk},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE("case " + std::to_string(i) + ": " + cases[i].body.substr(0, 60));
    test::expect_answer(report(*cases[i].caller, cases[i].body), cases[i].status, cases[i].answer);
  }
  // None of the refused reports may leave a stored row.
  EXPECT_EQ(reports(), 0);

  // 4096 bytes are parsed, whatever the content type.
  std::string exactly_4096 = R"({"disk_encryption":"on"})";
  // The 24-byte object is padded with 4072 newlines to exactly 4096 bytes, the largest size that
  // is accepted.
  exactly_4096 += std::string(4096 - exactly_4096.size(), '\n');
  EXPECT_EQ(report(editor, exactly_4096, "text/plain").status, 200u);
  EXPECT_EQ(report(editor, R"({"disk_encryption":"unknown"})", "").status, 200u);
  // Both accepted reports come from the same device in the same vault, so the second replaces the
  // first and the count stays at one.
  EXPECT_EQ(reports(), 1);
}

TEST_F(PostureTest, ReportIsStoredAndJudgedUnderEachPolicy) {
  test::TestDevice device;
  test::add_member(db(), vault, device.pubkey(), "viewer");
  // No policy row is "off".
  auto first = report(device, R"({"disk_encryption":"off"})");
  EXPECT_EQ(first.status, 200u) << first.body;
  EXPECT_EQ(first.content_type, "application/json");
  EXPECT_EQ(first.body, R"({"policy":{"disk_encryption":"off"},"verdict":{"blocked":[],"warned":[]}})");

  struct Case {
    std::string disk;
    std::string detail;
    std::optional<std::string> reason;
  };
  // For "on" the detail is ignored. For "off" or "unknown" the detail is trimmed and appended in
  // parentheses, and a detail that is only whitespace leaves the bare reason.
  const std::vector<Case> cases = {
      {"on", " ignored ", std::nullopt},
      {"off", "", off_text},
      {"off", "  FileVault is turned off  ", off_text + " (FileVault is turned off)"},
      {"unknown", " \t ", unconfirmed},
      {"unknown", "no fdesetup", unconfirmed + " (no fdesetup)"},
  };
  // Under "off" the verdict is always empty whatever the disk value. Under "warn" and "block" the
  // same reason lands in a different array.
  for (const std::string policy : {"off", "warn", "block"}) {
    set_policy(policy);
    for (const Case& c : cases) {
      SCOPED_TRACE(policy + " / " + c.disk + " / " + c.detail);
      // The unknown "extra" key is sent to show that it is dropped from storage, while the detail
      // is stored with its whitespace intact.
      const std::string body = R"({"os":"macOS","extra":{"x":1},"os_version":"14.2","disk_encryption":)" +
                               quoted(c.disk) + R"(,"disk_encryption_detail":)" + quoted(c.detail) + "}";
      auto r = report(device, body);
      EXPECT_EQ(r.status, 200u) << r.body;
      EXPECT_EQ(r.body, R"({"policy":{"disk_encryption":")" + policy + R"("},"verdict":)" +
                            verdict(policy, policy == "off" ? std::nullopt : c.reason) + "}");
      // Stored even when the policy blocks it, as the four keys with their texts untouched, replacing the last one.
      auto row = db().sql("SELECT posture::text, reported_at = (SELECT t FROM pinned_clock.clock) "
                                "FROM device_posture "
                                "WHERE vault_id = $1 AND device_pubkey = $2",
                                {vault, device.pubkey()});
      ASSERT_EQ(row.size(), 1u);
      // Comparing parsed values makes the check independent of key order in the jsonb text.
      EXPECT_EQ(boost::json::parse(*row[0][0]),
                boost::json::parse(R"({"os":"macOS","os_version":"14.2","disk_encryption":)" + quoted(c.disk) +
                                   R"(,"disk_encryption_detail":)" + quoted(c.detail) + "}"));
      // PostgreSQL renders a true boolean as "t", so this confirms that the report was stamped
      // with the pinned clock time.
      EXPECT_EQ(row[0][1], "t");
    }
  }
  // Fifteen reports from one device still leave exactly one row.
  EXPECT_EQ(reports(), 1);
}

TEST_F(PostureTest, ListShowsVerdictsStalenessAndCompliance) {
  test::TestDevice editor, quiet;
  test::add_member(db(), vault, editor.pubkey(), "editor");
  test::add_member(db(), vault, quiet.pubkey(), "viewer");
  const std::string on = R"({"os":"linux","os_version":"6.1","disk_encryption":"on","disk_encryption_detail":""})";
  const std::string off = R"({"os":"","os_version":"","disk_encryption":"off","disk_encryption_detail":" luks "})";
  const std::string unknown = R"({"os":"","os_version":"","disk_encryption":"unknown","disk_encryption_detail":""})";
  // The same postures as listed: keys in byte order.
  const std::string on_out = R"({"disk_encryption":"on","disk_encryption_detail":"","os":"linux","os_version":"6.1"})";
  const std::string off_out = R"({"disk_encryption":"off","disk_encryption_detail":" luks ","os":"","os_version":""})";
  const std::string unknown_out =
      R"({"disk_encryption":"unknown","disk_encryption_detail":"","os":"","os_version":""})";
  // This is how a stored posture that is not an object, such as the bare 42 below, is listed. It
  // is judged as if encryption were unconfirmed.
  const std::string empty_out = R"({"disk_encryption":"","disk_encryption_detail":"","os":"","os_version":""})";
  struct Device {
    std::string key;
    std::string posture;
    std::string age;  // seconds before the pinned clock, 2026-06-01 12:00:00
    std::string listed_posture;
    std::string reported_at;
    bool stale;
    std::optional<std::string> reason;  // under warn or block
  };
  // Newest report first, as listed.
  const std::vector<Device> devices = {
      {"dev-unreadable", "42", "0", empty_out, "2026-06-01T12:00:00Z", false, unconfirmed},
      {editor.pubkey(), on, "10", on_out, "2026-06-01T11:59:50Z", false, std::nullopt},
      {"dev-on-900", on, "900", on_out, "2026-06-01T11:45:00Z", false, std::nullopt},
      {"dev-off-900", off, "900.2", off_out, "2026-06-01T11:44:59.800Z", false, off_text + " (luks)"},
      {"dev-unknown-900", unknown, "900.4", unknown_out, "2026-06-01T11:44:59.600Z", false, unconfirmed},
      {"dev-on-901", on, "901", on_out, "2026-06-01T11:44:59Z", true, no_fresh},
      {"dev-off-5000", off, "5000", off_out, "2026-06-01T10:36:40Z", true, no_fresh},
  };
  // Rows are stored once, before the loop, because verdicts are worked out at list time under
  // whichever policy is current.
  for (const auto& d : devices) stored(d.key, d.posture, d.age);

  for (const std::string policy : {"off", "warn", "block"}) {
    SCOPED_TRACE(policy);
    set_policy(policy);
    std::string expected = R"({"devices":[)";
    for (const auto& d : devices) {
      if (&d != &devices.front()) expected += ',';
      const auto reason = policy == "off" ? std::nullopt : d.reason;
      // A device is compliant exactly when it has no reason, so under "off" even stale and
      // unreadable devices are compliant. The whole body is compared byte for byte, including key
      // order.
      expected += R"({"compliant":)" + std::string(reason ? "false" : "true") + R"(,"device_pubkey":)" +
                  quoted(d.key) + R"(,"posture":)" + d.listed_posture + R"(,"reported_at":")" + d.reported_at +
                  R"(","stale":)" + (d.stale ? "true" : "false") + R"(,"verdict":)" + verdict(policy, reason) + "}";
    }
    expected += R"(],"policy":{"disk_encryption":")" + policy + R"("}})";
    // The admin sees every stored row, including devices that were never added as members.
    auto r = list(admin);
    EXPECT_EQ(r.status, 200u);
    EXPECT_EQ(r.body, expected);
  }

  // A member who is not an admin sees only its own row, or none.
  set_policy("warn");
  auto own = boost::json::parse(list(editor).body).as_object();
  ASSERT_EQ(own["devices"].as_array().size(), 1u);
  EXPECT_EQ(std::string(own["devices"].as_array()[0].at("device_pubkey").as_string()), editor.pubkey());
  // A member without a report gets an empty list, but the policy is still included.
  EXPECT_EQ(list(quiet).body, R"({"devices":[],"policy":{"disk_encryption":"warn"}})");
  test::TestDevice outsider;
  test::expect_answer(list(outsider), 403, not_member);
}

TEST_F(PostureTest, ReportsAreKeptPerVault) {
  test::TestDevice device;
  test::add_member(db(), vault, device.pubkey(), "editor");
  // The second vault belongs to the same admin. It holds a row for the same device, which must
  // survive the report made in the first vault.
  const std::string other = test::create_vault(port(), admin);
  db().sql("INSERT INTO device_posture (vault_id, device_pubkey, posture) VALUES ($1, $2, '{}')",
                 {other, device.pubkey()});
  EXPECT_EQ(report(device, R"({"disk_encryption":"on"})").status, 200u);
  auto r = boost::json::parse(list(admin).body).as_object();
  // Only the report made in this vault is listed, with its own posture.
  ASSERT_EQ(r["devices"].as_array().size(), 1u);
  EXPECT_EQ(std::string(r["devices"].as_array()[0].at("posture").at("disk_encryption").as_string()), "on");
  EXPECT_EQ(*db().scalar("SELECT posture::text FROM device_posture WHERE vault_id = $1", {other}), "{}");
}
