// A real X server (Xvfb) for end-to-end tests, and the processes and
// commands a person's desktop would run against it.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

// Runs Xvfb on a free display for as long as the object lives.
class VirtualDisplay {
 public:
  VirtualDisplay(int width = 1280, int height = 800);
  ~VirtualDisplay();
  VirtualDisplay(const VirtualDisplay&) = delete;
  VirtualDisplay& operator=(const VirtualDisplay&) = delete;

  const std::string& Name() const { return name_; }  // ":N"
  // Runs a shell command with DISPLAY set to this display; returns its
  // standard output, or "" with *status != 0 on failure.
  std::string Shell(const std::string& command, int* status = nullptr) const;

 private:
  pid_t pid_ = -1;
  std::string name_;
};

// A child process with its standard output and error sent to a file (its
// standard error to a file of its own when `errorPath` is given).
class Process {
 public:
  Process(const std::vector<std::string>& argv, const std::vector<std::string>& env,
          const std::string& outputPath, const std::string& errorPath = "");
  ~Process();  // kills it if it still runs
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t Pid() const { return pid_; }
  // Waits (up to `seconds`) for the end; its exit code, -2 on time-out, or
  // 128 + the signal that ended it.
  int Wait(int seconds);

 private:
  pid_t pid_ = -1;
};

std::string ReadFile(const std::string& path);
