/*
 * Queries and changes terminal modes through termios. ReadPassword and SaveState both capture the
 * current settings before anything changes and give them to a PosixState, whose destructor writes
 * them back.
 */
#include "platform/term/term.h"

#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace vuvedu::term {
namespace {

class PosixState : public State {
 public:
  PosixState(int fd, const termios& saved) : fd_(fd), saved_(saved) {}
  ~PosixState() override { Restore(); }
  void Restore() override { ::tcsetattr(fd_, TCSANOW, &saved_); }

 private:
  int fd_;
  termios saved_;
};

}  // namespace

bool IsTerminal(int fd) { return ::isatty(fd) == 1; }

errors::Result<std::string> ReadPassword(int fd) {
  termios saved{};
  if (::tcgetattr(fd, &saved) != 0) {
    return errors::Fail("inappropriate ioctl for device");
  }
  // Constructed before echo goes off, so every return below, failures included, restores the
  // earlier mode.
  PosixState restore(fd, saved);
  termios quiet = saved;
  quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
  // Line mode keeps erasing possible, signals keep the interrupt key working, and ICRNL turns the
  // return key into the '\n' that ends the loop.
  quiet.c_lflag |= ICANON | ISIG;
  quiet.c_iflag |= ICRNL;
  if (::tcsetattr(fd, TCSANOW, &quiet) != 0) {
    return errors::Fail("{}", std::strerror(errno));
  }
  std::string line;
  char c;
  while (true) {
    ssize_t n = ::read(fd, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errors::Fail("{}", std::strerror(errno));
    if (n == 0) {
      // Input that ends after some characters still counts as a line.
      if (line.empty()) return errors::Fail("EOF");
      break;
    }
    if (c == '\n') break;
    line.push_back(c);
  }
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

std::unique_ptr<State> SaveState(int fd) {
  termios saved{};
  if (::tcgetattr(fd, &saved) != 0) return nullptr;
  return std::make_unique<PosixState>(fd, saved);
}

}  // namespace vuvedu::term
