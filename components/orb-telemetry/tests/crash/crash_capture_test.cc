// Crash capture with a real program that crashes on purpose: the record it leaves, how
// the process still ends by the signal, and the next start's send of the newest five to
// the report sink on loopback, every file gone after.
#include "orb/telemetry/crash/crash_capture.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "report/report_sink.h"
#include "support/exit_status.h"
#include "support/temp_dir.h"

namespace orb::telemetry {
namespace {

namespace fs = std::filesystem;

// Whoever starts a child has to pass it to wait_child once, which reaps the process and closes the
// pipe.
struct Child {
  pid_t pid = -1;
  int out = -1;  // its standard output
};

// Forks and runs the crash program with its standard output on a pipe. If the program cannot be
// run the child exits with 127, which the tests then see as a wrong exit status.
Child start_child(const fs::path& data_dir, const char* mode) {
  int pipe_fds[2];
  EXPECT_EQ(::pipe(pipe_fds), 0);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(pipe_fds[1], STDOUT_FILENO);
    ::close(pipe_fds[0]);
    ::execl(CRASH_CHILD_PATH, CRASH_CHILD_PATH, data_dir.c_str(), mode, nullptr);
    ::_exit(127);
  }
  ::close(pipe_fds[1]);
  // The parent has closed its write end by now, so a read ends when the child dies and does not
  // hang.
  return {pid, pipe_fds[0]};
}

test::ExitStatus wait_child(const Child& child) {
  int status = 0;
  ::waitpid(child.pid, &status, 0);
  ::close(child.out);
  return test::ExitStatus::from_wait_status(status);
}

// Returns the files in no particular order. A folder that does not exist sets the error and gives
// an empty list.
std::vector<fs::path> crash_files(const fs::path& data_dir) {
  std::vector<fs::path> out;
  std::error_code error;
  for (fs::directory_iterator it(data_dir / "crashes", error), end; !error && it != end;
       it.increment(error))
    out.push_back(it->path());
  return out;
}

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The build id that readelf shows for the file.
std::string readelf_build_id(const fs::path& file) {
  // Quoted for the shell, so a path with spaces works.
  const std::string command = "readelf -n '" + file.string() + "' 2>/dev/null";
  std::unique_ptr<FILE, decltype(&::pclose)> pipe(::popen(command.c_str(), "r"), &::pclose);
  if (!pipe) return {};
  std::array<char, 512> line{};
  while (std::fgets(line.data(), line.size(), pipe.get())) {
    const std::string text(line.data());
    const auto at = text.find("Build ID: ");
    if (at != std::string::npos) {
      // Skips the 10 characters of the label: "Build ID: 1a2b\n" leaves "1a2b\n", and the loop
      // takes off the line end.
      std::string id = text.substr(at + 10);
      while (!id.empty() && (id.back() == '\n' || id.back() == ' '))
        id.pop_back();
      return id;
    }
  }
  return {};
}

// The one record a crashed child left, read back.
std::optional<CrashRecord> only_record(const fs::path& data_dir) {
  const auto files = crash_files(data_dir);
  EXPECT_EQ(files.size(), 1u);
  // EXPECT does not stop the test, so this keeps the index below in range.
  if (files.size() != 1) return std::nullopt;
  return crash_record_parse(read_text(files[0]));
}

TEST(CrashCapture, AFaultLeavesOneOwnerOnlyRecordAndEndsBySignal) {
  test::TempDir data("crash-segv");
  const auto child = start_child(data.path(), "segv");
  EXPECT_EQ(wait_child(child), test::ExitStatus::killed_by(SIGSEGV));
  const auto files = crash_files(data.path());
  ASSERT_EQ(files.size(), 1u);
  struct stat info {};
  ASSERT_EQ(::stat(files[0].c_str(), &info), 0);
  // The mask removes the file type bits and leaves the permissions.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  struct stat folder {};
  ASSERT_EQ(::stat((data.path() / "crashes").c_str(), &folder), 0);
  EXPECT_EQ(folder.st_mode & 0777, 0700u);
  // The name begins with the program and the process id, which ties the file to this child.
  EXPECT_TRUE(files[0].filename().string().starts_with("crash_child-" + std::to_string(child.pid) + "-"));

  const auto record = crash_record_parse(read_text(files[0]));
  ASSERT_TRUE(record);
  EXPECT_EQ(record->release, "crash_child@0.1.5");
  // The leading space shows that the environment passes through the record unchanged.
  EXPECT_EQ(record->environment, " staging");
  EXPECT_EQ(record->signal, SIGSEGV);
  EXPECT_EQ(record->signal_name, "SIGSEGV");
  // The child writes to address 0, where nothing is mapped, so the kernel reports a mapping error
  // and not a permission error.
  EXPECT_EQ(record->code, SEGV_MAPERR);
  EXPECT_EQ(record->address, 0u);
  EXPECT_NE(record->instruction, 0u);
  EXPECT_FALSE(record->frames.empty());
  EXPECT_LE(record->frames.size(), kCrashFramesMax);
  // On Linux the main thread's id equals the process id.
  EXPECT_EQ(record->thread_id, static_cast<std::uint64_t>(child.pid));

  const auto event = crash_record_event(*record);
  EXPECT_EQ(event.message, "crash: SIGSEGV");
  EXPECT_EQ(event.level, "fatal");
  // The expected value comes from a separate tool, so the test needs readelf on the machine.
  const std::string expected_id = readelf_build_id(CRASH_CHILD_PATH);
  ASSERT_FALSE(expected_id.empty());
  bool found = false;
  for (const auto& module : event.modules) {
    // Module names are bare file names; a slash would mean that a folder path got into the report.
    EXPECT_EQ(module.name.find('/'), std::string::npos) << module.name;
    if (module.name == "orb-telemetry-crash-child") {
      found = true;
      EXPECT_EQ(module.build_id, expected_id);
    }
  }
  EXPECT_TRUE(found);
  // The faulting frame lies in the program itself.
  bool in_program = false;
  for (const auto& frame : event.exception.at(0).frames)
    if (frame.module && event.modules[*frame.module].name == "orb-telemetry-crash-child")
      in_program = true;
  EXPECT_TRUE(in_program);
}

TEST(CrashCapture, AnUncaughtExceptionIsRecordedWithItsTypeAndWhat) {
  test::TempDir data("crash-throw");
  const auto child = start_child(data.path(), "throw");
  // An uncaught exception ends in std::terminate, which aborts; hence SIGABRT and not SIGSEGV.
  EXPECT_EQ(wait_child(child), test::ExitStatus::killed_by(SIGABRT));
  const auto record = only_record(data.path());
  ASSERT_TRUE(record);
  EXPECT_EQ(record->exception_type, "std::runtime_error");
  EXPECT_EQ(record->exception_what, "disk full");
  const auto event = crash_record_event(*record);
  EXPECT_EQ(event.message, "crash: uncaught exception");
  EXPECT_EQ(event.exception.at(0).type, "std::runtime_error");
  EXPECT_EQ(event.exception.at(0).value, "disk full");
}

TEST(CrashCapture, AKillBySegvIsRecordedToo) {
  test::TempDir data("crash-kill");
  const auto child = start_child(data.path(), "wait");
  char ready[6] = {};
  // Six bytes are "ready" and its line end. The child prints them after installing the capture, so
  // the signal cannot arrive too early.
  ASSERT_EQ(::read(child.out, ready, 6), 6);
  ::kill(child.pid, SIGSEGV);
  EXPECT_EQ(wait_child(child), test::ExitStatus::killed_by(SIGSEGV));
  const auto record = only_record(data.path());
  ASSERT_TRUE(record);
  // This code marks a signal sent by a process, where a real fault would carry a SEGV_ code.
  EXPECT_EQ(record->code, SI_USER);
}

TEST(CrashReportsNextStart, SendsTheNewestFiveOfItsOwnAndDeletesEveryFile) {
  test::TempDir data("crash-send");
  const auto child = start_child(data.path(), "segv");
  ASSERT_EQ(wait_child(child), test::ExitStatus::killed_by(SIGSEGV));
  const auto files = crash_files(data.path());
  ASSERT_EQ(files.size(), 1u);
  // One real record serves as the content of all the whole files below; the original is removed so
  // that it does not count among them.
  const std::string text = read_text(files[0]);
  fs::remove(files[0]);
  const fs::path folder = data.path() / "crashes";
  // Makes 1001 to 1006; the last number in the name sets the age. With the cut-off 1007 the newest
  // five are 1007 to 1003, of which four can be read.
  for (int i = 1; i <= 6; ++i) {
    std::ofstream(folder / ("crash_child-100-" + std::to_string(1000 + i) + ".crash")) << text;
  }
  std::ofstream(folder / "crash_child-100-1007.crash") << "veltrino-crash 1\nsignal 11";  // cut off
  // Has the highest number, yet belongs to another program, so it may be neither sent nor deleted.
  std::ofstream(folder / "other_program-100-2000.crash") << text;

  ReportSink sink;
  ReportClient client(sink.options());
  // The newest is the cut-off one: four of the next five are whole, and sent.
  EXPECT_EQ(crash_reports_send_pending(data.path(), "crash_child", client), 4u);
  const auto seen = sink.wait_for(4);
  ASSERT_EQ(seen.size(), 4u);
  const auto body = seen[0].json();
  EXPECT_EQ(body["message"], "crash: SIGSEGV");
  EXPECT_EQ(body["level"], "fatal");
  EXPECT_EQ(body["release"], "crash_child@0.1.5");
  EXPECT_EQ(body["environment"], " staging");
  EXPECT_EQ(body["exception"][0]["type"], "SIGSEGV");
  // The data folder's path must not appear anywhere in what is sent.
  EXPECT_EQ(body.dump().find(data.path().string()), std::string::npos);
  const auto left = crash_files(data.path());
  // So 1001 and 1002, too old to be sent, and the unreadable 1007 are deleted as well.
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].filename(), "other_program-100-2000.crash");
  // Closing lets the client finish its queue, so a fifth report would have reached the sink before
  // the last count.
  client.close(kReportCloseLimit);
  EXPECT_EQ(sink.seen().size(), 4u);
}

struct ParseCase {
  std::string name;
  std::string text;
  bool parses;
};

TEST(CrashRecordParse, TakesOnlyWholeRecords) {
  // Covers the delicate spots: a thread name and a path with spaces, and a mapping whose build id
  // is a dash and which has no path.
  const std::string whole =
      "veltrino-crash 1\nrelease a@1\nenvironment production\nthread 7 main thread\n"
      "time_ms 5\nsignal 11 SIGSEGV\ncode 1\naddress 0x10\ninstruction 0x20\nframe 0x30\n"
      "map 1000-2000 r-xp 0 abcd /usr/bin/with space\nmap 2000-3000 rw-p 0 - \nend\n";
  // A record needs the right header, a signal and the closing line. The bad frame lacks 0x and the
  // bad map ends before it starts; an unknown item is skipped, not refused.
  const std::vector<ParseCase> cases = {
      {"whole", whole, true},
      {"without end", whole.substr(0, whole.find("end\n")), false},
      {"another header", "veltrino-crash 2\nsignal 11 SIGSEGV\nend\n", false},
      {"no signal", "veltrino-crash 1\nend\n", false},
      {"bad frame", "veltrino-crash 1\nsignal 11 SIGSEGV\nframe 30\nend\n", false},
      {"bad map", "veltrino-crash 1\nsignal 11 SIGSEGV\nmap 2000-1000 r 0 - x\nend\n", false},
      {"unknown item", "veltrino-crash 1\nsignal 6 SIGABRT\nshoe size 9\nend\n", true},
      {"empty", "", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(crash_record_parse(c.text).has_value(), c.parses) << c.name;
  const auto record = crash_record_parse(whole);
  ASSERT_TRUE(record);
  EXPECT_EQ(record->thread_name, "main thread");
  ASSERT_EQ(record->maps.size(), 2u);
  EXPECT_EQ(record->maps[0].path, "/usr/bin/with space");
  EXPECT_EQ(record->maps[0].build_id, "abcd");
  EXPECT_EQ(record->maps[1].build_id, "");
  const auto event = crash_record_event(*record);
  // The second mapping, with neither build id nor path, makes no module.
  ASSERT_EQ(event.modules.size(), 1u);
  EXPECT_EQ(event.modules[0].name, "with space");
}

}  // namespace
}  // namespace orb::telemetry
