// frameload: the program main. Creates the application and the main window
// (which creates the 100 test clients), with the statistics window and the
// /metrics endpoint when asked for, runs the event loop until the main
// window closes, and ends with exit code 0 whatever happened (2 on a usage
// error; 1 when there is no display to open a window on: nothing ran).
#include <QApplication>
#include <QGuiApplication>
#include <QIcon>
#include <QScreen>

#include <cstdio>
#include <cstdlib>
#include <memory>

#include <unistd.h>

#include "Application.h"
#include "Form_Main.h"
#include "Form_Stats.h"
#include "MetricsServer.h"
#include "Options.h"
#include "Prometheus.h"

namespace {

QStringList Arguments(int argc, char** argv) {
  QStringList list;
  for (int i = 0; i < argc; ++i) list << QString::fromLocal8Bit(argv[i]);
  return list;
}

// The console window opens while static objects are constructed, before
// main, and closes with the program; so the options are read before that
// (this runs first: the lowest priority number), and --help, --version or
// a usage error goes to the terminal the program was started from.
[[gnu::constructor(101)]] void ReadOptionsFirst(int argc, char** argv, char** /*envp*/) {
  WindowOptions options;
  std::string text;
  switch (ParseWindowOptions(Arguments(argc, argv), &options, &text)) {
    case OptionsOutcome::Run:
      return;
    case OptionsOutcome::Help:
      std::fputs(text.c_str(), stdout);
      std::fflush(stdout);
      _exit(0);
    case OptionsOutcome::Usage:
      std::fputs(text.c_str(), stderr);
      _exit(2);
  }
}

}  // namespace

int main(int argc, char** argv) {
  WindowOptions options;
  std::string text;
  ParseWindowOptions(Arguments(argc, argv), &options, &text);  // read once already: valid
  if (!std::getenv("DISPLAY") && !std::getenv("WAYLAND_DISPLAY") && !std::getenv("QT_QPA_PLATFORM")) {
    std::fprintf(stderr,
                 "frameload: no display. Start it from a desktop session, or under a virtual "
                 "display: xvfb-run -a frameload\n");
    return 1;
  }
  {
    QApplication app(argc, argv);
    app.setWindowIcon(QIcon(":/frameload.png"));
    std::unique_ptr<TWin_Stats> stats;
    std::unique_ptr<MetricsServer> metrics;
    RunGuarded([&] {
      Win_Main = new TWin_Main(nullptr, options.traffic);
      Win_Main->FormCreate(Win_Main);
      Win_Main->show();
      if (options.stats) {  // at the right edge, below the main window
        stats = std::make_unique<TWin_Stats>(Win_Main->TestTraffic());
        stats->show();
        stats->PlaceBelow(Win_Main->frameGeometry(), QGuiApplication::primaryScreen()->availableGeometry());
      }
      if (options.metrics) {
        metrics = std::make_unique<MetricsServer>([] { return PrometheusText(Win_Main->TestTraffic().Read(false)); });
        std::string error;
        if (!metrics->Listen(*options.metrics, &error)) throw Exception("--metrics: " + error);
      }
      QApplication::exec();
    });
    metrics.reset();
    stats.reset();
    delete Win_Main;  // the window goes first; the clients stay until the process ends
    Win_Main = nullptr;
  }
  // The console closes after the window. Then the process ends at once: the
  // client threads are never stopped, and static destruction and the
  // runtime's teardown must not run while they may still print.
  Console.Close();
  std::fflush(nullptr);
  _exit(0);
}
