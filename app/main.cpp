// frameload: the program main. Creates the application and the main window
// (which creates the 100 test clients), runs the event loop until the window
// closes, and ends with exit code 0 whatever happened.
#include <QApplication>
#include <QIcon>

#include <cstdio>
#include <cstdlib>

#include <unistd.h>

#include "Application.h"
#include "Form_Main.h"

int main(int argc, char** argv) {
  if (!std::getenv("DISPLAY") && !std::getenv("WAYLAND_DISPLAY") && !std::getenv("QT_QPA_PLATFORM")) {
    std::fprintf(stderr,
                 "frameload: no display. Start it from a desktop session, or under a virtual "
                 "display: xvfb-run -a frameload\n");
    return 0;
  }
  {
    QApplication app(argc, argv);
    app.setWindowIcon(QIcon(":/frameload.png"));
    RunGuarded([] {
      Win_Main = new TWin_Main();
      Win_Main->FormCreate(Win_Main);
      Win_Main->show();
      QApplication::exec();
    });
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
