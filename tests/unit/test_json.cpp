/*
 * Tests the json layer. parse builds a boost::json::value from text under a strict grammar, UTF-8
 * checks, a depth bound and unique keys. read<T> maps a value onto a type described by
 * TESSARAN_JSON_DESCRIBE or a Describe specialization and reports path-qualified messages. decode
 * runs parse and read together and classifies failures by ErrorKind. write and write_to serialize
 * records in field order and raw values with keys sorted by bytes, and format_time renders UTC
 * timestamps. The records namespace supplies fixture types, and parsed and read_text give the read
 * cases a checked tree.
 */
#include <gtest/gtest.h>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/string.hpp>

#include <chrono>
#include <cmath>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "json/json.hpp"

using namespace tessaran;
using namespace std::chrono;

namespace records {

struct Change {
  // id and blob are required. version is optional, so it may be absent, in which case it reads as
  // nullopt, or it may be null.
  Uuid id{};
  std::string blob;
  std::optional<std::int64_t> version;
};
TESSARAN_JSON_DESCRIBE(Change, field("id", &Change::id), field("blob", &Change::blob),
                       field("version", &Change::version));

// note and limit are defaulted and keep their initializers when absent; limit shows that an absent
// key keeps 7 while an explicit null gives nullopt.
struct Push {
  std::vector<Change> changes;
  std::string note = "x";
  std::optional<std::int64_t> since;
  std::optional<std::int32_t> limit = 7;
};
TESSARAN_JSON_DESCRIBE(Push, field("changes", &Push::changes), defaulted("note", &Push::note),
                       field("since", &Push::since), defaulted("limit", &Push::limit));

// A default in the middle does not let the array form stop early.
struct Gap {
  std::int32_t a = 0;
  bool b = true;
  std::string c;
};
// The array form must reach c, the last required field, so a defaulted b in the middle does not
// let [1] or [1,false] pass.
TESSARAN_JSON_DESCRIBE(Gap, field("a", &Gap::a), defaulted("b", &Gap::b), field("c", &Gap::c));

// Each ports entry is range-checked as a 16-bit unsigned value. extra keeps any JSON whole,
// including null, yet is still required.
struct Bag {
  std::map<std::string, std::uint16_t> ports;
  boost::json::value extra;
  double ratio = 0;
};
TESSARAN_JSON_DESCRIBE(Bag, field("ports", &Bag::ports), field("extra", &Bag::extra), defaulted("ratio", &Bag::ratio));

// Maps of values and of records beside a list of records and a value kept whole.
struct Mapped {
  std::map<std::string, std::string> names;
  std::map<std::string, Change> by_name;
  std::vector<Change> list;
  boost::json::value kept;
};
// Every field is defaulted, so any subset of keys reads; the decode cases rely on this to test one
// field at a time.
TESSARAN_JSON_DESCRIBE(Mapped, defaulted("names", &Mapped::names), defaulted("by_name", &Mapped::by_name),
                       defaulted("list", &Mapped::list), defaulted("kept", &Mapped::kept));

struct Empty {};
// With no fields, any object is accepted, and the array form allows only an empty array.
TESSARAN_JSON_DESCRIBE(Empty);

// One field for each kind of writer, so a single write call fixes field order and every scalar
// format at once.
struct Answer {
  std::string name;
  Uuid id{};
  std::optional<std::string> missing;
  std::vector<Change> items;
  std::map<std::string, bool> flags;
  boost::json::value wrapped;
  util::SysTime at{};
  double score = 0;
  std::uint64_t big = 0;
};
TESSARAN_JSON_DESCRIBE(Answer, field("name", &Answer::name), field("id", &Answer::id),
                       field("missing", &Answer::missing), field("items", &Answer::items),
                       field("flags", &Answer::flags), field("wrapped", &Answer::wrapped), field("at", &Answer::at),
                       field("score", &Answer::score), field("big", &Answer::big));

}  // namespace records

// The other way to describe a record: a specialization from outside its namespace.
struct Pair {
  std::string left;
  std::int64_t right = 0;
};
template <>
struct tessaran::json::Describe<Pair> {
  // Same field and defaulted helpers as the macro; right is defaulted, so ["l"] and an object
  // without right both read it as 0.
  static constexpr auto fields = std::make_tuple(field("left", &Pair::left), defaulted("right", &Pair::right));
};

namespace {

// Written in the canonical lower-case hyphenated form that util::to_string produces, so the read
// tests compare against it directly.
constexpr const char* uuid_a = "0f8fad5b-d9cb-469f-a165-70867728950e";

// On bad text it records a failure and returns a null value, so a test keeps running and fails on
// its own checks.
boost::json::value parsed(std::string_view text) {
  auto r = json::parse(text);
  EXPECT_TRUE(r) << text << ": " << (r ? "" : r.error().message);
  return r ? std::move(r).value() : boost::json::value();
}

template <class T>
json::ReadResult<T> read_text(std::string_view text) {
  return json::read<T>(parsed(text));
}

// ---- parse ----

TEST(JsonParse, WellFormedAndMalformed) {
  // Every refusal must have kind malformed and a non-empty message. Out-of-range numbers such as
  // 1e400 are refused while 1e-400 is accepted. Lone or mismatched surrogates, raw control bytes
  // in strings, overlong or truncated UTF-8, leading zeros, comments, a form feed, a byte-order
  // mark and trailing data are all refused.
  struct Case {
    std::string text;
    bool ok;
  };
  const Case cases[] = {
      {"0", true},
      {"-0", true},
      {" \t\r\n[1, {\"a\": null}] \n", true},
      {"\"\"", true},
      {"\"\\ud83d\\ude00\"", true},
      {"\"\\u0000\"", true},
      {"\"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\"", true},
      {"1e-400", true},  // underflows to zero
      {"[true,false,null]", true},
      {"", false},
      {"   ", false},
      {"{", false},
      {"[1,]", false},
      {"{\"a\":1,}", false},
      {"[,1]", false},
      {"[1 2]", false},
      {"{\"a\" 1}", false},
      {"{1:2}", false},
      {"{'a':1}", false},
      {"01", false},
      {"-01", false},
      {"-", false},
      {"1.", false},
      {".5", false},
      {"1e", false},
      {"1e+", false},
      {"+1", false},
      {"0x10", false},
      {"NaN", false},
      {"Infinity", false},
      {"1e400", false},
      {"-1e400", false},
      {"tru", false},
      {"nul", false},
      {"True", false},
      {"\"abc", false},
      {"\"\\x\"", false},
      {"\"\\u12\"", false},
      {"\"\\u12g4\"", false},
      {"\"\\ud800\"", false},
      {"\"\\udc00\"", false},
      {"\"\\ud800\\u0041\"", false},
      {"\"\\ud800\\ud800\"", false},
      {"\"a\tb\"", false},
      {std::string("\"a\0b\"", 5), false},
      {"\"\xff\"", false},
      {"\"\xc0\xaf\"", false},          // overlong
      {"\"\xe0\x80\xaf\"", false},      // overlong
      {"\"\xed\xa0\x80\"", false},      // UTF-8 encoded surrogate
      {"\"\xf4\x90\x80\x80\"", false},  // beyond U+10FFFF
      {"\"\xc3\"", false},              // truncated sequence
      {"\"\xe2\x82\"", false},
      {"1 2", false},
      {"{} x", false},
      {"/*c*/1", false},
      {"[1]//", false},
      {"[1]\f", false},
      {"\xef\xbb\xbf{}", false},
      {std::string("\0", 1), false},
  };
  for (const auto& c : cases) {
    auto r = json::parse(c.text);
    EXPECT_EQ(r.ok(), c.ok) << c.text;
    if (!r.ok() && !c.ok) {
      EXPECT_EQ(r.error().kind, json::ErrorKind::malformed) << c.text;
      EXPECT_FALSE(r.error().message.empty());
    }
  }
}

TEST(JsonParse, StringsAreDecoded) {
  EXPECT_EQ(parsed(R"("\u00e9\n\/\"\\\b\f\r\t")").as_string(), "\xc3\xa9\n/\"\\\b\f\r\t");
  EXPECT_EQ(parsed(R"("\ud83d\ude00")").as_string(), "\xf0\x9f\x98\x80");
  EXPECT_EQ(parsed(R"("\u0000")").as_string().size(), 1u);
  EXPECT_EQ(parsed("{\"caf\xc3\xa9\":\"\\u20AC\"}").as_object().at("caf\xc3\xa9").as_string(), "\xe2\x82\xac");
}

TEST(JsonParse, NumberKinds) {
  // -12345 is the sentinel for a value that is not stored as int64.
  const auto i64 = [](std::string_view t) { return parsed(t).if_int64() ? *parsed(t).if_int64() : -12345; };
  EXPECT_EQ(i64("3"), 3);
  EXPECT_EQ(i64("-3"), -3);
  EXPECT_EQ(i64("-0"), 0);
  EXPECT_EQ(i64("9223372036854775807"), std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(i64("-9223372036854775808"), std::numeric_limits<std::int64_t>::min());

  // Integers that fit int64 are stored as int64, larger ones that fit uint64 as uint64, and
  // anything with a fraction, an exponent or beyond either range as double. "-0" is the integer 0,
  // while "-0.0" keeps its sign.
  ASSERT_TRUE(parsed("9223372036854775808").is_uint64());
  EXPECT_EQ(parsed("18446744073709551615").as_uint64(), std::numeric_limits<std::uint64_t>::max());

  struct Case {
    const char* text;
    double value;
  };
  const Case doubles[] = {
      {"1e2", 100.0},
      {"2.5", 2.5},
      {"1E+2", 100.0},
      {"-0.0", -0.0},
      {"3.0", 3.0},
      {"18446744073709551616", 18446744073709551616.0},
      {"-9223372036854775809", -9223372036854775809.0},
      {"1.7976931348623157e308", 1.7976931348623157e308},
      {"5e-324", 5e-324},
      {"-1e-400", -0.0},
  };
  for (const auto& c : doubles) {
    auto v = parsed(c.text);
    ASSERT_TRUE(v.is_double()) << c.text;
    EXPECT_EQ(v.as_double(), c.value) << c.text;
    // EXPECT_EQ treats -0.0 as equal to 0.0, so the sign bit needs its own check.
    EXPECT_EQ(std::signbit(v.as_double()), std::signbit(c.value)) << c.text;
  }
}

TEST(JsonParse, DuplicateKeysAtAnyDepth) {
  const char* dups[] = {
      R"({"a":1,"a":2})",
      R"({"a":1,"\u0061":2})",
      R"([{"x":{"b":1,"b":[1]}}])",
      R"({"a":{"a":1},"b":[{"c":1},{"c":1,"d":2,"c":3}]})",
  };
  for (const char* t : dups) {
    auto r = json::parse(t);
    ASSERT_FALSE(r) << t;
    EXPECT_EQ(r.error().kind, json::ErrorKind::duplicate_key) << t;
    EXPECT_TRUE(json::is_shape_error(r.error().kind));
  }
  EXPECT_NE(json::parse(R"({"b":1,"b":2})").error().message.find("`b`"), std::string::npos);
  // Not well-formed wins over a repeated key.
  EXPECT_EQ(json::parse(R"({"a":1,"a":2,})").error().kind, json::ErrorKind::malformed);
  // The same key in sibling objects is fine.
  EXPECT_TRUE(json::parse(R"([{"a":1},{"a":2}])"));
}

TEST(JsonParse, DepthBound) {
  // max_depth levels of arrays or of objects are accepted and one more gives too_deep, which is
  // not a shape error. A million unclosed brackets also report too_deep rather than malformed, so
  // the bound trips before the missing closers are noticed.
  const auto nested = [](std::size_t depth, bool objects) {
    std::string s;
    for (std::size_t i = 0; i < depth; ++i) s += objects ? "{\"k\":" : "[";
    s += "1";
    for (std::size_t i = 0; i < depth; ++i) s += objects ? "}" : "]";
    return s;
  };
  for (bool objects : {false, true}) {
    EXPECT_TRUE(json::parse(nested(128, objects)));
    EXPECT_TRUE(json::parse(nested(json::max_depth, objects)));
    auto deep = json::parse(nested(json::max_depth + 1, objects));
    ASSERT_FALSE(deep);
    EXPECT_EQ(deep.error().kind, json::ErrorKind::too_deep);
    EXPECT_FALSE(json::is_shape_error(deep.error().kind));
  }
  auto huge = json::parse(std::string(1'000'000, '['));
  ASSERT_FALSE(huge);
  EXPECT_EQ(huge.error().kind, json::ErrorKind::too_deep);

  auto v = parsed(nested(json::max_depth, false));
  std::size_t depth = 0;
  // Walking first elements counts the nesting in the built tree, confirming that it really holds
  // max_depth arrays.
  for (const boost::json::value* p = &v; p->is_array(); p = &p->as_array().at(0)) ++depth;
  EXPECT_EQ(depth, json::max_depth);
}

TEST(JsonParse, BuildsTheTree) {
  auto v = parsed(R"({"b":[1,"two",{"c":null}],"a":{}})");
  const auto& o = v.as_object();
  ASSERT_EQ(o.size(), 2u);
  EXPECT_EQ(o.begin()->key(), "b");  // input order kept
  const auto& b = o.at("b").as_array();
  ASSERT_EQ(b.size(), 3u);
  EXPECT_EQ(b[0].as_int64(), 1);
  EXPECT_EQ(b[1].as_string(), "two");
  EXPECT_TRUE(b[2].as_object().at("c").is_null());
  EXPECT_TRUE(o.at("a").as_object().empty());
}

// ---- read ----

TEST(JsonRead, ObjectFormWithDefaultsAndUnknownKeys) {
  // Unknown keys are skipped whatever their contents. The second id, in upper case without
  // hyphens, reads as the same UUID as the first.
  auto r = read_text<records::Push>(std::string(R"({"zzz":[1,{"q":2}],"changes":[{"id":")") + uuid_a +
                                    R"(","blob":"b1","version":3},{"id":"0F8FAD5BD9CB469FA16570867728950E","blob":"b2","version":null}]})");
  ASSERT_TRUE(r) << r.error();
  ASSERT_EQ(r->changes.size(), 2u);
  EXPECT_EQ(util::to_string(r->changes[0].id), uuid_a);
  EXPECT_EQ(r->changes[0].blob, "b1");
  EXPECT_EQ(r->changes[0].version, 3);
  EXPECT_EQ(r->changes[1].id, r->changes[0].id);
  EXPECT_EQ(r->changes[1].version, std::nullopt);
  EXPECT_EQ(r->note, "x");
  EXPECT_EQ(r->since, std::nullopt);
  EXPECT_EQ(r->limit, 7);

  auto given = read_text<records::Push>(R"({"changes":[],"note":"n","since":-4,"limit":null})");
  ASSERT_TRUE(given) << given.error();
  EXPECT_EQ(given->note, "n");
  EXPECT_EQ(given->since, -4);
  EXPECT_EQ(given->limit, std::nullopt);  // null still means none for a defaulted optional
}

TEST(JsonRead, Refusals) {
  // Messages follow the pattern kind, then "expected X, found Y", then "at" and a path that uses
  // dots for fields and [i] for elements; errors at the root carry no path. A float where an
  // integer is expected is a type error, while an integer out of range is a value error. Numbers
  // and booleans are quoted in the message, strings are not. The array form needs at least the
  // required fields and at most all fields.
  const std::string good_change = std::string(R"({"id":")") + uuid_a + R"(","blob":"b"})";
  struct Case {
    std::string text;
    std::string message;
  };
  const Case cases[] = {
      {"{}", "missing field `changes`"},
      {R"({"changes":null})", "invalid type: expected an array, found null at `changes`"},
      {R"({"changes":[],"note":null})", "invalid type: expected a string, found null at `note`"},
      {R"({"changes":[],"since":"5"})", "invalid type: expected a 64-bit integer, found a string at `since`"},
      {R"({"changes":[],"limit":2.5})",
       "invalid type: expected a 32-bit integer, found floating-point number `2.5` at `limit`"},
      {R"({"changes":[],"limit":3000000000})",
       "invalid value: expected a 32-bit integer, found integer `3000000000` at `limit`"},
      {R"({"changes":[)" + good_change + R"(,{"id":")" + uuid_a + R"(","blob":5}]})",
       "invalid type: expected a string, found integer `5` at `changes[1].blob`"},
      {R"({"changes":[{"id":")" + std::string(uuid_a) + R"("}]})", "missing field `blob` at `changes[0]`"},
      {R"({"changes":[{"id":"nope","blob":""}]})", "invalid value: expected a UUID, found a string at `changes[0].id`"},
      {R"({"changes":[{"id":7,"blob":""}]})",
       "invalid type: expected a UUID string, found integer `7` at `changes[0].id`"},
      {"5", "invalid type: expected an object or an array, found integer `5`"},
      {"\"x\"", "invalid type: expected an object or an array, found a string"},
      {"[]", "invalid length: expected at least 1 element, found 0"},
      {R"([[],"n",1,2,3])", "invalid length: expected at most 4 elements, found 5"},
      {R"([[],null])", "invalid type: expected a string, found null at `note`"},
      {R"([[[")" + std::string(uuid_a) + R"("]]])", "invalid length: expected at least 2 elements, found 1 at `changes[0]`"},
      {R"({"changes":[],"since":true})", "invalid type: expected a 64-bit integer, found boolean `true` at `since`"},
  };
  for (const auto& c : cases) {
    auto r = read_text<records::Push>(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error(), c.message) << c.text;
  }
}

TEST(JsonRead, ArrayForm) {
  // Array elements map to fields in declaration order, and nested records may use the array form
  // too.
  auto full = read_text<records::Push>(std::string(R"([[[")") + uuid_a + R"(","b",9]],"n",5,6])");
  ASSERT_TRUE(full) << full.error();
  ASSERT_EQ(full->changes.size(), 1u);
  EXPECT_EQ(full->changes[0].blob, "b");
  EXPECT_EQ(full->changes[0].version, 9);
  EXPECT_EQ(full->note, "n");
  EXPECT_EQ(full->since, 5);
  EXPECT_EQ(full->limit, 6);

  // Trailing optional or defaulted fields may be left out, at the top level and inside changes.
  auto trailing = read_text<records::Push>(std::string(R"([[[")") + uuid_a + R"(","b"]]])");
  ASSERT_TRUE(trailing) << trailing.error();
  EXPECT_EQ(trailing->changes[0].version, std::nullopt);
  EXPECT_EQ(trailing->note, "x");
  EXPECT_EQ(trailing->limit, 7);

  auto nulls = read_text<records::Push>(R"([[],"n",null,null])");
  ASSERT_TRUE(nulls) << nulls.error();
  EXPECT_EQ(nulls->limit, std::nullopt);

  EXPECT_FALSE(read_text<records::Gap>("[1]"));
  EXPECT_FALSE(read_text<records::Gap>("[1,false]"));
  auto gap = read_text<records::Gap>(R"([1,false,"c"])");
  ASSERT_TRUE(gap) << gap.error();
  EXPECT_FALSE(gap->b);
  EXPECT_TRUE(read_text<records::Gap>(R"({"a":1,"c":""})")->b);

  EXPECT_EQ(read_text<Pair>(R"(["l"])")->right, 0);
  EXPECT_EQ(read_text<Pair>(R"({"left":"l","right":4})")->right, 4);
  EXPECT_EQ(read_text<Pair>("{}").error(), "missing field `left`");

  // Any keys are allowed for a record with no fields, but its array form takes no elements.
  EXPECT_TRUE(read_text<records::Empty>(R"({"any":1})"));
  EXPECT_TRUE(read_text<records::Empty>("[]"));
  EXPECT_FALSE(read_text<records::Empty>("[1]"));
  EXPECT_EQ(json::write(records::Empty{}), "{}");
}

TEST(JsonRead, IntegerTypesAndRanges) {
  // Integer targets refuse every value stored as double, even "3.0" and "1e2". double accepts
  // every number kind. Strings, booleans and null are never numbers. Each row gives the expected
  // outcome for int32, int64, uint16, uint32, uint64 and double.
  struct Case {
    const char* text;
    bool i32, i64, u16, u32, u64, dbl;
  };
  const Case cases[] = {
      {"0", true, true, true, true, true, true},
      {"-1", true, true, false, false, false, true},
      {"65535", true, true, true, true, true, true},
      {"65536", true, true, false, true, true, true},
      {"2147483647", true, true, false, true, true, true},
      {"2147483648", false, true, false, true, true, true},
      {"-2147483648", true, true, false, false, false, true},
      {"-2147483649", false, true, false, false, false, true},
      {"3000000000", false, true, false, true, true, true},
      {"4294967296", false, true, false, false, true, true},
      {"9223372036854775807", false, true, false, false, true, true},
      {"9223372036854775808", false, false, false, false, true, true},
      {"18446744073709551615", false, false, false, false, true, true},
      {"18446744073709551616", false, false, false, false, false, true},
      {"-9223372036854775808", false, true, false, false, false, true},
      {"2.5", false, false, false, false, false, true},
      {"1e2", false, false, false, false, false, true},
      {"3.0", false, false, false, false, false, true},
      {"\"1\"", false, false, false, false, false, false},
      {"true", false, false, false, false, false, false},
      {"null", false, false, false, false, false, false},
  };
  for (const auto& c : cases) {
    auto v = parsed(c.text);
    EXPECT_EQ(json::read<std::int32_t>(v).ok(), c.i32) << c.text;
    EXPECT_EQ(json::read<std::int64_t>(v).ok(), c.i64) << c.text;
    EXPECT_EQ(json::read<std::uint16_t>(v).ok(), c.u16) << c.text;
    EXPECT_EQ(json::read<std::uint32_t>(v).ok(), c.u32) << c.text;
    EXPECT_EQ(json::read<std::uint64_t>(v).ok(), c.u64) << c.text;
    EXPECT_EQ(json::read<double>(v).ok(), c.dbl) << c.text;
  }
  EXPECT_EQ(*json::read<std::int32_t>(parsed("-2147483648")), std::numeric_limits<std::int32_t>::min());
  EXPECT_EQ(*json::read<std::uint64_t>(parsed("18446744073709551615")), std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(*json::read<double>(parsed("3")), 3.0);
  // Unsigned targets say "unsigned" in their message and show the value found.
  EXPECT_EQ(json::read<std::uint32_t>(parsed("-1")).error(),
            "invalid value: expected an unsigned 32-bit integer, found integer `-1`");
}

TEST(JsonRead, MapsValuesAndUuids) {
  // Map entries are checked one by one, and a failing entry gets a path such as ports.b. A raw
  // value field compares equal to the same text parsed on its own.
  auto bag = read_text<records::Bag>(R"({"ports":{"ssh":22,"https":443},"extra":{"z":[1,{"y":null}]}})");
  ASSERT_TRUE(bag) << bag.error();
  EXPECT_EQ(bag->ports, (std::map<std::string, std::uint16_t>{{"https", 443}, {"ssh", 22}}));
  EXPECT_EQ(bag->extra, parsed(R"({"z":[1,{"y":null}]})"));
  EXPECT_EQ(bag->ratio, 0.0);

  auto null_extra = read_text<records::Bag>(R"({"ports":{},"extra":null,"ratio":1})");
  ASSERT_TRUE(null_extra) << null_extra.error();
  EXPECT_TRUE(null_extra->extra.is_null());
  EXPECT_EQ(null_extra->ratio, 1.0);

  EXPECT_EQ(read_text<records::Bag>(R"({"ports":{}})").error(), "missing field `extra`");
  EXPECT_EQ(read_text<records::Bag>(R"({"ports":{"a":1,"b":70000},"extra":1})").error(),
            "invalid value: expected an unsigned 16-bit integer, found integer `70000` at `ports.b`");
  EXPECT_EQ(read_text<records::Bag>(R"({"ports":[],"extra":1})").error(),
            "invalid type: expected an object, found an array at `ports`");

  // Braces, a urn:uuid: prefix and the bare 32-digit form all read as the same UUID; 31 digits are
  // refused.
  for (const char* form : {"\"{0F8FAD5B-D9CB-469F-A165-70867728950E}\"", "\"urn:uuid:0f8fad5b-d9cb-469f-a165-70867728950e\"",
                           "\"0f8fad5bd9cb469fa16570867728950e\""}) {
    auto id = json::read<Uuid>(parsed(form));
    ASSERT_TRUE(id) << form;
    EXPECT_EQ(util::to_string(*id), uuid_a);
  }
  EXPECT_FALSE(json::read<Uuid>(parsed("\"0f8fad5b-d9cb-469f-a165-70867728950\"")));
}

TEST(JsonRead, DecodeClassifiesFailures) {
  // The value field is written only after decode has returned, checking that it is still usable
  // then.
  auto ok = json::decode<records::Bag>(R"({"ports":{"a":1},"extra":{"deep":["kept after the arena is gone"]}})");
  ASSERT_TRUE(ok) << ok.error().message;
  EXPECT_EQ(json::write(ok->extra), R"({"deep":["kept after the arena is gone"]})");

  struct Case {
    const char* text;
    json::ErrorKind kind;
  };
  // decode reports malformed for bad text and wrong_shape for both a repeated key and a missing
  // field.
  const Case cases[] = {
      {"{", json::ErrorKind::malformed},
      {"", json::ErrorKind::malformed},
      {R"({"ports":{},"extra":1,"extra":2})", json::ErrorKind::wrong_shape},
      {R"({"ports":{}})", json::ErrorKind::wrong_shape},
  };
  for (const auto& c : cases) {
    auto r = json::decode<records::Bag>(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().kind, c.kind) << c.text;
  }
}

TEST(JsonRead, DecodeKeepsTheLastValueOfARepeatedKeyOnlyInAMap) {
  // Inside a map-typed field, repeated keys are allowed and the last one wins, even when it is
  // spelled with an escape. Record fields, records inside lists or maps, and raw value fields
  // refuse a repeat with "duplicate field" and no path.
  const std::string change = R"({"id":")" + std::string(uuid_a) + R"(","blob":"b","version":1})";
  auto ok = json::decode<records::Mapped>(R"({"names":{"ops":"viewer","b":"x","ops":"admin","\u006fps":"editor"},)"
                                          R"("by_name":{"c":)" + change + R"(,"c":{"id":")" + uuid_a +
                                          R"(","blob":"last","version":null}}})");
  ASSERT_TRUE(ok) << ok.error().message;
  EXPECT_EQ(ok->names, (std::map<std::string, std::string>{{"b", "x"}, {"ops", "editor"}}));
  ASSERT_EQ(ok->by_name.size(), 1u);
  EXPECT_EQ(ok->by_name.at("c").blob, "last");
  EXPECT_FALSE(ok->by_name.at("c").version);

  struct Case {
    std::string text;
    const char* message;
  };
  const Case refused[] = {
      {R"({"names":{},"names":{}})", "duplicate field `names`"},
      {R"({"list":[)" + change + "," + R"({"id":"x","blob":"b","blob":"c","version":1}]})",
       "duplicate field `blob`"},
      {R"({"by_name":{"k":{"blob":"b","blob":"c"}}})", "duplicate field `blob`"},
      {R"({"kept":{"a":[{"z":1,"z":2}]}})", "duplicate field `z`"},
  };
  for (const Case& c : refused) {
    auto r = json::decode<records::Mapped>(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_TRUE(json::is_shape_error(r.error().kind)) << c.text;
    EXPECT_EQ(r.error().message, c.message) << c.text;
  }
  // Text that is not well-formed still fails as such.
  EXPECT_EQ(json::decode<records::Mapped>(R"({"names":{"a":"1","a":"2"},})").error().kind, json::ErrorKind::malformed);
}

// ---- write ----

TEST(JsonWrite, RecordsInDeclarationOrder) {
  // Record fields come out in declaration order and std::map keys in sorted order. Raw values are
  // re-sorted by key at every depth. nullopt is written as null, the time with its millisecond
  // fraction, a whole double with ".0" and the uint64 maximum exactly.
  records::Answer a;
  a.name = "n";
  a.id = *util::parse_uuid(uuid_a);
  a.items.push_back({*util::parse_uuid(uuid_a), "b", 4});
  a.items.push_back({*util::parse_uuid(uuid_a), "c", std::nullopt});
  a.flags = {{"b", true}, {"a", false}};
  a.wrapped = parsed(R"({"k":{"y":1,"x":[{"b":2,"a":1}]},"alg":"x"})");
  a.at = util::SysTime(seconds(1'781'540'102) + milliseconds(120));
  a.score = 100.0;
  a.big = std::numeric_limits<std::uint64_t>::max();
  EXPECT_EQ(json::write(a),
            std::string(R"({"name":"n","id":")") + uuid_a + R"(","missing":null,"items":[{"id":")" + uuid_a +
                R"(","blob":"b","version":4},{"id":")" + uuid_a +
                R"(","blob":"c","version":null}],"flags":{"a":false,"b":true},)"
                R"("wrapped":{"alg":"x","k":{"x":[{"a":1,"b":2}],"y":1}},"at":"2026-06-15T16:15:02.120Z",)"
                R"("score":100.0,"big":18446744073709551615})");
}

TEST(JsonWrite, ScalarsAndContainers) {
  EXPECT_EQ(json::write(true), "true");
  EXPECT_EQ(json::write(std::int32_t{-5}), "-5");
  EXPECT_EQ(json::write(std::numeric_limits<std::int64_t>::min()), "-9223372036854775808");
  EXPECT_EQ(json::write(std::optional<int>()), "null");
  EXPECT_EQ(json::write(std::vector<std::optional<int>>{1, std::nullopt}), "[1,null]");
  EXPECT_EQ(json::write(std::vector<int>{}), "[]");
  EXPECT_EQ(json::write(std::map<std::string, int>{}), "{}");
  // Keys sort by bytes: upper case before lower case, a prefix before its extensions, and
  // multi-byte keys after ASCII.
  EXPECT_EQ(json::write(std::map<std::string, int>{{"\xc3\xa9", 1}, {"b", 2}, {"B", 3}, {"ba", 4}}),
            "{\"B\":3,\"b\":2,\"ba\":4,\"\xc3\xa9\":1}");
  EXPECT_EQ(json::write(Pair{"l", 2}), R"({"left":"l","right":2})");
  EXPECT_EQ(json::write(std::string_view("sv")), R"("sv")");

  std::string out = "[";
  // write_to appends to an existing string, so callers can build a larger document around it.
  json::write_to(out, 1);
  out += ',';
  json::write_to(out, std::string("s"));
  out += ']';
  EXPECT_EQ(out, R"([1,"s"])");
}

TEST(JsonWrite, ValueKeysSortedByBytesAtEveryDepth) {
  auto v = parsed("{\"b\":1,\"\xc3\xa9\":1,\"a\":{\"d\":[{\"z\":1,\"y\":[{\"n\":1,\"m\":2}]}],\"c\":null},"
                  "\"z\":2,\"Z\":3,\"ab\":0,\"\":-1,\"~\":1.5e300}");
  // The empty key sorts first, and "~" sorts before the multi-byte key, so bytes are compared as
  // unsigned.
  EXPECT_EQ(json::write(v), "{\"\":-1,\"Z\":3,\"a\":{\"c\":null,\"d\":[{\"y\":[{\"m\":2,\"n\":1}],\"z\":1}]},\"ab\":0,"
                            "\"b\":1,\"z\":2,\"~\":1.5e300,\"\xc3\xa9\":1}");
  EXPECT_EQ(json::write(parsed(" [ 1 , { } , [ ] , \"\" , null ] ")), R"([1,{},[],"",null])");
  EXPECT_EQ(json::write(parsed("18446744073709551615")), "18446744073709551615");

  boost::json::object o;
  o["y"] = 1;
  o["x"] = boost::json::array{2, "s"};
  EXPECT_EQ(json::write(o), R"({"x":[2,"s"],"y":1})");
}

TEST(JsonWrite, StringEscaping) {
  const std::string in = std::string("q\"b\\s\b\f\n\r\t\x01\x1f\x7f/\xc3\xa9\xf0\x9f\x98\x80") + '\0' + "end";
  EXPECT_EQ(json::write(in), "\"q\\\"b\\\\s\\b\\f\\n\\r\\t\\u0001\\u001f\x7f/\xc3\xa9\xf0\x9f\x98\x80\\u0000end\"");
  EXPECT_EQ(json::write(std::string("\x1b")), R"("\u001b")");
  EXPECT_EQ(json::write(std::string()), R"("")");
  EXPECT_EQ(*json::parse(json::write(in))->if_string(), in);
}

TEST(JsonWrite, Doubles) {
  struct Case {
    double value;
    const char* text;
  };
  // Output uses the shortest digits that round-trip, with ".0" added to whole values. Plain
  // notation covers values from 0.00001 up to 1e15, and exponent form is used from 1e16 upward and
  // at 1e-6 and below, with no '+' or leading zeros in the exponent. NaN and both infinities are
  // written as null.
  const Case cases[] = {
      {2.5, "2.5"},
      {100.0, "100.0"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {1.0, "1.0"},
      {-3.0, "-3.0"},
      {0.1, "0.1"},
      {123.456, "123.456"},
      {1e21, "1e21"},
      {1e-7, "1e-7"},
      {1.5e-7, "1.5e-7"},
      {1e15, "1000000000000000.0"},
      {1e16, "1e16"},
      {1.2345678901234568e17, "1.2345678901234568e17"},
      {0.0001, "0.0001"},
      {0.00001, "0.00001"},
      {0.000001, "1e-6"},
      {-1.5e300, "-1.5e300"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e308"},
      {0.30000000000000004, "0.30000000000000004"},
      {std::numeric_limits<double>::quiet_NaN(), "null"},
      {std::numeric_limits<double>::infinity(), "null"},
      {-std::numeric_limits<double>::infinity(), "null"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(json::write(c.value), c.text) << c.text;
    if (std::isfinite(c.value)) {
      EXPECT_EQ(parsed(c.text).as_double(), c.value) << c.text;
    }
  }
}

// ---- time ----

TEST(JsonTime, FormatFractionDigits) {
  const util::SysTime base(seconds(1'781'547'302));  // 2026-06-15T18:15:02Z
  // The fraction is dropped when zero. Otherwise it has three digits when the time is a whole
  // number of milliseconds, and six digits otherwise. A time one microsecond before the epoch
  // falls in the previous second, and the earliest_time and latest_time bounds format with
  // four-digit years.
  struct Case {
    util::SysTime::duration plus;
    const char* text;
  };
  const Case cases[] = {
      {microseconds(0), "2026-06-15T18:15:02Z"},
      {milliseconds(120), "2026-06-15T18:15:02.120Z"},
      {milliseconds(500), "2026-06-15T18:15:02.500Z"},
      {microseconds(1), "2026-06-15T18:15:02.000001Z"},
      {microseconds(123456), "2026-06-15T18:15:02.123456Z"},
      {microseconds(120100), "2026-06-15T18:15:02.120100Z"},
      {microseconds(999'999), "2026-06-15T18:15:02.999999Z"},
      {milliseconds(1), "2026-06-15T18:15:02.001Z"},
  };
  for (const auto& c : cases) EXPECT_EQ(json::format_time(base + c.plus), c.text);
  EXPECT_EQ(json::format_time(util::SysTime{}), "1970-01-01T00:00:00Z");
  EXPECT_EQ(json::format_time(util::SysTime{} - microseconds(1)), "1969-12-31T23:59:59.999999Z");
  EXPECT_EQ(json::format_time(util::SysTime(sys_days(year{2024} / 2 / 29))), "2024-02-29T00:00:00Z");
  EXPECT_EQ(json::write(std::optional<util::SysTime>(base)), "\"2026-06-15T18:15:02Z\"");
  EXPECT_EQ(json::format_time(util::earliest_time), "0001-01-01T00:00:00Z");
  EXPECT_EQ(json::format_time(util::latest_time), "9999-12-31T23:59:59.999999Z");
}

}  // namespace
