#include "orb/proto/lock_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

#include "orb/proto/descriptor_io.h"
#include "orb/proto/json_writer.h"
#include "orb/proto/private_folders.h"
#include "orb/proto/process_info.h"
#include "orb/proto/record_reader.h"
#include "orb/proto/utf8.h"

namespace fs = std::filesystem;

namespace orb::proto {
namespace {

std::error_code last_error() {
  return {errno, std::system_category()};
}

bool valid_path(const std::optional<fs::path>& path) {
  return !path || utf8_is_valid(path->native());
}

void append_optional_path(std::string& out, const std::optional<fs::path>& path) {
  if (path) {
    json_append_string(out, path->native());
  } else {
    out.append("null");
  }
}

}  // namespace

std::string lock_owner_pretty_text(const LockOwner& owner) {
  if (!valid_path(owner.socket_path) || !valid_path(owner.exe_path)) return {};
  std::string out;
  out.reserve(128);
  out.append("{\n  \"pid\": ");
  out.append(std::to_string(owner.pid));
  out.append(",\n  \"socket_path\": ");
  append_optional_path(out, owner.socket_path);
  out.append(",\n  \"exe_path\": ");
  append_optional_path(out, owner.exe_path);
  out.append(",\n  \"start_time\": ");
  out.append(owner.start_time ? std::to_string(*owner.start_time) : "null");
  out.append("\n}");
  return out;
}

std::error_code lock_owner_to_pretty_json(const LockOwner& owner, int fd) {
  const std::string text = lock_owner_pretty_text(owner);
  const int error = descriptor_write_all(
      fd, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  if (error != 0) return {error, std::system_category()};
  return {};
}

LockOwner lock_owner_of_current_process(const std::optional<fs::path>& socket_path) {
  LockOwner owner;
  owner.pid = static_cast<std::uint32_t>(::getpid());
  owner.socket_path = socket_path;
  owner.exe_path = current_executable_path();
  owner.start_time = process_start_time(::getpid());
  return owner;
}

LockAcquireOutcome daemon_lock_acquire(const fs::path& data_dir,
                                       const std::optional<fs::path>& socket_path) {
  if (const int error = make_private_folders(data_dir); error != 0) {
    return lock_outcome::Failed{std::error_code(error, std::generic_category())};
  }

  const fs::path lock_path = data_dir / kLockFileName;
  UniqueFd file(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  if (!file) return lock_outcome::Failed{last_error()};

  int locked;
  do {
    locked = ::flock(file.get(), LOCK_EX | LOCK_NB);
  } while (locked != 0 && errno == EINTR);
  if (locked != 0) {
    if (errno == EWOULDBLOCK) {
      file.reset();
      return lock_outcome::Busy{daemon_lock_read_owner_file(lock_path)};
    }
    return lock_outcome::Failed{last_error()};
  }

  // Once the lock is ours, a record that cannot be written only costs other
  // processes the holder's details; the lock itself stays held.
  if (::ftruncate(file.get(), 0) == 0 && ::lseek(file.get(), 0, SEEK_SET) == 0) {
    (void)lock_owner_to_pretty_json(lock_owner_of_current_process(socket_path), file.get());
  }
  return lock_outcome::Acquired{std::move(file)};
}

Decoded<LockOwner> lock_owner_from_json(std::string_view bytes) {
  return record_from_whole_text<LockOwner>(bytes);
}

std::optional<LockOwner> daemon_lock_read_owner_file(const fs::path& lock_file) {
  UniqueFd file(::open(lock_file.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file) return std::nullopt;
  std::string content;
  char chunk[4096];
  while (true) {
    const ssize_t got = ::read(file.get(), chunk, sizeof chunk);
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (got == 0) break;
    content.append(chunk, static_cast<std::size_t>(got));
  }
  auto owner = lock_owner_from_json(content);
  if (!owner) return std::nullopt;
  return std::move(*owner);
}

std::optional<LockOwner> daemon_lock_read_owner(const fs::path& data_dir) {
  return daemon_lock_read_owner_file(data_dir / kLockFileName);
}

bool daemon_lock_is_held(const fs::path& data_dir) {
  const fs::path lock_path = data_dir / kLockFileName;
  UniqueFd file(::open(lock_path.c_str(), O_RDWR | O_CLOEXEC));
  if (!file) return false;
  int locked;
  do {
    locked = ::flock(file.get(), LOCK_EX | LOCK_NB);
  } while (locked != 0 && errno == EINTR);
  if (locked != 0) return errno == EWOULDBLOCK;
  ::flock(file.get(), LOCK_UN);
  return false;
}

}  // namespace orb::proto
