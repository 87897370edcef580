/*
 * Tests ticket signing: claims are serialised to JSON in a fixed order, base64url-encoded without
 * padding, and joined by a full stop to a lower-case hex Ed25519 signature of that text. The
 * results are checked with the tests' own libsodium verifier, not with the signer's code. The
 * later tests cover the UUID v5 host record id, the clamped share lifetime and the saturating,
 * grant-capped expiry.
 */
#include <gtest/gtest.h>

#include <cctype>
#include <cstdint>
#include <limits>
#include <string>

#include "tickets.hpp"
#include "unit/test_ticket_verifier.hpp"
#include "util/crypto.hpp"
#include "util/hex.hpp"

using namespace tessaran;
using tickets::TicketClaims;

namespace {

// Keys made from different fill values differ in every seed byte except the first.
TicketSigningKey key_of(std::uint8_t fill) {
  util::Ed25519Seed seed;
  seed.fill(fill);
  seed[0] = 0x42;
  return TicketSigningKey(seed);
}

constexpr const char* vault = "0f8c7d2e-1b3a-4c5d-9e6f-a1b2c3d4e5f6";
constexpr const char* record = "9452fde5-db93-5d94-b70d-88519e50b1d5";
const std::string device = std::string(32, 'a') + std::string(32, 'B');

// Baseline claims with a 64-character device key, an editor role and a fixed expiry; callers
// change single fields to build each case.
TicketClaims claims(std::string record_id, std::string scope) {
  TicketClaims c;
  c.vault_id = vault;
  c.record_id = std::move(record_id);
  c.device_pubkey = device;
  c.role = "editor";
  c.exp_ms = 1'700'000'060'000;
  c.scope = std::move(scope);
  return c;
}

// Verifies under the public key derived from the same seed; on refusal it records a non-fatal
// failure and returns an empty string, so the JSON comparison after it also fails.
std::string verified_json(const std::string& ticket, const TicketSigningKey& key) {
  auto result = test::verify_ticket(ticket, test::public_key_of_seed(key.seed()));
  if (auto* refused = std::get_if<test::TicketRefused>(&result)) {
    ADD_FAILURE() << refused->why << ": " << ticket;
    return {};
  }
  return std::get<std::string>(result);
}

}  // namespace

TEST(Tickets, ClaimsInTheirOrderVerifiedIndependently) {
  const auto key = key_of(7);
  const std::string head = std::string(R"({"vault_id":")") + vault + R"(","record_id":")";
  const std::string who = R"(","device_pubkey":")" + device + R"(",)";

  TicketClaims plain = claims(record, tickets::scope_record);
  TicketClaims granted = plain;
  granted.grant_ends_ms = 1'700'007'200'000;  // two hours on, longer than the ticket
  TicketClaims share = plain;
  share.jti = "3e1f6a52-8f4b-4c3e-9d2a-7b6c5d4e3f21";
  TicketClaims share_once = share;
  share_once.once = true;
  share_once.grant_ends_ms = 1'700'000'030'000;
  share_once.exp_ms = 1'700'000'030'000;
  TicketClaims admin = claims("", tickets::scope_vault);
  admin.role = "admin";
  TicketClaims negative = plain;
  negative.exp_ms = -5;

  struct Case {
    const char* name;
    const TicketClaims& claims;
    std::string json;
  };
  // The expected JSON fixes the order vault_id, record_id, device_pubkey, role, exp_ms, scope;
  // grant_ends_ms, jti and once appear only when set, while an empty record_id still appears as an
  // empty string.
  const Case cases[] = {
      {"record", plain, head + record + who + R"("role":"editor","exp_ms":1700000060000,"scope":"record"})"},
      {"granted", granted,
       head + record + who + R"("role":"editor","exp_ms":1700000060000,"scope":"record","grant_ends_ms":1700007200000})"},
      {"share", share,
       head + record + who +
           R"("role":"editor","exp_ms":1700000060000,"scope":"record","jti":"3e1f6a52-8f4b-4c3e-9d2a-7b6c5d4e3f21"})"},
      {"share once", share_once,
       head + record + who +
           R"("role":"editor","exp_ms":1700000030000,"scope":"record","grant_ends_ms":1700000030000,)"
           R"("jti":"3e1f6a52-8f4b-4c3e-9d2a-7b6c5d4e3f21","once":true})"},
      {"admin", admin, head + who + R"("role":"admin","exp_ms":1700000060000,"scope":"vault"})"},
      {"negative", negative, head + record + who + R"("role":"editor","exp_ms":-5,"scope":"record"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto ticket = tickets::sign_ticket(key, c.claims);
    ASSERT_TRUE(ticket) << ticket.error();
    EXPECT_EQ(verified_json(*ticket, key), c.json);
    const auto dot = ticket->find('.');
    EXPECT_NE(ticket->at(dot - 1), '=');
    // Unpadded base64 of n bytes takes (4n+2)/3 characters, and the full stop plus 128 hex
    // characters add 129; for example, n = 5 gives 7 + 129 = 136.
    EXPECT_EQ(ticket->size(), (4 * c.json.size() + 2) / 3 + 129);
    // One key, one set of claims, one ticket.
    EXPECT_EQ(*tickets::sign_ticket(key, c.claims), *ticket);
  }
}

TEST(Tickets, AlteredOrReencodedPayloadOrOtherKeyFails) {
  const auto key = key_of(7);
  const std::string ticket = *tickets::sign_ticket(key, claims(record, tickets::scope_record));
  const auto pk = test::public_key_of_seed(key.seed());
  const auto dot = ticket.find('.');

  std::string altered = ticket;
  // Index 5 lies inside the base64 payload, so the signed text changes.
  altered[5] = altered[5] == 'A' ? 'B' : 'A';
  // The same JSON base64-encoded with its padding.
  const std::size_t json_size = std::get<std::string>(test::verify_ticket(ticket, pk)).size();
  ASSERT_NE(json_size % 3, 0u);
  // Base64 pads n%3 = 1 with two '=' and n%3 = 2 with one; the assertion above ensures padding is
  // needed, so this ticket holds the same JSON but different signed text.
  std::string padded = ticket.substr(0, dot) + std::string(3 - json_size % 3, '=') + ticket.substr(dot);
  std::string upper_sig = ticket.substr(0, dot + 1);
  for (char ch : ticket.substr(dot + 1)) upper_sig += static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));

  EXPECT_TRUE(std::holds_alternative<std::string>(test::verify_ticket(ticket, pk)));
  // Refused: changed payload, padded payload, upper-case signature hex, and a second full stop.
  for (const auto& bad : {altered, padded, upper_sig, ticket + "."}) {
    EXPECT_TRUE(std::holds_alternative<test::TicketRefused>(test::verify_ticket(bad, pk))) << bad;
  }
  EXPECT_TRUE(std::holds_alternative<test::TicketRefused>(
      test::verify_ticket(ticket, test::public_key_of_seed(key_of(8).seed()))));
  EXPECT_NE(*tickets::sign_ticket(key_of(8), claims(record, tickets::scope_record)), ticket);
}

TEST(Tickets, TextClaimThatIsNotUtf8IsASerialisationError) {
  auto c = claims(record, tickets::scope_record);
  // A lone 0xff byte is not valid UTF-8 in any position, so signing must fail with this exact
  // message.
  c.role = "\xff";
  auto ticket = tickets::sign_ticket(key_of(7), c);
  ASSERT_FALSE(ticket);
  EXPECT_EQ(ticket.error(), "a ticket claim is not valid UTF-8");
}

TEST(Tickets, HostRecordIdMatchesNameBasedUuid) {
  // Values from an independent UUID v5 implementation (Python's uuid.uuid5 with NAMESPACE_OID).
  const Uuid v = *util::parse_uuid("0F8C7D2E-1B3A-4C5D-9E6F-A1B2C3D4E5F6");
  struct Case {
    std::string host_id;
    const char* expected;
  };
  // The empty host id yields the same id as the record constant used above, and the space and
  // non-ASCII cases show that the host id is hashed as given, with no trimming or case folding.
  const Case cases[] = {
      {"web", "74dbb941-d6c2-5a51-b886-f4f315233b77"},
      {" web", "a7191cba-b311-5f36-839c-b267552a3568"},
      {"", "9452fde5-db93-5d94-b70d-88519e50b1d5"},
      {"Web-\xc3\xbc", "0283b2d1-ba30-5b38-aaf8-fa8be3622321"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(util::to_string(tickets::host_record_id(v, c.host_id)), c.expected) << '"' << c.host_id << '"';
  }
}

TEST(Tickets, ShareLifetimeHeldBetweenOneMinuteAndEightHours) {
  constexpr auto max = std::numeric_limits<std::int64_t>::max();
  constexpr auto min = std::numeric_limits<std::int64_t>::min();
  struct Case {
    std::optional<std::int64_t> ttl;
    std::int64_t lifetime;
  };
  // Absent, zero or negative seconds give one hour; positive seconds are held between 60 and
  // 28,800 and turned into milliseconds, even where seconds times 1000 would exceed int64.
  const Case cases[] = {
      {std::nullopt, 3'600'000}, {0, 3'600'000},       {-1, 3'600'000},        {min, 3'600'000},
      {1, 60'000},               {60, 60'000},         {61, 61'000},           {3600, 3'600'000},
      {28'799, 28'799'000},      {28'800, 28'800'000}, {28'801, 28'800'000},   {100'000, 28'800'000},
      {max / 1000 + 1, 28'800'000}, {max, 28'800'000},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(tickets::share_lifetime_ms(c.ttl), c.lifetime) << (c.ttl ? std::to_string(*c.ttl) : "absent");
  }
}

TEST(Tickets, ExpiryCappedAtGrantEndAndNeverWraps) {
  constexpr auto max = std::numeric_limits<std::int64_t>::max();
  struct Case {
    std::int64_t now, lifetime;
    std::optional<std::int64_t> grant_end;
    std::int64_t expiry;
  };
  // Expiry is now plus lifetime, capped at the grant end when one is given; a grant end before now
  // is returned unchanged, and the sum stops at int64 max instead of wrapping.
  const Case cases[] = {
      {1'000, 60'000, std::nullopt, 61'000},
      {1'000, 60'000, 21'000, 21'000},         // grant ends first
      {1'000, 60'000, 7'201'000, 61'000},      // grant ends later: no change
      {1'000, 60'000, 500, 500},               // already ended: the caller refuses
      {max - 10, 60'000, std::nullopt, max},   // saturates instead of wrapping negative
      {max - 10, 28'800'000, max - 5, max - 5},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(tickets::ticket_expiry_ms(c.now, c.lifetime, c.grant_end), c.expiry) << c.now << " + " << c.lifetime;
  }
}
