/*
 * Names staging folders and writes outgoing text to a file, so that it has a path like any other
 * file. Each text gets a folder with a random id, which lets the file name stay fixed without two
 * texts meeting.
 */
#include "orb/share/transfer/staging.h"

#include <fcntl.h>

#include <cerrno>
#include <string>
#include <system_error>

#include "orb/proto/descriptor_io.h"
#include "orb/proto/unique_fd.h"

namespace orb::share {

// Only builds the path, as "veltrino-", the kind, "-" and the id below base; nothing is created.
std::filesystem::path staging_dir_name(const std::filesystem::path& base, std::string_view kind,
                                       const proto::Uuid& id) {
  std::string name = "veltrino-";
  name.append(kind).append("-");
  proto::uuid_append_text(name, id);
  return base / name;
}

tl::expected<std::filesystem::path, proto::IoError> share_text_staging_path(
    const std::filesystem::path& staging, std::span<const std::uint8_t> text) {
  std::string folder_name = "veltrino-text-out-";
  proto::uuid_append_text(folder_name, proto::uuid_new_v4());
  const std::filesystem::path folder = staging / folder_name;
  std::error_code error;
  // Also makes the staging folder itself when it is missing.
  std::filesystem::create_directories(folder, error);
  if (error) return tl::unexpected(proto::io_error_from_error_code(error));

  std::filesystem::path file = folder / kOutgoingTextFileName;
  // Mode 0600 lets only the owner read the text. The descriptor is closed on return, so the path
  // handed back can be opened anew.
  proto::UniqueFd out(::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (!out) return tl::unexpected(proto::IoError::from_errno(errno));
  if (const int error = proto::descriptor_write_all(out.get(), text); error != 0) {
    return tl::unexpected(proto::IoError::from_errno(error));
  }
  return file;
}

}  // namespace orb::share
