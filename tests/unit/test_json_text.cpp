/*
 * Reads parsed JSON into Body and checks that a NUL in a stored string is refused with a message
 * naming where it was found, whether it sits in a field, a map value or key, or anywhere inside
 * the raw kept value. Other control characters are accepted, and is_nul_error must tell a NUL
 * refusal from a type mismatch.
 */
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "json/json.hpp"

using namespace tessaran;

namespace text_case {

struct Item {
  std::string name;
  std::optional<std::string> note;
};
TESSARAN_JSON_DESCRIBE(Item, field("name", &Item::name), field("note", &Item::note));

struct Body {
  std::vector<Item> items;
  std::map<std::string, std::string> tags;
  boost::json::value kept;
};
TESSARAN_JSON_DESCRIBE(Body, defaulted("items", &Body::items), defaulted("tags", &Body::tags),
                       defaulted("kept", &Body::kept));

}  // namespace text_case

TEST(JsonText, NulInAnyStoredStringIsRefusedWithItsPath) {
  struct Case {
    const char* text;
    const char* error;  // empty: read succeeds
  };
  // A NUL in a map or object key is reported at the container's own path. A top-level array is
  // expected to report items[0].name.
  const Case cases[] = {
      {R"({"items":[{"name":"a"},{"name":"b\u0000"}]})", "NUL character in a string at `items[1].name`"},
      {R"({"items":[{"name":"a","note":"\u0000"}]})", "NUL character in a string at `items[0].note`"},
      {R"({"tags":{"k":"v\u0000"}})", "NUL character in a string at `tags.k`"},
      {R"({"tags":{"k\u0000":"v"}})", "NUL character in a string at `tags`"},
      {R"({"kept":{"a":[1,{"b":"\u0000"}]}})", "NUL character in a string at `kept.a[1].b`"},
      {R"({"kept":{"a\u0000":1}})", "NUL character in a string at `kept`"},
      {R"([[["\u0000"]]])", "NUL character in a string at `items[0].name`"},
      {R"({"items":[{"name":"\u0001\u001f\u00e9"}],"kept":"\u007f","tags":{"\u0001":"x"}})", ""},
  };
  for (const auto& c : cases) {
    auto parsed = json::parse(c.text);
    ASSERT_TRUE(parsed) << c.text;
    auto r = json::read<text_case::Body>(*parsed);
    // An empty expected text marks a case whose read must succeed.
    if (*c.error == '\0') {
      EXPECT_TRUE(r) << c.text << ": " << r.error();
      continue;
    }
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error(), c.error);
    // The exact message must also be recognized by is_nul_error.
    EXPECT_TRUE(json::is_nul_error(r.error()));
  }
  // Other faults are not taken for it.
  auto wrong = json::read<text_case::Body>(*json::parse(R"({"items":[{"name":1}]})"));
  ASSERT_FALSE(wrong);
  // A number where a string is required fails, but not as a NUL error.
  EXPECT_FALSE(json::is_nul_error(wrong.error()));
}
