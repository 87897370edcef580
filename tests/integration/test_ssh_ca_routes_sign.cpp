// Certificate signing through the router, with real OpenSSH reading and trusting what it answers.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <functional>
#include <future>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/http_client.hpp"
#include "support/log_capture.hpp"
#include "support/openssh.hpp"
#include "support/scenario.hpp"
#include "support/test_server.hpp"
#include "util/clock.hpp"

using namespace tessaran;

namespace {

// Exercises POST .../ssh-ca/sign end to end on a keyed server, using one member key generated per
// suite. The server's clock is pinned to a whole second in every test, so each expected validity
// window is `now` plus a known count. Returned certificates are read back with ssh-keygen -L, and
// in one test they are presented to a real sshd. Helpers write grants, posture reports and SSO
// rows straight into the database to set up the order of refusals, serial use, lifetime clamping,
// grants, posture, SSO, and races with concurrent signing and rotation.
constexpr const char* not_configured =
    "this server is not configured as an SSH certificate authority (CA_MASTER_KEY is unset)";
constexpr const char* not_member = "not a member of this vault";
constexpr const char* no_grant =
    "this host requires an approved just-in-time access grant, and this device does not currently hold one";
constexpr const char* too_little_time = "the access grant for this host has too little time left to issue a certificate";
constexpr const char* no_ca =
    "this vault has no certificate authority yet — an admin must enable it (POST .../ssh-ca/rotate)";
constexpr const char* no_fresh_report =
    "this device has not reported its security posture recently — update Tessaran and keep it running while you "
    "connect";
constexpr const char* sso_refusal =
    "This vault requires signing in with your organisation's identity provider, and this device has no current SSO "
    "session — sign in with SSO and try again.";

MasterKey ca_key() {
  MasterKey k{};
  k.fill(0x3c);
  return k;
}

// JSON string encoding, so a body carries exactly the text given, including spaces and control
// characters.
std::string json_text(const std::string& s) { return boost::json::serialize(boost::json::string(s)); }

// ttl_json is inserted raw, so a test can pass null, a quoted string or an out-of-range number; an
// empty value leaves the field out.
std::string sign_body(const std::string& host, const std::string& public_key,
                      const std::string& ttl_json = "") {
  std::string body = R"({"host_id":)" + json_text(host) + R"(,"public_key":)" + json_text(public_key);
  if (!ttl_json.empty()) body += R"(,"requested_ttl_seconds":)" + ttl_json;
  return body + "}";
}

// "2023-11-14T22:13:20", as ssh-keygen -L writes times under TZ=UTC.
std::string keygen_time(std::int64_t unix_seconds) {
  const std::time_t t = static_cast<std::time_t>(unix_seconds);
  std::tm tm{};
  // The time is converted as UTC, to match the listing produced under TZ=UTC.
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  return buf;
}

class SshCaSignTest : public test::ServerSuite {
 protected:
  static void SetUpTestSuite() {
    // Every server in this suite has the CA master key; the keyless test starts its own server.
    start([](Config& c) { c.ca_master_key = ca_key(); });
    keys = new test::TempDir;
    // The private key is written as "member" in the suite's directory; the sshd test logs in with
    // it, and this string is its public line.
    member_line = new std::string(test::make_member_key(*keys, "member", {"-t", "ed25519"}));
  }
  static void TearDownTestSuite() {
    delete member_line;
    delete keys;
    ServerSuite::TearDownTestSuite();
  }

  // The server's clock stands on a whole second, so every window is known exactly.
  void SetUp() override {
    ServerSuite::SetUp();
    // The clock is not pinned if the base setup already failed.
    if (HasFatalFailure()) return;
    pin(0);
  }
  void TearDown() override { util::set_clock_for_tests(util::SysTime{}); }
  // Floors the real time to a whole second and adds the offset; `now` is the server's clock in
  // Unix seconds. For example, pin(60) puts the server a minute ahead of the database's now().
  void pin(std::int64_t offset_seconds) {
    const auto real = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
    now = real.time_since_epoch().count() + offset_seconds;
    util::set_clock_for_tests(util::SysTime(std::chrono::seconds(now)));
  }

  struct Vault {
    std::string id;
    test::TestDevice admin, editor, viewer;
  };
  static Vault make_vault() {
    Vault v;
    v.id = test::create_vault(port(), v.admin);
    test::add_member(db(), v.id, v.editor.pubkey(), "editor");
    test::add_member(db(), v.id, v.viewer.pubkey(), "viewer");
    return v;
  }
  // Sends one entry; `rest` is appended raw inside it and must begin with a comma. Fields left out
  // take the defaults, so the lifetime limit becomes 300 unless it is given.
  static void set_policy(const Vault& v, const std::string& role, const std::string& principals_json,
                         const std::string& rest = "") {
    auto r = v.admin.send(port(), "PUT", test::vault_path(v.id) + "/ssh-ca/policy",
                          R"({"policies":[{"role":")" + role + R"(","principals":)" + principals_json + rest + "}]}");
    EXPECT_EQ(r.status, 200u) << r.body;
  }
  static test::HttpResponse sign(const test::TestDevice& dev, const std::string& vault, const std::string& body,
                                 const std::string& content_type = "application/json",
                                 test::TestServer& on = server()) {
    return dev.send(on.port(), "POST", test::vault_path(vault) + "/ssh-ca/sign", body, content_type);
  }
  static test::HttpResponse sign_ok(const test::TestDevice& dev, const std::string& vault, const std::string& body) {
    auto r = sign(dev, vault, body);
    EXPECT_EQ(r.status, 200u) << r.body;
    return r;
  }
  // Returns nullopt when the vault has no CA row, which lets the refusal loop skip the counter
  // check in cases that removed it.
  static std::optional<std::string> next_serial(const std::string& vault) {
    auto rows = db().sql("SELECT next_serial FROM vault_ssh_ca WHERE vault_id = $1", {vault});
    if (rows.empty()) return std::nullopt;
    return rows[0][0];
  }
  static std::string log_rows(const std::string& vault) {
    return *db().scalar("SELECT count(*) FROM ca_issued_certs WHERE vault_id = $1", {vault});
  }
  // An approved grant of the device for the host, ending at the given Unix time (fractions allowed).
  static std::string grant(const std::string& vault, const test::TestDevice& dev, const std::string& host,
                           double ends_at) {
    // The grant starts at the database's now() and ends at the given time. std::to_string keeps
    // six decimals, so a fraction such as 0.9 reaches the database.
    return *db().scalar(
        "INSERT INTO jit_requests (request_id, vault_id, host_id, requester_pubkey, requested_minutes, status, "
        "grant_starts_at, grant_ends_at) VALUES (gen_random_uuid(), $1, $2, $3, 5, 'approved', now(), "
        "to_timestamp($4::float8)) RETURNING request_id",
        {vault, host, dev.pubkey(), std::to_string(ends_at)});
  }
  static void posture_policy(const std::string& vault, const std::string& policy) {
    // An upsert, so a later call in the same test changes the vault's policy instead of failing.
    db().sql("INSERT INTO vault_access_policy (vault_id, posture_disk_encryption) VALUES ($1, $2) "
             "ON CONFLICT (vault_id) DO UPDATE SET posture_disk_encryption = EXCLUDED.posture_disk_encryption",
             {vault, policy});
  }
  static void report_posture(const std::string& vault, const test::TestDevice& dev, const std::string& disk) {
    db().sql("INSERT INTO device_posture (vault_id, device_pubkey, posture) VALUES ($1, $2, $3::jsonb)",
             {vault, dev.pubkey(), R"({"os":"linux","os_version":"6","disk_encryption":")" + disk +
                                       R"(","disk_encryption_detail":""})"});
  }
  static void sso(const std::string& vault, bool enabled, bool required) {
    db().sql("INSERT INTO vault_sso_config (vault_id, enabled, required, issuer, client_id) "
             "VALUES ($1, $2, $3, 'https://idp.test', 'tessaran')",
             {vault, enabled ? "true" : "false", required ? "true" : "false"});
  }
  // expires_sql is spliced in as SQL, so a test can write an expression relative to the database's
  // now().
  static void sso_session(const std::string& vault, const test::TestDevice& dev, const std::string& expires_sql) {
    db().sql("INSERT INTO sso_sessions (vault_id, device_pubkey, subject, role, authenticated_at, expires_at) "
             "VALUES ($1, $2, 'sub', 'editor', now(), " + expires_sql + ")",
             {vault, dev.pubkey()});
  }
  // The first 16 characters of the device key, as they appear in a certificate's Key ID.
  static std::string short_key(const test::TestDevice& dev) { return dev.pubkey().substr(0, 16); }

  // `ssh-keygen -L` of a certificate line, trimmed lines.
  static std::vector<std::string> listed(const std::string& cert) {
    test::TempDir dir;
    test::write_file(dir / "c-cert.pub", cert + "\n");
    // Runs under TZ=UTC so the Valid line can be compared with keygen_time.
    test::Ran r = test::run({"ssh-keygen", "-L", "-f", dir / "c-cert.pub"}, {{"TZ", "UTC"}});
    EXPECT_EQ(r.status, 0) << r.output;
    return test::lines_of(r.output);
  }
  // Returns the rest of the first line that starts with the prefix; when none does, it returns a
  // marker text, so the comparison fails and shows the missing prefix.
  static std::string line_after(const std::vector<std::string>& lines, const std::string& prefix) {
    for (const auto& l : lines)
      if (l.rfind(prefix, 0) == 0) return l.substr(prefix.size());
    return "(no " + prefix + ")";
  }
  static std::string fingerprint_of_line(const std::string& line) {
    test::TempDir dir;
    test::write_file(dir / "ca.pub", line + "\n");
    return test::fingerprint(dir / "ca.pub");
  }
  static std::string ca_line(const std::string& vault) {
    return *db().scalar("SELECT ca_public_key FROM vault_ssh_ca WHERE vault_id = $1", {vault});
  }

  static inline test::TempDir* keys = nullptr;
  static inline std::string* member_line = nullptr;
  // Set by pin in every test, and the base of every expected valid_before.
  std::int64_t now = 0;
};

// ---- Refusals, in the order the checks run ----

TEST_F(SshCaSignTest, RefusalsComeInOrderAndSpendNothing) {
  const test::TestDevice stranger;
  const std::string key = *member_line;
  struct Case {
    const char* name;
    // Prepares the vault; gives the caller and the body.
    std::function<std::pair<const test::TestDevice*, std::string>(const Vault&)> arrange;
    unsigned status;
    std::string answer;  // empty: the HTTP layer's own text, not checked
  };
  auto editor_with_principals = [&](const Vault& v) { set_policy(v, "editor", R"(["root"])"); };
  const std::vector<Case> cases = {
      {"body of the wrong shape", [&](const Vault& v) { return std::pair{&stranger, std::string(R"({"host_id":"h"})")}; },
       422, ""},
      {"ttl of the wrong type",
       [&](const Vault& v) { return std::pair{&v.editor, sign_body("h", key, R"("60")")}; }, 422, ""},
      {"blank public key from a stranger",
       [&](const Vault& v) { return std::pair{&stranger, sign_body("h", " \n\t")}; }, 400, "public_key is required"},
      {"both blank", [&](const Vault& v) { return std::pair{&stranger, sign_body(" ", "")}; }, 400,
       "public_key is required"},
      {"blank host", [&](const Vault& v) { return std::pair{&v.editor, sign_body("\u3000 ", key)}; }, 400,
       "host_id is required"},
      // Each case also arranges what the later checks would refuse, so the order shows.
      {"stranger",
       [&](const Vault& v) {
         posture_policy(v.id, "block");
         return std::pair{&stranger, sign_body("h", key)};
       },
       403, not_member},
      {"posture blocks a device that never reported",
       [&](const Vault& v) {
         posture_policy(v.id, "block");
         sso(v.id, true, true);
         return std::pair{&v.editor, sign_body("h", key)};
       },
       403, std::string("This vault's device policy refuses this device: ") + no_fresh_report + "."},
      {"posture blocks an admin too",
       [&](const Vault& v) {
         posture_policy(v.id, "block");
         report_posture(v.id, v.admin, "off");
         return std::pair{&v.admin, sign_body("h", key)};
       },
       403, "This vault's device policy refuses this device: disk encryption is off on this device."},
      {"SSO required without a session, after a posture warning",
       [&](const Vault& v) {
         posture_policy(v.id, "warn");
         sso(v.id, true, true);
         return std::pair{&v.viewer, sign_body("h", key)};
       },
       403, sso_refusal},
      {"SSO session that has ended",
       [&](const Vault& v) {
         sso(v.id, true, true);
         sso_session(v.id, v.editor, "now() - interval '1 second'");
         sso_session(v.id, v.viewer, "now() + interval '1 hour'");
         editor_with_principals(v);
         return std::pair{&v.editor, sign_body("h", key)};
       },
       403, sso_refusal},
      {"no policy row for the role",
       [&](const Vault& v) {
         db().sql("DELETE FROM vault_ca_policy WHERE vault_id = $1 AND role = 'editor'", {v.id});
         return std::pair{&v.editor, sign_body("h", key)};
       },
       403, "no certificate policy is configured for the 'editor' role in this vault"},
      {"seeded policy of a viewer", [&](const Vault& v) { return std::pair{&v.viewer, sign_body("h", key)}; }, 403,
       "the 'viewer' role is not permitted to be issued SSH certificates in this vault"},
      {"seeded policy of an admin", [&](const Vault& v) { return std::pair{&v.admin, sign_body("h", key)}; }, 403,
       "the 'admin' role is not permitted to be issued SSH certificates in this vault"},
      {"grant required by a policy without principals",
       [&](const Vault& v) {
         set_policy(v, "editor", "[]", R"(,"require_jit":true)");
         return std::pair{&v.editor, sign_body("h", key)};
       },
       403, "the 'editor' role is not permitted to be issued SSH certificates in this vault"},
      {"grant required, none held, in a vault without a CA",
       [&](const Vault& v) {
         set_policy(v, "editor", R"(["root"])", R"(,"require_jit":true)");
         db().sql("DELETE FROM vault_ssh_ca WHERE vault_id = $1", {v.id});
         return std::pair{&v.editor, sign_body("h", key)};
       },
       403, no_grant},
      {"grant required, none held",
       [&](const Vault& v) {
         set_policy(v, "editor", R"(["root"])", R"(,"require_jit":true)");
         // Grants held by another device or for another host do not satisfy this one.
         grant(v.id, v.viewer, "h", static_cast<double>(now + 600));  // another device's
         grant(v.id, v.editor, "other", static_cast<double>(now + 600));
         return std::pair{&v.editor, sign_body("h", key)};
       },
       403, no_grant},
      {"grant for the bare host name, request with spaces around it",
       [&](const Vault& v) {
         set_policy(v, "editor", R"(["root"])", R"(,"require_jit":true)");
         grant(v.id, v.editor, "db-1", static_cast<double>(now + 600));
         // The host is not trimmed before grants are matched, so a grant for "db-1" does not cover
         // " db-1 ".
         return std::pair{&v.editor, sign_body(" db-1 ", key)};
       },
       403, no_grant},
      {"grant that has ended or was not approved",
       [&](const Vault& v) {
         set_policy(v, "editor", R"(["root"])", R"(,"require_jit":true)");
         grant(v.id, v.editor, "h", static_cast<double>(now - 100));
         const std::string pending = grant(v.id, v.editor, "h", static_cast<double>(now + 600));
         // One grant has already ended, and the other is set back to pending; neither counts.
         db().sql("UPDATE jit_requests SET status = 'pending' WHERE request_id = $1", {pending});
         return std::pair{&v.editor, sign_body("h", key)};
       },
       403, no_grant},
      {"vault without a CA, policies set",
       [&](const Vault& v) {
         editor_with_principals(v);
         db().sql("DELETE FROM vault_ssh_ca WHERE vault_id = $1", {v.id});
         return std::pair{&v.editor, sign_body("h", key)};
       },
       404, no_ca},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a fresh vault, so what one case arranges cannot affect the next.
    const Vault v = make_vault();
    const auto serial_before = next_serial(v.id);
    auto [caller, body] = c.arrange(v);
    auto r = sign(*caller, v.id, body);
    if (c.answer.empty()) {
      EXPECT_EQ(r.status, c.status) << r.body;
    } else {
      test::expect_answer(r, c.status, c.answer);
    }
    // Where the case removed the CA there is no counter left to look at.
    if (const auto after = next_serial(v.id)) {
      EXPECT_EQ(after, serial_before);
    }
    // No refusal writes a row to the issued log.
    EXPECT_EQ(log_rows(v.id), "0");
  }
}

TEST_F(SshCaSignTest, GrantEndingByNowHasTooLittleTime) {
  const Vault v = make_vault();
  set_policy(v, "editor", R"(["root"])", R"(,"require_jit":true)");
  // The server's clock runs ahead of the database's, so the grant is still active there.
  pin(60);
  // The database sees this grant ending about 60.9 seconds from now, so it is still active there.
  // The server counts 0.9 seconds left by its own clock, less than a whole second, so the request
  // is refused.
  grant(v.id, v.editor, "h", static_cast<double>(now) + 0.9);
  test::expect_answer(sign(v.editor, v.id, sign_body("h", *member_line)), 403, too_little_time);
  // The refusal comes before a serial is taken, so the counter is still 1.
  EXPECT_EQ(next_serial(v.id), "1");

  const std::string later = grant(v.id, v.editor, "h", static_cast<double>(now + 1));
  auto r = sign_ok(v.editor, v.id, sign_body("h", *member_line));
  // A grant ending exactly one whole second ahead is enough, and the certificate stops at that
  // moment.
  EXPECT_EQ(boost::json::parse(r.body).at("valid_before").as_int64(), now + 1);
  // The newer grant, which also ends later, is the one recorded in the log.
  EXPECT_EQ(db().scalar("SELECT jit_request_id FROM ca_issued_certs WHERE vault_id = $1", {v.id}), later);
}

TEST_F(SshCaSignTest, WithoutTheMasterKeyEverySignIsUnavailable) {
  test::TestServer keyless;
  const test::TestDevice admin, stranger;
  const std::string vault = test::create_vault(keyless.port(), admin);
  for (const auto& [caller, body] : {std::pair{&admin, sign_body("h", *member_line)},
                                     std::pair{&stranger, sign_body("", "")}}) {
    test::LogCapture log;
    // Even an empty body from a non-member gets 503, so the configuration check runs before
    // validation and membership.
    test::expect_answer(sign(*caller, vault, body, "application/json", keyless), 503, not_configured);
    EXPECT_NE(log.stop().find(std::string("ERROR tessaran_cloud_server::routes::ssh_ca: ssh-ca unavailable: ") +
                              not_configured),
              std::string::npos);
  }
}

// ---- What a certificate holds ----

TEST_F(SshCaSignTest, OpenSshReadsWhatThePolicySays) {
  const Vault v = make_vault();
  set_policy(v, "editor", R"(["root","ops-admin","root"])",
             R"(,"extensions":["permit-pty","permit-agent-forwarding","permit-pty"],"max_ttl_seconds":600)");
  // The key's trailing newline is dropped for minting; the host keeps its spaces everywhere.
  auto r = sign_ok(v.editor, v.id, sign_body(" web 1 ", *member_line + "\n", "450"));
  const std::string cert(boost::json::parse(r.body).at("certificate").as_string());
  // The answer lists the principals with their duplicate and puts valid_before at now + 450,
  // within the 600-second limit.
  EXPECT_EQ(r.body, R"({"certificate":)" + json_text(cert) +
                        R"(,"serial":1,"principals":["root","ops-admin","root"],"valid_before":)" +
                        std::to_string(now + 450) + "}");

  const auto lines = listed(cert);
  EXPECT_EQ(line_after(lines, "Type: "), "ssh-ed25519-cert-v01@openssh.com user certificate");
  EXPECT_EQ(line_after(lines, "Public key: ED25519-CERT "), test::fingerprint(*keys / "member.pub"));
  // The signing CA is the vault's current stored line.
  EXPECT_EQ(line_after(lines, "Signing CA: ED25519 "), fingerprint_of_line(ca_line(v.id)) + " (using ssh-ed25519)");
  // The Key ID names the device by short_key and keeps the host with its spaces.
  EXPECT_EQ(line_after(lines, "Key ID: "), "\"tessaran device=" + short_key(v.editor) + " host= web 1 \"");
  EXPECT_EQ(line_after(lines, "Serial: "), "1");
  // Validity starts 60 seconds before the server's now and ends when the request asked.
  EXPECT_EQ(line_after(lines, "Valid: "), "from " + keygen_time(now - 60) + " to " + keygen_time(now + 450));
  auto at = std::find(lines.begin(), lines.end(), "Principals:");
  ASSERT_NE(at, lines.end());
  // The three principals follow the "Principals:" line in order, duplicate included.
  EXPECT_EQ(std::vector<std::string>(at + 1, at + 4), (std::vector<std::string>{"root", "ops-admin", "root"}));
  auto ext = std::find(lines.begin(), lines.end(), "Extensions:");
  ASSERT_NE(ext, lines.end());
  // Extensions are the last lines of the listing, and the duplicate permit-pty appears only once.
  EXPECT_EQ(std::vector<std::string>(ext + 1, lines.end()),
            (std::vector<std::string>{"permit-agent-forwarding", "permit-pty"}));

  auto row = db().sql("SELECT serial, device_pubkey, host_id, principals, jit_request_id, "
                      "extract(epoch FROM valid_before)::bigint, issued_at <= now() FROM ca_issued_certs "
                      "WHERE vault_id = $1",
                      {v.id});
  ASSERT_EQ(row.size(), 1u);
  // The log row keeps the untrimmed host and a null grant id, and valid_before equals the
  // answer's; "t" means issued_at is not after the database's now().
  EXPECT_EQ(row[0], (test::TestDatabase::Rows::value_type{"1", v.editor.pubkey(), " web 1 ", "{root,ops-admin,root}",
                                                           std::nullopt, std::to_string(now + 450), "t"}));
  EXPECT_EQ(next_serial(v.id), "2");

  // An empty extension list gives a certificate without any.
  set_policy(v, "viewer", R"(["guest"])");
  auto bare = sign_ok(v.viewer, v.id, sign_body("h", *member_line));
  const auto bare_lines = listed(std::string(boost::json::parse(bare.body).at("certificate").as_string()));
  EXPECT_EQ(bare_lines.back(), "Extensions: (none)");
  EXPECT_EQ(line_after(bare_lines, "Serial: "), "2");
}

TEST_F(SshCaSignTest, LifetimeIsTheRequestWithinTheCeilings) {
  const Vault v = make_vault();
  struct Case {
    const char* requested;  // JSON, or empty for absent
    int stored_max;
    std::int64_t lifetime;
  };
  // Traced: an absent or null request takes the stored limit, 300. Requests of 0 or −5 rise to 1.
  // A request of 10000 is cut to 3600 even under a stored 7200, so 3600 is a server-wide ceiling.
  // A stored 0 with a request of 100 gives 1. The int64 extremes are clamped the same way.
  const Case cases[] = {
      {"", 300, 300},       {"null", 300, 300},    {"0", 300, 1},         {"-5", 300, 1},
      {"100", 300, 100},    {"10000", 3600, 3600}, {"10000", 7200, 3600}, {"100", 0, 1},
      {"3599", 7200, 3599}, {"-9223372036854775808", 300, 1},             {"9223372036854775807", 3600, 3600},
  };
  std::int64_t serial = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.requested) + " under " + std::to_string(c.stored_max));
    // Writes the limit directly to the table, bypassing PUT's 1–3600 check, so that values like 0
    // and 7200 can be stored.
    db().sql("UPDATE vault_ca_policy SET principals = '{root}', max_ttl_seconds = $2 WHERE vault_id = $1 "
             "AND role = 'editor'",
             {v.id, std::to_string(c.stored_max)});
    auto r = sign_ok(v.editor, v.id, sign_body("h", *member_line, c.requested));
    const auto out = boost::json::parse(r.body);
    EXPECT_EQ(out.at("valid_before").as_int64(), now + c.lifetime);
    // Every case spends exactly one serial.
    EXPECT_EQ(out.at("serial").as_int64(), ++serial);
  }
}

TEST_F(SshCaSignTest, FailuresAfterTheSerialSpendIt) {
  const Vault v = make_vault();
  set_policy(v, "editor", R"(["root"])");
  EXPECT_EQ(boost::json::parse(sign_ok(v.editor, v.id, sign_body("h", *member_line)).body).at("serial"), 1);

  test::LogCapture quiet;
  // An unparseable key is refused after a serial is taken: the next good sign gets 3, so 2 is
  // spent.
  test::expect_answer(sign(v.editor, v.id, sign_body("h", "not-a-key")), 400,
                      "public_key is not a valid OpenSSH public key: expected a key type, a blank and the base64 "
                      "key blob");
  // A bad key from the client is not logged.
  EXPECT_EQ(quiet.stop(), "");
  EXPECT_EQ(boost::json::parse(sign_ok(v.editor, v.id, sign_body("h", *member_line)).body).at("serial"), 3);

  // A sealed key that does not open: its own text, logged, and the serial is gone too.
  struct Broken {
    const char* name;
    const char* update;
    const char* text;
  };
  // Each update leaves a sealed key that no longer opens. The second flips the low bit of the
  // first ciphertext byte and replaces the nonce.
  const Broken broken[] = {
      {"short nonce", "UPDATE vault_ssh_ca SET ca_private_nonce = '\\x00'::bytea WHERE vault_id = $1",
       "stored CA key nonce is malformed"},
      {"altered ciphertext",
       "UPDATE vault_ssh_ca SET ca_private_enc = set_byte(ca_private_enc, 0, get_byte(ca_private_enc, 0) # 1), "
       "ca_private_nonce = decode('000000000000000000000000', 'hex') WHERE vault_id = $1",
       "CA key could not be decrypted — CA_MASTER_KEY does not match the one this vault's CA was created under"},
  };
  // Serials 1–3 are used, so next_serial stands at 4 before the loop, and each failure moves it on
  // by one, to 5 and then 6.
  std::int64_t spent = 4;
  for (const Broken& b : broken) {
    SCOPED_TRACE(b.name);
    db().sql(b.update, {v.id});
    test::LogCapture log;
    test::expect_answer(sign(v.editor, v.id, sign_body("h", *member_line)), 503, b.text);
    EXPECT_NE(log.stop().find(std::string("ERROR tessaran_cloud_server::routes::ssh_ca: ssh-ca unavailable: ") + b.text),
              std::string::npos);
    EXPECT_EQ(next_serial(v.id), std::to_string(++spent));
  }
  // Only successful signs are logged, so the spent serials 2, 4 and 5 leave no rows.
  EXPECT_EQ(*db().scalar("SELECT string_agg(serial::text, ',' ORDER BY serial) FROM ca_issued_certs "
                         "WHERE vault_id = $1",
                         {v.id}),
            "1,3");

  // Rotation gives the vault a key that opens again, and the serials run on.
  ASSERT_EQ(v.admin.send(port(), "POST", test::vault_path(v.id) + "/ssh-ca/rotate").status, 200u);
  EXPECT_EQ(boost::json::parse(sign_ok(v.editor, v.id, sign_body("h", *member_line)).body).at("serial"), 6);
}

// ---- Grants, posture and SSO on the way ----

TEST_F(SshCaSignTest, GrantCapsTheCertificateOnlyWhereThePolicyRequiresOne) {
  const Vault v = make_vault();
  set_policy(v, "editor", R"(["root"])", R"(,"max_ttl_seconds":3600,"require_jit":true)");
  // Two grants for the same host; the one created later, which also ends later at now + 100.7, is
  // the one expected to be used.
  grant(v.id, v.editor, "db-1", static_cast<double>(now) + 50.5);
  const std::string latest = grant(v.id, v.editor, "db-1", static_cast<double>(now) + 100.7);
  auto r = sign_ok(v.editor, v.id, sign_body("db-1", *member_line, "1200"));
  const auto out = boost::json::parse(r.body);
  // Traced: the request is 1200 and the limit 3600, but the grant ends at now + 100.7, so
  // valid_before is now + 100 and the fraction is dropped.
  EXPECT_EQ(out.at("valid_before").as_int64(), now + 100);
  const auto lines = listed(std::string(out.at("certificate").as_string()));
  // A certificate capped by a grant names the grant's request id in its Key ID.
  EXPECT_EQ(line_after(lines, "Key ID: "),
            "\"tessaran device=" + short_key(v.editor) + " host=db-1 jit=" + latest + "\"");
  EXPECT_EQ(db().scalar("SELECT jit_request_id FROM ca_issued_certs WHERE vault_id = $1", {v.id}), latest);

  // A grant far off does not lengthen the certificate past the request.
  grant(v.id, v.editor, "db-2", static_cast<double>(now + 7200));
  EXPECT_EQ(boost::json::parse(sign_ok(v.editor, v.id, sign_body("db-2", *member_line, "60")).body)
                .at("valid_before")
                .as_int64(),
            now + 60);

  // Without require_jit a held grant is not even looked at.
  set_policy(v, "editor", R"(["root"])", R"(,"max_ttl_seconds":3600)");
  // Without the grant requirement, the request of 1200 stands even though a shorter grant is held.
  auto free = boost::json::parse(sign_ok(v.editor, v.id, sign_body("db-1", *member_line, "1200")).body);
  EXPECT_EQ(free.at("valid_before").as_int64(), now + 1200);
  EXPECT_EQ(line_after(listed(std::string(free.at("certificate").as_string())), "Key ID: "),
            "\"tessaran device=" + short_key(v.editor) + " host=db-1\"");
  // Of the three certificates issued, only this last one has no grant id.
  EXPECT_EQ(db().scalar("SELECT count(*) FROM ca_issued_certs WHERE vault_id = $1 AND jit_request_id IS NULL",
                        {v.id}),
            "1");
}

TEST_F(SshCaSignTest, PostureWarningsGoBackOnlyWhenThereAreAny) {
  const Vault v = make_vault();
  set_policy(v, "editor", R"(["root"])");
  set_policy(v, "admin", R"(["root"])");
  posture_policy(v.id, "warn");
  auto warned = boost::json::parse(sign_ok(v.editor, v.id, sign_body("h", *member_line)).body).as_object();
  // The editor never reported posture, so under "warn" it is signed with the freshness warning.
  EXPECT_EQ(boost::json::serialize(warned.at("posture_warnings")), "[" + json_text(no_fresh_report) + "]");
  // posture_warnings is placed as the last key of the answer.
  EXPECT_EQ(std::prev(warned.end())->key(), "posture_warnings");

  report_posture(v.id, v.admin, "on");
  auto clean = boost::json::parse(sign_ok(v.admin, v.id, sign_body("h", *member_line)).body).as_object();
  // A fresh report with disk encryption on gives no warnings, and the key is left out entirely.
  EXPECT_FALSE(clean.contains("posture_warnings"));

  // A device that passes "block" gets its certificate without warnings.
  posture_policy(v.id, "block");
  EXPECT_FALSE(boost::json::parse(sign_ok(v.admin, v.id, sign_body("h", *member_line)).body)
                   .as_object()
                   .contains("posture_warnings"));
}

TEST_F(SshCaSignTest, SsoGatePassesCurrentSessionsAndVaultsThatDoNotRequireIt) {
  struct Case {
    const char* name;
    bool enabled, required, session;
  };
  // Each case must succeed: SSO is enforced only when it is both enabled and required, and then
  // only without a current session.
  const Case cases[] = {
      {"required with a current session", true, true, true},
      {"required but not enabled", false, true, false},
      {"enabled but not required", true, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Vault v = make_vault();
    set_policy(v, "editor", R"(["root"])");
    sso(v.id, c.enabled, c.required);
    if (c.session) sso_session(v.id, v.editor, "now() + interval '1 minute'");
    sign_ok(v.editor, v.id, sign_body("h", *member_line));
  }
}

// ---- A real sshd trusts the vault's CA line ----

TEST_F(SshCaSignTest, SshdAdmitsCertificatesOfTheCurrentCaWithinTheirWindow) {
  const Vault v = make_vault();
  // This principal must match the one listed in the sshd principals file.
  set_policy(v, "editor", R"(["tessaran-login"])");
  test::TempDir dir;
  // The trusted CA line is taken from the API, just as a target would be configured.
  auto ca = boost::json::parse(v.editor.send(port(), "GET", test::vault_path(v.id) + "/ssh-ca").body);
  test::write_file(dir / "trusted_ca.pub", std::string(ca.at("ca_public_key").as_string()) + "\n");
  test::write_file(dir / "principals", "tessaran-login\n");
  test::Sshd sshd(dir, dir / "trusted_ca.pub", dir / "principals");
  // An empty string from wait_ready means the daemon came up.
  ASSERT_EQ(sshd.wait_ready(), "");

  auto certificate = [&] {
    auto r = sign_ok(v.editor, v.id, sign_body("h", *member_line));
    return std::string(boost::json::parse(r.body).at("certificate").as_string());
  };
  const std::string before_rotation = certificate();
  auto ok = sshd.login(*keys / "member", before_rotation);
  EXPECT_EQ(ok.status, 0) << ok.output << "\n" << sshd.log();

  // The target takes the new line: the old certificate is refused, a new one admitted.
  auto rotated = v.admin.send(port(), "POST", test::vault_path(v.id) + "/ssh-ca/rotate");
  ASSERT_EQ(rotated.status, 200u) << rotated.body;
  // The trusted CA file is rewritten with the new line before the next logins.
  test::write_file(dir / "trusted_ca.pub",
                   std::string(boost::json::parse(rotated.body).at("ca_public_key").as_string()) + "\n");
  auto old = sshd.login(*keys / "member", before_rotation);
  EXPECT_NE(old.status, 0);
  EXPECT_NE(old.output.find("Permission denied"), std::string::npos) << old.output;
  const std::string after_rotation = certificate();
  auto fresh = sshd.login(*keys / "member", after_rotation);
  EXPECT_EQ(fresh.status, 0) << fresh.output << "\n" << sshd.log();

  // Signed while the server's clock stood 20 minutes back: its window ended 15 minutes ago.
  pin(-1200);
  // Traced: signed at now − 1200 with the default limit of 300, this certificate ends at now −
  // 900.
  const std::string expired = certificate();
  pin(0);
  auto late = sshd.login(*keys / "member", expired);
  EXPECT_NE(late.status, 0);
  EXPECT_NE(late.output.find("Permission denied"), std::string::npos) << late.output;
}

// ---- Concurrency ----

std::vector<test::HttpResponse> all_at_once(std::vector<std::function<test::HttpResponse()>> calls) {
  std::vector<std::future<test::HttpResponse>> running;
  for (auto& call : calls) running.push_back(std::async(std::launch::async, call));
  std::vector<test::HttpResponse> out;
  for (auto& f : running) out.push_back(f.get());
  return out;
}

TEST_F(SshCaSignTest, ConcurrentSignsGetContiguousSerialsAndOneLogRowEach) {
  const Vault v = make_vault();
  set_policy(v, "editor", R"(["root"])");
  constexpr int n = 24;
  std::vector<std::function<test::HttpResponse()>> calls(
      n, [&] { return sign(v.editor, v.id, sign_body("h", *member_line)); });
  std::set<std::int64_t> serials;
  for (const auto& r : all_at_once(calls)) {
    ASSERT_EQ(r.status, 200u) << r.body;
    serials.insert(boost::json::parse(r.body).at("serial").as_int64());
  }
  // 24 distinct serials that run from 1 to 24 with none skipped.
  ASSERT_EQ(serials.size(), static_cast<std::size_t>(n));
  EXPECT_EQ(*serials.begin(), 1);
  EXPECT_EQ(*serials.rbegin(), n);
  EXPECT_EQ(log_rows(v.id), std::to_string(n));
  EXPECT_EQ(db().scalar("SELECT count(DISTINCT serial) FROM ca_issued_certs WHERE vault_id = $1", {v.id}),
            std::to_string(n));
  // The counter stands just past the last serial issued.
  EXPECT_EQ(next_serial(v.id), std::to_string(n + 1));
}

TEST_F(SshCaSignTest, SignsRacingRotationsVerifyUnderOneOfTheCaLines) {
  const Vault v = make_vault();
  set_policy(v, "editor", R"(["root"])");
  // Starts with the fingerprint of the vault's current CA; each rotation adds its own.
  std::set<std::string> ca_fingerprints = {fingerprint_of_line(ca_line(v.id))};
  // A sign before the race takes serial 1, so the racing signs should use 2 to 21.
  EXPECT_EQ(boost::json::parse(sign_ok(v.editor, v.id, sign_body("h", *member_line)).body).at("serial"), 1);

  constexpr int signs = 20, rotations = 3;
  std::vector<std::function<test::HttpResponse()>> calls;
  for (int i = 0; i < signs + rotations; ++i) {
    // For i from 0 to 22, this picks 3, 10 and 17: three rotations among the twenty signs.
    if (i % 7 == 3) {
      calls.push_back([&] { return v.admin.send(port(), "POST", test::vault_path(v.id) + "/ssh-ca/rotate"); });
    } else {
      calls.push_back([&] { return sign(v.editor, v.id, sign_body("h", *member_line)); });
    }
  }
  std::vector<std::string> certificates;
  std::set<std::int64_t> serials;
  for (const auto& r : all_at_once(calls)) {
    ASSERT_EQ(r.status, 200u) << r.body;
    const auto out = boost::json::parse(r.body).as_object();
    // Only rotation answers carry "warning", and that is how they are told apart from signs.
    if (out.contains("warning")) {
      ca_fingerprints.insert(std::string(out.at("fingerprint").as_string()));
    } else {
      certificates.emplace_back(out.at("certificate").as_string());
      serials.insert(out.at("serial").as_int64());
    }
  }
  // Every rotation produced a new key, giving four fingerprints in all.
  ASSERT_EQ(ca_fingerprints.size(), static_cast<std::size_t>(rotations + 1));
  ASSERT_EQ(serials.size(), static_cast<std::size_t>(signs));
  // Rotations do not disturb the counter: the racing signs take exactly 2 through 21.
  EXPECT_EQ(*serials.begin(), 2);
  EXPECT_EQ(*serials.rbegin(), signs + 1);
  for (const std::string& cert : certificates) {
    // ssh-keygen checks the signature against the CA key the certificate names.
    const std::string signer = line_after(listed(cert), "Signing CA: ED25519 ");
    // The listing gives "fingerprint (using …)", so only the text before the first space is
    // compared.
    EXPECT_TRUE(ca_fingerprints.contains(signer.substr(0, signer.find(' ')))) << signer;
  }
  EXPECT_EQ(log_rows(v.id), std::to_string(signs + 1));
  // 21 signs before this one, so this sign gets serial 22.
  EXPECT_EQ(boost::json::parse(sign_ok(v.editor, v.id, sign_body("h", *member_line)).body).at("serial"),
            signs + 2);
}

}  // namespace
