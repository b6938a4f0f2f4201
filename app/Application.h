// What the window library's application object does with a failure that
// leaves an event handler or the program main: show it in a modal error box
// and carry on. Every handler runs through `RunGuarded`, so no exception
// ever crosses Qt's event loop.
//
// UI thread only.
#pragma once

#include <exception>

#include "vcl/SysUtils.h"

// The box's text: the message with a full stop added, unless it is empty or
// already ends in punctuation ('.' or a character before it).
std::string ExceptionText(const std::string& message);

// A modal box with the stop icon and OK, titled with the application's
// name, showing ExceptionText(e.Message) as plain text.
void ShowException(const Exception& e);

// Runs `fn`. An `Exception` that escapes it is shown with ShowException;
// anything else as an `Exception` with the empty message. Never throws.
template <class Fn>
void RunGuarded(Fn&& fn) noexcept {
  try {
    try {
      fn();
    } catch (const Exception& e) {
      ShowException(e);
    } catch (...) {
      ShowException(Exception(""));
    }
  } catch (...) {
    // Showing the box failed (out of memory, say): nothing more can be done.
  }
}
