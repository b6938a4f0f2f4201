#include "Console.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <utility>
#include <vector>

#include "LogStream.h"

namespace {

constexpr int kStartSeconds = 10;

// The streams standard output and error are bound to while a console is
// open: code page 949 shown as UTF-8. Never destroyed: a client thread may
// still write through stdout while the process ends, after the console is
// gone.
LogStream& OutputStream() {
  static LogStream* stream = new LogStream(LogStream::Encoding::Utf8);
  return *stream;
}
LogStream& ErrorStream() {
  static LogStream* stream = new LogStream(LogStream::Encoding::Utf8);
  return *stream;
}

// Puts the terminal in the state the console needs: keys arrive one by one
// and uninterpreted (Ctrl+C as the byte 0x03), nothing is echoed back to
// the window, and LF starts a new line on the screen.
void ConfigureTerminal(int fd) {
  termios t{};
  if (tcgetattr(fd, &t) != 0) return;
  cfmakeraw(&t);
  t.c_oflag |= OPOST | ONLCR;
  tcsetattr(fd, TCSANOW, &t);
}

// Xlib's default error handler ends the process; while the console talks
// to the terminal's window, an error (the window is gone, or the id was
// never a window) is only noted by the failing call's result.
int IgnoreXError(Display*, XErrorEvent*) { return 0; }

// xterm in slave mode has no program of its own to hang up, so it ignores
// a window manager's polite close (WM_DELETE_WINDOW). Withdrawn from the
// window's protocols, the window manager's close button kills the window
// instead, which ends the terminal and with it the process.
// xterm may announce its window before it sets the protocols, so wait (up
// to 2 s) until they are there, then take them away. Any X failure leaves
// the window as it is.
void LetTheCloseButtonKill(const char* display, unsigned long window) {
  Display* x = XOpenDisplay(display);
  if (x == nullptr) return;
  XErrorHandler previous = XSetErrorHandler(IgnoreXError);
  XWindowAttributes attributes;
  if (XGetWindowAttributes(x, window, &attributes) != 0) {
    for (int attempt = 0; attempt < 400; ++attempt) {
      Atom* protocols = nullptr;
      int count = 0;
      bool set = XGetWMProtocols(x, window, &protocols, &count) != 0 && count > 0;
      if (protocols != nullptr) XFree(protocols);
      if (set) {
        XDeleteProperty(x, window, XInternAtom(x, "WM_PROTOCOLS", False));
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  XSync(x, False);  // errors of the requests above arrive before the handler goes back
  XSetErrorHandler(previous);
  XCloseDisplay(x);
}

// Reads xterm's first line (its window id, in hexadecimal). False when the
// terminal died or said nothing in time.
bool ReadWindowIdLine(int fd, std::string* id) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(kStartSeconds);
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    if (p.revents & (POLLHUP | POLLERR)) return false;
    char c;
    if (read(fd, &c, 1) != 1) return false;
    if (c == '\n') return true;
    *id += c;
  }
}

void EndProcessAs(int sig) {
  signal(sig, SIG_DFL);
  raise(sig);
  _exit(128 + sig);
}

// The terminal program, started on the master side of a pseudo-terminal.
// Killed and reaped when the object goes.
class TerminalProcess {
 public:
  TerminalProcess() = default;
  ~TerminalProcess() { Stop(SIGKILL); }
  TerminalProcess(const TerminalProcess&) = delete;
  TerminalProcess& operator=(const TerminalProcess&) = delete;

  // xterm -S<pty name after /dev/pts/>/<descriptor of the master side>, in
  // a UTF-8 locale, with its standard error sent nowhere.
  bool Start(const TConsole::Terminal& terminal, const char* ptyName, int master) {
    std::vector<std::string> args = {terminal.program};
    args.insert(args.end(), terminal.arguments.begin(), terminal.arguments.end());
    args.push_back(std::string("-S") + (ptyName + std::strlen("/dev/pts/")) + "/" +
                   std::to_string(master));
    std::vector<std::string> env = {"LC_ALL=C.UTF-8"};
    for (char** e = environ; *e; ++e) {
      if (std::strncmp(*e, "LC_ALL=", 7) != 0) env.push_back(*e);
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    int spawned = posix_spawnp(&pid_, args[0].c_str(), &actions, nullptr, Pointers(args).data(),
                               Pointers(env).data());
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) pid_ = -1;
    return spawned == 0;
  }

  // Ends the terminal: `sig` first, then, after up to 2 s, SIGKILL.
  void Stop(int sig) {
    if (pid_ <= 0) return;
    kill(pid_, sig);
    for (int i = 0; i < 200 && waitpid(pid_, nullptr, WNOHANG) == 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (waitpid(pid_, nullptr, WNOHANG) == 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    pid_ = -1;
  }

 private:
  static std::vector<char*> Pointers(std::vector<std::string>& strings) {
    std::vector<char*> pointers;
    for (std::string& s : strings) pointers.push_back(s.data());
    pointers.push_back(nullptr);
    return pointers;
  }

  pid_t pid_ = -1;
};

// A descriptor closed with its owner.
struct Descriptor {
  explicit Descriptor(int value = -1) : fd(value) {}
  ~Descriptor() { Close(); }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  void Close() {
    if (fd >= 0) close(std::exchange(fd, -1));
  }
  int fd;
};

// A new pseudo-terminal: the master side (inherited by the terminal
// program, so not close-on-exec) and our slave side, set up for the console.
bool OpenPseudoTerminal(Descriptor* master, Descriptor* slave, std::string* name) {
  master->fd = posix_openpt(O_RDWR | O_NOCTTY);
  if (master->fd < 0) return false;
  char path[64];
  if (grantpt(master->fd) != 0 || unlockpt(master->fd) != 0 ||
      ptsname_r(master->fd, path, sizeof path) != 0) {
    return false;
  }
  slave->fd = open(path, O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (slave->fd < 0) return false;
  ConfigureTerminal(slave->fd);
  *name = path;
  return true;
}

}  // namespace

struct TConsole::Open {
  TerminalProcess terminal;
  Descriptor fd;               // our side of the console's terminal
  Descriptor wake[2];          // stops the watcher
  int saved[3] = {-1, -1, -1}; // descriptors 0..2 before the console
  std::thread watcher;

  // Ends the process when the window goes away or Ctrl+C comes in.
  void Watch() {
    for (;;) {
      pollfd p[2] = {{fd.fd, POLLIN, 0}, {wake[0].fd, POLLIN, 0}};
      if (poll(p, 2, -1) < 0) continue;
      if (p[1].revents) return;
      if (!(p[0].revents & POLLIN)) EndProcessAs(SIGHUP);  // the console window was closed
      char keys[64];
      ssize_t n = read(fd.fd, keys, sizeof keys);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) EndProcessAs(SIGHUP);
      if (std::memchr(keys, 0x03, static_cast<size_t>(n))) EndProcessAs(SIGINT);  // Ctrl+C
    }
  }

  bool StartWatcher() {
    int pipe[2];
    if (pipe2(pipe, O_CLOEXEC) != 0) return false;
    wake[0].fd = pipe[0];
    wake[1].fd = pipe[1];
    watcher = std::thread([this] { Watch(); });
    return true;
  }

  // Descriptors 0, 1 and 2 and the stdio streams to the console's terminal.
  void BindStandardStreams() {
    std::fflush(stdout);
    std::fflush(stderr);
    for (int i = 0; i < 3; ++i) {
      saved[i] = fcntl(i, F_DUPFD_CLOEXEC, 3);
      dup2(fd.fd, i);
    }
    setvbuf(stdin, nullptr, _IOLBF, 512);  // never read; its descriptor is the console now
    OutputStream().Attach(fd.fd);
    ErrorStream().Attach(fd.fd);
    if (FILE* out = OutputStream().Open(true)) stdout = out;
    if (FILE* err = ErrorStream().Open(false)) stderr = err;
  }

  // Writes what is pending, then lets every later write fail quietly. The
  // stream objects stay: a client thread may still be inside printf.
  void UnbindStandardStreams() {
    for (auto [file, stream] : {std::pair{stdout, &OutputStream()}, std::pair{stderr, &ErrorStream()}}) {
      flockfile(file);
      std::fflush(file);
      stream->Close();
      funlockfile(file);
    }
    for (int i = 0; i < 3; ++i) {
      if (saved[i] < 0) continue;
      dup2(saved[i], i);
      close(saved[i]);
    }
  }

  void StopWatcher() {
    (void)!write(wake[1].fd, "x", 1);
    watcher.join();
  }
};

TConsole::TConsole() : TConsole(Terminal{}) {}

TConsole::TConsole(const Terminal& terminal) {
  const char* display = std::getenv("DISPLAY");
  if (display == nullptr || *display == '\0') return;

  auto open = std::make_unique<Open>();
  Descriptor master;
  std::string ptyName;
  if (!OpenPseudoTerminal(&master, &open->fd, &ptyName)) return;
  bool started = open->terminal.Start(terminal, ptyName.c_str(), master.fd);
  master.Close();  // the terminal holds it now
  if (!started) return;
  std::string windowId;
  if (!ReadWindowIdLine(open->fd.fd, &windowId)) return;
  LetTheCloseButtonKill(display, std::strtoul(windowId.c_str(), nullptr, 16));
  if (!open->StartWatcher()) return;
  open->BindStandardStreams();
  open_ = std::move(open);
}

TConsole::~TConsole() { Close(); }

void TConsole::Close() {
  if (!open_) return;
  open_->UnbindStandardStreams();
  open_->StopWatcher();
  open_->fd.Close();  // the console window closes: its terminal is gone
  open_->terminal.Stop(SIGTERM);
  open_.reset();
}
