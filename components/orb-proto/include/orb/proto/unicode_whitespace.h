// Unicode White_Space trimmed from both ends of UTF-8 text: the clients trim every line
// the service sends before decoding it, and the command line trims what users type. A
// byte that does not start valid UTF-8 is never white space, so trimming never cuts
// into or past one.
#pragma once

#include <string_view>

namespace orb::proto {

std::string_view trim_unicode_whitespace(std::string_view text);

}  // namespace orb::proto
