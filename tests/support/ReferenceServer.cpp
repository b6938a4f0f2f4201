/*
 * Runs the server program in a child process and listens to it through pipes. An instance keeps
 * one server alive from construction to destruction and learns its port from the first line
 * printed, while RunToEnd waits for a server that exits by itself and collects its output and
 * status.
 */
#include "ReferenceServer.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <gtest/gtest.h>

namespace {

// A negative descriptor leaves that stream shared with the test. The pointers in argv refer to
// path and args, which both outlive the posix_spawn call.
pid_t Spawn(const std::vector<std::string>& args, int outFd, int errFd) {
  std::vector<char*> argv;
  std::string path = FRAMELOAD_SERVER_PATH;
  argv.push_back(path.data());
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The pipe ends are close-on-exec, but the duplicate made here is not, so the child keeps just
  // its standard stream.
  if (outFd >= 0) posix_spawn_file_actions_adddup2(&actions, outFd, STDOUT_FILENO);
  if (errFd >= 0) posix_spawn_file_actions_adddup2(&actions, errFd, STDERR_FILENO);
  pid_t pid = -1;
  posix_spawn(&pid, path.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

std::string ReadAll(int fd) {
  std::string text;
  char chunk[512];
  for (ssize_t n; (n = read(fd, chunk, sizeof chunk)) > 0;) text.append(chunk, n);
  return text;
}

}  // namespace

ReferenceServer::ReferenceServer(std::vector<std::string> args) {
  args.insert(args.end(), {"--port", "0", "--quiet"});
  int out[2];
  EXPECT_EQ(pipe2(out, O_CLOEXEC), 0);
  pid_ = Spawn(args, out[1], -1);
  // With this copy closed, the read below ends if the child exits without printing a line.
  close(out[1]);
  // First line: "frameload-server: listening on 127.0.0.1:PORT (...)".
  std::string line;
  char c;
  while (read(out[0], &c, 1) == 1 && c != '\n') line += c;
  close(out[0]);
  auto colon = line.rfind(':', line.find(" ("));  // the port's, after an IPv6 address's own
  EXPECT_NE(colon, std::string::npos) << "server said: " << line;
  if (colon != std::string::npos) port_ = static_cast<uint16_t>(std::atoi(line.c_str() + colon + 1));
}

ReferenceServer::~ReferenceServer() {
  // kill with -1 would signal every process the user may signal.
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }
}

int ReferenceServer::RunToEnd(std::vector<std::string> args, std::string* errors, std::string* output) {
  int err[2], out[2];
  EXPECT_EQ(pipe2(err, O_CLOEXEC), 0);
  EXPECT_EQ(pipe2(out, O_CLOEXEC), 0);
  pid_t pid = Spawn(args, out[1], err[1]);
  // ReadAll sees end of file only when no write end is left open, this process's own included.
  close(err[1]);
  close(out[1]);
  *errors = ReadAll(err[0]);
  const std::string said = ReadAll(out[0]);
  if (output) *output = said;
  close(err[0]);
  close(out[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  // A server ended by a signal has no exit status and gives -1.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}
