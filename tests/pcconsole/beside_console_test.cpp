// Standard output redirected while a user sits at the terminal: the console
// shows on the controlling terminal, the file gets DOS's bytes; and where no
// one is at a terminal, or a pipe's reader shows the text itself, nothing is
// shown twice.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

#include "emulator/console.h"
#include "emulator/machine.h"
#include "platform/platform.h"

namespace tkw::test {
namespace {

// Everything the terminal side has been sent so far.
std::string Drain(int master) {
  std::string text;
  char buffer[4096];
  struct pollfd ready = {master, POLLIN, 0};
  // A timeout of 0 makes poll return at once, so only what has already arrived is collected. The
  // break on a failed read matters too: poll goes on reporting a terminal whose other side has
  // hung up, and the loop would never end.
  while (poll(&ready, 1, 0) > 0) {
    const ssize_t n = read(master, buffer, sizeof buffer);
    if (n <= 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  return text;
}

// Rewinds first, because writing through the descriptor leaves its offset at the end of the text.
std::string FileText(int fd) {
  std::string text;
  char buffer[4096];
  lseek(fd, 0, SEEK_SET);
  for (ssize_t n; (n = read(fd, buffer, sizeof buffer)) > 0;) {
    text.append(buffer, static_cast<std::size_t>(n));
  }
  return text;
}

// Holds both ends of a pseudo-terminal, an empty file without a name and /dev/null. The
// descriptors start at -1 so that TearDown closes just those that were opened, even when an
// assertion stops SetUp halfway.
class BesideConsole : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(openpty(&master_, &slave_, nullptr, nullptr, nullptr), 0);
    // Raw mode keeps the kernel from turning a line feed into carriage return and line feed on the
    // way, so Drain returns the bytes as the console wrote them.
    struct termios raw;
    tcgetattr(slave_, &raw);
    cfmakeraw(&raw);
    tcsetattr(slave_, TCSANOW, &raw);
    char name[64];
    ASSERT_EQ(ptsname_r(master_, name, sizeof name), 0);
    terminal_ = name;
    file_ = open(".", O_TMPFILE | O_RDWR, 0600);
    // Not every file system supports O_TMPFILE. The fallback unlinks its file at once; the data
    // lives on until the descriptor is closed.
    if (file_ < 0) {
      char path[] = "/tmp/tkw_beside_XXXXXX";
      file_ = mkstemp(path);
      unlink(path);
    }
    ASSERT_GE(file_, 0);
    null_ = open("/dev/null", O_RDWR);
  }
  void TearDown() override {
    for (int fd : {master_, slave_, file_, null_}) {
      if (fd >= 0) close(fd);
    }
  }

  int master_ = -1, slave_ = -1, file_ = -1, null_ = -1;
  std::string terminal_;
};

TEST_F(BesideConsole, FileGetsDosBytesAndTerminalShowsTheConsole) {
  emu::Machine machine;
  {
    // The inner block destroys the console before the file is read, so bytes it might write on its
    // way out are checked as well.
    emu::Console console(machine, {file_, null_, slave_, terminal_.c_str()});
    ASSERT_TRUE(console.output_beside_console());
    EXPECT_TRUE(console.output_is_console());
    // The program writes to the console: at once, not in blocks.
    EXPECT_TRUE(console.DosIsCharacterDevice(kDosStdout));
    EXPECT_EQ(console.DosWrite(kDosStdout, "Hi\r\n", 4), 4);
    console.DosDirectOutput(0xDB);
    // The BIOS's echo is the screen's alone.
    console.Teletype('Y');
    EXPECT_EQ(console.RowText(0), "Hi");
    EXPECT_EQ(console.RowText(1), "\xDBY");
    const std::string shown = Drain(master_);
    // The line feed reaches the terminal as ESC D, which moves down one row, and byte DBh as the
    // UTF-8 form of the full block. The literal is split because the D would otherwise be read as
    // part of the hex escape. Searching, not comparing, allows for other output around it.
    EXPECT_NE(shown.find("Hi\r\x1b" "D\u2588Y"), std::string::npos) << shown;
  }
  // The file keeps the raw byte DBh and lacks the Y, which only Teletype wrote.
  EXPECT_EQ(FileText(file_), "Hi\r\n\xDB");
}

// Each case departs in one condition from the arrangement that does show the console: output to a
// file, input from the terminal, and a path that names a real terminal.
struct NotBesideCase {
  const char* name;
  enum Output { kFile, kPipe, kSocket } output;
  bool input_is_terminal;
  enum Terminal { kThePty, kNone, kNotATerminal } terminal;
};

const NotBesideCase kNotBeside[] = {
    {"PipeReaderShowsItItself", NotBesideCase::kPipe, true, NotBesideCase::kThePty},
    {"SocketReaderShowsItItself", NotBesideCase::kSocket, true, NotBesideCase::kThePty},
    {"NoOneAtTheKeyboard", NotBesideCase::kFile, false, NotBesideCase::kThePty},
    {"NoControllingTerminal", NotBesideCase::kFile, true, NotBesideCase::kNone},
    {"ControllingTerminalIsNoTerminal", NotBesideCase::kFile, true,
     NotBesideCase::kNotATerminal},
};

class NotBeside : public BesideConsole,
                  public testing::WithParamInterface<NotBesideCase> {};

TEST_P(NotBeside, OutputStaysADosFileAndNothingIsShown) {
  const NotBesideCase& c = GetParam();
  // Both ends stay open until the test is over, so writing raises no SIGPIPE, and four bytes fit
  // the buffer without anyone reading.
  int ends[2] = {-1, -1};
  int output = file_;
  if (c.output == NotBesideCase::kPipe) {
    ASSERT_EQ(pipe(ends), 0);
    output = ends[1];
  } else if (c.output == NotBesideCase::kSocket) {
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, ends), 0);
    output = ends[1];
  }
  // No terminal is a null path, whereas /dev/null is a path that opens but is not a terminal.
  const char* terminal = c.terminal == NotBesideCase::kThePty ? terminal_.c_str()
                         : c.terminal == NotBesideCase::kNone ? nullptr
                                                               : "/dev/null";
  emu::Machine machine;
  {
    emu::Console console(machine,
                         {output, null_, c.input_is_terminal ? slave_ : null_, terminal});
    EXPECT_FALSE(console.output_beside_console());
    EXPECT_FALSE(console.output_is_console());
    EXPECT_FALSE(console.DosIsCharacterDevice(kDosStdout));
    EXPECT_EQ(console.DosWrite(kDosStdout, "Hi\r\n", 4), 4);
  }
  EXPECT_EQ(Drain(master_), "");
  // The file cases never fill the pair, so it still holds -1 and there is nothing to close.
  for (int fd : ends) {
    if (fd >= 0) close(fd);
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, NotBeside, testing::ValuesIn(kNotBeside),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tkw::test
