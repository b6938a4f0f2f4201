// The console object with a real pseudo-terminal and a real xterm in a real
// X server. xterm's own log (-l) shows the bytes that reached the window.
// While a console is open, standard output is the console: the tests keep
// what they see and assert once it is closed.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <memory>
#include <thread>

#include "Console.h"
#include "Desktop.h"
#include "Scratch.h"

namespace {

using namespace std::chrono_literals;

// A closed console leaves standard output and error discarding every write,
// as the program wants at its end; a test process needs its own streams
// back to report. Declared before a console, this puts them back after it.
class StreamsBack {
 public:
  ~StreamsBack() {
    stdout = out_;
    stderr = err_;
  }

 private:
  FILE* out_ = stdout;
  FILE* err_ = stderr;
};


class ConsoleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("DISPLAY", display_.Name().c_str(), 1);
    unlink(log_.c_str());
  }
  void TearDown() override { unsetenv("DISPLAY"); }

  TConsole::Terminal Logged() const {
    TConsole::Terminal t;
    t.arguments.insert(t.arguments.end(), {"-l", "-lf", log_});
    return t;
  }

  // Waits (up to 10 s) until the window has received `text`.
  bool Shown(const std::string& text) const {
    for (auto end = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < end;) {
      if (ReadFile(log_).find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }

  VirtualDisplay display_;
  std::string log_ = Scratch("console-test-xterm.log");
};

TEST_F(ConsoleTest, LinesReachTheWindowAtTheirLineBreak) {
  FILE* before = stdout;
  bool open, first, partialHeld, joined, errorAtOnce;
  int lateWrite;
  {
    StreamsBack streams;
    auto console = std::make_unique<TConsole>(Logged());
    open = console->IsOpen();
    std::printf("first line\n");
    first = Shown("first line\r\n");
    std::printf("partial");
    std::this_thread::sleep_for(300ms);
    partialHeld = ReadFile(log_).find("partial") == std::string::npos;
    std::printf(" and the rest\n");
    joined = Shown("partial and the rest\r\n");
    std::fprintf(stderr, "E");
    errorAtOnce = Shown("rest\r\nE");
    console.reset();
    lateWrite = std::printf("after the console\n");
  }
  ASSERT_TRUE(open) << "no console window opened";
  EXPECT_TRUE(first);
  EXPECT_TRUE(partialHeld) << "a text without LF waits for the next line";
  EXPECT_TRUE(joined);
  EXPECT_TRUE(errorAtOnce) << "standard error is unbuffered";
  EXPECT_LT(lateWrite, 0) << "writes after closing fail quietly";
  EXPECT_EQ(ReadFile(log_).find("after the console"), std::string::npos);
  EXPECT_EQ(stdout, before);
}

TEST_F(ConsoleTest, ConcurrentWritesStayWhole) {
  const std::string longText(600, 'a');
  bool shown;
  {
    StreamsBack streams;
    TConsole console(Logged());
    ASSERT_TRUE(console.IsOpen());
    auto writer = [](char tag) {
      for (int i = 0; i < 200; ++i) std::printf("thread %c line %03d\n", tag, i);
    };
    std::thread a(writer, 'A'), b(writer, 'B');
    std::thread c([&] { std::printf("%s", longText.c_str()); });
    a.join();
    b.join();
    c.join();
    std::printf("\nend\n");
    shown = Shown("\r\nend\r\n");
  }
  ASSERT_TRUE(shown);
  std::string seen = ReadFile(log_);
  EXPECT_NE(seen.find(longText), std::string::npos) << "600 bytes without LF arrive unmixed";
  for (char tag : {'A', 'B'}) {
    for (int i = 0; i < 200; ++i) {
      char line[32];
      std::snprintf(line, sizeof line, "thread %c line %03d\r\n", tag, i);
      EXPECT_NE(seen.find(line), std::string::npos) << line;
    }
  }
}

TEST_F(ConsoleTest, TheLogsKoreanArrivesAsReadableHangul) {
  bool shown;
  {
    StreamsBack streams;
    TConsole console(Logged());
    ASSERT_TRUE(console.IsOpen());
    // "접속 해제 #1 Socket Error" and a too-few-bytes line, as code page 949.
    std::printf("\xc1\xa2\xbc\xd3 \xc7\xd8\xc1\xa6 #1 Socket Error\n");
    std::printf("TClient::Execute() \xb3\xb2\xbe\xc6\xc0\xd6\xb4\xc2 \xc6\xd0\xc5\xb6\xb7\xae\xc0\xcc "
                "\xba\xce\xc1\xb7\xc7\xd4 #1. 0, 11\n");
    shown = Shown("0, 11\r\n");
    std::this_thread::sleep_for(200ms);
    display_.Shell("import -window root " + Scratch("console-hangul.png"));
  }
  ASSERT_TRUE(shown);
  std::string seen = ReadFile(log_);
  EXPECT_NE(seen.find("접속 해제 #1 Socket Error\r\n"), std::string::npos) << seen;
  EXPECT_NE(seen.find("TClient::Execute() 남아있는 패킷량이 부족함 #1. 0, 11\r\n"), std::string::npos);
}

TEST_F(ConsoleTest, ATextWithoutLineBreakGoesOutOnce512BytesWait) {
  bool first512, restHeld;
  {
    StreamsBack streams;
    TConsole console(Logged());
    ASSERT_TRUE(console.IsOpen());
    std::printf("%s", std::string(600, 'b').c_str());
    first512 = Shown(std::string(512, 'b'));
    std::this_thread::sleep_for(200ms);
    restHeld = ReadFile(log_).find(std::string(513, 'b')) == std::string::npos;
  }
  EXPECT_TRUE(first512) << "a full 512-byte buffer goes to the window";
  EXPECT_TRUE(restHeld) << "the other 88 bytes wait for a line break";
}

TEST_F(ConsoleTest, ACharacterSplitAcrossTheBufferStaysWhole) {
  bool shown;
  {
    StreamsBack streams;
    TConsole console(Logged());
    ASSERT_TRUE(console.IsOpen());
    // 511 bytes, then a two-byte character: the 512-byte buffer goes out
    // with its first byte, the second follows with the line break.
    std::printf("%s\xc1\xa2\n", std::string(511, '.').c_str());
    shown = Shown(std::string(511, '.') + "접\r\n");
  }
  EXPECT_TRUE(shown) << ReadFile(log_);
}

// A terminal that announces a window id that is no window: the X error
// that follows must not end the program; the console works on without its
// close-button arrangement.
TEST_F(ConsoleTest, AnAnnouncedWindowThatDoesNotExistIsNotFatal) {
  const std::string fake = Scratch("fake-terminal");
  {
    std::ofstream script(fake);
    script << "#!/bin/bash\n"
              "for a; do last=$a; done\n"      // -S<pty>/<master descriptor>
              "printf '1fffffff\\n' >&\"${last##*/}\"\n"
              "exec cat <&\"${last##*/}\" >/dev/null\n";  // until the console closes
  }
  chmod(fake.c_str(), 0755);
  TConsole::Terminal terminal;
  terminal.program = fake;
  terminal.arguments.clear();
  GTEST_FLAG_SET(death_test_style, "fast");  // a plain fork: the display stays the parent's
  EXPECT_EXIT(
      {
        TConsole console(terminal);
        bool open = console.IsOpen();
        console.Close();
        _exit(open ? 0 : 3);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(ConsoleWithout, NoDisplayOrNoTerminalLeavesTheStreamsAsTheyWere) {
  struct stat out{};
  fstat(STDOUT_FILENO, &out);
  FILE* stream = stdout;
  unsetenv("DISPLAY");
  {
    TConsole console;
    EXPECT_FALSE(console.IsOpen());
  }
  VirtualDisplay display;
  setenv("DISPLAY", display.Name().c_str(), 1);
  {
    TConsole::Terminal missing;
    missing.program = "no-such-terminal-program";
    TConsole console(missing);
    EXPECT_FALSE(console.IsOpen());
  }
  unsetenv("DISPLAY");
  struct stat after{};
  fstat(STDOUT_FILENO, &after);
  EXPECT_EQ(stdout, stream);
  EXPECT_EQ(after.st_ino, out.st_ino);
  EXPECT_EQ(after.st_dev, out.st_dev);
}

}  // namespace
