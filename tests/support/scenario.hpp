#pragma once
// Scenario helpers of the route tests: vaults made through the real creation route, members
// written straight into the tables, and the plain-text answer check.
#include <cstdint>
#include <functional>
#include <string>

#include "support/http_client.hpp"
#include "support/test_server.hpp"

namespace tessaran::test {

// "/v1/vaults/{vault_id}"
std::string vault_path(const std::string& vault_id);

// A wrapped vault key as a JSON text, made from a tag ("creator", "recovery").
using WrapKey = std::function<std::string(const std::string& tag)>;

// A vault created by `creator` through POST /v1/vaults, with an optional recovery member; its id,
// or an empty text (and a test failure) when the route did not answer 200. The wrapped keys are
// {"k":tag} unless `wrap` makes them.
std::string create_vault(std::uint16_t port, const TestDevice& creator, const std::string& label = "v",
                         const TestDevice* recovery = nullptr, const WrapKey& wrap = {});

// The device made a member of the vault with `role`, its devices row written first.
void add_member(const TestDatabase& db, const std::string& vault_id, const std::string& device_pubkey,
                const std::string& role);

// Status and body exactly; a non-empty body is plain text.
void expect_answer(const HttpResponse& r, unsigned status, const std::string& body);

}  // namespace tessaran::test
