// The terminal facilities the program needs, behind one small layer: whether a stream is a
// terminal, reading a line without echo, and saving and restoring the terminal's state around
// a program that takes it over (an editor).
//
//   if (term::IsTerminal(term::kStdout)) ... colours ...
//   auto password = term::ReadPassword(term::kStdin);   // fails when stdin is not a terminal
#pragma once

#include <memory>
#include <string>

#include "util/errors/errors.h"

namespace vuvedu::term {

inline constexpr int kStdin = 0;
inline constexpr int kStdout = 1;
inline constexpr int kStderr = 2;

// True when `fd` refers to a terminal.
bool IsTerminal(int fd);

// Reads one line from the terminal `fd` with echo off (restored afterwards), without the line
// end. Fails when `fd` is not a terminal or cannot be read; end of input with nothing read
// fails with "EOF".
errors::Result<std::string> ReadPassword(int fd);

// The saved state of a terminal; Restore puts it back. Restoring also happens on destruction.
class State {
 public:
  virtual ~State() = default;
  virtual void Restore() = 0;
};

// Saves the state of terminal `fd`; null when `fd` is not a terminal.
std::unique_ptr<State> SaveState(int fd);

}  // namespace vuvedu::term
