// The argument readers over any JSON the page can send: every reader either yields its
// value or one error text naming the key, and never throws.
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>

#include "orb/gui/commands/command_args.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace orb::gui;
  nlohmann::json args = nlohmann::json::parse(std::string(reinterpret_cast<const char*>(data), size), nullptr, false);
  if (args.is_discarded()) return 0;
  windows::CommandCall call;
  call.command = "send_files";
  call.args = std::move(args);
  const auto named = [](const std::string& error, const char* key) {
    if (error.find(std::string("`") + key + "`") == std::string::npos) std::abort();
  };
  for (const char* key : {"filePaths", "deviceId", "savePath", "enabled", "a"}) {
    if (auto text = commands::arg_text(call, key); !text) named(text.error(), key);
    if (auto optional = commands::arg_optional_text(call, key); !optional) named(optional.error(), key);
    if (auto list = commands::arg_text_list(call, key); !list) named(list.error(), key);
    if (auto flag = commands::arg_bool(call, key); !flag) named(flag.error(), key);
    if (auto id = commands::arg_uuid(call, key); !id) named(id.error(), key);
    if (auto text = commands::arg_text(call, key)) (void)commands::parse_id_text(*text);
  }
  return 0;
}
