// The staging folders where texts and clipboard items live as files while they
// are received or sent: "veltrino-{kind}-{transfer id}" for incoming ones and
// "veltrino-text-out-{fresh id}" for an outgoing text, all below the share
// module's staging folder.
#pragma once

#include <filesystem>
#include <span>
#include <string_view>
#include <tl/expected.hpp>

#include "orb/proto/io_error.h"
#include "orb/proto/uuid.h"

namespace orb::share {

inline constexpr std::string_view kOutgoingTextFileName = ".veltrino-clipboard";

// `base`/"veltrino-{kind}-{id}"; creates nothing.
std::filesystem::path staging_dir_name(const std::filesystem::path& base, std::string_view kind,
                                       const proto::Uuid& id);

// Creates "veltrino-text-out-{fresh random id}" below `staging` (with any missing
// parents), writes the text's bytes to ".veltrino-clipboard" in it and returns that
// file's path. Blocking; a failure is the system's error, and a folder already
// created stays.
tl::expected<std::filesystem::path, proto::IoError> share_text_staging_path(
    const std::filesystem::path& staging, std::span<const std::uint8_t> text);

}  // namespace orb::share
