#pragma once
#include <optional>

#include "util/bytes.hpp"

namespace tessaran::util {

// RFC 4648 alphabet (A-Z, 2-7), no padding.
std::string base32_encode(ByteView bytes);

// Upper-case RFC 4648 alphabet only, no padding, no white space. Bits left over after the last whole
// byte are dropped, as authenticator apps do, so any length decodes; none for a character outside
// the alphabet.
std::optional<Bytes> base32_decode(std::string_view text);

}  // namespace tessaran::util
