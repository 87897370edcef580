#pragma once
#include <optional>

#include "util/bytes.hpp"

namespace tessaran::util {

// Lower-case hex.
std::string to_hex(ByteView bytes);
inline std::string to_hex(std::string_view s) { return to_hex(as_bytes(s)); }

// Either case; none for an odd length or a non-hex character.
std::optional<Bytes> from_hex(std::string_view text);

}  // namespace tessaran::util
