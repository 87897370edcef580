// Times stored by a restore, an operator's edit or another writer: every year the JSON form can
// write reads back exactly, and anything else fails the request as a value that does not decode.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "support/log_capture.hpp"
#include "support/scenario.hpp"
#include "support/test_server.hpp"
#include "util/uuid.hpp"

using namespace tessaran;

namespace {

// Adds nothing to test::ServerSuite; the test below uses its port() and db().
class StoredTimes : public test::ServerSuite {};

// One stored text value and the exact JSON text the server must write for it. An empty written
// means the read must fail with the generic 500 answer and a decode error in the log.
struct Case {
  const char* stored;
  std::optional<const char*> written;  // none: 500
};

// The rows cover fractional seconds written as stored (a half second as .500, six digits kept
// whole), four-digit years at both ends, and values with no four-digit-year form: the two
// infinities, a BC time and a five-digit year.
const Case cases[] = {
    {"1677-09-21 00:00:00+00", "1677-09-21T00:00:00Z"},
    {"1700-06-01 12:00:00.5+00", "1700-06-01T12:00:00.500Z"},
    {"2262-04-11 23:47:17+00", "2262-04-11T23:47:17Z"},
    {"2999-01-01 00:00:00.123456+00", "2999-01-01T00:00:00.123456Z"},
    {"9999-12-31 23:59:59.999999+00", "9999-12-31T23:59:59.999999Z"},
    {"0001-01-01 00:00:00+00", "0001-01-01T00:00:00Z"},
    {"infinity", std::nullopt},
    {"-infinity", std::nullopt},
    {"0001-12-31 23:59:59.999999+00 BC", std::nullopt},
    {"10000-01-01 00:00:00+00", std::nullopt},
};

// On success, the exact key:value text must appear in the body and no db error may be logged. On
// failure, the log line must name the key as the column that failed to decode.
void expect_time(const test::HttpResponse& r, const std::string& key, const Case& c, const std::string& log) {
  if (c.written) {
    ASSERT_EQ(r.status, 200u) << r.body;
    EXPECT_NE(r.body.find("\"" + key + "\":\"" + *c.written + "\""), std::string::npos) << r.body;
    EXPECT_EQ(log.find("db error"), std::string::npos) << log;
  } else {
    test::expect_answer(r, 500, "internal error");
    EXPECT_NE(log.find("db error: column \"" + key + "\": stored value does not decode as timestamptz"),
              std::string::npos)
        << log;
  }
}

}  // namespace

// The pull reads its rows in binary, the share-link list in text.
TEST_F(StoredTimes, ReadBackThroughPullAndShareLinkList) {
  test::TestDevice admin;
  const std::string vault = test::create_vault(port(), admin);
  const std::string record = util::to_string(util::random_uuid());
  // One host record and one share link. The loop rewrites their time columns in place, so every
  // case reads these same two rows.
  db().sql("INSERT INTO records (id, vault_id, record_type, encrypted_blob, version, updated_by) "
           "VALUES ($1, $2, 'host', '\\x00', 1, $3)",
           {record, vault, admin.pubkey()});
  db().sql("INSERT INTO share_links (jti, vault_id, record_id, device_pubkey, single_use, expires_at) "
           "VALUES (gen_random_uuid(), $1, $2, $3, false, now())",
           {vault, record, admin.pubkey()});
  const std::string base = test::vault_path(vault);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stored);
    // Both rows get the same stored text, so the pull and the list are checked against the same
    // value in each round.
    db().sql("UPDATE records SET updated_at = $1 WHERE id = $2", {c.stored, record});
    db().sql("UPDATE share_links SET expires_at = $1 WHERE vault_id = $2", {c.stored, vault});
    {
      // Each capture wraps a single request, so a db error from the pull is not mistaken for one
      // from the list.
      test::LogCapture capture;
      auto r = admin.send(port(), "GET", base + "/records");
      expect_time(r, "updated_at", c, capture.stop());
    }
    {
      test::LogCapture capture;
      auto r = admin.send(port(), "GET", base + "/share-links");
      expect_time(r, "expires_at", c, capture.stop());
    }
  }
}
