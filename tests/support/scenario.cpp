/*
 * Route-test helpers: create_vault builds a JSON body and posts it as a signed device request,
 * add_member inserts rows into the database directly, and expect_answer checks a status and an
 * exact plain-text body.
 */
#include "support/scenario.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>

namespace tessaran::test {

std::string vault_path(const std::string& vault_id) { return "/v1/vaults/" + vault_id; }

std::string create_vault(std::uint16_t port, const TestDevice& creator, const std::string& label,
                         const TestDevice* recovery, const WrapKey& wrap) {
  // With no wrap, the tag "creator" gives {"k":"creator"}, so label "v" yields
  // {"label":"v","device_sealing_pubkey":"seal-creator","device_label":"creator","wrapped_key":{"k":"creator"}}.
  auto key = [&](const std::string& tag) { return wrap ? wrap(tag) : R"({"k":")" + tag + R"("})"; };
  std::string body = "{\"label\":" + boost::json::serialize(boost::json::string(label)) +
                     R"(,"device_sealing_pubkey":"seal-creator","device_label":"creator","wrapped_key":)" +
                     key("creator");
  if (recovery) {
    body += R"(,"recovery":{"device_pubkey":")" + recovery->pubkey() +
            R"(","sealing_pubkey":"seal-recovery","wrapped_key":)" + key("recovery") + "}";
  }
  body += "}";
  auto r = creator.send(port, "POST", "/v1/vaults", body);
  EXPECT_EQ(r.status, 200u) << r.body;
  // The body is parsed only on 200; otherwise the empty id makes the caller's later steps fail
  // too.
  if (r.status != 200) return {};
  return std::string(boost::json::parse(r.body).at("vault_id").as_string());
}

void add_member(const TestDatabase& db, const std::string& vault_id, const std::string& device_pubkey,
                const std::string& role) {
  // ON CONFLICT DO NOTHING allows a device that already has a row; the member row gets the
  // wrapped_key '{}' and names the device itself as added_by.
  db.sql("INSERT INTO devices (device_pubkey) VALUES ($1) ON CONFLICT DO NOTHING", {device_pubkey});
  db.sql("INSERT INTO vault_members (vault_id, device_pubkey, role, wrapped_key, added_by) "
         "VALUES ($1, $2, $3, '{}', $2)",
         {vault_id, device_pubkey, role});
}

void expect_answer(const HttpResponse& r, unsigned status, const std::string& body) {
  EXPECT_EQ(r.status, status) << r.body;
  EXPECT_EQ(r.body, body);
  // The content type is checked only when a body is expected.
  if (!body.empty()) {
    EXPECT_EQ(r.content_type, "text/plain; charset=utf-8");
  }
}

}  // namespace tessaran::test
