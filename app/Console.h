// TConsole: a console window of the program's own, carrying its log.
//
// Opening (constructor): when a display is available, a pseudo-terminal is
// created and an xterm is started in slave mode on it; its first line (the
// window id that slave mode writes) is read and dropped. Standard input,
// output and error are then bound to that terminal: the descriptors 0, 1
// and 2, and the stdio streams. Standard output is buffered per line with a
// 512-byte buffer, standard error is unbuffered, nothing translates
// newlines on the way. The log is written in code page 949; the console
// shows it as Hangul by converting to UTF-8 as the bytes reach the window.
// Where no console can be opened (no display, no xterm, no pseudo-terminal)
// nothing is reported and every stream stays as it was.
//
// While open: closing the console window, or Ctrl+C typed into it, ends the
// whole process at once (as SIGHUP and SIGINT would), main window included;
// a partial line still in the buffer is lost. (An xterm in slave mode
// ignores a window manager's polite close, so the console withdraws that
// protocol from its window: the close button then kills the window.)
//
// The terminal's window is asked (over X) to give up its polite close; an X
// failure there (the window is gone, or was never one) is never fatal: the
// console then works on without that arrangement. What the terminal program
// itself writes to its standard error goes nowhere: an end the user asked
// for (the close button kills the window) must not print alarming lines on
// the terminal the program was started from.
//
// Closing (`Close`, or the destructor): pending output is written, the
// streams are closed (writes after this, from any thread, are discarded and
// fail quietly), the descriptors return to what they were, and the console
// window closes. A second close does nothing.
//
// Threads: construct and destroy on the main thread, before any other
// thread of the system exists and after the main window is gone. Log writes
// (printf) are safe from any thread at any time; stdio's stream lock keeps
// every write whole. The console runs one thread of its own that watches
// the window for Ctrl+C and for being closed.
#pragma once

#include <memory>
#include <string>
#include <vector>

class TConsole {
 public:
  // The terminal program and what it is given besides its slave-mode option.
  struct Terminal {
    std::string program = "xterm";
    std::vector<std::string> arguments = {
        "-u8", "-T", "frameload console", "-n", "frameload", "-fa", "Monospace", "-fd",
        "NanumGothicCoding", "-fs", "10", "-sl", "10000", "-geometry", "110x32+0+0"};
  };

  TConsole();
  explicit TConsole(const Terminal& terminal);
  ~TConsole();
  TConsole(const TConsole&) = delete;
  TConsole& operator=(const TConsole&) = delete;

  // Whether a console window is open.
  bool IsOpen() const { return open_ != nullptr; }

  // Closes the console now (see above); the destructor then does nothing.
  void Close();

 private:
  struct Open;
  std::unique_ptr<Open> open_;
};
