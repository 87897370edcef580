/*
 * Integration tests for the vault records routes: pushes that give each accepted change the next
 * version from the vault's counter, pulls of the records above a version, and per-record
 * allow-lists read and replaced through the restrict route. Each RecordsTest starts its own test
 * server and database, and SetUp creates a vault whose creator is the admin device. Tests send
 * signed HTTP requests, then check both the answers and the rows in records, vault_counters and
 * record_restrictions, read directly with SQL. Helpers turn Change values into push bodies and
 * parse push and pull answers into Pushed and Pulled; on a non-200 answer they fail the test and
 * return nothing. Later tests cover concurrent pushes and pulls, byte-for-byte pull answers under
 * an answer budget, a database outage, a transaction pooler, and record functions that must ignore
 * the session's search_path and objects created in the schema.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <boost/json.hpp>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <future>
#include <map>
#include <ostream>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "config.hpp"
#include "db.hpp"
#include "migrations.hpp"
#include "json/write.hpp"
#include "log.hpp"
#include "http/server.hpp"
#include "pg/lock_queue.hpp"
#include "pg/pool.hpp"
#include "routes/records.hpp"
#include "support/cluster.hpp"
#include "support/database.hpp"
#include "support/db_fixture.hpp"
#include "support/http_client.hpp"
#include "support/log_capture.hpp"
#include "support/scenario.hpp"
#include "support/test_server.hpp"
#include "util/base64.hpp"
#include "util/crypto.hpp"
#include "util/hex.hpp"
#include "util/uuid.hpp"

using namespace tessaran;

namespace {

using Params = std::vector<std::optional<std::string>>;

using test::LogCapture;

// Compared verbatim with the reason the server gives each change of a viewer's push, so a change
// of wording on the server must be made here too.
const std::string viewer_reason = "your role is Operator — you can connect to shared hosts, but not change them";
const std::string restricted_reason = "this host is restricted to a specific set of members";

// Ids come back from the server in this text form; tests that push upper(id) still expect the
// plain new_id() text in answers and rows.
std::string new_id() { return util::to_string(util::random_uuid()); }

// The cast to unsigned char keeps std::toupper defined for bytes above 127; only ASCII letters
// change, so hex ids and keys keep their digits.
std::string upper(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return s;
}

// One entry of a push body; the defaults give a valid base64 blob and the type "host", and an
// empty deleted leaves the field out of the JSON entirely.
struct Change {
  Change() = default;
  // Brace lists such as {id}, {id, blob} or {id, blob, type, true} fill the fields from the left,
  // with the same defaults as the member initializers.
  Change(std::string id, std::string blob = "AAEC", std::string type = "host", std::optional<bool> deleted = {})
      : id(std::move(id)), blob(std::move(blob)), type(std::move(type)), deleted(deleted) {}
  std::string id;
  std::string blob = "AAEC";
  std::string type = "host";
  std::optional<bool> deleted;
};

// Builds {"changes":[{"id","record_type","encrypted_blob_b64"[,"deleted"]}...]} in vector order,
// so the server sees the changes in the order the test wrote them.
std::string push_body(const std::vector<Change>& changes) {
  boost::json::array arr;
  for (const auto& c : changes) {
    boost::json::object o{{"id", c.id}, {"record_type", c.type}, {"encrypted_blob_b64", c.blob}};
    // The key is only written when deleted holds a value, so a plain change also tests the
    // server's default of not deleted.
    if (c.deleted) o["deleted"] = *c.deleted;
    arr.push_back(std::move(o));
  }
  return boost::json::serialize(boost::json::object{{"changes", std::move(arr)}});
}

// Accepted changes as id and version, refused ones as id and reason, each in the order of the
// answer's arrays.
struct Pushed {
  std::vector<std::pair<std::string, std::int64_t>> pushed;
  std::vector<std::pair<std::string, std::string>> rejected;
};

// A non-200 answer is recorded as a failure and yields an empty Pushed, so callers that only need
// the push's effect can ignore the result. For {"pushed":[{"id":"x","version":1}],"rejected":[]}
// this returns pushed {{"x",1}} and no rejections.
Pushed parse_push(const test::HttpResponse& r) {
  Pushed out;
  if (r.status != 200) {
    ADD_FAILURE() << "push answered " << r.status << ": " << r.body;
    return out;
  }
  auto v = boost::json::parse(r.body).as_object();
  // Exactly the two keys pushed and rejected; at() below throws if either is missing, which also
  // fails the test.
  EXPECT_EQ(v.size(), 2u) << r.body;
  for (const auto& p : v.at("pushed").as_array()) {
    out.pushed.emplace_back(std::string(p.at("id").as_string()), p.at("version").as_int64());
  }
  for (const auto& p : v.at("rejected").as_array()) {
    out.rejected.emplace_back(std::string(p.at("id").as_string()), std::string(p.at("reason").as_string()));
  }
  return out;
}

struct Pulled {
  std::string id, record_type, blob;
  std::int64_t version = 0;
  std::string updated_at, updated_by;
  bool deleted = false;
};

// A pull answers a JSON array; each element must have exactly seven keys, so an added field fails
// this check rather than passing unnoticed.
std::vector<Pulled> parse_pull(const test::HttpResponse& r) {
  std::vector<Pulled> out;
  if (r.status != 200) {
    ADD_FAILURE() << "pull answered " << r.status << ": " << r.body;
    return out;
  }
  const auto parsed = boost::json::parse(r.body);
  for (const auto& v : parsed.as_array()) {
    const auto& o = v.as_object();
    EXPECT_EQ(o.size(), 7u) << r.body;
    out.push_back({std::string(o.at("id").as_string()), std::string(o.at("record_type").as_string()),
                   std::string(o.at("encrypted_blob_b64").as_string()), o.at("version").as_int64(),
                   std::string(o.at("updated_at").as_string()), std::string(o.at("updated_by").as_string()),
                   o.at("deleted").as_bool()});
  }
  return out;
}

// Keeps answer order, so comparing with a literal list also checks that the server sorts by
// version.
std::vector<std::int64_t> versions_of(const std::vector<Pulled>& records) {
  std::vector<std::int64_t> out;
  for (const auto& r : records) out.push_back(r.version);
  return out;
}

std::vector<std::string> ids_of(const std::vector<Pulled>& records) {
  std::vector<std::string> out;
  for (const auto& r : records) out.push_back(r.id);
  return out;
}

// Signed with the device's own key, but naming it in X-Device-Pubkey with the given text.
test::HttpResponse send_as(std::uint16_t port, const test::TestDevice& dev, const std::string& key_text,
                           const std::string& method, const std::string& target, const std::string& body = "") {
  // The signature covers the path without its query string: for "/records?since=1" it signs
  // "/records", and with no '?' find gives npos and the whole target is kept.
  test::Headers h = dev.sign(method, target.substr(0, target.find('?')), body);
  for (auto& [name, value] : h) {
    // Replaced after signing, so the signature stays the one made for the device's own key while
    // the header names the given text.
    if (name == "X-Device-Pubkey") value = key_text;
  }
  if (!body.empty()) h.emplace_back("Content-Type", "application/json");
  return test::http_request(port, method, target, h, body);
}

// Every test gets its own server and database; the admin device's vault is created before each
// test body runs.
class RecordsTest : public ::testing::Test {
 protected:
  // The adjust function is handed to TestServer so a derived fixture can change the Config before
  // the server starts; empty means unchanged.
  explicit RecordsTest(std::function<void(Config&)> adjust = {}) : server(std::move(adjust)) {}
  void SetUp() override { vault = create_vault(admin); }

  std::string create_vault(const test::TestDevice& dev) {
    std::string id = test::create_vault(port(), dev);
    // An empty id becomes a random uuid, so paths stay well formed and later requests meet the
    // missing-vault refusal rather than a malformed route.
    return id.empty() ? new_id() : id;
  }
  // Writes the membership row straight into the database; an empty vault_id means the fixture's
  // vault.
  void add_member(const std::string& key, const std::string& role, const std::string& vault_id = {}) {
    test::add_member(db(), vault_id.empty() ? vault : vault_id, key, role);
  }
  std::string records_path(const std::string& vault_id = {}) const {
    return "/v1/vaults/" + (vault_id.empty() ? vault : vault_id) + "/records";
  }
  std::string restrict_path(const std::string& record, const std::string& vault_id = {}) const {
    return records_path(vault_id) + "/" + record + "/restrict";
  }
  test::HttpResponse push(const test::TestDevice& dev, const std::vector<Change>& changes,
                          const std::string& vault_id = {}) {
    return dev.send(port(), "POST", records_path(vault_id), push_body(changes));
  }
  test::HttpResponse pull(const test::TestDevice& dev, const std::string& query = "",
                          const std::string& vault_id = {}) {
    return dev.send(port(), "GET", records_path(vault_id) + query);
  }
  // PUTs {"device_pubkeys":[...]} as the admin and expects 200 with an empty body; the list
  // replaces whatever was set for that record.
  void restrict(const std::string& record, const std::vector<std::string>& keys) {
    boost::json::array arr(keys.begin(), keys.end());
    auto r = admin.send(port(), "PUT", restrict_path(record),
                        boost::json::serialize(boost::json::object{{"device_pubkeys", std::move(arr)}}));
    EXPECT_EQ(r.status, 200u) << r.body;
    EXPECT_EQ(r.body, "");
  }
  // Reads next_version directly; a fresh vault reads "1", so after versions 1 to 3 it reads "4",
  // and a missing counter row reads "NULL".
  std::string counter(const std::string& vault_id = {}) {
    return db()
        .scalar("SELECT next_version FROM vault_counters WHERE vault_id = $1", {vault_id.empty() ? vault : vault_id})
        .value_or("NULL");
  }
  std::string record_count(const std::string& vault_id = {}) {
    return db()
        .scalar("SELECT count(*) FROM records WHERE vault_id = $1", {vault_id.empty() ? vault : vault_id})
        .value_or("NULL");
  }

  // Each TestServer listens on its own port, so tests never share a server.
  std::uint16_t port() const { return server.port(); }
  test::TestDatabase& db() { return server.db(); }

  // Declared first, so it is built before admin and vault and destroyed after them.
  test::TestServer server;
  test::TestDevice admin;
  std::string vault;
};

}  // namespace

// An empty batch still answers 200 with both arrays empty and writes nothing.
TEST_F(RecordsTest, PushVersionsInRequestOrderAndPullReturnsThem) {
  auto empty = admin.send(port(), "POST", records_path(), R"({"changes":[]})");
  EXPECT_EQ(empty.status, 200u);
  EXPECT_EQ(empty.body, R"({"pushed":[],"rejected":[]})");
  EXPECT_EQ(empty.content_type, "application/json");
  EXPECT_EQ(parse_pull(pull(admin)).size(), 0u);

  const std::string a = new_id(), b = new_id(), c = new_id();
  // The first id is sent in capitals yet answered and stored as a, so record ids are matched
  // regardless of letter case; the empty blob of b is stored as zero bytes.
  auto r = parse_push(push(admin, {{upper(a), "SGVsbG8="}, {b, "", "note"}, {c, "+/+/"}}));
  EXPECT_TRUE(r.rejected.empty());
  const std::vector<std::pair<std::string, std::int64_t>> want{{a, 1}, {b, 2}, {c, 3}};
  EXPECT_EQ(r.pushed, want);
  EXPECT_EQ(counter(), "4");
  EXPECT_EQ(db().scalar("SELECT length(encrypted_blob) FROM records WHERE id = $1", {b}), "0");

  auto records = parse_pull(pull(admin));
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(ids_of(records), (std::vector<std::string>{a, b, c}));
  EXPECT_EQ(versions_of(records), (std::vector<std::int64_t>{1, 2, 3}));
  EXPECT_EQ(records[0].blob, "SGVsbG8=");
  EXPECT_EQ(records[1].blob, "");
  EXPECT_EQ(records[1].record_type, "note");
  EXPECT_EQ(records[2].blob, "+/+/");
  for (const auto& rec : records) {
    EXPECT_EQ(rec.updated_by, admin.pubkey());
    EXPECT_FALSE(rec.deleted);
    // All changes of one push carry the same updated_at, taken once per batch.
    EXPECT_EQ(rec.updated_at, records[0].updated_at) << "one push, one time";
    EXPECT_EQ(rec.updated_at.back(), 'Z');
  }

  // The next push continues the vault's count.
  EXPECT_EQ(parse_push(push(admin, {{new_id()}})).pushed.at(0).second, 4);
}

// updated_at is written straight into the database and read back through a pull: always UTC with a
// trailing Z, offsets converted (+02 moves the time two hours back, across midnight), no fraction
// for whole seconds, three digits when milliseconds suffice (.5 gives .500) and six otherwise
// (.12345 gives .123450).
TEST_F(RecordsTest, UpdatedAtFormat) {
  const std::string id = new_id();
  parse_push(push(admin, {{id}}));
  const std::pair<const char*, const char*> cases[] = {
      {"2024-02-29 23:59:59+00", "2024-02-29T23:59:59Z"},
      {"2024-03-01 01:00:00+02", "2024-02-29T23:00:00Z"},
      {"2024-02-29 23:59:59.5+00", "2024-02-29T23:59:59.500Z"},
      {"2024-02-29 23:59:59.123+00", "2024-02-29T23:59:59.123Z"},
      {"2024-02-29 23:59:59.12345+00", "2024-02-29T23:59:59.123450Z"},
      {"2024-02-29 23:59:59.000001+00", "2024-02-29T23:59:59.000001Z"},
      {"1970-01-01 00:00:00+00", "1970-01-01T00:00:00Z"},
      {"1969-12-31 23:59:59.999+00", "1969-12-31T23:59:59.999Z"},
  };
  for (const auto& [stored, written] : cases) {
    db().sql("UPDATE records SET updated_at = $1 WHERE id = $2", {stored, id});
    auto records = parse_pull(pull(admin));
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].updated_at, written) << stored;
  }
}

// since accepts any signed 64-bit decimal, including negatives, the minimum, a leading plus (sent
// as %2B) and leading zeros, and ignores other parameters; an empty or missing value, a fraction,
// a leading space, a value outside the range or a repeated since answers 400.
TEST_F(RecordsTest, PullSince) {
  parse_push(push(admin, {{new_id()}, {new_id()}, {new_id()}}));
  test::TestDevice stranger;
  struct Case {
    std::string query;
    unsigned status;
    std::vector<std::int64_t> versions;
  };
  const Case cases[] = {
      {"", 200, {1, 2, 3}},
      {"?since=0", 200, {1, 2, 3}},
      {"?since=-5", 200, {1, 2, 3}},
      {"?since=-9223372036854775808", 200, {1, 2, 3}},
      {"?since=1", 200, {2, 3}},
      {"?since=%2B1", 200, {2, 3}},
      {"?since=002", 200, {3}},
      {"?since=3", 200, {}},
      {"?since=9223372036854775807", 200, {}},
      {"?other=x&since=1&more", 200, {2, 3}},
      {"?since=abc", 400, {}},
      {"?since=", 400, {}},
      {"?since", 400, {}},
      {"?since=1.5", 400, {}},
      {"?since=%201", 400, {}},
      {"?since=9223372036854775808", 400, {}},
      {"?since=-9223372036854775809", 400, {}},
      {"?since=1&since=2", 400, {}},
  };
  // Each case's expected versions follow from the three records pushed above with versions 1, 2
  // and 3.
  for (const auto& c : cases) {
    auto r = pull(admin, c.query);
    EXPECT_EQ(r.status, c.status) << c.query << ": " << r.body;
    if (c.status == 200) {
      EXPECT_EQ(versions_of(parse_pull(r)), c.versions) << c.query;
    } else {
      // Refused before the handler: even a stranger gets the 400, not the membership refusal.
      EXPECT_EQ(pull(stranger, c.query).status, 400u) << c.query;
    }
  }
}

// A viewer's batch is refused change by change with one reason, even for an invalid blob or a
// repeated id, and nothing is claimed: the counter stays at 1.
TEST_F(RecordsTest, ViewerPushIsRejectedWholeWithoutWriting) {
  test::TestDevice viewer;
  add_member(viewer.pubkey(), "viewer");
  const std::string a = new_id(), b = new_id();
  // upper(a) and a are answered as the same id a, in request order.
  auto r = parse_push(push(viewer, {{upper(a)}, {b, "not base64!"}, {a}}));
  EXPECT_TRUE(r.pushed.empty());
  const std::vector<std::pair<std::string, std::string>> want{
      {a, viewer_reason}, {b, viewer_reason}, {a, viewer_reason}};
  EXPECT_EQ(r.rejected, want);
  EXPECT_EQ(counter(), "1");
  EXPECT_EQ(record_count(), "0");

  // A viewer still reads.
  parse_push(push(admin, {{a}}));
  EXPECT_EQ(ids_of(parse_pull(pull(viewer))), std::vector<std::string>{a});
}

// Blobs must be strict standard base64: padding required and not in excess, no whitespace, no
// URL-safe characters, no padding first, and no last character whose unused bits are set. One bad
// blob anywhere refuses the whole batch with 400 and plain text.
TEST_F(RecordsTest, InvalidBlobRollsBackTheWholeBatch) {
  const char* bad_blobs[] = {"QQ", "QQ=", "Q===", "QR==", "QUJD====", "QUJD\n", " QUJD", "QU-D", "QU_D", "=QUJ"};
  for (const char* bad : bad_blobs) {
    auto r = push(admin, {{new_id(), "QUJD"}, {new_id(), "QQ=="}, {new_id(), bad}});
    EXPECT_EQ(r.status, 400u) << bad;
    EXPECT_EQ(r.body, "encrypted_blob_b64 is not valid base64") << bad;
    EXPECT_EQ(r.content_type, "text/plain; charset=utf-8");
  }
  // The two valid changes before each bad one were rolled back with it, leaving no rows and the
  // counter unchanged.
  EXPECT_EQ(counter(), "1");
  EXPECT_EQ(record_count(), "0");
  // The versions claimed by the failed batches were handed back.
  auto ok = parse_push(push(admin, {{new_id(), "QQ=="}, {new_id(), "QUI="}}));
  ASSERT_EQ(ok.pushed.size(), 2u);
  EXPECT_EQ(ok.pushed[0].second, 1);
  EXPECT_EQ(ok.pushed[1].second, 2);
}

// A change naming a record that lives in another vault refuses the batch with 400, even after a
// valid change and with the id in capitals; the error names the id in its stored form.
TEST_F(RecordsTest, RecordOfAnotherVaultFailsTheBatch) {
  test::TestDevice other_admin;
  const std::string other = create_vault(other_admin);
  const std::string taken = new_id(), fresh = new_id();
  parse_push(push(other_admin, {{taken, "b3JpZ2luYWw="}}, other));

  auto r = push(admin, {{fresh}, {upper(taken), "bmV3"}});
  EXPECT_EQ(r.status, 400u);
  EXPECT_EQ(r.body, "record " + taken + " already belongs to a different vault");
  EXPECT_EQ(record_count(), "0");
  EXPECT_EQ(counter(), "1");
  // The other vault's record keeps its blob, version and author, so the refused batch did not
  // overwrite it.
  auto kept = parse_pull(pull(other_admin, "", other));
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0].blob, "b3JpZ2luYWw=");
  EXPECT_EQ(kept[0].version, 1);
  EXPECT_EQ(kept[0].updated_by, other_admin.pubkey());
  EXPECT_EQ(db().scalar("SELECT vault_id::text FROM records WHERE id = $1", {taken}), other);

  // The restriction check comes first: a change it refuses is only rejected, whoever owns the id.
  test::TestDevice editor;
  add_member(editor.pubkey(), "editor");
  restrict(taken, {"someone else"});
  // taken is restricted in this vault to a key the editor does not hold, so its change is only
  // rejected; neither its invalid blob nor its ownership by the other vault refuses the batch, and
  // fresh still gets version 1.
  auto rejected = parse_push(push(editor, {{taken, "bad blob"}, {fresh}}));
  EXPECT_EQ(rejected.rejected, (std::vector<std::pair<std::string, std::string>>{{taken, restricted_reason}}));
  EXPECT_EQ(rejected.pushed, (std::vector<std::pair<std::string, std::int64_t>>{{fresh, 1}}));
}

// With the vault's counter row deleted, a batch whose only change is rejected claims nothing and
// succeeds, while a batch with one accepted change fails at its first claim with 500 and a logged
// database error.
TEST_F(RecordsTest, VaultWithoutCounterFailsAtTheFirstClaim) {
  test::TestDevice editor;
  add_member(editor.pubkey(), "editor");
  const std::string secret = new_id();
  // Restricted to the admin, so the editor's change of secret is rejected before any version is
  // claimed.
  restrict(secret, {admin.pubkey()});
  db().sql("DELETE FROM vault_counters WHERE vault_id = $1", {vault});

  LogCapture capture;
  // Nothing claims a version: the batch goes through.
  auto quiet = push(editor, {{secret}});
  auto r = push(editor, {{secret}, {new_id()}});
  const std::string logs = capture.stop();
  EXPECT_EQ(parse_push(quiet).rejected.size(), 1u);
  EXPECT_EQ(r.status, 500u);
  EXPECT_EQ(r.body, "internal error");
  EXPECT_EQ(record_count(), "0");
  EXPECT_NE(logs.find("ERROR tessaran_cloud_server::routes::records: db error: "), std::string::npos) << logs;
}

// A repeated id in one batch claims a version for each occurrence; the row ends as the last one
// left it, with version 2, its blob and its type.
TEST_F(RecordsTest, SameIdTwiceInOneBatch) {
  const std::string id = new_id();
  auto r = parse_push(push(admin, {{id, "Zmlyc3Q=", "host"}, {id, "c2Vjb25k", "note"}}));
  const std::vector<std::pair<std::string, std::int64_t>> want{{id, 1}, {id, 2}};
  EXPECT_EQ(r.pushed, want);
  auto records = parse_pull(pull(admin));
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].version, 2);
  EXPECT_EQ(records[0].blob, "c2Vjb25k");
  EXPECT_EQ(records[0].record_type, "note");
}

// A deletion is a tombstone with a version of its own: pulls still return it with deleted true and
// its blob, and a later push with deleted false brings it back with the next version.
TEST_F(RecordsTest, TombstonesArePulledAndCanComeBack) {
  test::TestDevice editor;
  add_member(editor.pubkey(), "editor");
  const std::string id = new_id();
  parse_push(push(admin, {{id, "bGl2ZQ=="}}));
  parse_push(push(editor, {{id, "dG9tYg==", "host", true}}));

  auto records = parse_pull(pull(admin, "?since=1"));
  ASSERT_EQ(records.size(), 1u);
  EXPECT_TRUE(records[0].deleted);
  EXPECT_EQ(records[0].blob, "dG9tYg==");
  EXPECT_EQ(records[0].version, 2);
  EXPECT_EQ(records[0].updated_by, editor.pubkey());

  parse_push(push(admin, {{id, "YWdhaW4=", "host", false}}));
  records = parse_pull(pull(admin));
  ASSERT_EQ(records.size(), 1u);
  EXPECT_FALSE(records[0].deleted);
  EXPECT_EQ(records[0].version, 3);
}

// The responses are all fetched while the array is built, before any check runs. Strangers and
// missing vaults get the same 403 text; a malformed vault id answers 400, malformed bodies 422
// even for a stranger, and a non-JSON content type 415.
TEST_F(RecordsTest, RefusalsBeforeAndAtTheRoleCheck) {
  test::TestDevice stranger;
  const std::string missing = new_id();
  struct Case {
    std::string name;
    test::HttpResponse response;
    unsigned status;
    std::string body;  // checked when not empty
  };
  const Case cases[] = {
      {"stranger push", push(stranger, {{new_id()}}), 403, "not a member of this vault"},
      {"stranger pull", pull(stranger), 403, "not a member of this vault"},
      {"missing vault push", push(admin, {{new_id()}}, missing), 403, "not a member of this vault"},
      {"missing vault pull", pull(admin, "", missing), 403, "not a member of this vault"},
      {"bad vault id", pull(admin, "", "not-a-uuid"), 400, ""},
      {"bad change id",
       admin.send(port(), "POST", records_path(),
                  R"({"changes":[{"id":"x","record_type":"h","encrypted_blob_b64":""}]})"),
       422, ""},
      {"deleted not boolean",
       admin.send(
           port(), "POST", records_path(),
           R"({"changes":[{"id":")" + new_id() + R"(","record_type":"h","encrypted_blob_b64":"","deleted":1}]})"),
       422, ""},
      {"no changes", admin.send(port(), "POST", records_path(), R"({})"), 422, ""},
      {"stranger bad body", stranger.send(port(), "POST", records_path(), R"({"changes":7})"), 422, ""},
      {"text body", admin.send(port(), "POST", records_path(), R"({"changes":[]})", "text/plain"), 415, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.response.status, c.status) << c.name << ": " << c.response.body;
    if (!c.body.empty()) {
      EXPECT_EQ(c.response.body, c.body) << c.name;
    }
  }
  // No refused request claimed a version.
  EXPECT_EQ(counter(), "1");
}

// An allow-list admits only the listed keys among non-admins and always admits admins; a viewer on
// the list may read but not write.
TEST_F(RecordsTest, RestrictedRecordsInPushAndPull) {
  test::TestDevice listed_editor, other_editor, listed_viewer, other_viewer;
  add_member(listed_editor.pubkey(), "editor");
  add_member(other_editor.pubkey(), "editor");
  add_member(listed_viewer.pubkey(), "viewer");
  add_member(other_viewer.pubkey(), "viewer");
  const std::string secret = new_id(), open1 = new_id(), open2 = new_id();
  // Set before the record exists, and listing the unlisted editor's key in other letter case.
  restrict(secret, {listed_editor.pubkey(), listed_viewer.pubkey(), upper(other_editor.pubkey())});

  // The refused change is not even decoded; the rest of the batch commits with consecutive versions.
  auto r = parse_push(push(other_editor, {{upper(secret), "not base64"}, {open1}, {open2}}));
  EXPECT_EQ(r.rejected, (std::vector<std::pair<std::string, std::string>>{{secret, restricted_reason}}));
  EXPECT_EQ(r.pushed, (std::vector<std::pair<std::string, std::int64_t>>{{open1, 1}, {open2, 2}}));
  EXPECT_EQ(record_count(), "2");

  // The listed editor writes secret at version 3; the admin then writes it at 4 without being
  // listed; the listed viewer is refused for its role.
  r = parse_push(push(listed_editor, {{secret, "ZWRpdG9y"}}));
  EXPECT_EQ(r.pushed, (std::vector<std::pair<std::string, std::int64_t>>{{secret, 3}}));
  r = parse_push(push(admin, {{secret, "YWRtaW4="}}));
  EXPECT_EQ(r.pushed, (std::vector<std::pair<std::string, std::int64_t>>{{secret, 4}}));
  r = parse_push(push(listed_viewer, {{secret}}));
  EXPECT_EQ(r.rejected, (std::vector<std::pair<std::string, std::string>>{{secret, viewer_reason}}));

  auto sees = [&](const test::TestDevice& dev) {
    auto ids = ids_of(parse_pull(pull(dev)));
    return std::find(ids.begin(), ids.end(), secret) != ids.end();
  };
  EXPECT_TRUE(sees(admin));
  EXPECT_TRUE(sees(listed_editor));
  EXPECT_TRUE(sees(listed_viewer));
  EXPECT_FALSE(sees(other_editor));
  EXPECT_FALSE(sees(other_viewer));
  // Only the two unrestricted records reach other_viewer.
  EXPECT_EQ(parse_pull(pull(other_viewer)).size(), 2u);

  // A tombstone stays hidden the same way.
  parse_push(push(admin, {{secret, "", "host", true}}));
  EXPECT_TRUE(sees(listed_viewer));
  EXPECT_FALSE(sees(other_editor));
  // The tombstone has version 5, so since=4 would return it alone if it were visible; other_editor
  // gets nothing.
  EXPECT_EQ(parse_pull(pull(other_editor, "?since=4")).size(), 0u);

  // An allow-list that another vault's admin puts on this vault's record id binds nothing here.
  test::TestDevice other_admin;
  const std::string other = create_vault(other_admin);
  auto put = other_admin.send(port(), "PUT", restrict_path(open1, other), R"({"device_pubkeys":["k"]})");
  EXPECT_EQ(put.status, 200u);
  EXPECT_EQ(parse_pull(pull(other_viewer)).size(), 2u);
  r = parse_push(push(other_editor, {{open1}}));
  EXPECT_TRUE(r.rejected.empty());
  EXPECT_EQ(r.pushed.size(), 1u);
}

// The member row holds the key in lower case; the same key in capitals is a different device for
// membership, though the signature is valid, so both routes answer 403.
TEST_F(RecordsTest, DeviceKeyIsComparedAsSentText) {
  test::TestDevice dev;
  const std::string shouting = upper(dev.pubkey());
  // Lower-case member row: the same key in capitals is another device, though its signature verifies.
  add_member(dev.pubkey(), "editor");
  auto r = send_as(port(), dev, shouting, "GET", records_path());
  EXPECT_EQ(r.status, 403u);
  EXPECT_EQ(r.body, "not a member of this vault");
  r = send_as(port(), dev, shouting, "POST", records_path(), push_body({{new_id()}}));
  EXPECT_EQ(r.status, 403u);
  EXPECT_EQ(r.body, "not a member of this vault");

  // Capitals as a member of its own: it writes under its text and the lower-case allow-list entry does not admit it.
  add_member(shouting, "editor");
  const std::string secret = new_id(), open = new_id();
  restrict(secret, {dev.pubkey()});
  parse_push(push(admin, {{secret}}));
  auto pushed = parse_push(send_as(port(), dev, shouting, "POST", records_path(), push_body({{secret}, {open}})));
  EXPECT_EQ(pushed.rejected, (std::vector<std::pair<std::string, std::string>>{{secret, restricted_reason}}));
  ASSERT_EQ(pushed.pushed.size(), 1u);
  auto records = parse_pull(send_as(port(), dev, shouting, "GET", records_path()));
  EXPECT_EQ(ids_of(records), std::vector<std::string>{open});
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].updated_by, shouting);
  // The lower-case caller is on the list.
  EXPECT_EQ(parse_pull(pull(dev)).size(), 2u);
}

// GET answers {"device_pubkeys":[...]}, empty for a record with no list, even an id that was never
// pushed; PUT replaces the list, dropping duplicates, and an empty list removes the restriction.
TEST_F(RecordsTest, RestrictionReadAndReplace) {
  test::TestDevice editor, viewer, stranger;
  add_member(editor.pubkey(), "editor");
  add_member(viewer.pubkey(), "viewer");
  const std::string record = new_id();
  parse_push(push(admin, {{record}}));

  // Sorts the keys, so only the set of keys is compared, not the server's order.
  auto get = [&](const std::string& id) {
    auto r = admin.send(port(), "GET", restrict_path(id));
    EXPECT_EQ(r.status, 200u) << r.body;
    std::vector<std::string> keys;
    if (r.status != 200) return keys;
    auto v = boost::json::parse(r.body).as_object();
    EXPECT_EQ(v.size(), 1u);
    for (const auto& k : v.at("device_pubkeys").as_array()) keys.emplace_back(k.as_string());
    std::sort(keys.begin(), keys.end());
    return keys;
  };
  auto editor_sees = [&] { return !parse_pull(pull(editor)).empty(); };

  EXPECT_EQ(admin.send(port(), "GET", restrict_path(new_id())).body, R"({"device_pubkeys":[]})");
  EXPECT_TRUE(get(record).empty());

  // "k2" given twice is stored once: three keys remain.
  restrict(record, {"k2", editor.pubkey(), "k2", "k1"});
  EXPECT_EQ(get(record), (std::vector<std::string>{editor.pubkey(), "k1", "k2"}));
  EXPECT_TRUE(editor_sees());
  // Replacement, not a merge.
  restrict(record, {"k1"});
  EXPECT_EQ(get(record), std::vector<std::string>{"k1"});
  EXPECT_FALSE(editor_sees());
  // A list of a key that is nobody's leaves the record to admins.
  restrict(record, {""});
  EXPECT_EQ(get(record), std::vector<std::string>{""});
  EXPECT_FALSE(editor_sees());
  EXPECT_EQ(parse_pull(pull(admin)).size(), 1u);
  // One-element array form of the body.
  auto r = admin.send(port(), "PUT", restrict_path(record), R"([["k3"]])");
  EXPECT_EQ(r.status, 200u) << r.body;
  EXPECT_EQ(get(record), std::vector<std::string>{"k3"});
  restrict(record, {});
  EXPECT_EQ(admin.send(port(), "GET", restrict_path(record)).body, R"({"device_pubkeys":[]})");
  EXPECT_TRUE(editor_sees());

  const std::string missing = new_id();
  struct Case {
    std::string name;
    test::HttpResponse response;
    unsigned status;
    std::string body;
  };
  const std::string list = R"({"device_pubkeys":["x"]})";
  // Restriction routes need the admin role: editors, viewers, strangers and missing vaults get
  // 403; a null or non-string list and a body without the key answer 422, even for an editor; a
  // record id that is not a uuid answers 400.
  const Case cases[] = {
      {"editor get", editor.send(port(), "GET", restrict_path(record)), 403, "admin access required"},
      {"editor put", editor.send(port(), "PUT", restrict_path(record), list), 403, "admin access required"},
      {"viewer get", viewer.send(port(), "GET", restrict_path(record)), 403, "admin access required"},
      {"viewer put", viewer.send(port(), "PUT", restrict_path(record), list), 403, "admin access required"},
      {"stranger get", stranger.send(port(), "GET", restrict_path(record)), 403, "admin access required"},
      {"missing vault get", admin.send(port(), "GET", restrict_path(record, missing)), 403, "admin access required"},
      {"missing vault put", admin.send(port(), "PUT", restrict_path(record, missing), list), 403,
       "admin access required"},
      {"null list", admin.send(port(), "PUT", restrict_path(record), R"({"device_pubkeys":null})"), 422, ""},
      {"number in list", admin.send(port(), "PUT", restrict_path(record), R"({"device_pubkeys":["a",1]})"), 422, ""},
      {"editor bad body", editor.send(port(), "PUT", restrict_path(record), R"({})"), 422, ""},
      {"bad record id", admin.send(port(), "GET", records_path() + "/nope/restrict"), 400, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.response.status, c.status) << c.name << ": " << c.response.body;
    if (!c.body.empty()) {
      EXPECT_EQ(c.response.body, c.body) << c.name;
    }
  }
  // None of the refused PUTs changed the list, which was emptied above.
  EXPECT_TRUE(get(record).empty());

  // A failure among the inserts keeps the list that was there: a key too long for the index.
  restrict(record, {"old"});
  // 20000 random bytes give 40000 hex characters, longer than the index accepts, so the second
  // insert fails after "new" was written; the 500 leaves the earlier list "old" in place.
  const std::string too_long = util::to_hex(util::random_bytes(20000));
  LogCapture capture;
  r = admin.send(port(), "PUT", restrict_path(record), R"({"device_pubkeys":["new",")" + too_long + R"("]})");
  const std::string logs = capture.stop();
  EXPECT_EQ(r.status, 500u);
  EXPECT_EQ(r.body, "internal error");
  EXPECT_EQ(get(record), std::vector<std::string>{"old"});
  EXPECT_NE(logs.find("ERROR tessaran_cloud_server::routes::records: db error: "), std::string::npos) << logs;
}

// Four devices each push 15 batches of 3 new ids while a puller reads everything repeatedly; the
// 180 claimed versions must be exactly 1 to 180, and a pull must never show a version at or below
// one it has already seen beyond the previous pull.
TEST_F(RecordsTest, ConcurrentPushesNeverRevealAnOlderVersionLater) {
  constexpr int pushers = 4, pushes_each = 15, batch = 3;
  std::vector<test::TestDevice> devices(pushers);
  for (int i = 1; i < pushers; ++i) add_member(devices[i].pubkey(), "editor");
  // Slot 0 becomes the admin, which needs no member row; the other three are editors.
  devices[0] = admin;

  std::mutex mutex;
  std::vector<std::int64_t> claimed;
  std::atomic<bool> done{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < pushers; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < pushes_each; ++i) {
        std::vector<Change> changes(batch);
        for (auto& c : changes) c.id = new_id();
        auto r = parse_push(push(devices[t], changes));
        std::lock_guard lock(mutex);
        for (const auto& [id, v] : r.pushed) claimed.push_back(v);
      }
    });
  }

  int pulls = 0;
  std::string violation;
  std::thread puller([&] {
    std::set<std::int64_t> seen;
    std::int64_t max_seen = 0;
    while (violation.empty()) {
      // Read before the pull: once done was already set, this pull started after every pusher
      // finished, so the loop ends on a complete view.
      const bool last = done.load();
      auto records = parse_pull(pull(admin, "?since=0"));
      ++pulls;
      auto versions = versions_of(records);
      if (!std::is_sorted(versions.begin(), versions.end())) violation = "versions out of order";
      std::set<std::int64_t> now(versions.begin(), versions.end());
      // Records are never removed and ids are fresh, so every version seen before must still be
      // present.
      if (!std::includes(now.begin(), now.end(), seen.begin(), seen.end())) violation = "a seen version vanished";
      for (auto v : now) {
        // A version that first appears at or below the highest already seen committed after a
        // higher one was visible.
        if (!seen.contains(v) && v <= max_seen) {
          violation = "version " + std::to_string(v) + " appeared after " + std::to_string(max_seen);
        }
      }
      seen = std::move(now);
      if (!seen.empty()) max_seen = *seen.rbegin();
      if (last) break;
    }
  });
  for (auto& t : threads) t.join();
  done = true;
  puller.join();

  EXPECT_EQ(violation, "");
  EXPECT_GT(pulls, 1);
  std::sort(claimed.begin(), claimed.end());
  constexpr int total = pushers * pushes_each * batch;
  ASSERT_EQ(claimed.size(), static_cast<std::size_t>(total));
  // With 180 versions claimed, claimed[i] must be i + 1: no gaps and no repeats.
  for (int i = 0; i < total; ++i) EXPECT_EQ(claimed[i], i + 1);
  EXPECT_EQ(counter(), std::to_string(total + 1));
}

// Each batch has its odd change last before one extra change with an invalid blob; the first
// refusal in request order decides the answer, and nothing is written whatever the size.
TEST_F(RecordsTest, ARefusalInAPipelinedBatchAnswersAsBeforeAndWritesNothing) {
  test::TestDevice viewer, editor, other_admin;
  add_member(viewer.pubkey(), "viewer");
  add_member(editor.pubkey(), "editor");
  const std::string other = create_vault(other_admin);
  const std::string taken = new_id();
  parse_push(push(other_admin, {{taken, "b3JpZ2luYWw="}}, other));

  struct Case {
    std::string name;
    const test::TestDevice* device;
    // Size counts the odd change; the trailing invalid change makes the batch one longer, so the
    // viewer case expects four rejections.
    std::size_t size;  // changes in the batch; the odd one is the third, or the last of a long batch
    Change odd;
    unsigned status;
    std::string body;  // a prefix for the 200 answers
  };
  const Case cases[] = {
      {"viewer", &viewer, 3, {new_id()}, 200, R"({"pushed":[],"rejected":[{"id":")"},
      {"invalid blob", &editor, 3, {new_id(), "QUJD="}, 400, "encrypted_blob_b64 is not valid base64"},
      {"invalid blob late", &editor, 4000, {new_id(), "QQ"}, 400, "encrypted_blob_b64 is not valid base64"},
      {"other vault", &editor, 3, {taken, "bmV3"}, 400, "record " + taken + " already belongs to a different vault"},
      {"other vault late", &admin, 4000, {taken}, 400, "record " + taken + " already belongs to a different vault"},
      {"text with a NUL", &editor, 3, {new_id(), "AAEC", std::string("h\0st", 4)}, 400, "Invalid request body: "},
  };
  for (const auto& c : cases) {
    std::vector<Change> changes;
    // The filler alternates a valid blob with an empty one.
    for (std::size_t i = 0; i + 1 < c.size; ++i) changes.emplace_back(new_id(), i % 2 ? "" : "QUJDRA==");
    // For size 3 the two fillers are followed by the odd change at index 2; for 4000 it goes at
    // index 3999; either way it ends up after all fillers.
    changes.insert(changes.begin() + static_cast<std::ptrdiff_t>(c.size == 3 ? 2 : c.size - 1), c.odd);
    // A later change that would fail otherwise changes nothing: the first refusal decides.
    changes.emplace_back(new_id(), "not base64");
    auto r = push(*c.device, changes);
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body.substr(0, 200);
    EXPECT_EQ(r.body.substr(0, c.body.size()), c.body) << c.name;
    if (c.status == 200) {
      EXPECT_EQ(parse_push(r).rejected.size(), changes.size()) << c.name;
    }
    EXPECT_EQ(record_count(), "0") << c.name;
    EXPECT_EQ(counter(), "1") << c.name;
  }
  auto kept = parse_pull(pull(other_admin, "", other));
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0].blob, "b3JpZ2luYWw=");

  // Afterwards the vault's first accepted push still starts at version 1, on a pooled connection
  // that the refusals left usable.
  auto ok = parse_push(push(editor, {{new_id()}, {new_id()}}));
  EXPECT_EQ(ok.pushed.at(0).second, 1);
  EXPECT_EQ(ok.pushed.at(1).second, 2);
}

// 20000 changes in one request are answered in request order with versions 1 to 20000; index 7
// repeats the id of index 3, so 19999 rows remain and that id ends at version 8.
TEST_F(RecordsTest, ALongBatchPushesInOrder) {
  // Near the body limit: 20,000 changes of empty blobs, one pipeline.
  std::vector<Change> changes;
  for (int i = 0; i < 20000; ++i) changes.emplace_back(new_id(), "");
  changes[7].id = changes[3].id;
  auto r = parse_push(push(admin, changes));
  ASSERT_EQ(r.pushed.size(), changes.size());
  for (std::size_t i = 0; i < changes.size(); ++i) {
    // Stops at the first mismatch so a shifted answer reports once instead of 20000 times.
    if (r.pushed[i] != std::pair<std::string, std::int64_t>(changes[i].id, static_cast<std::int64_t>(i) + 1)) {
      ADD_FAILURE() << "change " << i << " answered out of order";
      break;
    }
  }
  EXPECT_EQ(record_count(), std::to_string(changes.size() - 1));
  EXPECT_EQ(counter(), std::to_string(changes.size() + 1));
  EXPECT_EQ(db().scalar("SELECT version FROM records WHERE id = $1", {changes[3].id}), "8");
}

namespace {

// The answer as pulls wrote it before answers were built from the streamed rows: every row
// decoded into a RecordOut, then the whole vector written.
std::string answer_as_before(test::TestServer& server, const std::string& vault, bool admin,
                             const std::string& device) {
  // Reference answer: the same query as a pull since 0, every row decoded into RecordOut and the
  // whole vector written with json::write, which the streamed pull answer must match byte for
  // byte.
  auto task = [&]() -> boost::asio::awaitable<std::string> {
    // visible_predicate(3, 4) takes its admin flag and device key from parameters $3 and $4, bound
    // to admin and device below.
    const std::string sql =
        "SELECT r.id, r.record_type, r.encrypted_blob, r.version, r.updated_at, r.updated_by, r.deleted "
        "FROM records r WHERE r.vault_id = $1 AND r.version > $2 AND " +
        routes::records::visible_predicate(3, 4) + " ORDER BY r.version ASC";
    auto rows = co_await server.pool().query(sql, *util::parse_uuid(vault), std::int64_t{0}, admin, device);
    std::vector<routes::records::RecordOut> out;
    for (auto row : rows) {
      out.push_back({row.get<Uuid>(0), row.get<std::string>(1), util::base64_encode(row.get<Bytes>(2)),
                     row.get<std::int64_t>(3), row.get<util::SysTime>(4), row.get<std::string>(5),
                     row.get<bool>(6)});
    }
    co_return json::write(out);
  };
  // Runs the query on the server's own pool and io_context and blocks until the coroutine has
  // finished there.
  return boost::asio::co_spawn(server.io(), task(), boost::asio::use_future).get();
}

// Restores the process's answer budget when a test is done with it.
struct BudgetOf {
  BudgetOf(test::TestServer& server, std::size_t bytes) : budget(server.http().answer_budget()) {
    budget.set_capacity(bytes);
  }
  ~BudgetOf() { budget.set_capacity(http::AnswerBudget::default_capacity); }
  http::AnswerBudget& budget;
};

}  // namespace

// Record types cover JSON escapes, control characters, non-ASCII UTF-8, a long string and
// markup-like text; blobs range from empty to over 4000 characters; every fifth change is a
// tombstone; the pull body must equal the reference for both an admin and an editor.
TEST_F(RecordsTest, PullAnswerIsWrittenAsBefore) {
  test::TestDevice editor;
  add_member(editor.pubkey(), "editor");
  const std::string types[] = {
      "host",
      "",
      "quote \" and backslash \\ inside",
      "tab\tnewline\ncr\rbell\x07" "escape\x1b" "unit\x1f" "delete\x7f",
      "caf\xc3\xa9 \xe2\x80\x94 \xe2\x80\xa6 \xf0\x9f\x94\x91 \xe2\x80\xa8 \xe2\x80\xa9",
      std::string(300, 'x') + "\"" + std::string(7, 'y') + "\\",
      "</script><!-- & ' ` {}[]",
  };
  const std::string blobs[] = {"", "AA==", "AAE=", "AAEC", "/+/+" + std::string(4000, 'A'), "SGVsbG8sIHdvcmxk"};
  std::vector<Change> changes;
  for (std::size_t i = 0; i < 42; ++i) {
    // 42 changes cycle through 7 types and 6 blobs; i % 5 == 0 marks indexes 0, 5, ... 40 deleted,
    // 9 tombstones.
    changes.emplace_back(new_id(), blobs[i % std::size(blobs)], types[i % std::size(types)],
                         i % 5 == 0 ? std::optional<bool>(true) : std::nullopt);
  }
  parse_push(push(admin, changes));
  // Record 4 is restricted to the admin, hiding it from the editor (41 records); record 9 lists
  // the editor, who still sees it.
  restrict(changes[4].id, {admin.pubkey()});
  restrict(changes[9].id, {editor.pubkey()});
  db().sql("UPDATE records SET updated_at = '2024-02-29 23:59:59+00' WHERE id = $1", {changes[1].id});
  // Whole and half seconds, one before the epoch, so the timestamp formats are compared too.
  db().sql("UPDATE records SET updated_at = '1969-12-31 23:59:59.5+00' WHERE id = $1", {changes[2].id});

  auto as_admin = pull(admin);
  EXPECT_EQ(as_admin.body, answer_as_before(server, vault, true, admin.pubkey()));
  EXPECT_EQ(parse_pull(as_admin).size(), 42u);
  auto as_editor = pull(editor);
  EXPECT_EQ(as_editor.body, answer_as_before(server, vault, false, editor.pubkey()));
  EXPECT_EQ(parse_pull(as_editor).size(), 41u);
  EXPECT_EQ(pull(admin, "?since=42").body, "[]");
}

// 200 records with 3000-byte blobs (4000 base64 characters each) give over 600,000 bytes per pull;
// twelve threads pull three times each under a 1 MiB and then a 64 KiB budget, and every answer
// must equal the unbudgeted one.
TEST_F(RecordsTest, ConcurrentPullsWithinATightBudgetAnswerAsUnbudgeted) {
  test::TestDevice editor;
  add_member(editor.pubkey(), "editor");
  // About 700 KB of answer: well over a pull's first slice, so pulls grow and wait for each other.
  const std::string blob = util::base64_encode(Bytes(3000, 0xa5));
  for (int batch = 0; batch < 4; ++batch) {
    std::vector<Change> changes;
    for (int i = 0; i < 50; ++i) changes.emplace_back(new_id(), blob, "host " + std::to_string(batch));
    parse_push(push(admin, changes));
  }
  const std::string unbudgeted = pull(editor).body;
  ASSERT_GT(unbudgeted.size(), 600'000u);
  EXPECT_EQ(unbudgeted, answer_as_before(server, vault, false, editor.pubkey()));

  for (std::size_t capacity : {std::size_t{1} << 20, std::size_t{64} << 10}) {
    SCOPED_TRACE(capacity);
    BudgetOf budget(server, capacity);
    constexpr int pullers = 12, pulls_each = 3;
    std::atomic<int> same{0};
    std::mutex mutex;
    std::vector<std::string> different;
    std::vector<std::thread> threads;
    for (int t = 0; t < pullers; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < pulls_each; ++i) {
          // Odd threads pull as the editor, even ones as the admin; with no restrictions both
          // answers are the same.
          auto r = t % 2 ? pull(editor) : pull(admin);
          if (r.status == 200 && r.body == unbudgeted) {
            ++same;
          } else {
            std::lock_guard lock(mutex);
            different.push_back(std::to_string(r.status) + " " + r.body.substr(0, 100));
          }
        }
      });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(same, pullers * pulls_each) << (different.empty() ? "" : different.front());
    // An answer's room goes back once its write has ended, just after its client has it all.
    for (int i = 0; i < 1000 && budget.budget.in_use() != 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(budget.budget.in_use(), 0u);
  }
}

// Cuts the test database off the cluster, and lets it back on when done.
class DatabaseOutage {
 public:
  explicit DatabaseOutage(std::string name) : name_(std::move(name)) {
    test::SyncSession admin(test::test_database_url());
    admin.exec("ALTER DATABASE " + name_ + " WITH ALLOW_CONNECTIONS false");
    // Terminating is asynchronous: wait until the sessions are gone.
    for (int i = 0; i < 500; ++i) {
      // Each call returns one row per session still present, so an empty result means all are
      // gone.
      auto rows = admin.exec("SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE datname = '" + name_ +
                             "' AND pid <> pg_backend_pid()");
      if (rows.empty()) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ADD_FAILURE() << "sessions of " << name_ << " survived termination";
  }
  ~DatabaseOutage() { end(); }
  // Runs at most once, whether called directly or by the destructor.
  void end() {
    if (ended_) return;
    ended_ = true;
    test::SyncSession(test::test_database_url()).exec("ALTER DATABASE " + name_ + " WITH ALLOW_CONNECTIONS true");
  }

 private:
  std::string name_;
  bool ended_ = false;
};

// Three threads load the server (one pulling, two pushing) while the database is cut off; requests
// must succeed before the cut, fail with 500 "internal error" after it, and the server must
// recover without a restart.
TEST_F(RecordsTest, DatabaseOutageAnswersInternalErrorAndRecovers) {
  const std::string id = new_id();
  parse_push(push(admin, {{id}}));
  LogCapture capture;

  // Load from several connections while the database goes away under it.
  std::atomic<bool> cut{false}, stop{false};
  std::atomic<int> ok_before{0}, failed_after{0};
  std::mutex mutex;
  std::vector<std::string> unexpected;
  std::vector<std::thread> load;
  for (int t = 0; t < 3; ++t) {
    load.emplace_back([&, t] {
      while (!stop) {
        // Read before each request, so a failure counted as after the cut belongs to a request
        // begun after the outage started; any other answer than 200 or that 500 is collected as
        // unexpected.
        const bool after = cut;
        auto r = t == 0 ? pull(admin) : push(admin, {{new_id()}});
        if (r.status == 200) {
          if (!after) ++ok_before;
        } else if (r.status == 500 && r.body == "internal error") {
          if (after) ++failed_after;
        } else {
          std::lock_guard lock(mutex);
          unexpected.push_back(std::to_string(r.status) + " " + r.body);
        }
      }
    });
  }
  // Bounded only so that a broken server fails the test instead of hanging it.
  auto reaches = [](const std::atomic<int>& n) {
    // Waits up to 60 s in 1 ms steps for six counted answers.
    for (int i = 0; i < 60000 && n < 6; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return n >= 6;
  };
  const bool loaded = reaches(ok_before);
  // Held in an optional so its destructor lets connections back even when an assertion below
  // returns early.
  std::optional<DatabaseOutage> outage;
  bool failing = false;
  if (loaded) {
    outage.emplace(db().name());
    cut = true;
    failing = reaches(failed_after);
  }
  stop = true;
  for (auto& t : load) t.join();
  ASSERT_TRUE(loaded) << (unexpected.empty() ? "" : unexpected.front());
  ASSERT_TRUE(failing) << "requests kept succeeding with the database gone";

  // With every session gone and none allowed, each route fails the same way.
  auto r = pull(admin);
  EXPECT_EQ(r.status, 500u);
  EXPECT_EQ(r.body, "internal error");
  r = push(admin, {{new_id()}});
  EXPECT_EQ(r.status, 500u);
  EXPECT_EQ(r.body, "internal error");
  r = admin.send(port(), "GET", restrict_path(id));
  EXPECT_EQ(r.status, 500u);
  EXPECT_EQ(r.body, "internal error");
  // Vault creation fails the same way, so the vaults route also logs its database error.
  r = admin.send(port(), "POST", "/v1/vaults", R"({"label":"v","device_sealing_pubkey":"s","wrapped_key":{}})");
  EXPECT_EQ(r.status, 500u);
  EXPECT_EQ(r.body, "internal error");

  outage->end();
  const std::string logs = capture.stop();
  // The message after << is only built on failure, when unexpected is not empty.
  EXPECT_TRUE(unexpected.empty()) << unexpected.front();
  EXPECT_NE(logs.find("ERROR tessaran_cloud_server::routes::records: db error: "), std::string::npos) << logs;
  EXPECT_NE(logs.find("ERROR tessaran_cloud_server::routes::vaults: db error: "), std::string::npos) << logs;

  // Back without a restart, once the pool's back-off lets it try again (well within two seconds);
  // what committed before the cut is intact and versions go on without repeats.
  auto first = push(admin, {{new_id()}});
  // Retries for up to five seconds until the pool connects again.
  for (int i = 0; i < 500 && first.status == 500; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    first = push(admin, {{new_id()}});
  }
  auto pushed = parse_push(first);
  ASSERT_EQ(pushed.pushed.size(), 1u);
  auto records = parse_pull(pull(admin));
  auto versions = versions_of(records);
  // No version repeats, and the newest equals the one just claimed, with the counter one past it.
  EXPECT_EQ(std::set<std::int64_t>(versions.begin(), versions.end()).size(), versions.size());
  EXPECT_EQ(versions.back(), pushed.pushed[0].second);
  EXPECT_EQ(std::stoll(counter()), pushed.pushed[0].second + 1);
  EXPECT_EQ(admin.send(port(), "GET", restrict_path(id)).status, 200u);
}

namespace {

// A change of the equivalence table, by the alias of its record.
struct AliasChange {
  std::string alias;
  std::string blob = "AAEC";
  std::string type = "host";
  std::optional<bool> deleted{};
};

// A stored row with ids and keys replaced by aliases; == lets EXPECT_EQ compare whole vectors, and
// << prints them on failure.
struct StoredRow {
  std::string alias, type, blob;
  std::int64_t version;
  std::string by;
  bool deleted;
  bool operator==(const StoredRow&) const = default;
};

std::ostream& operator<<(std::ostream& os, const StoredRow& r) {
  return os << r.alias << " " << r.type << " " << r.blob << " v" << r.version << " " << r.by
            << (r.deleted ? " deleted" : "");
}

}  // namespace

// Pushes answer and store the same on a direct connection with statements prepared, and through
// pgbouncer in transaction pooling with none, where every transaction may meet another server session.
enum class Shape { direct, pooled };

// Runs the same tests on a direct connection and through one transaction-pooling pooler shared by
// the suite.
class RecordsInEveryShape : public RecordsTest, public ::testing::WithParamInterface<Shape> {
 protected:
  static void SetUpTestSuite() {
    // The pooler points at the test database's port and keeps at most four server connections per
    // pool.
    pooler = std::make_unique<test::Pgbouncer>(test::url_address(test::test_database_url()).port,
                                               std::vector<std::string>{"default_pool_size=4"});
  }
  static void TearDownTestSuite() { pooler.reset(); }
  // Each instance's parameter chooses the Config change before the fixture's server starts.
  RecordsInEveryShape() : RecordsTest(adjust(GetParam())) {}

  // The pooled shape routes the database URL through the pooler and sets the statement cache to 0,
  // so no prepared statement is kept across transactions.
  static std::function<void(Config&)> adjust(Shape shape) {
    if (shape == Shape::direct) return {};
    return [](Config& c) {
      c.database_url = pooler->url_to(c.database_url);
      c.database_statement_cache = 0;
    };
  }

  static inline std::unique_ptr<test::Pgbouncer> pooler;
};

// Names the instances Direct and ThroughPgbouncer in the test output.
INSTANTIATE_TEST_SUITE_P(Shapes, RecordsInEveryShape, ::testing::Values(Shape::direct, Shape::pooled),
                         [](const auto& info) { return info.param == Shape::direct ? "Direct" : "ThroughPgbouncer"; });

// Each case runs on a fresh vault holding s and k, with s restricted to the admin, and compares
// the exact answer body, the stored rows by alias and the counter; refusals must leave every row
// and the counter as they were.
TEST_P(RecordsInEveryShape, BatchesAnswerAndStoreExactlyAsOneClaimPerChangeDid) {
  test::TestDevice editor, viewer, other_admin;
  const std::string other = create_vault(other_admin);
  const std::string foreign = new_id(), foreign2 = new_id();
  // foreign and foreign2 belong to the other vault and are named f and g in the cases.
  parse_push(push(other_admin, {{foreign, "b3JpZ2luYWw="}, {foreign2}}, other));
  const std::string bad_blob = "encrypted_blob_b64 is not valid base64";
  // A record type the database refuses.
  db().sql("ALTER TABLE records ADD CONSTRAINT records_type_refused CHECK (record_type <> 'refused')");
  enum Who { as_admin, as_editor, as_viewer };

  // Each case runs on a vault of its own holding "s" (version 1, restricted to the admin) and "k"
  // (version 2), both pushed by the admin, so its counter starts at 3. The expected values are those
  // the server gave when every change claimed its version with a statement of its own.
  struct Case {
    std::string name;
    Who who;
    std::vector<AliasChange> batch;
    unsigned status;
    std::string body;  // with {alias} for an id
    std::vector<StoredRow> rows;
    std::string counter;
  };
  // The rows of an untouched vault: s at version 1 and k at version 2, both by the admin.
  const std::vector<StoredRow> untouched{{"s", "host", "AAEC", 1, "admin", false}, {"k", "host", "AAEC", 2, "admin", false}};
  // Body fragments that close an id string and add a reason, so "{"id":"{s}" + R becomes one
  // rejected entry.
  const std::string R = R"(","reason":")" + restricted_reason + R"("})";
  const std::string V = R"(","reason":")" + viewer_reason + R"("})";
  // A restricted change followed by an invalid blob still refuses the whole batch with 400; a
  // foreign id is named by its first appearance in request order; a database error before a later
  // invalid blob answers 500, because the earlier failure decides.
  const Case cases[] = {
      {"empty batch", as_admin, {}, 200, R"({"pushed":[],"rejected":[]})", untouched, "3"},
      {"invalid blob in the middle", as_admin, {{"a"}, {"b", "QQ"}, {"c"}}, 400, bad_blob, untouched, "3"},
      {"record of another vault in the middle", as_admin, {{"a"}, {"f"}, {"c"}}, 400,
       "record {f} already belongs to a different vault", untouched, "3"},
      {"restricted, then an invalid blob", as_editor, {{"s"}, {"a"}, {"b", "QUJD="}}, 400, bad_blob, untouched, "3"},
      {"a change given twice", as_admin, {{"a", "Zmlyc3Q="}, {"b", ""}, {"a", "c2Vjb25k", "note"}}, 200,
       R"({"pushed":[{"id":"{a}","version":3},{"id":"{b}","version":4},{"id":"{a}","version":5}],"rejected":[]})",
       {{"s", "host", "AAEC", 1, "admin", false},
        {"k", "host", "AAEC", 2, "admin", false},
        {"b", "host", "", 4, "admin", false},
        {"a", "note", "c2Vjb25k", 5, "admin", false}},
       "6"},
      {"restricted ids", as_editor, {{"s", "QQ"}, {"a"}, {"s"}, {"k", "a2s="}}, 200,
       R"({"pushed":[{"id":"{a}","version":3},{"id":"{k}","version":4}],"rejected":[{"id":"{s})" + R +
           R"(,{"id":"{s})" + R + "]}",
       {{"s", "host", "AAEC", 1, "admin", false},
        {"a", "host", "AAEC", 3, "editor", false},
        {"k", "host", "a2s=", 4, "editor", false}},
       "5"},
      {"only restricted ids", as_editor, {{"s"}, {"s"}}, 200,
       R"({"pushed":[],"rejected":[{"id":"{s})" + R + R"(,{"id":"{s})" + R + "]}", untouched, "3"},
      {"an admin passes the allow-list", as_admin, {{"s", "YWRtaW4="}}, 200,
       R"({"pushed":[{"id":"{s}","version":3}],"rejected":[]})",
       {{"k", "host", "AAEC", 2, "admin", false}, {"s", "host", "YWRtaW4=", 3, "admin", false}}, "4"},
      {"deletions", as_admin, {{"k", "Z29uZQ==", "host", true}, {"a", "", "note", true}, {"b", "AAEC", "host", false}}, 200,
       R"({"pushed":[{"id":"{k}","version":3},{"id":"{a}","version":4},{"id":"{b}","version":5}],"rejected":[]})",
       {{"s", "host", "AAEC", 1, "admin", false},
        {"k", "host", "Z29uZQ==", 3, "admin", true},
        {"a", "note", "", 4, "admin", true},
        {"b", "host", "AAEC", 5, "admin", false}},
       "6"},
      {"deleted and back in one batch", as_editor, {{"k", "Z29uZQ==", "host", true}, {"k", "YmFjaw=="}}, 200,
       R"({"pushed":[{"id":"{k}","version":3},{"id":"{k}","version":4}],"rejected":[]})",
       {{"s", "host", "AAEC", 1, "admin", false}, {"k", "host", "YmFjaw==", 4, "editor", false}}, "5"},
      {"a viewer", as_viewer, {{"a"}, {"k", "not base64"}, {"a"}}, 200,
       R"({"pushed":[],"rejected":[{"id":"{a})" + V + R"(,{"id":"{k})" + V + R"(,{"id":"{a})" + V + "]}", untouched,
       "3"},
      {"records of another vault, one given twice: the first in request order", as_admin,
       {{"a"}, {"f"}, {"g"}, {"f"}}, 400, "record {f} already belongs to a different vault", untouched, "3"},
      {"a record of another vault after a change given twice", as_admin, {{"a"}, {"a"}, {"g", "bmV3"}}, 400,
       "record {g} already belongs to a different vault", untouched, "3"},
      {"a record of another vault, then an invalid blob", as_editor, {{"a"}, {"g"}, {"b", "QQ"}}, 400,
       "record {g} already belongs to a different vault", untouched, "3"},
      {"a type the database refuses", as_admin, {{"a"}, {"b", "AAEC", "refused"}, {"c"}}, 500, "internal error",
       untouched, "3"},
      {"a type the database refuses, then an invalid blob", as_editor, {{"b", "AAEC", "refused"}, {"c", "QQ"}}, 500,
       "internal error", untouched, "3"},
  };
  for (const auto& c : cases) {
    const std::string v = create_vault(admin);
    add_member(editor.pubkey(), "editor", v);
    add_member(viewer.pubkey(), "viewer", v);
    std::map<std::string, std::string> ids{{"s", new_id()}, {"k", new_id()}, {"a", new_id()}, {"b", new_id()},
                                           {"c", new_id()}, {"f", foreign},  {"g", foreign2}};
    parse_push(push(admin, {{ids["s"]}, {ids["k"]}}, v));
    // The restriction is inserted directly rather than through the route, for this vault only.
    db().sql("INSERT INTO record_restrictions (vault_id, record_id, device_pubkey) VALUES ($1, $2, $3)",
             {v, ids["s"], admin.pubkey()});

    std::vector<Change> changes;
    for (const auto& a : c.batch) changes.emplace_back(ids.at(a.alias), a.blob, a.type, a.deleted);
    auto r = push(c.who == as_admin ? admin : c.who == as_editor ? editor : viewer, changes, v);
    std::string body = c.body;
    for (const auto& [alias, id] : ids) {
      // Replaces every {alias} in the expected body with that case's id; ids contain no braces, so
      // searching again from the start ends.
      for (auto at = body.find("{" + alias + "}"); at != std::string::npos; at = body.find("{" + alias + "}"))
        body.replace(at, alias.size() + 2, id);
    }
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_EQ(r.body, body) << c.name;

    // Keys and ids map to aliases; a key or id not in the map reads as an empty alias, which fails
    // the row comparison.
    std::map<std::string, std::string> alias_of{
        {admin.pubkey(), "admin"}, {editor.pubkey(), "editor"}, {viewer.pubkey(), "viewer"}};
    for (const auto& [alias, id] : ids) alias_of[id] = alias;
    std::vector<StoredRow> stored;
    for (const auto& row : db().sql("SELECT id::text, record_type, encode(encrypted_blob, 'base64'), version, "
                                    "updated_by, deleted FROM records WHERE vault_id = $1 ORDER BY version",
                                    {v})) {
      stored.push_back({alias_of[*row[0]], *row[1], *row[2], std::stoll(*row[3]), alias_of[*row[4]], *row[5] == "t"});
    }
    EXPECT_EQ(stored, c.rows) << c.name;
    EXPECT_EQ(counter(v), c.counter) << c.name;
    // Rows changed by the batch share one updated_at, so 1 distinct value above version 2 when
    // anything was written and 0 when the vault is untouched.
    EXPECT_EQ(db().scalar("SELECT count(DISTINCT updated_at) FROM records WHERE vault_id = $1 AND version > 2", {v}),
              c.rows.size() == untouched.size() && c.rows == untouched ? "0" : "1")
        << c.name;
  }
  auto kept = parse_pull(pull(other_admin, "", other));
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_EQ(kept[0].blob, "b3JpZ2luYWw=");
  EXPECT_EQ(kept[0].version, 1);
  EXPECT_EQ(kept[1].version, 2);
  EXPECT_EQ(counter(other), "3");
}

// The routes' functions read the tables of the schema their migration ran in, whatever the search_path
// of the session that calls them; their migration applies again without a change.
TEST_F(RecordsTest, TheRecordFunctionsKeepToTheSchemaTheyWereMadeIn) {
  // With empty look-alike tables first on the search_path, the member-role and push functions
  // called directly must still read and write the tables in public.
  test::TestDevice editor;
  add_member(editor.pubkey(), "editor");
  const std::string id = new_id();
  parse_push(push(admin, {{id, "b3Vycw=="}}));
  // Look-alike empty tables first on the path.
  db().sql("CREATE SCHEMA decoy; CREATE TABLE decoy.vault_members (LIKE public.vault_members); "
           "CREATE TABLE decoy.vault_counters (LIKE public.vault_counters); "
           "CREATE TABLE decoy.records (LIKE public.records INCLUDING ALL); "
           "CREATE TABLE decoy.record_restrictions (LIKE public.record_restrictions)");
  const std::string path = "SET search_path = decoy, public; ";
  EXPECT_EQ(db().scalar(path + "SELECT role FROM tessaran_member_role('" + vault + "', '" + editor.pubkey() + "') AS role"),
            "editor");
  const std::string other = new_id();
  // The push inserts the new id into public.records and leaves the decoy table empty.
  EXPECT_EQ(db().scalar(path + "SELECT tessaran_push_records('" + vault + "', 'k', 1, ARRAY['" + other +
                        "']::uuid[], '{0}', '{host}', '{\"\\\\x01\"}', '{f}')"),
            "2");
  EXPECT_EQ(db().scalar("SELECT count(*) FROM public.records WHERE id = $1", {other}), "1");
  EXPECT_EQ(db().scalar("SELECT count(*) FROM decoy.records"), "0");

  // Applied again, as a second process that found it unrecorded would.
  const auto& all = db::embedded_migrations();
  // The functions' migration is the last embedded one, confirmed by its description before it is
  // applied a second time.
  const auto functions = all.back();
  ASSERT_EQ(functions.description, "record functions hardened");
  db().sql(std::string(functions.sql));
  // Both functions keep their settings after being applied again: a generic plan and a search_path
  // fixed to public and pg_temp.
  EXPECT_EQ(db().scalar("SELECT string_agg(proname || ' ' || array_to_string(proconfig, ' '), ', ' ORDER BY proname) "
                        "FROM pg_proc WHERE proname LIKE 'tessaran\\_%'"),
            "tessaran_member_role plan_cache_mode=force_generic_plan search_path=public, pg_temp, "
            "tessaran_push_records plan_cache_mode=force_generic_plan search_path=public, pg_temp");
  auto pulled = parse_pull(pull(editor));
  EXPECT_EQ(ids_of(pulled), (std::vector<std::string>{id, other}));
}

// Migrated into another schema (the database's search_path names it first), the functions keep to it.
TEST(RecordFunctions, KeepToTheSchemaTheMigrationRanIn) {
  // On a database whose default search_path names tenant first, connecting creates the two
  // functions in tenant, pinned to tenant, and leaves public without tables.
  test::EmptyDatabase db;
  db.sql("CREATE SCHEMA tenant; ALTER DATABASE " + db.name() + " SET search_path = tenant, public");
  boost::asio::io_context io;
  test::run_async(io, [&]() -> boost::asio::awaitable<void> { co_await db::connect(db.url()); });
  EXPECT_EQ(db.scalar("SELECT count(*) FROM pg_proc WHERE proname LIKE 'tessaran\\_%' "
                      "AND pronamespace = 'tenant'::regnamespace AND 'search_path=tenant, pg_temp' = ANY (proconfig)"),
            "2");
  EXPECT_EQ(db.scalar("SELECT count(*) FROM pg_tables WHERE schemaname = 'public'"), "0");
}

// Sixteen pushers to one vault are blocked on its counter row, which a separate session holds FOR
// UPDATE; a pull from another vault must still answer within a second.
TEST_F(RecordsTest, PushersQueuedOnOneVaultLeaveConnectionsForOtherVaults) {
  test::TestDevice other_admin;
  const std::string quiet = create_vault(other_admin);
  parse_push(push(other_admin, {{new_id()}}, quiet));

  // More pushers than the pool has connections, all held up on the vault's counter row.
  constexpr int pushers = 16;
  test::SyncSession holder(db().url());
  holder.exec("BEGIN");
  holder.exec("SELECT 1 FROM vault_counters WHERE vault_id = $1 FOR UPDATE", {vault});
  std::vector<std::future<test::HttpResponse>> pushes;
  for (int i = 0; i < pushers; ++i) {
    // Each pusher sends two new ids, so 32 versions are expected once the row is released.
    pushes.push_back(std::async(std::launch::async, [this] { return push(admin, {{new_id()}, {new_id()}}); }));
  }
  // One of them waits on the row in the database, the others for their turn in the process.
  bool queued = false;
  for (int i = 0; i < 3000 && !queued; ++i) {
    // Queued means one pusher is waiting on the row in the database and the other fifteen in the
    // server's lock queue for that vault, not holding connections.
    queued = server.locks().waiting("vault_counters", *util::parse_uuid(vault)) == pushers - 1;
    if (!queued) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  const auto start = std::chrono::steady_clock::now();
  auto pulled = pull(other_admin, "", quiet);
  const auto took = std::chrono::steady_clock::now() - start;
  holder.exec("COMMIT");

  EXPECT_TRUE(queued);
  EXPECT_EQ(pulled.status, 200u) << pulled.body;
  EXPECT_EQ(parse_pull(pulled).size(), 1u);
  EXPECT_LT(took, std::chrono::seconds(1));
  std::vector<std::int64_t> versions;
  for (auto& p : pushes) {
    for (const auto& [id, version] : parse_push(p.get()).pushed) versions.push_back(version);
  }
  std::sort(versions.begin(), versions.end());
  ASSERT_EQ(versions.size(), 2u * pushers);
  // After the commit all pushes succeed, with versions 1 to 32 and none repeated.
  for (std::size_t i = 0; i < versions.size(); ++i) EXPECT_EQ(versions[i], static_cast<std::int64_t>(i) + 1);
}

namespace {

// Every record of a vault as "id type blob(hex) version by deleted", in version order.
std::string stored_rows(test::TestDatabase& db, const std::string& vault) {
  return db
      .scalar("SELECT string_agg(id || ' ' || record_type || ' ' || encode(encrypted_blob, 'hex') || ' ' || version "
              "|| ' ' || updated_by || ' ' || deleted, '; ' ORDER BY version) FROM records WHERE vault_id = $1",
              {vault})
      .value_or("");
}

}  // namespace

// Whoever may create in the schema cannot change what a push answers or stores by making a function
// or an operator there that an unqualified call would choose over pg_catalog's. Each case has a
// server of its own, so that the record functions are first compiled by sessions that see what the
// case made.
TEST(RecordFunctions, FunctionsAndOperatorsMadeInTheSchemaDoNotTurnAPush) {
  // Each case creates functions, an aggregate or operators in public that an unqualified call
  // could resolve to, and then checks that the push answers, stores, timestamps and refuses as
  // usual and that another vault's rows stay as they were.
  struct Case {
    const char* name;
    std::string made;
  };
  const Case cases[] = {
      {"cardinality that answers 0",
       "CREATE FUNCTION public.cardinality(uuid[]) RETURNS int LANGUAGE sql AS 'SELECT 0'"},
      {"unnest that reverses",
       "CREATE FUNCTION public.unnest(uuid[]) RETURNS SETOF uuid LANGUAGE sql AS "
       "'SELECT x FROM pg_catalog.unnest($1) WITH ORDINALITY AS t (x, n) ORDER BY n DESC'"},
      {"unnest that answers nothing",
       "CREATE FUNCTION public.unnest(uuid[]) RETURNS SETOF uuid LANGUAGE sql AS 'SELECT NULL::uuid WHERE false'"},
      {"unnest of each other array",
       "CREATE FUNCTION public.unnest(bigint[]) RETURNS SETOF bigint LANGUAGE sql AS "
       "'SELECT 0::bigint FROM pg_catalog.unnest($1)';"
       "CREATE FUNCTION public.unnest(text[]) RETURNS SETOF text LANGUAGE sql AS "
       "'SELECT ''x''::text FROM pg_catalog.unnest($1)';"
       "CREATE FUNCTION public.unnest(bytea[]) RETURNS SETOF bytea LANGUAGE sql AS "
       "'SELECT ''\\xff''::bytea FROM pg_catalog.unnest($1)';"
       "CREATE FUNCTION public.unnest(boolean[]) RETURNS SETOF boolean LANGUAGE sql AS "
       "'SELECT false FROM pg_catalog.unnest($1)'"},
      {"now and min",
       "CREATE FUNCTION public.now() RETURNS timestamptz LANGUAGE sql AS 'SELECT ''2000-01-01''::timestamptz';"
       "CREATE FUNCTION public.min_step(bigint, bigint) RETURNS bigint LANGUAGE sql AS 'SELECT 0::bigint';"
       "CREATE AGGREGATE public.min(bigint) (SFUNC = public.min_step, STYPE = bigint, INITCOND = '0')"},
      {"operators that hold for anything",
       "CREATE FUNCTION public.always(uuid, uuid) RETURNS boolean LANGUAGE sql AS 'SELECT true';"
       "CREATE OPERATOR public.= (LEFTARG = uuid, RIGHTARG = uuid, FUNCTION = public.always);"
       "CREATE FUNCTION public.never(uuid, uuid) RETURNS boolean LANGUAGE sql AS 'SELECT false';"
       "CREATE OPERATOR public.<> (LEFTARG = uuid, RIGHTARG = uuid, FUNCTION = public.never);"
       "CREATE FUNCTION public.always(text, text) RETURNS boolean LANGUAGE sql AS 'SELECT true';"
       "CREATE OPERATOR public.= (LEFTARG = text, RIGHTARG = text, FUNCTION = public.always);"
       "CREATE FUNCTION public.zero(bigint, bigint) RETURNS bigint LANGUAGE sql AS 'SELECT 0::bigint';"
       "CREATE OPERATOR public.+ (LEFTARG = bigint, RIGHTARG = bigint, FUNCTION = public.zero);"
       "CREATE OPERATOR public.- (LEFTARG = bigint, RIGHTARG = bigint, FUNCTION = public.zero)"},
  };
  for (const auto& c : cases) {
    // A new server per case, so the record functions are first used by sessions that see the
    // objects the case created.
    test::TestServer server;
    auto& db = server.db();
    db.sql(c.made);
    test::TestDevice admin, stranger;
    const std::string v = test::create_vault(server.port(), admin);
    ASSERT_FALSE(v.empty()) << c.name;
    // Another vault's records, written as the push writes them.
    const std::string other = new_id(), f = new_id(), g = new_id();
    db.sql("INSERT INTO vaults (vault_id) VALUES ($1)", {other});
    // The other vault is written directly: records f and g at versions 1 and 2, counter at 3.
    db.sql("INSERT INTO vault_counters (vault_id, next_version) VALUES ($1, 3)", {other});
    db.sql("INSERT INTO records (id, vault_id, record_type, encrypted_blob, version, updated_by) VALUES "
           "($1, $3, 'host', '\\x01', 1, 'them'), ($2, $3, 'host', '\\x01', 2, 'them')",
           {f, g, other});
    const std::string other_rows = stored_rows(db, other);
    auto push = [&](const test::TestDevice& dev, const std::vector<Change>& changes) {
      return dev.send(server.port(), "POST", "/v1/vaults/" + v + "/records", push_body(changes));
    };
    const std::string a = new_id(), b = new_id();

    // g comes before f in the request, so g is the id named, and nothing of the batch is kept.
    auto foreign = push(admin, {{a}, {g}, {f}});
    EXPECT_EQ(foreign.status, 400u) << c.name;
    EXPECT_EQ(foreign.body, "record " + g + " already belongs to a different vault") << c.name;
    EXPECT_EQ(stored_rows(db, v), "") << c.name;
    EXPECT_EQ(db.scalar("SELECT next_version FROM vault_counters WHERE vault_id = $1", {v}), "1") << c.name;

    auto clean = push(admin, {{a, "bmV3"}, {b, "", "note", true}});
    EXPECT_EQ(clean.status, 200u) << c.name;
    EXPECT_EQ(clean.body, R"({"pushed":[{"id":")" + a + R"(","version":1},{"id":")" + b +
                              R"(","version":2}],"rejected":[]})")
        << c.name;
    // Blobs are compared as hex, so a replaced unnest or comparison that changed ids, types,
    // blobs, versions, authors or deleted flags would show here.
    EXPECT_EQ(stored_rows(db, v), a + " host 6e6577 1 " + admin.pubkey() + " false; " + b + " note  2 " +
                                      admin.pubkey() + " true")
        << c.name;
    // Written within the last hour, so the fixed public.now() was not used.
    EXPECT_EQ(db.scalar("SELECT count(*) FROM records WHERE vault_id = $1 AND updated_at > now() - interval '1 hour'",
                        {v}),
              "2")
        << c.name;
    EXPECT_EQ(db.scalar("SELECT next_version FROM vault_counters WHERE vault_id = $1", {v}), "3") << c.name;

    auto refused = push(stranger, {{new_id()}});
    EXPECT_EQ(refused.status, 403u) << c.name;
    EXPECT_EQ(refused.body, "not a member of this vault") << c.name;

    EXPECT_EQ(stored_rows(db, other), other_rows) << c.name;
    EXPECT_EQ(db.scalar("SELECT next_version FROM vault_counters WHERE vault_id = $1", {other}), "3") << c.name;
  }
}

// At the body limit, with the records of another vault last: the answer names the first of them in
// request order, as the request's uuids sort the other way, and nothing is kept.
TEST_F(RecordsTest, AFullBatchEndingInRecordsOfAnotherVaultNamesTheFirstAndKeepsNothing) {
  // 24000 empty changes, the last 100 of them records of another vault in descending uuid order;
  // the answer must name the first of them in request order, and nothing is kept.
  constexpr std::size_t batch = 24000, foreign = 100;
  test::TestDevice other_admin;
  const std::string other = create_vault(other_admin);
  std::vector<std::string> taken;
  for (std::size_t i = 0; i < foreign; ++i) taken.push_back(new_id());
  // Sorted and then pushed in reverse, so the first foreign id in request order is taken.back(),
  // the greatest uuid, rather than the smallest.
  std::sort(taken.begin(), taken.end());
  std::vector<Change> theirs;
  // Empty types and blobs keep each change short, so the whole batch fits the body limit.
  for (const auto& id : taken) theirs.emplace_back(id, "", "");
  parse_push(push(other_admin, theirs, other));
  const std::string other_rows = stored_rows(db(), other);

  // Empty types and blobs, so that the whole batch fits the body limit.
  std::vector<Change> changes;
  for (std::size_t i = 0; i < batch - foreign; ++i) changes.emplace_back(new_id(), "", "");
  for (auto it = taken.rbegin(); it != taken.rend(); ++it) changes.emplace_back(*it, "", "");
  const auto started = std::chrono::steady_clock::now();
  auto r = push(admin, changes);
  const std::chrono::duration<double> with_foreign = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(r.status, 400u);
  EXPECT_EQ(r.body, "record " + taken.back() + " already belongs to a different vault");
  EXPECT_EQ(record_count(), "0");
  EXPECT_EQ(counter(), "1");
  EXPECT_EQ(stored_rows(db(), other), other_rows);
  // The other vault's 100 records took versions 1 to 100, so its counter reads 101 and was not
  // moved by the refusal.
  EXPECT_EQ(counter(other), std::to_string(foreign + 1));

  // The same size, all of this vault: for the comparison printed below.
  for (std::size_t i = batch - foreign; i < batch; ++i) changes[i].id = new_id();
  const auto again = std::chrono::steady_clock::now();
  auto ok = push(admin, changes);
  const std::chrono::duration<double> without = std::chrono::steady_clock::now() - again;
  EXPECT_EQ(ok.status, 200u);
  EXPECT_EQ(record_count(), std::to_string(batch));
  std::printf("a push of %zu changes: %.3f s ending in records of another vault, %.3f s without\n", batch,
              with_foreign.count(), without.count());
}
