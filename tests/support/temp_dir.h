// A fresh, empty folder for one test (mode 0700, under /tmp), removed with
// everything in it when the object goes. The path is canonical, so it compares
// equal to what a child process resolves it to. A machine that cannot create a
// folder in /tmp cannot run these tests at all: creation failure aborts with a
// message rather than handing back a path that is not there.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace orb::test {

class TempDir {
 public:
  // `prefix` starts the folder's name ("prefix-XXXXXX"); keep it short, since
  // socket paths inside it must fit in 107 bytes.
  explicit TempDir(std::string_view prefix = "veltrino-test");
  // The same under `parent` instead of /tmp (a benchmark's data on /dev/shm).
  TempDir(const std::filesystem::path& parent, std::string_view prefix);
  TempDir(TempDir&& other) noexcept;
  TempDir& operator=(TempDir&& other) noexcept;
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir();

  const std::filesystem::path& path() const { return path_; }

  // path() / relative.
  std::filesystem::path operator/(const std::filesystem::path& relative) const {
    return path_ / relative;
  }

  // The names of the entries directly inside, sorted.
  std::vector<std::string> entry_names() const;

 private:
  void remove();

  std::filesystem::path path_;
};

}  // namespace orb::test
