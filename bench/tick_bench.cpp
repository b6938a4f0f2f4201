// tick-bench: the main window's traffic tick for 100 connected clients
// against the reference server on 127.0.0.1:6400 (echoing every frame), on
// Qt's offscreen platform. Runs the real 70 ms timer for the given seconds
// (default 60) and reports the UI-thread time of each tick beside 100 bare
// sends of the same frames on 100 sockets, the tick period, missed ticks
// and the resident memory in traffic. Log lines go to standard output
// unless --rows, which prints only table rows for scripts/bench.
//   tick-bench [seconds] [--rows]
//   tick-bench --startup   prints the wall clock (ns) once the window with
//                          its 100 client threads is shown, and ends
#include <QApplication>
#include <QElapsedTimer>
#include <QTimer>

#include <cstring>

#include "Application.h"
#include "BenchSupport.h"
#include "Form_Main.h"
#include "Packet.h"

namespace {

using namespace bench;

// The UI-thread time of one tick done with bare sockets: a frame of
// 1000..1999 body bytes sent on each of 100 connections.
std::vector<double> BareTicks(int ticks) {
  std::vector<int> fds;
  for (int i = 0; i < 100; ++i) fds.push_back(Dial(6400));
  static uint8_t body[60000];
  std::vector<double> cost;
  std::vector<uint8_t> frame;
  for (int t = 0; t < ticks; ++t) {
    double start = Now();
    for (int fd : fds) {
      int32_t length = 1000 + Random(1000);
      BuildFrame(frame, length, body);
      send(fd, frame.data(), frame.size(), MSG_NOSIGNAL);
    }
    cost.push_back((Now() - start) * 1e3);
    std::this_thread::sleep_for(std::chrono::milliseconds(70));
  }
  for (int fd : fds) close(fd);
  return cost;
}

void PrintShownAt() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  std::printf("%lld\n", static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  int seconds = 60;
  bool rows = false, startup = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--rows") == 0) rows = true;
    else if (std::strcmp(argv[i], "--startup") == 0) startup = true;
    else seconds = std::atoi(argv[i]);
  }
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  Win_Main = new TWin_Main();
  Win_Main->FormCreate(Win_Main);
  Win_Main->show();
  QApplication::processEvents();
  if (startup) {
    PrintShownAt();
    _exit(0);
  }

  if (rows) {  // rows on standard output; the tick lines go nowhere
    RowOutput() = fdopen(dup(STDOUT_FILENO), "w");
    (void)!std::freopen("/dev/null", "w", stdout);
  }
  Win_Main->Edit_Number->setText("100");
  Win_Main->Btn_Connect->click();
  int connected = 0;
  for (TClient* c : Clients) connected += c->IsConnected();

  // The window's own timer, with the tick measured around the handler.
  std::vector<double> cost, period;
  QElapsedTimer clock;
  clock.start();
  qint64 last = -1;
  QTimer* timer = Win_Main->Timer_Test;
  QObject::disconnect(timer, &QTimer::timeout, Win_Main, nullptr);
  QObject::connect(timer, &QTimer::timeout, Win_Main, [&] {
    qint64 start = clock.nsecsElapsed();
    RunGuarded([] { Win_Main->Timer_TestTimer(Win_Main); });
    qint64 end = clock.nsecsElapsed();
    cost.push_back(static_cast<double>(end - start) / 1e6);
    if (last >= 0) period.push_back(static_cast<double>(start - last) / 1e6);
    last = start;
  });
  Win_Main->Btn_Packet->click();
  QTimer::singleShot(seconds * 1000, &app, &QApplication::quit);
  QApplication::exec();
  long busyKiB = ResidentKiB();
  timer->stop();
  std::vector<double> bare = BareTicks(200);
  Win_Main->Btn_Disconnect->click();

  double mean = 0;
  for (double p : period) mean += p;
  mean /= static_cast<double>(period.size());
  int missed = 0;
  for (double p : period) missed += p > 1.5 * 70;
  int expected = static_cast<int>(seconds * 1000 / 70);
  char value[200], reference[120], ratio[32];
  std::snprintf(value, sizeof value, "p50 %.3f p99 %.3f max %.3f ms (%d clients)",
                Percentile(cost, 0.5), Percentile(cost, 0.99), Percentile(cost, 1.0), connected);
  std::snprintf(reference, sizeof reference, "100 bare sends p50 %.3f p99 %.3f ms",
                Percentile(bare, 0.5), Percentile(bare, 0.99));
  std::snprintf(ratio, sizeof ratio, "%.2f x", Percentile(cost, 0.5) / Percentile(bare, 0.5));
  Row("a full tick at N = 100 with echo, UI-thread time", value, reference, ratio,
      "<= 2 x; p50 <= 1.3, p99 <= 3 ms");
  std::snprintf(value, sizeof value,
                "mean %.3f p50 %.3f ms, lateness p99 %.3f max %.3f ms, %zu ticks, %d missed",
                mean, Percentile(period, 0.5), Percentile(period, 0.99) - 70,
                Percentile(period, 1.0) - 70, cost.size(), missed);
  std::snprintf(reference, sizeof reference, "70 ms (%d ticks in %d s)", expected, seconds);
  std::snprintf(ratio, sizeof ratio, "%+.3f %%", (mean / 70 - 1) * 100);
  Row("tick period at N = 100", value, reference, ratio,
      "mean within 0.1 %, lateness p99 <= 3 ms, none missed");
  std::snprintf(value, sizeof value, "%.1f", static_cast<double>(busyKiB) / 1024);
  Row("resident memory, 100 clients connected in traffic, MiB", value, "", "", "");
  std::fflush(nullptr);
  _exit(0);  // the clients' threads are never stopped; end at once
}
