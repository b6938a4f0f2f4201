#include "Console.h"

#include <fcntl.h>
#include <iconv.h>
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

namespace {

constexpr int kStartSeconds = 10;

// Writes everything or gives up on a dead terminal.
void WriteAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    ssize_t n = write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    data += n;
    size -= static_cast<size_t>(n);
  }
}

// One standard stream bound to the console: the bytes that stdio flushes
// are code page 949 text, converted to UTF-8 for the terminal window. A
// character split between two flushes waits in `carry`. Called only under
// the stream's own lock.
struct ConsoleStream {
  ConsoleStream() : cd(iconv_open("UTF-8", "CP949")) {}

  // Points the stream at a console's terminal. Only while stdio does not
  // use it (before it is bound to a standard stream).
  void Attach(int terminal) {
    fd = terminal;
    carry.clear();
    iconv(cd, nullptr, nullptr, nullptr, nullptr);
    closed.store(false);
  }

  ssize_t Write(const char* data, size_t size) {
    if (closed.load()) return -1;  // after the console has gone
    std::string in = carry + std::string(data, size);
    carry.clear();
    std::string out;
    out.reserve(in.size() * 3 / 2 + 16);
    char* src = in.data();
    size_t left = in.size();
    char chunk[1024];
    while (left > 0) {
      char* dst = chunk;
      size_t room = sizeof chunk;
      size_t rc = iconv(cd, &src, &left, &dst, &room);
      out.append(chunk, static_cast<size_t>(dst - chunk));
      if (rc != static_cast<size_t>(-1) || errno == E2BIG) continue;
      if (errno == EINVAL) {  // an incomplete character at the end
        carry.assign(src, left);
        break;
      }
      out += "\xEF\xBF\xBD";  // not code page 949: show a replacement character
      ++src;
      --left;
      iconv(cd, nullptr, nullptr, nullptr, nullptr);
    }
    WriteAll(fd, out.data(), out.size());
    return static_cast<ssize_t>(size);
  }

  int fd = -1;
  const iconv_t cd;
  std::string carry;
  std::atomic<bool> closed{true};
};

// The streams standard output and error are bound to while a console is
// open. Never destroyed: a client thread may still write through stdout
// while the process ends, after the console is gone.
ConsoleStream& OutputStream() {
  static ConsoleStream* stream = new ConsoleStream();
  return *stream;
}
ConsoleStream& ErrorStream() {
  static ConsoleStream* stream = new ConsoleStream();
  return *stream;
}

FILE* OpenStream(ConsoleStream* stream, int mode, size_t buffer) {
  cookie_io_functions_t io{};
  io.write = [](void* cookie, const char* data, size_t size) {
    return static_cast<ConsoleStream*>(cookie)->Write(data, size);
  };
  FILE* file = fopencookie(stream, "wb", io);
  if (file) setvbuf(file, nullptr, mode, buffer);
  return file;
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

// xterm in slave mode has no program of its own to hang up, so it ignores
// a window manager's polite close (WM_DELETE_WINDOW). Withdrawn from the
// window's protocols, the window manager's close button kills the window
// instead, which ends the terminal and with it the process.
// xterm may announce its window before it sets the protocols, so wait (up
// to 2 s) until they are there, then take them away.
void LetTheCloseButtonKill(const char* display, unsigned long window) {
  Display* x = XOpenDisplay(display);
  if (x == nullptr) return;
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
  XSync(x, False);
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

}  // namespace

struct TConsole::Open {
  pid_t terminal = -1;
  int fd = -1;                 // our side of the console's terminal
  int wake[2] = {-1, -1};      // stops the watcher
  int saved[3] = {-1, -1, -1}; // descriptors 0..2 before the console
  std::thread watcher;

  // Ends the process when the window goes away or Ctrl+C comes in.
  void Watch() {
    for (;;) {
      pollfd p[2] = {{fd, POLLIN, 0}, {wake[0], POLLIN, 0}};
      if (poll(p, 2, -1) < 0) continue;
      if (p[1].revents) return;
      if (!(p[0].revents & POLLIN)) EndProcessAs(SIGHUP);  // the console window was closed
      char keys[64];
      ssize_t n = read(fd, keys, sizeof keys);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) EndProcessAs(SIGHUP);
      if (std::memchr(keys, 0x03, static_cast<size_t>(n))) EndProcessAs(SIGINT);  // Ctrl+C
    }
  }
};

TConsole::TConsole() : TConsole(Terminal{}) {}

TConsole::TConsole(const Terminal& terminal) {
  const char* display = std::getenv("DISPLAY");
  if (display == nullptr || *display == '\0') return;

  int master = posix_openpt(O_RDWR | O_NOCTTY);  // inherited by the terminal
  if (master < 0) return;
  char name[64];
  if (grantpt(master) != 0 || unlockpt(master) != 0 || ptsname_r(master, name, sizeof name) != 0) {
    close(master);
    return;
  }
  int fd = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    close(master);
    return;
  }
  ConfigureTerminal(fd);

  // xterm -S<pty name after /dev/pts/>/<descriptor of the master side>
  std::string slave = std::string("-S") + (name + std::strlen("/dev/pts/")) + "/" + std::to_string(master);
  std::vector<std::string> args = {terminal.program};
  args.insert(args.end(), terminal.arguments.begin(), terminal.arguments.end());
  args.push_back(slave);
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env = {"LC_ALL=C.UTF-8"};
  for (char** e = environ; *e; ++e) {
    if (std::strncmp(*e, "LC_ALL=", 7) != 0) env.push_back(*e);
  }
  std::vector<char*> envp;
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_t pid = -1;
  int spawned = posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), envp.data());
  close(master);
  if (spawned != 0) {
    close(fd);
    return;
  }
  std::string windowId;
  if (!ReadWindowIdLine(fd, &windowId)) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    close(fd);
    return;
  }
  LetTheCloseButtonKill(display, std::strtoul(windowId.c_str(), nullptr, 16));

  auto open = std::make_unique<Open>();
  open->terminal = pid;
  open->fd = fd;
  if (pipe2(open->wake, O_CLOEXEC) != 0) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    close(fd);
    return;
  }

  // Bind standard input, output and error: descriptors and streams.
  std::fflush(stdout);
  std::fflush(stderr);
  for (int i = 0; i < 3; ++i) {
    open->saved[i] = fcntl(i, F_DUPFD_CLOEXEC, 3);
    dup2(fd, i);
  }
  setvbuf(stdin, nullptr, _IOLBF, 512);  // never read; its descriptor is the console now
  OutputStream().Attach(fd);
  ErrorStream().Attach(fd);
  if (FILE* out = OpenStream(&OutputStream(), _IOLBF, 512)) stdout = out;
  if (FILE* err = OpenStream(&ErrorStream(), _IONBF, 0)) stderr = err;

  Open* watched = open.get();
  open->watcher = std::thread([watched] { watched->Watch(); });
  open_ = std::move(open);
}

TConsole::~TConsole() {
  if (!open_) return;
  Open& o = *open_;
  // Write what is pending, then let every later write fail quietly. The
  // stream objects stay: a client thread may still be inside printf.
  for (auto [file, stream] : {std::pair{stdout, &OutputStream()}, std::pair{stderr, &ErrorStream()}}) {
    flockfile(file);
    std::fflush(file);
    stream->closed.store(true);
    funlockfile(file);
  }
  (void)!write(o.wake[1], "x", 1);
  o.watcher.join();

  for (int i = 0; i < 3; ++i) {
    if (o.saved[i] < 0) continue;
    dup2(o.saved[i], i);
    close(o.saved[i]);
  }
  close(o.wake[0]);
  close(o.wake[1]);

  // The console window closes: its terminal is gone.
  close(o.fd);
  kill(o.terminal, SIGTERM);
  for (int i = 0; i < 200 && waitpid(o.terminal, nullptr, WNOHANG) == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (waitpid(o.terminal, nullptr, WNOHANG) == 0) {
    kill(o.terminal, SIGKILL);
    waitpid(o.terminal, nullptr, 0);
  }
}
