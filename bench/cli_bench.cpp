// cli-bench: frameload-cli, the built program, under load against the
// reference server (echoing), read through its report and /proc:
// - 1000 clients at 70 ms: the sending thread's time per tick beside 1000
//   bare sends of the same frames from this process; tick lateness; CPU;
//   resident memory;
// - 100 clients at shorter and shorter intervals: the shortest with no
//   missed tick.
// Prints table rows for scripts/bench.
#include <poll.h>
#include <sys/wait.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <thread>

#include "BenchSupport.h"
#include "Histogram.h"
#include "Packet.h"
#include "Report.h"
#include "vcl/SysUtils.h"

namespace {

using namespace bench;

// Starts frameload-cli with `args`; its output goes nowhere.
pid_t StartCli(const std::vector<std::string>& args) {
  std::vector<std::string> all = {FRAMELOAD_CLI_PATH};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) std::abort();
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

// CPU seconds (user + system) of a process so far.
double CpuOf(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), {});
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string field;
  double ticks = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i >= 14) ticks += std::stod(field);  // utime, stime
  }
  return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

long ResidentKiBOf(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return -1;
}

Report ReadBack(const std::string& path) {
  std::string error;
  auto report = ReadReport(path, &error);
  if (!report) {
    std::fprintf(stderr, "cli-bench: %s\n", error.c_str());
    std::abort();
  }
  return *report;
}

// 1000 sends of fresh frames of 1000..1999 body bytes, one per socket, per
// tick, every 70 ms, from a thread at the priority frameload-cli's sending
// thread has; a thread drains the echoes. The time of each tick, ms.
std::vector<double> BareTicks(uint16_t port, int sockets, int ticks) {
  setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), -20);
  std::vector<int> fds;
  for (int i = 0; i < sockets; ++i) fds.push_back(Dial(port));
  std::atomic<bool> stop{false};
  std::thread drain([&] {
    std::vector<pollfd> p;
    for (int fd : fds) p.push_back({fd, POLLIN, 0});
    std::vector<char> sink(64 * 1024);
    while (!stop) {
      if (poll(p.data(), p.size(), 50) <= 0) continue;
      for (auto& q : p) {
        if (q.revents & POLLIN) (void)!recv(q.fd, sink.data(), sink.size(), MSG_DONTWAIT);
      }
    }
  });
  std::vector<uint8_t> body(2000, 0x42), frame;
  std::vector<double> cost;
  double next = Now();
  for (int t = 0; t < ticks; ++t) {
    const double start = Now();
    for (int fd : fds) {
      const int32_t length = 1000 + Random(1000);
      BuildFrame(frame, length, body.data());
      send(fd, frame.data(), frame.size(), MSG_NOSIGNAL);
    }
    cost.push_back((Now() - start) * 1e3);
    next += 0.070;
    std::this_thread::sleep_for(std::chrono::duration<double>(std::max(0.0, next - Now())));
  }
  stop = true;
  drain.join();
  for (int fd : fds) close(fd);
  return cost;
}

std::string Ms(uint64_t micros) {
  char text[32];
  std::snprintf(text, sizeof text, "%.3f", static_cast<double>(micros) / 1000);
  return text;
}

void ThousandClients() {
  Server echo("echo");
  const std::string report = "/tmp/frameload-cli-bench.json";
  pid_t pid = StartCli({"run", "--target", "127.0.0.1:" + std::to_string(echo.Port()), "--clients", "1000",
                        "--duration", "25", "--warmup", "5", "--log", "none", "--report", report});
  std::this_thread::sleep_for(std::chrono::seconds(10));  // connected, warmed up
  const double cpu0 = CpuOf(pid), t0 = Now();
  std::this_thread::sleep_for(std::chrono::seconds(15));
  const double cpu = (CpuOf(pid) - cpu0) / (Now() - t0) * 100;
  const long rss = ResidentKiBOf(pid);
  int status = 0;
  waitpid(pid, &status, 0);
  const Report r = ReadBack(report);
  const std::vector<double> bare = BareTicks(echo.Port(), 1000, 150);

  char value[200], reference[120], ratio[32];
  std::snprintf(value, sizeof value, "p50 %s p99 %s ms; lateness p99 %s ms, %llu missed of %llu ticks",
                Ms(r.tickCost.Percentile(50)).c_str(), Ms(r.tickCost.Percentile(99)).c_str(),
                Ms(r.tickLateness.Percentile(99)).c_str(), static_cast<unsigned long long>(r.missedTicks),
                static_cast<unsigned long long>(r.ticks));
  std::snprintf(reference, sizeof reference, "1000 bare sends p50 %.3f p99 %.3f ms", Percentile(bare, 0.5),
                Percentile(bare, 0.99));
  std::snprintf(ratio, sizeof ratio, "%.2f x",
                static_cast<double>(r.tickCost.Percentile(50)) / 1000 / Percentile(bare, 0.5));
  Row("frameload-cli, 1000 clients at 70 ms with echo: time per tick to send 1000 records", value, reference, ratio,
      "<= 1.5 x; lateness p99 <= 5 ms");
  std::snprintf(value, sizeof value, "%.1f %% of one core (%.0f echoes/s, p99 %s ms)", cpu,
                static_cast<double>(r.totals.matched) / r.durationS, Ms(r.latency.Percentile(99)).c_str());
  Row("CPU of frameload-cli, 1000 clients in traffic with echo", value, "one core", "-", "<= 50 %");
  std::snprintf(value, sizeof value, "%.1f", static_cast<double>(rss) / 1024);
  Row("resident memory of frameload-cli, 1000 clients in traffic, MiB", value, "-", "-", "<= 150 MiB");
}

void ShortestInterval() {
  Server echo("echo");
  std::string table, shortest = "none";
  for (int interval : {10, 5, 3, 2, 1}) {
    const std::string report = "/tmp/frameload-cli-interval.json";
    pid_t pid = StartCli({"run", "--target", "127.0.0.1:" + std::to_string(echo.Port()), "--clients", "100",
                          "--interval", std::to_string(interval), "--duration", "8", "--warmup", "2", "--log",
                          "none", "--report", report});
    int status = 0;
    waitpid(pid, &status, 0);
    const Report r = ReadBack(report);
    char line[160];
    std::snprintf(line, sizeof line, "%s%d ms: %llu of %llu missed, lateness p99 %s ms", table.empty() ? "" : "; ",
                  interval, static_cast<unsigned long long>(r.missedTicks), static_cast<unsigned long long>(r.ticks),
                  Ms(r.tickLateness.Percentile(99)).c_str());
    table += line;
    if (r.missedTicks == 0) shortest = std::to_string(interval) + " ms";
  }
  Row("the shortest --interval 100 clients hold with no missed tick (8 s each)", shortest, table, "-",
      "report it (1 ms is the goal)");
}

}  // namespace

int main(int argc, char** argv) {
  std::string only = argc > 1 ? argv[1] : "";
  if (only.empty() || only == "thousand") ThousandClients();
  if (only.empty() || only == "interval") ShortestInterval();
}
