/*
 * Generates 20000 inputs from a fixed-seed generator: unclosed deep nesting on every 50th index,
 * otherwise generated well-formed documents on multiples of three (mutated when the index is odd),
 * and mutated seeds for the rest. Each input goes to json::parse and to Boost.JSON, and the two
 * must agree on whether it is well formed, except for number-range and depth refusals. Where both
 * accept it, the trees must match under same_tree. Every accepted value must write to a fixed
 * point, and reading it into Outer must either round-trip through write and decode or give a
 * non-empty error.
 */
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "json/json.hpp"

using namespace tessaran;

namespace fuzz {

// Its keys s and n are in the keys table, so generated objects inside Outer's list sometimes read
// as Inner.
struct Inner {
  std::string s;
  std::optional<std::uint32_t> n;
};
TESSARAN_JSON_DESCRIBE(Inner, field("s", &Inner::s), field("n", &Inner::n));

// Mixes integer, array, map, raw value, optional Uuid and bool members, so a random document may
// read into it or fail on any one of them.
struct Outer {
  std::int32_t a = 0;
  std::vector<Inner> list;
  std::map<std::string, double> m;
  boost::json::value any;
  std::optional<Uuid> id;
  bool flag = false;
};
// Only a and id use field; the other members use defaulted.
TESSARAN_JSON_DESCRIBE(Outer, field("a", &Outer::a), defaulted("list", &Outer::list), defaulted("m", &Outer::m),
                       defaulted("any", &Outer::any), field("id", &Outer::id), defaulted("flag", &Outer::flag));

}  // namespace fuzz

namespace {

// mutate starts from these. They cover escapes, integer and exponent extremes, a duplicate key,
// twenty nested arrays, outer whitespace and documents shaped like Outer.
const char* const seeds[] = {
    R"({"a":1,"list":[{"s":"x","n":3},{"s":"\u00e9\n","n":null}],"m":{"k":2.5,"j":-1e-7},"any":[true,null],"id":"0f8fad5b-d9cb-469f-a165-70867728950e","flag":true})",
    R"([5,[["s",1]],{"x":1e21},{"deep":[[[{"a":"b"}]]]},null,false])",
    R"({"a":-2147483648,"id":null})",
    R"("\ud83d\ude00 \\ \" \/ \b\f\n\r\t")",
    R"([0,-0,0.5,-1.25e+300,18446744073709551615,9223372036854775808,-9223372036854775808,1E-400])",
    "{\"caf\xc3\xa9\":\"\xe2\x82\xac\xf0\x9f\x98\x80\",\"\":{}}",
    R"({"a":1,"a":2})",
    R"([[[[[[[[[[[[[[[[[[[[1]]]]]]]]]]]]]]]]]]]])",
    " \t\r\n{ \"a\" : [ 1 , 2 ] , \"b\" : { } } ",
    R"({"a":2147483647,"list":[],"m":{},"any":{"z":{"y":{"x":[]}}},"id":"{0F8FAD5B-D9CB-469F-A165-70867728950E}"})",
};

// mutate inserts or overwrites with these bytes. They are JSON punctuation, escape and number
// characters, plus some control and non-ASCII bytes.
const char interesting[] = {'{', '}', '[', ']', ',', ':', '"', '\\', 'u', 'd', '8', '0', '-', '+', 'e', '.', ' ', '\n',
                            't', 'n', '1', '9', '\x00', '\x1f', '\x7f', '\x80', '\xbf', '\xc3', '\xed', '\xf4', '\xff'};

// Equal trees; doubles within a few units of the last place, as the other parser rounds less carefully.
bool same_tree(const boost::json::value& a, const boost::json::value& b) {
  // Checked before the kind test so two doubles get a tolerance. For example, 1.0 against 1.0 +
  // 1e-15 differs by 1e-15, which is within 1e-14 × 1.0, so they count as equal.
  if (a.is_double() && b.is_double()) {
    const double x = a.get_double(), y = b.get_double();
    return x == y || std::fabs(x - y) <= 1e-14 * std::max(std::fabs(x), std::fabs(y));
  }
  if (a.kind() != b.kind()) return false;
  if (a.is_array()) {
    const auto &x = a.get_array(), &y = b.get_array();
    if (x.size() != y.size()) return false;
    for (std::size_t i = 0; i < x.size(); ++i)
      if (!same_tree(x[i], y[i])) return false;
    return true;
  }
  if (a.is_object()) {
    const auto &x = a.get_object(), &y = b.get_object();
    if (x.size() != y.size()) return false;
    for (const auto& kv : x) {
      // Keys are looked up rather than compared in order, so member order may differ; equal sizes
      // plus every key found make the key sets match.
      const boost::json::value* other = y.if_contains(kv.key());
      if (other == nullptr || !same_tree(kv.value(), *other)) return false;
    }
    return true;
  }
  // The remaining kinds are already known to be equal here, so operator== compares the scalars.
  return a == b;
}

// Applies 1 to 4 random edits. pos runs from 0 to size inclusive, so an insert can append; on an
// empty string only the insert case and the copy case's early break can apply.
std::string mutate(std::string s, std::mt19937_64& rng) {
  const int rounds = 1 + static_cast<int>(rng() % 4);
  for (int r = 0; r < rounds; ++r) {
    const std::size_t pos = s.empty() ? 0 : rng() % (s.size() + 1);
    switch (rng() % 6) {
      case 0:
        if (pos < s.size()) s[pos] = static_cast<char>(rng());
        break;
      case 1:
        s.insert(pos, 1, interesting[rng() % sizeof interesting]);
        break;
      case 2:
        // erase removes at most the bytes left after pos.
        if (pos < s.size()) s.erase(pos, 1 + rng() % 8);
        break;
      case 3: {
        if (s.empty()) break;
        const std::size_t from = rng() % s.size();
        const std::size_t len = 1 + rng() % 24;
        // Copies up to 24 bytes from elsewhere in the string, since substr stops at the end, and
        // duplicates fragments of structure.
        s.insert(pos, s.substr(from, len));
        break;
      }
      case 4:
        // Truncates; pos equal to the size leaves the string unchanged.
        s.resize(pos);
        break;
      default:
        if (pos < s.size()) s[pos] = interesting[rng() % sizeof interesting];
        break;
    }
  }
  return s;
}

// Includes Outer's and Inner's field names so objects can match the records, plus an empty key and
// a key written with an escape.
const char* const keys[] = {"a", "list", "m", "any", "id", "flag", "s", "n", "", "\xc3\xa9", "\\u0061", "Z"};
const char* const string_parts[] = {"x", "\\n", "\\u00e9", "\xc3\xa9", "\\ud83d\\ude00", "\xf0\x9f\x98\x80", "\\\"", "\\\\",
                                    "\\/", " ", "0f8fad5b-d9cb-469f-a165-70867728950e", "\\u0000", "\x7f"};

// Each extra whitespace byte has a one-in-four chance, so most calls append nothing.
void random_ws(std::string& s, std::mt19937_64& rng) {
  static const char ws[] = {' ', '\t', '\n', '\r'};
  while (rng() % 4 == 0) s += ws[rng() % 4];
}

// The first digit is 1 to 9, which keeps leading zeros out. Up to 22 digits with an exponent up to
// 329 can exceed double, for example 1e21 with e329 gives about 1e350.
void random_number(std::string& s, std::mt19937_64& rng) {
  if (rng() % 2) s += '-';
  const int digits = 1 + static_cast<int>(rng() % 22);
  s += static_cast<char>('1' + rng() % 9);
  for (int i = 1; i < digits; ++i) s += static_cast<char>('0' + rng() % 10);
  if (rng() % 3 == 0) {
    s += '.';
    for (int i = 0, n = 1 + static_cast<int>(rng() % 5); i < n; ++i) s += static_cast<char>('0' + rng() % 10);
  }
  if (rng() % 4 == 0) {
    s += "eE"[rng() % 2];
    if (rng() % 2) s += "+-"[rng() % 2];
    s += std::to_string(rng() % 330);
  }
}

// A well-formed document (keys may repeat).
void random_document(std::string& s, std::mt19937_64& rng, int depth) {
  random_ws(s, rng);
  // Below depth 6 only null, booleans, numbers and strings are picked, which bounds the recursion.
  const auto pick = rng() % (depth > 6 ? 3 : 5);  // deep down, scalars only
  if (pick == 0) {
    s += (rng() % 3 == 0) ? "null" : (rng() % 2 ? "true" : "false");
  } else if (pick == 1) {
    random_number(s, rng);
  } else if (pick == 2) {
    s += '"';
    // Each part is a whole escape or a whole UTF-8 sequence, so the string stays well formed.
    for (int i = 0, n = static_cast<int>(rng() % 4); i < n; ++i) s += string_parts[rng() % std::size(string_parts)];
    s += '"';
  } else if (pick == 3) {
    s += '[';
    for (int i = 0, n = static_cast<int>(rng() % 4); i < n; ++i) {
      if (i) s += ',';
      random_document(s, rng, depth + 1);
    }
    s += ']';
  } else {
    s += '{';
    for (int i = 0, n = static_cast<int>(rng() % 4); i < n; ++i) {
      if (i) s += ',';
      random_ws(s, rng);
      s += '"';
      // Keys can repeat within one object, which json::parse may refuse as duplicate_key.
      s += keys[rng() % std::size(keys)];
      s += '"';
      random_ws(s, rng);
      s += ':';
      random_document(s, rng, depth + 1);
    }
    s += '}';
  }
  random_ws(s, rng);
}

// Writes up to 699 openers and never closes them, so the result is always malformed, yet it can
// pass a depth limit before the end is reached.
std::string random_nesting(std::mt19937_64& rng) {
  std::string s;
  const std::size_t depth = rng() % 700;
  for (std::size_t i = 0; i < depth; ++i) s += (rng() % 2) ? "[" : "{\"k\":";
  if (rng() % 2) s += "0";
  return s;
}

TEST(JsonFuzz, RandomInputsNeverBreakParseReadWrite) {
  // A fixed seed makes every run see the same inputs.
  std::mt19937_64 rng(20261215);
  boost::json::parse_options independent;
  // Raised so Boost judges deep inputs by their syntax rather than refusing them for depth.
  independent.max_depth = 100000;
  for (int i = 0; i < 20000; ++i) {
    std::string input;
    if (i % 50 == 0) {
      input = random_nesting(rng);
    } else if (i % 3 == 0) {
      random_document(input, rng, 0);
      if (i % 2) input = mutate(std::move(input), rng);
    } else {
      input = mutate(seeds[rng() % std::size(seeds)], rng);
    }
    auto r = json::parse(input);

    // An independent parser agrees on well-formedness, except where the two differ on purpose:
    // we refuse numbers beyond double and read tiny exponents as zero.
    boost::json::error_code ec;
    const boost::json::value other = boost::json::parse(input, ec, {}, independent);
    const bool other_ok = !ec;
    // A document too deep is refused before its end is seen, so it may also be malformed.
    const bool ours_ok = r || r.error().kind == json::ErrorKind::duplicate_key;
    // rfind at position 0 is a prefix test on our error message.
    const bool number_edge = ec == boost::json::error::exponent_overflow ||
                             (!r && r.error().message.rfind("number out of range", 0) == 0);
    if (!number_edge && !(!r && r.error().kind == json::ErrorKind::too_deep)) {
      EXPECT_EQ(ours_ok, other_ok) << input;
    }

    if (!r) {
      // Every refusal must carry a message.
      EXPECT_FALSE(r.error().message.empty());
      continue;
    }
    if (other_ok) {
      EXPECT_TRUE(same_tree(*r, other)) << input;
    }

    // Writing is a fixed point: the output parses to an equal value and writes the same again.
    const std::string text = json::write(*r);
    auto again = json::parse(text);
    ASSERT_TRUE(again) << input << " -> " << text;
    EXPECT_EQ(*again, *r) << text;
    EXPECT_EQ(json::write(*again), text);

    // Any parsed value is read into Outer. On success, writing it, decoding it and writing again
    // must give the same text.
    auto record = json::read<fuzz::Outer>(*r);
    if (record) {
      const std::string written = json::write(*record);
      auto back = json::decode<fuzz::Outer>(written);
      ASSERT_TRUE(back) << written << ": " << back.error().message;
      EXPECT_EQ(json::write(*back), written);
    } else {
      // Here error() has a string's empty(), so a failed read must explain itself.
      EXPECT_FALSE(record.error().empty());
    }
  }
}

}  // namespace
