// Arbitrary reply bodies through the decoders of the account service's records: they
// must never crash, every failure must have a text, and an error body's message is
// none or text.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "orb/proto/account_records.h"
#include "orb/proto/utf8.h"

namespace {

template <class Decoded>
void check(const Decoded& decoded) {
  if (!decoded && (decoded.error().reason.empty() ||
                   !orb::proto::utf8_is_valid(decoded.error().display()))) {
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  namespace proto = orb::proto;
  check(proto::auth_response_from_body(body));
  check(proto::token_response_from_body(body));
  check(proto::server_device_info_from_body(body));
  check(proto::device_list_response_from_body(body));
  check(proto::device_owner_body_from_body(body));
  check(proto::contact_info_from_body(body));
  check(proto::contact_list_response_from_body(body));
  check(proto::search_result_from_body(body));
  check(proto::diag_upload_response_from_body(body));
  const auto error = proto::error_body_from_body(body);
  check(error);
  if (error && error->message && !proto::utf8_is_valid(*error->message)) std::abort();
  return 0;
}
