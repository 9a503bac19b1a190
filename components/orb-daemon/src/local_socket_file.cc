/*
 * Prepares the place where a local socket lives: a folder private to the current user, and a bound
 * socket file inside it. ipc_socket_listen calls the folder step first, then the bind, and only
 * then starts listening.
 */
#include "local_socket_file.h"

#include <fmt/format.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "local_socket_path.h"
#include "orb/proto/private_folders.h"
#include "orb/proto/unique_fd.h"

namespace orb::daemon {
namespace {

std::string errno_text(int error) {
  return std::system_category().message(error);
}

// Whether something accepts connections on the socket file right now.
bool socket_is_live(const sockaddr* address, socklen_t address_size) {
  proto::UniqueFd probe(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!probe) return false;
  return ::connect(probe.get(), address, address_size) == 0;
}

}  // namespace

tl::expected<void, std::string> local_socket_folder_make_private(
    const std::filesystem::path& folder) {
  if (const int error = proto::make_private_folders(folder); error != 0) {
    return tl::unexpected(fmt::format("create {}: {}", folder.string(), errno_text(error)));
  }
  struct stat info {};
  // lstat does not follow links, so a symbolic link at this path fails the folder check below even
  // when it points to a folder.
  if (::lstat(folder.c_str(), &info) != 0) {
    return tl::unexpected(fmt::format("stat {}: {}", folder.string(), errno_text(errno)));
  }
  if (!S_ISDIR(info.st_mode)) {
    return tl::unexpected(fmt::format("{} is not a folder", folder.string()));
  }
  if (info.st_uid != ::geteuid()) {
    return tl::unexpected(fmt::format("{} belongs to another user", folder.string()));
  }
  // Only group and other bits trigger the chmod: 0755 & 0077 leaves 0055, so the mode becomes
  // 0700, while 0700 leaves 0 and is not touched.
  if ((info.st_mode & 0077) != 0 && ::chmod(folder.c_str(), 0700) != 0) {
    return tl::unexpected(fmt::format("chmod {}: {}", folder.string(), errno_text(errno)));
  }
  return {};
}

tl::expected<int, std::string> local_socket_bind(const std::filesystem::path& path) {
  auto endpoint = local_socket_endpoint(path);
  if (!endpoint) {
    return tl::unexpected("socket path is not usable for a local socket: " + endpoint.error());
  }
  const std::string text = path.string();
  const auto* address = endpoint->data();
  const auto address_size = static_cast<socklen_t>(endpoint->size());

  proto::UniqueFd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!listener) return tl::unexpected(fmt::format("socket: {}", errno_text(errno)));
  // Shared by both attempts: a failed bind leaves the socket unbound, so the same descriptor can
  // be tried again.
  auto bind_once = [&] { return ::bind(listener.get(), address, address_size); };
  if (bind_once() != 0) {
    // Saved at once, because later calls may overwrite errno.
    const int bind_error = errno;
    if (bind_error != EADDRINUSE) {
      return tl::unexpected(fmt::format("bind {}: {}", text, errno_text(bind_error)));
    }
    // EADDRINUSE only says that the path exists, and a socket file outlives its process. A
    // connection attempt tells a listening owner from a leftover file.
    if (socket_is_live(address, address_size)) {
      return tl::unexpected(fmt::format("another process is already listening on {}", text));
    }
    // A socket file left behind by an instance that did not stop in order.
    ::unlink(text.c_str());
    if (bind_once() != 0) {
      return tl::unexpected(fmt::format("bind {}: {}", text, errno_text(errno)));
    }
  }
  // Done before the caller listens, so no connection can be made while the file still has the mode
  // that the umask gave it.
  if (::chmod(text.c_str(), 0600) != 0) {
    return tl::unexpected(fmt::format("chmod {}: {}", text, errno_text(errno)));
  }
  // From here the caller owns the descriptor and must close it; on the error returns above,
  // UniqueFd closes it.
  return listener.release();
}

}  // namespace orb::daemon
