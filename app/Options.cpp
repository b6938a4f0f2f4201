/*
 * Turns the argument list into window settings plus an outcome that tells the caller whether to
 * run, print help or report a usage error. The argument syntax is checked first, then help and
 * version, and only then are option values parsed and stored one by one. An option that is absent
 * leaves its target, frame, timeout or metrics field as the caller had it. The program calls this
 * twice with the same arguments, first before main, so it must not depend on an application
 * object.
 */
#include "Options.h"

#include <QCommandLineParser>

#include "Settings.h"

namespace {

// The defaults quoted here are not set in this file; they come from the settings structure, so a
// change there needs a change here.
constexpr char kHelp[] =
    "usage: frameload [--stats] [--target HOST:PORT] [--max-frame BYTES]\n"
    "                 [--connect-timeout S] [--metrics [ADDR:]PORT] [--nodelay]\n"
    "\n"
    "A load-test client for TCP servers of length-prefixed test records: a window\n"
    "whose 접속, 패킷 and 해제 connect, drive and disconnect up to 100 clients,\n"
    "and a console window with the log of every fault.\n"
    "\n"
    "  --stats                 also open the statistics window (live charts,\n"
    "                          echo accounting, per-client table, Save report)\n"
    "  --target HOST:PORT      where the clients connect (default 127.0.0.1:6400)\n"
    "  --max-frame BYTES       largest frame byte count accepted; a larger one is\n"
    "                          refused and closes the connection (default 16777216)\n"
    "  --connect-timeout TIME  longest one connect waits (default 5s; a bare number\n"
    "                          is in seconds; 0: as long as the system waits)\n"
    "  --metrics [ADDR:]PORT   serve Prometheus /metrics there (loopback unless\n"
    "                          an address is given)\n"
    "  --nodelay               frames leave as written (TCP_NODELAY) instead of\n"
    "                          waiting under Nagle's algorithm for the previous\n"
    "                          one's acknowledgement (the bytes are the same)\n"
    "  --help                  this text\n"
    "  --version               the version\n";

}  // namespace

// On Usage the options may be partly filled, since values are stored as they pass. On Run the text
// is left untouched.
OptionsOutcome ParseWindowOptions(const QStringList& arguments, WindowOptions* o, std::string* text) {
  QCommandLineParser parser;
  // Makes -stats mean --stats; Qt's default would read it as the short options s, t, a, t, s.
  parser.setSingleDashWordOptionMode(QCommandLineParser::ParseAsLongOptions);
  const QCommandLineOption stats("stats"), help("help"), version("version"), noDelay("nodelay");
  const QCommandLineOption target("target", "", "HOST:PORT"), maxFrame("max-frame", "", "BYTES"),
      connectTimeout("connect-timeout", "", "S"), metrics("metrics", "", "ADDR:PORT");
  parser.addOptions({stats, help, version, noDelay, target, maxFrame, connectTimeout, metrics});
  auto usage = [text](const std::string& problem) {
    *text = "frameload: " + problem + "\n" + kHelp;
    return OptionsOutcome::Usage;
  };
  // parse() only reports failure, whereas process() would print and exit by itself.
  if (!parser.parse(arguments)) return usage(parser.errorText().toStdString());
  if (!parser.positionalArguments().isEmpty()) {
    return usage("unexpected argument \"" + parser.positionalArguments().first().toStdString() + "\"");
  }
  // Tested before any value is parsed, so --help wins even beside a malformed --target.
  if (parser.isSet(help)) {
    *text = kHelp;
    return OptionsOutcome::Help;
  }
  if (parser.isSet(version)) {
    *text = "frameload " FRAMELOAD_VERSION "\n";
    return OptionsOutcome::Help;
  }
  std::string error;
  o->stats = parser.isSet(stats);
  o->traffic.noDelay = parser.isSet(noDelay);
  if (parser.isSet(target)) {
    auto t = ParseTarget(parser.value(target).toStdString(), &error);
    if (!t) return usage(error);
    o->traffic.host = t->host;
    o->traffic.port = t->port;
  }
  if (parser.isSet(maxFrame)) {
    // The INT32_MAX bound keeps the narrowing cast below lossless.
    auto n = ParseWhole(parser.value(maxFrame).toStdString(), 12, INT32_MAX, "--max-frame", &error);
    if (!n) return usage(error);
    o->traffic.maxFrame = static_cast<int32_t>(*n);
  }
  if (parser.isSet(connectTimeout)) {
    auto d = ParseDuration(parser.value(connectTimeout).toStdString(), std::chrono::seconds(1),
                           std::chrono::microseconds(0), std::chrono::hours(1), "--connect-timeout", &error);
    if (!d) return usage(error);
    // Adding 500 before dividing rounds to the nearest millisecond: a count of 2499 gives 2, 2500
    // gives 3.
    o->traffic.connectTimeout = std::chrono::milliseconds((d->count() + 500) / 1000);
  }
  if (parser.isSet(metrics)) {
    auto where = ParseListenAddress(parser.value(metrics).toStdString(), &error);
    // This parser is not passed the option's name, so it is put in front here.
    if (!where) return usage("--metrics " + error);
    o->metrics = *where;
  }
  return OptionsOutcome::Run;
}
