// bare-window: the reference for frameload's memory and start-up: a bare Qt
// window of the main window's size on the offscreen platform, plus 100 idle
// threads on stacks of the clients' size (512 KiB).
//   bare-window --rss      prints its resident memory (KiB) after 2 s
//   bare-window --startup  prints the wall clock (ns) once the window is shown
#include <QApplication>
#include <QWidget>

#include <pthread.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

int main(int argc, char** argv) {
  bool startup = argc > 1 && std::strcmp(argv[1], "--startup") == 0;
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  for (int i = 0; i < 100; ++i) {
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setstacksize(&attributes, 512 * 1024);
    pthread_t idle;
    pthread_create(
        &idle, &attributes,
        [](void*) -> void* {
          std::this_thread::sleep_for(std::chrono::hours(1));
          return nullptr;
        },
        nullptr);
    pthread_attr_destroy(&attributes);
  }
  QWidget window;
  window.resize(293, 168);
  window.show();
  QApplication::processEvents();
  if (startup) {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    std::printf("%lld\n", static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec);
  } else {
    std::this_thread::sleep_for(std::chrono::seconds(2));
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
      if (line.rfind("VmRSS:", 0) == 0) std::printf("%ld\n", std::atol(line.c_str() + 6));
    }
  }
  std::fflush(stdout);
  _exit(0);
}
