#include <gtest/gtest.h>

#include <random>

#include "http/path.hpp"

using namespace tessaran;

TEST(PathTemplate, MatchesExactlyAndCaptures) {
  http::PathTemplate t("/v1/vaults/:vault_id/members/:device_pubkey");
  struct Case {
    const char* path;
    std::vector<std::string> captured;  // empty with ok=false: no match
    bool ok;
  };
  const Case cases[] = {
      {"/v1/vaults/a/members/b", {"a", "b"}, true},
      {"/v1/vaults/a%2Fb/members/%20", {"a%2Fb", "%20"}, true},
      {"/v1/vaults/a/members/b/", {}, false},
      {"/v1/vaults/a/members/", {}, false},
      {"/v1/vaults//members/b", {}, false},
      {"/v1/Vaults/a/members/b", {}, false},
      {"v1/vaults/a/members/b", {}, false},
      {"", {}, false},
      {"/", {}, false},
  };
  for (const auto& c : cases) {
    auto m = t.match(c.path);
    ASSERT_EQ(m.has_value(), c.ok) << c.path;
    if (c.ok) {
      EXPECT_EQ(std::vector<std::string>(m->begin(), m->end()), c.captured) << c.path;
    }
  }
  http::PathTemplate root("/healthz");
  EXPECT_TRUE(root.match("/healthz"));
  EXPECT_FALSE(root.match("/healthz/"));
}

TEST(PathTemplate, PercentDecoding) {
  EXPECT_EQ(http::percent_decode("a%20b%2fc"), "a b/c");
  EXPECT_EQ(http::percent_decode("100%"), "100%");
  EXPECT_EQ(http::percent_decode("%zz%4"), "%zz%4");
  EXPECT_EQ(http::percent_decode("%C3%A9"), "\xc3\xa9");
  EXPECT_FALSE(http::percent_decode("%FF"));
  EXPECT_EQ(http::percent_decode("a+b", true), "a b");
  EXPECT_EQ(http::percent_decode("a+b"), "a+b");
}

// Random paths never crash the matcher, and a match always reproduces the path.
TEST(PathTemplate, RandomInputs) {
  std::mt19937 rng(20261215);
  const std::string alphabet = "/:%aZ09-._~?#\x00\xff\x80 ";
  http::PathTemplate t("/v1/vaults/:vault_id/records/:record_id/restrict");
  for (int i = 0; i < 20000; ++i) {
    std::string path;
    const int len = static_cast<int>(rng() % 60);
    for (int j = 0; j < len; ++j) path += alphabet[rng() % alphabet.size()];
    if (rng() % 3 == 0) path = "/v1/vaults/" + path + "/records/x/restrict";
    auto m = t.match(path);
    if (m) {
      EXPECT_EQ("/v1/vaults/" + std::string((*m)[0]) + "/records/" + std::string((*m)[1]) + "/restrict", path);
    }
    (void)http::percent_decode(path);
    (void)http::split_path(path);
  }
}
