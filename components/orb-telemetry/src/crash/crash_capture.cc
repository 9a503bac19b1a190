/*
 * Turns a crash into a text record on disk and later turns such records into report events.
 * Installation copies the settings into fixed global buffers, because the signal handler must not
 * use a heap that may be broken. An uncaught exception is first noted by the terminate handler,
 * which then aborts, so both kinds of crash are written by the same signal handler. A separate
 * call reads the records back through crash_record_parse, hands them to the report client and
 * deletes the files. An alternate stack belongs to one thread, so a thread gets its own by calling
 * crash_capture_thread_stack after installation.
 */
#include "orb/telemetry/crash/crash_capture.h"

#include <cxxabi.h>
#include <elf.h>
#include <execinfo.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <ucontext.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>

#include "orb/log/log.h"
#include "orb/telemetry/report/report_client.h"

namespace orb::telemetry {
namespace {

namespace fs = std::filesystem;

// SIGABRT is here because on_terminate ends in abort(), which is how an uncaught exception reaches
// on_signal.
constexpr int kSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};

// Everything the handler reads, filled before it is installed.
char g_folder[1024];
char g_program[128];
char g_release[256];
char g_environment[256];
// Both exception texts are filled by on_terminate and mean something only once g_has_exception is
// true.
char g_exception_type[512];
char g_exception_what[2048];
std::atomic<bool> g_installed{false};
std::atomic<bool> g_has_exception{false};
// The first thread to crash puts its id here, and the id stays; 0 means no crash so far.
std::atomic<long> g_crashing_thread{0};

// Cuts the text to size - 1 bytes and ends it with a zero, so size must be at least 1. Line breaks
// become spaces because the record is read line by line, and one inside a value would start a
// false line.
void copy_line(char* out, std::size_t size, std::string_view text) {
  const std::size_t n = std::min(text.size(), size - 1);
  for (std::size_t i = 0; i < n; ++i)
    out[i] = (text[i] == '\n' || text[i] == '\r') ? ' ' : text[i];
  out[n] = '\0';
}

// Writes `value` in decimal into `out` (room for 20 digits); the number of digits.
std::size_t decimal_digits(char* out, std::uint64_t value) {
  // Digits come out lowest first: 305 gives 5, 0, 3, and the second loop turns them round. The
  // do-while makes zero one digit instead of none.
  char reversed[20];
  std::size_t n = 0;
  do {
    reversed[n++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value);
  for (std::size_t i = 0; i < n; ++i)
    out[i] = reversed[n - 1 - i];
  return n;
}

// A fixed buffer written out with write(2); no allocation.
class Out {
 public:
  explicit Out(int fd) : fd_(fd) {}
  ~Out() { flush(); }
  void put(const char* text) {
    while (*text)
      byte(*text++);
  }
  void put(const char* text, std::size_t size) {
    for (std::size_t i = 0; i < size; ++i)
      byte(text[i]);
  }
  void dec(std::uint64_t value) {
    char digits[20];
    put(digits, decimal_digits(digits, value));
  }
  void sdec(long long value) {
    if (value < 0) {
      byte('-');
      // Negating the lowest long long would overflow, so one is added before the negation and
      // again after it: -6 gives 5, then 6.
      dec(static_cast<std::uint64_t>(-(value + 1)) + 1);
    } else {
      dec(static_cast<std::uint64_t>(value));
    }
  }
  void hex(std::uint64_t value, bool prefix = true) {
    if (prefix) put("0x");
    char digits[16];
    int n = 0;
    do {
      digits[n++] = "0123456789abcdef"[value & 15];
      value >>= 4;
    } while (value);
    while (n)
      byte(digits[--n]);
  }
  void byte(char c) {
    if (used_ == sizeof(buffer_)) flush();
    buffer_[used_++] = c;
  }
  void flush() {
    std::size_t done = 0;
    while (done < used_) {
      const auto n = ::write(fd_, buffer_ + done, used_ - done);
      // A failed write, as on a full disk, drops the rest of the buffer, so that the handler
      // cannot loop here forever.
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    used_ = 0;
  }

 private:
  int fd_;
  char buffer_[4096];
  std::size_t used_ = 0;
};

// Moves p past lower-case hexadecimal digits and leaves it on the first other character for the
// caller to check. "7f00-" gives 0x7f00 with p on the dash; no digit at all gives false.
bool parse_hex_field(const char*& p, const char* end, std::uint64_t& out) {
  out = 0;
  const char* start = p;
  while (p < end) {
    const char c = *p;
    int v;
    if (c >= '0' && c <= '9') v = c - '0';
    else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
    else break;
    out = (out << 4) | static_cast<std::uint64_t>(v);
    ++p;
  }
  return p > start;
}

// The GNU build id of the ELF file mapped from `start` (its first page), read from the
// notes in memory that lie inside [start, end); written as hex, or "-".
void put_build_id(Out& out, std::uint64_t start, std::uint64_t end) {
  const auto inside = [&](std::uint64_t at, std::uint64_t size) {
    // Compares by subtraction because at + size could wrap round with values from a damaged
    // header. The size test comes first, so that end - start - size cannot go below zero.
    return at >= start && size <= end - start && at - start <= end - start - size;
  };
  if (!inside(start, sizeof(Elf64_Ehdr))) return out.put("-");
  const auto* header = reinterpret_cast<const Elf64_Ehdr*>(start);
  if (std::memcmp(header->e_ident, ELFMAG, SELFMAG) != 0 || header->e_ident[EI_CLASS] != ELFCLASS64)
    return out.put("-");
  const std::uint64_t phdrs = start + header->e_phoff;
  if (header->e_phentsize != sizeof(Elf64_Phdr) ||
      !inside(phdrs, std::uint64_t{header->e_phnum} * sizeof(Elf64_Phdr)))
    return out.put("-");
  const auto* table = reinterpret_cast<const Elf64_Phdr*>(phdrs);
  std::uint64_t base = start;
  for (int i = 0; i < header->e_phnum; ++i) {
    if (table[i].p_type == PT_LOAD) {
      // Program headers hold link-time addresses, so the base is what must be added to reach
      // memory. A library whose first PT_LOAD is at 0 gets base = start; a program linked at and
      // mapped at 0x400000 gets base 0.
      base = start - (table[i].p_vaddr & ~std::uint64_t{0xfff});
      break;
    }
  }
  for (int i = 0; i < header->e_phnum; ++i) {
    if (table[i].p_type != PT_NOTE) continue;
    std::uint64_t at = base + table[i].p_vaddr;
    const std::uint64_t stop = at + table[i].p_memsz;
    // A note segment that reaches out of this mapping is passed over, since reading there could
    // fault inside the handler.
    if (!inside(at, table[i].p_memsz)) continue;
    while (at + sizeof(Elf64_Nhdr) <= stop) {
      const auto* note = reinterpret_cast<const Elf64_Nhdr*>(at);
      const std::uint64_t name_at = at + sizeof(Elf64_Nhdr);
      // Name and descriptor are each padded to a multiple of 4: a name of 4 bytes stays 4, a
      // descriptor of 18 takes 20.
      const std::uint64_t desc_at = name_at + ((note->n_namesz + 3) & ~3u);
      const std::uint64_t next = desc_at + ((note->n_descsz + 3) & ~3u);
      if (next > stop) break;
      // The name size of 4 counts the zero that ends "GNU", and the comparison covers it too.
      if (note->n_type == NT_GNU_BUILD_ID && note->n_namesz == 4 &&
          std::memcmp(reinterpret_cast<const char*>(name_at), "GNU", 4) == 0 && note->n_descsz > 0) {
        const auto* id = reinterpret_cast<const unsigned char*>(desc_at);
        for (std::uint32_t k = 0; k < note->n_descsz; ++k) {
          out.byte("0123456789abcdef"[id[k] >> 4]);
          out.byte("0123456789abcdef"[id[k] & 15]);
        }
        return;
      }
      at = next;
    }
  }
  out.put("-");
}

// One line of /proc/self/maps as "map start-end perms offset build-id path".
void put_map_line(Out& out, const char* line, std::size_t size) {
  const char* p = line;
  const char* end = line + size;
  std::uint64_t start = 0, stop = 0, offset = 0;
  // All parsing is done before the first output, so a line of another shape is left out whole and
  // never half written.
  if (!parse_hex_field(p, end, start) || p >= end || *p++ != '-') return;
  if (!parse_hex_field(p, end, stop) || p >= end || *p++ != ' ') return;
  const char* perms = p;
  while (p < end && *p != ' ')
    ++p;
  const std::size_t perms_size = static_cast<std::size_t>(p - perms);
  if (p >= end) return;
  ++p;
  if (!parse_hex_field(p, end, offset)) return;
  // device and inode, then blanks before the path
  for (int field = 0; field < 2; ++field) {
    while (p < end && *p == ' ')
      ++p;
    while (p < end && *p != ' ')
      ++p;
  }
  while (p < end && *p == ' ')
    ++p;
  // The rest of the line is the path, spaces included; it is empty for an anonymous mapping.
  const char* path = p;
  const std::size_t path_size = static_cast<std::size_t>(end - p);

  out.put("map ");
  out.hex(start, false);
  out.byte('-');
  out.hex(stop, false);
  out.byte(' ');
  out.put(perms, perms_size);
  out.byte(' ');
  out.hex(offset, false);
  out.byte(' ');
  // The ELF header lies at file offset 0, and memory without read permission would fault here. The
  // slash keeps out names such as [stack], which are not files.
  if (offset == 0 && perms_size > 0 && perms[0] == 'r' && path_size > 0 && path[0] == '/')
    put_build_id(out, start, stop);
  else
    out.put("-");
  out.byte(' ');
  out.put(path, path_size);
  out.byte('\n');
}

void put_maps(Out& out) {
  const int fd = ::open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  char chunk[4096];
  char line[1024];
  // Kept across reads, because a line can begin in one chunk and end in the next. Bytes of a line
  // beyond the 1024th are dropped, which shortens only its path.
  std::size_t used = 0;
  for (;;) {
    const auto n = ::read(fd, chunk, sizeof(chunk));
    if (n <= 0) break;
    for (ssize_t i = 0; i < n; ++i) {
      if (chunk[i] == '\n') {
        put_map_line(out, line, used);
        used = 0;
      } else if (used < sizeof(line)) {
        line[used++] = chunk[i];
      }
    }
  }
  if (used) put_map_line(out, line, used);
  ::close(fd);
}

// Takes the interrupted instruction from the saved registers; 0 without a context or on another
// processor type.
std::uint64_t instruction_of(void* context) {
  if (!context) return 0;
  const auto* uc = static_cast<const ucontext_t*>(context);
#if defined(__x86_64__)
  return static_cast<std::uint64_t>(uc->uc_mcontext.gregs[REG_RIP]);
#elif defined(__aarch64__)
  return uc->uc_mcontext.pc;
#else
  (void)uc;
  return 0;
#endif
}

// With the default action restored, the process dies of the original signal and its parent sees
// that in the exit status. The signal is blocked while its own handler runs, so the raised one
// takes effect when the handler returns.
void reraise(int signal) {
  struct sigaction action {};
  action.sa_handler = SIG_DFL;
  ::sigemptyset(&action.sa_mask);
  ::sigaction(signal, &action, nullptr);
  ::raise(signal);
}

void on_signal(int signal, siginfo_t* info, void* context) {
  const long tid = ::syscall(SYS_gettid);
  // A failed exchange writes the present holder into expected, which is how the next test tells
  // this thread's own second fault from a crash in another thread.
  long expected = 0;
  if (!g_crashing_thread.compare_exchange_strong(expected, tid)) {
    if (expected == tid) return reraise(signal);  // the handler itself faulted
    // Waiting leaves the first thread time to finish its record; raising the signal here would end
    // the process midway.
    for (;;)
      ::pause();  // the first crash ends the process
  }
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  const std::uint64_t ms = now.tv_sec < 0 ? 0
                                          : static_cast<std::uint64_t>(now.tv_sec) * 1000 +
                                                static_cast<std::uint64_t>(now.tv_nsec / 1'000'000);
  // The longest path fits: 1023 for the folder, 1, 127 for the program, 1, 20, 1, 20 and 6 for the
  // suffix make 1199 bytes.
  char path[1400];
  {
    // "{folder}/{program}-{pid}-{ms}.crash", built without allocating.
    std::size_t used = 0;
    const auto add = [&](const char* text) {
      while (*text && used + 1 < sizeof(path))
        path[used++] = *text++;
    };
    const auto add_number = [&](std::uint64_t value) {
      char digits[21];
      digits[decimal_digits(digits, value)] = '\0';
      add(digits);
    };
    add(g_folder);
    add("/");
    add(g_program);
    add("-");
    add_number(static_cast<std::uint64_t>(::getpid()));
    add("-");
    add_number(ms);
    add(".crash");
    path[used] = '\0';
  }
  // O_EXCL makes the open fail rather than write over an existing record. Without a file the
  // handler still goes on to reraise.
  const int fd = ::open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd >= 0) {
    {
      // The inner scope ends before the close, so that the destructor can still write the last
      // buffered bytes.
      Out out(fd);
      // crash_record_parse compares this first line exactly, so the two must change together.
      out.put("veltrino-crash 1\nrelease ");
      out.put(g_release);
      out.put("\nenvironment ");
      out.put(g_environment);
      // The kernel fills in at most 16 bytes, so the last of these 17 stays zero.
      char name[17] = {};
      ::prctl(PR_GET_NAME, name, 0, 0, 0);
      out.put("\nthread ");
      out.dec(static_cast<std::uint64_t>(tid));
      out.byte(' ');
      out.put(name);
      out.put("\ntime_ms ");
      out.dec(ms);
      out.put("\nsignal ");
      out.sdec(signal);
      out.byte(' ');
      switch (signal) {
        case SIGSEGV: out.put("SIGSEGV"); break;
        case SIGBUS: out.put("SIGBUS"); break;
        case SIGILL: out.put("SIGILL"); break;
        case SIGFPE: out.put("SIGFPE"); break;
        default: out.put("SIGABRT"); break;
      }
      out.put("\ncode ");
      // The code can be negative: a signal sent by raise() carries -6.
      out.sdec(info ? info->si_code : 0);
      out.put("\naddress ");
      out.hex(info ? reinterpret_cast<std::uint64_t>(info->si_addr) : 0);
      out.put("\ninstruction ");
      out.hex(instruction_of(context));
      out.byte('\n');
      // Without an exception both lines are missing, and crash_record_event then describes the
      // signal instead.
      if (g_has_exception.load()) {
        out.put("exception_type ");
        out.put(g_exception_type);
        out.put("\nexception_what ");
        out.put(g_exception_what);
        out.byte('\n');
      }
      void* frames[kCrashFramesMax];
      const int count = ::backtrace(frames, static_cast<int>(kCrashFramesMax));
      for (int i = 0; i < count; ++i) {
        out.put("frame ");
        out.hex(reinterpret_cast<std::uint64_t>(frames[i]));
        out.byte('\n');
      }
      put_maps(out);
      // Written last as the mark of a complete record; crash_record_parse refuses a text without
      // it.
      out.put("end\n");
    }
    ::close(fd);
  }
  reraise(signal);
}

// Runs before the signal handler and may still allocate, so demangling and reading what() happen
// here; the handler finds only the finished texts in the fixed buffers.
void on_terminate() {
  if (auto current = std::current_exception()) {
    std::string type = "unknown";
    if (const std::type_info* info = abi::__cxa_current_exception_type()) {
      int status = 0;
      std::unique_ptr<char, decltype(&std::free)> demangled(
          abi::__cxa_demangle(info->name(), nullptr, nullptr, &status), &std::free);
      type = status == 0 && demangled ? demangled.get() : info->name();
    }
    std::string what;
    try {
      // Rethrowing gives access to what(). An exception not derived from std::exception leaves the
      // text empty.
      std::rethrow_exception(current);
    } catch (const std::exception& e) {
      what = e.what();
    } catch (...) {
    }
    copy_line(g_exception_type, sizeof(g_exception_type), type);
    copy_line(g_exception_what, sizeof(g_exception_what), what);
    // Set after both copies, because the handler reads the buffers as soon as this is true.
    g_has_exception.store(true);
  }
  std::abort();
}

std::string file_name_of(std::string_view path) {
  const auto slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// "{program}-{pid}-{ms}.crash": the ms, or none for a name of another program.
std::optional<std::uint64_t> own_record_time(std::string_view name, std::string_view program) {
  // Both parts after the program must be digits, which tells apart programs that share a prefix:
  // for "orb", the name "orb-tool-12-500.crash" leaves "tool" where the pid belongs and gives
  // none.
  if (!name.starts_with(program) || !name.ends_with(".crash")) return std::nullopt;
  name.remove_prefix(program.size());
  name.remove_suffix(6);
  if (!name.starts_with('-')) return std::nullopt;
  name.remove_prefix(1);
  const auto dash = name.find('-');
  if (dash == 0 || dash == std::string_view::npos) return std::nullopt;
  const auto digits = [](std::string_view text) {
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
  };
  if (!digits(name.substr(0, dash)) || !digits(name.substr(dash + 1))) return std::nullopt;
  std::uint64_t ms = 0;
  const auto rest = name.substr(dash + 1);
  // A number too large for 64 bits leaves ms at 0, so that file sorts as the oldest.
  std::from_chars(rest.data(), rest.data() + rest.size(), ms);
  return ms;
}

}  // namespace

bool crash_capture_install(const CrashCaptureSettings& settings) {
  // A second call succeeds without taking over its settings; the first ones stay.
  if (g_installed.load()) return true;
  const fs::path folder = settings.data_dir / kCrashFolder;
  std::error_code error;
  fs::create_directories(folder, error);
  // The chmod also narrows a folder that existed before, which create_directories leaves as it is.
  // On failure no handler is installed.
  if (error || ::chmod(folder.c_str(), 0700) != 0) return false;
  copy_line(g_folder, sizeof(g_folder), folder.string());
  copy_line(g_program, sizeof(g_program), settings.program);
  copy_line(g_release, sizeof(g_release), settings.release);
  copy_line(g_environment, sizeof(g_environment), settings.environment);
  // The first backtrace loads the unwinder; later ones, in the handler, allocate nothing.
  void* prime[2];
  ::backtrace(prime, 2);
  // Must come before the next call, which does nothing while this is false.
  g_installed.store(true);
  crash_capture_thread_stack();
  for (int signal : kSignals) {
    struct sigaction action {};
    action.sa_sigaction = on_signal;
    // SA_ONSTACK moves the handler to the alternate stack; after a stack overflow there would be
    // no room for it on the normal one.
    action.sa_flags = SA_SIGINFO | SA_ONSTACK;
    ::sigemptyset(&action.sa_mask);
    ::sigaction(signal, &action, nullptr);
  }
  std::set_terminate(on_terminate);
  return true;
}

void crash_capture_thread_stack() {
  if (!g_installed.load()) return;
  struct ThreadStack {
    std::unique_ptr<char[]> memory = std::make_unique<char[]>(kCrashAltStackBytes);
    ThreadStack() {
      stack_t stack{};
      stack.ss_sp = memory.get();
      stack.ss_size = kCrashAltStackBytes;
      ::sigaltstack(&stack, nullptr);
    }
    // This body runs before the memory member is freed, so the kernel lets go of the stack first.
    ~ThreadStack() {
      stack_t off{};
      off.ss_flags = SS_DISABLE;
      ::sigaltstack(&off, nullptr);
    }
  };
  // Built on a thread's first pass through here and destroyed when that thread ends; further calls
  // on the thread change nothing.
  thread_local ThreadStack stack;
}

ReportEvent crash_record_event(const CrashRecord& record) {
  ReportEvent event;
  event.level = "fatal";
  event.release = record.release;
  event.environment = record.environment;
  // Modules: one per file, in map order, at the start of its offset-0 mapping.
  std::vector<std::uint64_t> bases;
  std::map<std::string, std::size_t> index_of_path;
  for (const auto& map : record.maps) {
    if (map.path.empty() || map.path.front() != '/' || map.offset != 0) continue;
    // Only the first offset-0 mapping of a path counts. A module's index is also its place in
    // bases, so both vectors must grow together.
    if (index_of_path.contains(map.path)) continue;
    index_of_path[map.path] = event.modules.size();
    event.modules.push_back({file_name_of(map.path), map.build_id});
    bases.push_back(map.start);
  }
  ReportException exception;
  // The exception goes first, since the signal would only be the SIGABRT of on_terminate.
  if (record.exception_type) {
    event.message = "crash: uncaught exception";
    exception.type = *record.exception_type;
    exception.value = record.exception_what.value_or("");
  } else {
    event.message = "crash: " + record.signal_name;
    std::ostringstream value;
    // std::hex comes after the code, which therefore stays decimal: "SIGSEGV code 1 at 0x10".
    value << record.signal_name << " code " << record.code << " at 0x" << std::hex << record.address;
    exception.type = record.signal_name;
    exception.value = value.str();
  }
  for (std::uint64_t address : record.frames) {
    // Begins with no module and the raw address, and stays so when no mapping holds the address or
    // its file has no offset-0 mapping.
    ReportFrame frame{std::nullopt, address};
    for (const auto& map : record.maps) {
      if (address < map.start || address >= map.end) continue;
      const auto found = index_of_path.find(map.path);
      if (found != index_of_path.end()) {
        frame.module = found->second;
        // Counted from the file's first mapping, not from the one that holds the address: with the
        // base at 0x7f0000000000, 0x7f0000001234 gives 0x1234 even if the code mapping starts at
        // 0x7f0000001000.
        frame.offset = address - bases[found->second];
      }
      break;
    }
    exception.frames.push_back(frame);
  }
  event.exception.push_back(std::move(exception));
  event.extra = Json{{"thread_id", record.thread_id},
                     {"thread_name", record.thread_name},
                     {"signal", record.signal},
                     {"code", record.code},
                     {"time_ms", record.time_ms}};
  return event;
}

std::size_t crash_reports_send_pending(const fs::path& data_dir, std::string_view program,
                                       ReportClient& client) {
  // All names are gathered before any file is removed, so the folder does not change under the
  // iterator. A missing folder sets the error and gives an empty list.
  std::vector<std::pair<std::uint64_t, fs::path>> files;
  std::error_code error;
  for (fs::directory_iterator it(data_dir / kCrashFolder, error), end; !error && it != end;
       it.increment(error)) {
    const std::string name = it->path().filename().string();
    if (auto ms = own_record_time(name, program)) files.emplace_back(*ms, it->path());
  }
  std::sort(files.begin(), files.end(), [](const auto& a, const auto& b) {
    // Newest first, so the limit below keeps the latest crashes; the path settles equal times.
    return a.first != b.first ? a.first > b.first : a.second > b.second;
  });
  std::size_t sent = 0;
  for (std::size_t i = 0; i < files.size(); ++i) {
    if (i < kCrashFilesSent) {
      std::ifstream in(files[i].second, std::ios::binary);
      std::stringstream text;
      text << in.rdbuf();
      if (auto record = crash_record_parse(text.str())) {
        if (!client.capture(crash_record_event(*record)).is_nil()) ++sent;
      }
    }
    // Removes each listed file, whether it was captured, did not parse or lies beyond
    // kCrashFilesSent, so a record is tried once.
    fs::remove(files[i].second, error);
  }
  return sent;
}

}  // namespace orb::telemetry
