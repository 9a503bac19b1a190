// Preloaded into the real veltrino-cli by the exit table: a read from a terminal that
// brings the byte 0x1c (Control+\, a plain byte in raw mode) throws an exception that
// nobody catches, so the program leaves by that way from inside the terminal UI's loop.
#include <dlfcn.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>

namespace {

constexpr char kThrowByte = 0x1c;

template <class Function>
Function next_definition(const char* name) {
  return reinterpret_cast<Function>(::dlsym(RTLD_NEXT, name));
}

void throw_on_the_byte(int fd, const void* buffer, ssize_t got) {
  if (got > 0 && std::memchr(buffer, kThrowByte, static_cast<std::size_t>(got)) != nullptr &&
      ::isatty(fd))
    throw std::runtime_error("thrown on the terminal's input");
}

}  // namespace

extern "C" ssize_t read(int fd, void* buffer, size_t size) {
  using Read = ssize_t (*)(int, void*, size_t);
  static const Read real = next_definition<Read>("read");
  const ssize_t got = real(fd, buffer, size);
  throw_on_the_byte(fd, buffer, got);
  return got;
}

// The fortified form, for a build that uses it.
extern "C" ssize_t __read_chk(int fd, void* buffer, size_t size, size_t buffer_size) {
  using ReadChk = ssize_t (*)(int, void*, size_t, size_t);
  static const ReadChk real = next_definition<ReadChk>("__read_chk");
  const ssize_t got = real(fd, buffer, size, buffer_size);
  throw_on_the_byte(fd, buffer, got);
  return got;
}
