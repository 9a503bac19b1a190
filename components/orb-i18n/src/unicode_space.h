// Trimming of Unicode white space (the White_Space property, so also NBSP,
// ideographic space and the like) for argument names and language codes. A
// byte that does not start valid UTF-8 is never white space, so trimming
// stops at it rather than cutting into it.
#pragma once

#include <string_view>

namespace orb::i18n {

std::string_view trim_unicode_space_start(std::string_view text);
std::string_view trim_unicode_space_end(std::string_view text);
std::string_view trim_unicode_space(std::string_view text);

}  // namespace orb::i18n
