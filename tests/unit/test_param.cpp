/*
 * Checks that pg::Param encodes vectors of byte strings, 64-bit integers and booleans as
 * PostgreSQL binary one-dimensional arrays. read_array decodes the big-endian header and the
 * length-prefixed elements, so each test can compare the array and element type OIDs and every
 * element's exact bytes.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "pg/param.hpp"

using namespace tessaran;

namespace {

// A one-dimensional binary array read back: the element type and each element's bytes.
struct Array {
  pg::Oid element_type = 0;
  std::vector<std::string> elements;
};

// Reads four bytes at `at` as a big-endian unsigned value; s.at throws on a short buffer, so a
// truncated encoding fails the test instead of reading past the end.
std::uint32_t be32(const std::string& s, std::size_t at) {
  std::uint32_t v = 0;
  for (std::size_t i = 0; i < 4; ++i) v = (v << 8) | static_cast<unsigned char>(s.at(at + i));
  return v;
}

// The layout read is: dimension count, a has-nulls flag, the element OID, then for one dimension
// its length and lower bound, then each element as a 4-byte length followed by its bytes. An empty
// array stops after the first 12 bytes.
Array read_array(const pg::Param& p) {
  EXPECT_TRUE(p.is_binary());
  const std::string bytes(p.data(), static_cast<std::size_t>(p.length()));
  Array out;
  const std::uint32_t dims = be32(bytes, 0);
  EXPECT_EQ(be32(bytes, 4), 0u) << "no NULLs";
  out.element_type = be32(bytes, 8);
  std::size_t at = 12;
  std::uint32_t count = 0;
  if (dims == 1) {
    count = be32(bytes, 12);
    EXPECT_EQ(be32(bytes, 16), 1u) << "lower bound";
    at = 20;
  } else {
    EXPECT_EQ(dims, 0u);
  }
  for (std::uint32_t i = 0; i < count; ++i) {
    const std::uint32_t n = be32(bytes, at);
    out.elements.push_back(bytes.substr(at + 4, n));
    at += 4 + n;
  }
  // Every byte must be consumed, so extra or missing data shows up here.
  EXPECT_EQ(at, bytes.size()) << "trailing bytes";
  return out;
}

}  // namespace

TEST(PgParam, BinaryArraysCarryEachElementWithItsLength) {
  const Bytes empty, one{0x00}, some{0xde, 0xad, 0x00, 0xbe, 0xef};
  const pg::Param blobs(std::vector<ByteView>{some, empty, one});
  EXPECT_EQ(blobs.type(), pg::oid::bytea_array);
  auto a = read_array(blobs);
  EXPECT_EQ(a.element_type, pg::oid::bytea);
  EXPECT_EQ(a.elements, (std::vector<std::string>{std::string("\xde\xad\x00\xbe\xef", 5), "", std::string(1, '\0')}));

  // Elements are 8-byte big-endian two's complement: -1 is all 0xff, and INT64_MIN is 0x80
  // followed by seven zero bytes.
  const pg::Param ints(std::vector<std::int64_t>{0, -1, 0x0102030405060708, INT64_MIN});
  EXPECT_EQ(ints.type(), pg::oid::int8_array);
  a = read_array(ints);
  EXPECT_EQ(a.element_type, pg::oid::int8);
  EXPECT_EQ(a.elements, (std::vector<std::string>{std::string(8, '\0'), std::string(8, '\xff'),
                                                  "\x01\x02\x03\x04\x05\x06\x07\x08",
                                                  std::string("\x80\0\0\0\0\0\0\0", 8)}));

  // Each boolean is one byte, 1 or 0.
  const pg::Param flags(std::vector<bool>{true, false});
  EXPECT_EQ(flags.type(), pg::oid::bool_array);
  a = read_array(flags);
  EXPECT_EQ(a.element_type, pg::oid::boolean);
  EXPECT_EQ(a.elements, (std::vector<std::string>{"\x01", std::string(1, '\0')}));
}

TEST(PgParam, AnEmptyArrayHasNoDimension) {
  const pg::Param none(std::vector<std::int64_t>{});
  // 12 bytes is just the three header words: zero dimensions, the flag and the element OID.
  ASSERT_EQ(none.length(), 12);
  EXPECT_FALSE(none.is_null());
  auto a = read_array(none);
  EXPECT_EQ(a.element_type, pg::oid::int8);
  EXPECT_TRUE(a.elements.empty());
}
