// The strict JSON reader: parse, read into records of every field kind, write back.
#include <boost/json/value.hpp>

#include <cstdint>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "json/json.hpp"

using namespace tessaran;

namespace harness {

struct Inner {
  std::string s;
  std::optional<std::uint32_t> n;
  bool flag = false;
};
TESSARAN_JSON_DESCRIBE(Inner, field("s", &Inner::s), field("n", &Inner::n), defaulted("flag", &Inner::flag));

struct Outer {
  std::int32_t a = 0;
  std::vector<Inner> list;
  std::map<std::string, double> m;
  std::map<std::string, std::int64_t> counts;
  boost::json::value any;
  std::optional<Uuid> id;
  std::optional<std::string> note;
};
TESSARAN_JSON_DESCRIBE(Outer, field("a", &Outer::a), defaulted("list", &Outer::list), defaulted("m", &Outer::m),
                       defaulted("counts", &Outer::counts), defaulted("any", &Outer::any), field("id", &Outer::id),
                       field("note", &Outer::note));

}  // namespace harness

namespace {
void require(bool ok) {
  if (!ok) std::abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto parsed = json::parse(text);
  if (parsed) {
    // Writing is a fixed point: the output parses to an equal value and writes the same again.
    const std::string written = json::write(*parsed);
    auto again = json::parse(written);
    require(again && *again == *parsed && json::write(*again) == written);

    auto record = json::read<harness::Outer>(*parsed);
    if (record) {
      const std::string out = json::write(*record);
      auto back = json::decode<harness::Outer>(out);
      require(back && json::write(*back) == out);
    } else {
      require(!record.error().empty());
    }
    (void)json::read<std::vector<harness::Inner>>(*parsed);
  } else {
    require(!parsed.error().message.empty());
  }
  (void)json::decode<harness::Inner>(text);

  // A body marks repeated keys instead: without any it reads as parse and read do, and what it
  // decodes to writes a text that decodes the same again.
  auto body = json::decode<harness::Outer>(text);
  if (parsed) require(body.ok() == json::read<harness::Outer>(*parsed).ok());
  if (body) {
    const std::string out = json::write(*body);
    auto back = json::decode<harness::Outer>(out);
    require(back && json::write(*back) == out);
  }
  return 0;
}
