// A program that takes the terminal like the terminal UI does and then leaves by the
// way named in argv[1], so the restore tests can check the terminal it leaves behind:
//   guard      waits for one key, then the session ends normally (status 0)
//   exit       std::exit(0) with the session still open
//   terminate  an exception nobody catches
//   segv       a write into a page that allows no access
//   abort      std::abort()
//   wait       reads keys until the input ends (the test signals it or hangs it up)
//   stop       like wait; "q" ends it (the test stops and continues it meanwhile)
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>

#include "orb/term/terminal_session.h"

namespace {

int read_until_end(int fd, bool quit_on_q) {
  char byte = 0;
  for (;;) {
    const ssize_t n = ::read(fd, &byte, 1);
    if (n == 1 && quit_on_q && byte == 'q') return 0;
    if (n == 1) continue;
    if (n < 0 && errno == EINTR) continue;
    return 3;
  }
}

}  // namespace

int main(int argc, char** argv) {
  const std::string action = argc > 1 ? argv[1] : "";
  auto opened = orb::term::TerminalSession::open();
  if (!opened) {
    std::fprintf(stderr, "Error: %s\n", opened.error().c_str());
    return 1;
  }
  auto* session = opened->release();
  (void)session->write_all("ready");
  if (action == "guard") {
    char byte = 0;
    (void)::read(session->input_fd(), &byte, 1);
    delete session;
    return 0;
  }
  if (action == "exit") std::exit(0);
  if (action == "terminate") throw std::runtime_error("nobody catches this");
  if (action == "segv") {
    // A real fault without undefined behaviour the sanitizers would stop first: a store
    // into a page that allows no access.
    void* page = ::mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (page == MAP_FAILED) return 3;
    *static_cast<volatile int*>(page) = 1;
  }
  if (action == "abort") std::abort();
  if (action == "wait") return read_until_end(session->input_fd(), false);
  if (action == "stop") {
    const int status = read_until_end(session->input_fd(), true);
    delete session;
    return status;
  }
  return 2;
}
