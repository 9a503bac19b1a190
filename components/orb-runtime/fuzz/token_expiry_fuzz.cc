// Arbitrary token texts through access_token_expiry: it must never crash, and a token
// with other than three segments never has an expiry.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "orb/runtime/session_refresh.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view token(reinterpret_cast<const char*>(data), size);
  const auto expiry = orb::runtime::access_token_expiry(token);
  if (expiry && std::count(token.begin(), token.end(), '.') != 2) std::abort();
  return 0;
}
