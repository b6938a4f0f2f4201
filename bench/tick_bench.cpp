// tick-bench: the main window's traffic tick for 100 connected clients
// against the reference server on 127.0.0.1:6400 (echoing every frame), on
// Qt's offscreen platform. Runs the real 70 ms timer for the given seconds
// (default 60) and reports the UI-thread time of each tick, the tick period,
// missed ticks and the resident memory. Log lines go to standard output;
// send it to /dev/null. Figures go to standard error.
#include <QApplication>
#include <QElapsedTimer>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "Application.h"
#include "Form_Main.h"

namespace {

double Percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[static_cast<size_t>(p * static_cast<double>(v.size() - 1))];
}

long ResidentKiB() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return -1;
}

}  // namespace

int main(int argc, char** argv) {
  int seconds = argc > 1 ? std::atoi(argv[1]) : 60;
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  Win_Main = new TWin_Main();
  Win_Main->FormCreate(Win_Main);
  Win_Main->show();
  long idleKiB = ResidentKiB();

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
  Win_Main->Btn_Disconnect->click();

  double mean = 0;
  for (double p : period) mean += p;
  mean /= static_cast<double>(period.size());
  int missed = 0;
  for (double p : period) missed += p > 1.5 * 70;
  std::fprintf(stderr,
               "clients connected      %d\n"
               "ticks                  %zu in %d s (expected %d)\n"
               "tick UI time (ms)      p50 %.3f  p99 %.3f  max %.3f\n"
               "tick period (ms)       mean %.3f  p50 %.3f  min %.3f  max %.3f  p99 lateness %.3f\n"
               "missed ticks           %d\n"
               "resident memory (MiB)  %.1f idle window + 100 threads, %.1f in traffic\n",
               connected, cost.size(), seconds, seconds * 1000 / 70, Percentile(cost, 0.5),
               Percentile(cost, 0.99), Percentile(cost, 1.0), mean, Percentile(period, 0.5),
               Percentile(period, 0.0), Percentile(period, 1.0), Percentile(period, 0.99) - 70,
               missed, static_cast<double>(idleKiB) / 1024, static_cast<double>(busyKiB) / 1024);
  std::fflush(stderr);
  _exit(0);  // the clients' threads are never stopped; end at once
}
