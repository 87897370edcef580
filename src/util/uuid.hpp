#pragma once
#include <boost/uuid/uuid.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace tessaran {
using Uuid = boost::uuids::uuid;
}

namespace tessaran::util {

// Accepts the hyphenated form, 32 plain hex digits, the braced form and the "urn:uuid:" form; hex in either case.
std::optional<Uuid> parse_uuid(std::string_view text);
// Lower-case hyphenated.
std::string to_string(const Uuid& id);
Uuid random_uuid();
Uuid uuid_v5(const Uuid& name_space, std::string_view name);

}  // namespace tessaran::util
