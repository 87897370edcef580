#pragma once
#include <string>
#include <string_view>

namespace tessaran::util {

// A text as messages quote an outside value: in double quotes, with `"` and `\` escaped by a
// backslash, NUL, tab, CR and LF as \0 \t \r \n, other non-printable code points (controls,
// format characters, separators other than the space, unassigned; a combining mark at the start)
// as \u{hex}, and everything else unchanged. A byte that is not UTF-8 is shown as \u{fffd}.
std::string debug_quoted(std::string_view text);

}  // namespace tessaran::util
