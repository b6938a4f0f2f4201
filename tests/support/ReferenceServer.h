// Runs the built frameload-server as a child process on a free loopback
// port, for tests that want the real reference server.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

class ReferenceServer {
 public:
  // Extra arguments, e.g. {"--fault", "foreign"}; --port 0 --quiet are added.
  explicit ReferenceServer(std::vector<std::string> args = {});
  ~ReferenceServer();
  ReferenceServer(const ReferenceServer&) = delete;
  ReferenceServer& operator=(const ReferenceServer&) = delete;

  uint16_t Port() const { return port_; }

  // Runs the server with `args` to its end; returns its exit status and
  // what it wrote to standard error (and to standard output).
  static int RunToEnd(std::vector<std::string> args, std::string* errors, std::string* output = nullptr);

 private:
  pid_t pid_ = -1;
  uint16_t port_ = 0;
};
