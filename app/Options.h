// The window program's command line. Without options it is the program of
// old: 127.0.0.1:6400, 70 ms, the main window and the console. Every option
// only adds to that:
//
//   --stats                  also open the statistics window
//   --target HOST:PORT       where 접속 connects (a host name resolves)
//   --max-frame BYTES        largest frame byte count accepted (16777216)
//   --connect-timeout S      longest one connect waits (5; 0: no limit of its own)
//   --metrics [ADDR:]PORT    serve /metrics there (loopback without ADDR)
//   --nodelay                frames leave as written (TCP_NODELAY; Nagle by default)
//   --help, --version
//
// Pure: reads a list of arguments, prints nothing.
#pragma once

#include <QStringList>

#include <optional>
#include <string>

#include "MetricsServer.h"
#include "Traffic.h"

struct WindowOptions {
  TrafficSettings traffic;
  bool stats = false;
  std::optional<ListenAddress> metrics;
};

enum class OptionsOutcome {
  Run,    // go on with `options`
  Help,   // print `text` on standard output, end with 0 (--help, --version)
  Usage,  // print `text` on standard error, end with 2
};

// `arguments` as main receives them, the program's name first.
OptionsOutcome ParseWindowOptions(const QStringList& arguments, WindowOptions* options, std::string* text);
