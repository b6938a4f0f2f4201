// The built program in a real X server (Xvfb), used as a person would: find
// the window, check where it sits, click its buttons with xdotool, and see
// what a recording server on 127.0.0.1:6400 receives. A screenshot is left
// in the build folder (e2e-window.png) to look at.
#include <gtest/gtest.h>

#include <cstdio>
#include <csignal>
#include <cstdlib>
#include <memory>
#include <thread>

#include "Desktop.h"
#include "Loopback.h"
#include "RecordingServer.h"
#include "ReferenceServer.h"
#include "Wait.h"
#include "Scratch.h"

namespace {

using namespace std::chrono_literals;

struct Geometry {
  int x = -1, y = -1, width = -1, height = -1;
};

Geometry WindowGeometry(const VirtualDisplay& display, const std::string& window) {
  // "Window N\n  Position: X,Y (screen: 0)\n  Geometry: WxH\n"
  std::string text = display.Shell("xdotool getwindowgeometry " + window);
  Geometry g;
  if (auto at = text.find("Position:"); at != std::string::npos) {
    std::sscanf(text.c_str() + at, "Position: %d,%d", &g.x, &g.y);
  }
  if (auto at = text.find("Geometry:"); at != std::string::npos) {
    std::sscanf(text.c_str() + at, "Geometry: %dx%d", &g.width, &g.height);
  }
  return g;
}

// The id of the visible window named exactly `name`, waiting up to 20 s.
std::string FindWindow(const VirtualDisplay& display, const std::string& name) {
  std::string id = display.Shell("timeout 20 xdotool search --sync --onlyvisible --name '^" +
                                 name + "$' | head -1");
  while (!id.empty() && id.back() == '\n') id.pop_back();
  return id;
}

bool WindowExists(const VirtualDisplay& display, const std::string& name) {
  return !display.Shell("xdotool search --onlyvisible --name '^" + name + "$'").empty();
}

void ClickAt(const VirtualDisplay& display, const std::string& window, int x, int y) {
  display.Shell("xdotool mousemove --window " + window + " " + std::to_string(x) + " " +
                std::to_string(y) + " click 1");
}

TEST(EndToEnd, AnOperatorConnectsSendsAndDisconnectsThirtyClients) {
  RecordingServer server;
  VirtualDisplay display(1280, 800);
  const std::string log = Scratch("e2e-log.txt");
  Process program({FRAMELOAD_PROGRAM}, {"DISPLAY=" + display.Name(), "QT_QPA_PLATFORM=xcb"}, log);

  std::string window = FindWindow(display, "Win_Main");
  ASSERT_FALSE(window.empty()) << "no window appeared; program said:\n" << ReadFile(log);
  std::this_thread::sleep_for(300ms);  // let the placement after showing settle

  Geometry g = WindowGeometry(display, window);
  EXPECT_EQ(g.width, 293);
  EXPECT_EQ(g.height, 168);
  EXPECT_EQ(g.x + g.width, 1280) << "right edge on the screen's right edge";
  EXPECT_EQ(g.y, 0);

  ClickAt(display, window, 220, 34);  // 접속, count "30"
  EXPECT_TRUE(server.WaitUntil([&](auto&) { return server.OpenCount() == 30; }));
  ClickAt(display, window, 220, 85);  // 패킷
  EXPECT_TRUE(server.WaitUntil([](const auto& connections) {
    for (const auto& c : connections) {
      if (c.frames < 5) return false;
    }
    return connections.size() == 30;
  }));
  display.Shell("import -window root " + Scratch("e2e-window.png"));
  ClickAt(display, window, 220, 134);  // 해제
  EXPECT_TRUE(server.WaitUntil([&](auto&) { return server.OpenCount() == 0; }));
  for (const auto& c : server.Connections()) EXPECT_EQ(c.malformed, 0);

  // Traffic has stopped: the counts stay where they are.
  auto before = server.Connections();
  std::this_thread::sleep_for(300ms);
  auto after = server.Connections();
  for (size_t i = 0; i < after.size(); ++i) EXPECT_EQ(after[i].frames, before[i].frames) << i;

  display.Shell(std::string(FRAMELOAD_CLOSE_WINDOW) + " " + window);
  EXPECT_EQ(program.Wait(20), 0) << ReadFile(log);
}

// One sample of a Prometheus text, by its name and labels as written.
double Metric(const std::string& text, const std::string& sample) {
  auto at = text.find("\n" + sample + " ");
  return at == std::string::npos ? -1 : std::atof(text.c_str() + at + sample.size() + 2);
}

// The built program with its statistics window against the reference
// server with echo faults, read through its own /metrics while it runs.
TEST(EndToEnd, TheStatisticsWindowMeasuresEchoDelayAndLoss) {
  const struct {
    const char* name;
    std::vector<std::string> server;
  } runs[] = {{"delay", {"--delay", "20"}}, {"drop", {"--fault", "drop-every=10"}}};
  for (const auto& run : runs) {
    SCOPED_TRACE(run.name);
    ReferenceServer server(run.server);
    VirtualDisplay display(1600, 1000);
    const uint16_t metrics = FreePort();
    const std::string output = Scratch("e2e-stats-") + run.name + ".txt";
    Process program({FRAMELOAD_PROGRAM, "--stats", "--target", "127.0.0.1:" + std::to_string(server.Port()),
                     "--metrics", std::to_string(metrics)},
                    {"DISPLAY=" + display.Name(), "QT_QPA_PLATFORM=xcb"}, output);
    std::string window = FindWindow(display, "Win_Main");
    ASSERT_FALSE(window.empty()) << ReadFile(output);
    ASSERT_FALSE(FindWindow(display, "frameload statistics").empty());
    ClickAt(display, window, 220, 34);  // 접속, 30 clients
    ClickAt(display, window, 220, 85);  // 패킷
    std::string text;
    EXPECT_TRUE(WaitFor([&] {  // 100 ticks of 30 records
      text = HttpGet(metrics, "/metrics");
      return Metric(text, "frameload_sent_frames_total") >= 3000;
    }, std::chrono::seconds(30)));
    if (std::string(run.name) == "delay") {
      std::this_thread::sleep_for(1500ms);  // the charts have a few seconds to show
      display.Shell("import -window root " + Scratch("e2e-stats.png"));
    }
    // 해제: every connection ends, and what the figures say stays put. Each
    // assertion below holds however slowly the machine runs: no figure
    // here is bounded by a time.
    ClickAt(display, window, 220, 134);
    EXPECT_TRUE(WaitFor([&] {
      text = HttpGet(metrics, "/metrics");
      return Metric(text, "frameload_connected_clients") == 0;
    }, std::chrono::seconds(30)));
    const double matched = Metric(text, "frameload_echoes_total{result=\"matched\"}");
    const double lost = Metric(text, "frameload_echoes_lost");
    EXPECT_GT(matched, 2000);
    EXPECT_EQ(Metric(text, "frameload_echo_latency_seconds_count"), matched) << "every echo timed";
    for (const char* result : {"reordered", "duplicated", "misrouted", "stale", "corrupt"}) {
      EXPECT_EQ(Metric(text, "frameload_echoes_total{result=\"" + std::string(result) + "\"}"), 0) << result;
    }
    if (std::string(run.name) == "delay") {
      // Every echo was held 20 ms: none came sooner, none went missing.
      EXPECT_EQ(Metric(text, "frameload_echo_latency_seconds_bucket{le=\"0.01\"}"), 0);
      EXPECT_EQ(lost, 0);
    } else {
      // The server drops the 10th, 20th, ... frame of each connection, so
      // a client that resolved E records (matched, or skipped by a later
      // echo) lost exactly E / 10 of them, rounded down: over 30 clients,
      // within 30 x 9/10 below a tenth of the sum.
      const double resolved = matched + lost;
      EXPECT_LE(10 * lost, resolved) << lost << " lost, " << matched << " matched";
      EXPECT_GE(10 * lost, resolved - 30 * 9) << lost << " lost, " << matched << " matched";
    }
    EXPECT_EQ(Metric(text, "frameload_faults_total{kind=\"short_header\"}"), 0);
    display.Shell(std::string(FRAMELOAD_CLOSE_WINDOW) + " " + window);
    EXPECT_EQ(program.Wait(20), 0) << ReadFile(output);
  }
}

// On a 1280x800 screen the statistics window fits below the main window,
// right of the console: nothing runs off the screen.
TEST(EndToEnd, TheStatisticsWindowFitsA1280x800Screen) {
  ReferenceServer server({"--delay", "3"});
  VirtualDisplay display(1280, 800);
  const std::string output = Scratch("e2e-stats-1280.txt");
  Process program({FRAMELOAD_PROGRAM, "--stats", "--target", "127.0.0.1:" + std::to_string(server.Port())},
                  {"DISPLAY=" + display.Name(), "QT_QPA_PLATFORM=xcb"}, output);
  const std::string window = FindWindow(display, "Win_Main");
  const std::string stats = FindWindow(display, "frameload statistics");
  ASSERT_FALSE(window.empty() || stats.empty()) << ReadFile(output);
  ClickAt(display, window, 220, 34);  // 접속
  ClickAt(display, window, 220, 85);  // 패킷
  std::this_thread::sleep_for(3500ms);  // a few seconds of charts for the picture
  const Geometry g = WindowGeometry(display, stats), main = WindowGeometry(display, window);
  EXPECT_GE(g.x, 0);
  EXPECT_LE(g.x + g.width, 1280);
  EXPECT_GE(g.y, main.y + main.height) << "below the main window";
  EXPECT_LE(g.y + g.height, 800) << "its bottom edge, with Save report, on the screen";
  EXPECT_GE(g.x, 520) << "the console keeps its room at the left";
  display.Shell("import -window root " + Scratch("e2e-stats-1280x800.png"));
  display.Shell(std::string(FRAMELOAD_CLOSE_WINDOW) + " " + window);
  EXPECT_EQ(program.Wait(20), 0) << ReadFile(output);
}

// Options are read before the console opens: a usage error reaches the
// terminal the program was started from, and no window opens.
TEST(EndToEnd, AUsageErrorGoesToTheStartingTerminal) {
  VirtualDisplay display;
  const std::string output = Scratch("e2e-usage.txt");
  Process program({FRAMELOAD_PROGRAM, "--target", "nowhere"}, {"DISPLAY=" + display.Name()}, output);
  EXPECT_EQ(program.Wait(20), 2);
  EXPECT_EQ(ReadFile(output).rfind("frameload: target \"nowhere\": expected HOST:PORT", 0), 0u) << ReadFile(output);
  EXPECT_FALSE(WindowExists(display, "frameload console"));
}

// A person's view of the program with its console: an xterm found first on
// PATH logs everything it shows to a file, then runs the real one.
class WithConsole : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string dir = Scratch("e2e-path");
    display_.Shell("mkdir -p " + dir);
    std::string wrapper = dir + "/xterm";
    FILE* f = std::fopen(wrapper.c_str(), "w");
    std::fprintf(f, "#!/bin/sh\nexec /usr/bin/xterm -l -lf '%s' \"$@\"\n", consoleLog_.c_str());
    std::fclose(f);
    display_.Shell("chmod +x " + wrapper + "; rm -f " + consoleLog_);
    program_ = std::make_unique<Process>(
        std::vector<std::string>{FRAMELOAD_PROGRAM},
        std::vector<std::string>{"DISPLAY=" + display_.Name(), "QT_QPA_PLATFORM=xcb",
                                 "PATH=" + dir + ":" + std::getenv("PATH")},
        output_);
    window_ = FindWindow(display_, "Win_Main");
    console_ = FindWindow(display_, "frameload console");
  }

  VirtualDisplay display_;
  std::string consoleLog_ = Scratch("e2e-console.log");
  // What the program and its terminal write to the terminal it was started
  // from: the log goes to the console, so nothing.
  std::string output_ = Scratch("e2e-console-") +
                        ::testing::UnitTest::GetInstance()->current_test_info()->name() + ".txt";
  std::unique_ptr<Process> program_;
  std::string window_, console_;
};

TEST_F(WithConsole, ConnectWithNoServerShowsThirtyLinesInTheConsole) {
  ASSERT_FALSE(window_.empty());
  ASSERT_FALSE(console_.empty()) << "the console window must open beside the main window";
  ClickAt(display_, window_, 220, 34);  // 접속 with "30", nothing on port 6400
  const std::string line = "TClient::Connect() Socket Error # 111 Connection refused\r\n";
  size_t lines = 0;
  for (int i = 0; i < 1000 && lines < 30; ++i) {
    std::this_thread::sleep_for(10ms);
    std::string text = ReadFile(consoleLog_);
    lines = 0;
    for (size_t at = 0; (at = text.find(line, at)) != std::string::npos; at += line.size()) ++lines;
  }
  EXPECT_EQ(lines, 30u);
  display_.Shell("import -window root " + Scratch("e2e-console.png"));
}

TEST_F(WithConsole, ClosingTheMainWindowClosesTheConsoleAfterItAndExitsWithZero) {
  ASSERT_FALSE(window_.empty());
  ASSERT_FALSE(console_.empty());
  display_.Shell(std::string(FRAMELOAD_CLOSE_WINDOW) + " " + window_);
  // Watch both windows go: the main window first, the console after it.
  int windowGone = -1, consoleGone = -1;
  for (int poll = 0; poll < 2000 && consoleGone < 0; ++poll) {
    if (consoleGone < 0 && !WindowExists(display_, "frameload console")) consoleGone = poll;
    if (windowGone < 0 && !WindowExists(display_, "Win_Main")) windowGone = poll;
  }
  EXPECT_GE(windowGone, 0);
  EXPECT_GE(consoleGone, 0);
  EXPECT_LE(windowGone, consoleGone);
  EXPECT_EQ(program_->Wait(20), 0);
  EXPECT_EQ(ReadFile(output_), "") << "a close the user asked for prints nothing";
}

TEST_F(WithConsole, ClosingTheConsoleWindowEndsTheWholeProgram) {
  ASSERT_FALSE(console_.empty());
  // The console offers no polite close, so a window manager's close button
  // kills the window's client, as xdotool does here.
  EXPECT_EQ(display_.Shell("xprop -id " + console_ + " WM_PROTOCOLS"),
            "WM_PROTOCOLS:  not found.\n");
  display_.Shell("xdotool windowkill " + console_);
  EXPECT_EQ(program_->Wait(20), 128 + SIGHUP) << "the program ends at once";
  EXPECT_FALSE(WindowExists(display_, "Win_Main"));
  EXPECT_EQ(ReadFile(output_), "") << "a close the user asked for prints nothing";
}

TEST_F(WithConsole, CtrlCInTheConsoleEndsTheWholeProgram) {
  ASSERT_FALSE(console_.empty());
  // Typed as a person would: the pointer over the console, then the keys.
  display_.Shell("xdotool mousemove --window " + console_ + " 40 40 windowfocus --sync " +
                 console_ + " key ctrl+c");
  EXPECT_EQ(program_->Wait(20), 128 + SIGINT);
  EXPECT_FALSE(WindowExists(display_, "Win_Main"));
}

}  // namespace
