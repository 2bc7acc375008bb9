/*
 * Asks questions on standard output and reads the answers from standard input. Ordinary answers
 * pass through ReadLine, which first waits for input or an interrupt, and are then trimmed;
 * passwords are read through term::ReadPassword. The yes/no helpers repeat their question until
 * the answer is one they know. The Prompt methods build on them and skip the question when
 * prompting is disabled.
 */
#include "util/cli/prompt.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <iostream>
#include <memory>

#include "platform/term/term.h"
#include "util/cli/fatal.h"
#include "util/cli/trim.h"
#include "util/context/context.h"
#include "util/gofmt/gofmt.h"
#include "util/log/log.h"

namespace vuvedu::cli {
namespace {

// Returns a copy because TrimSpace yields a view, and callers pass the temporary string from
// ReadLine.
std::string Trim(std::string_view s) { return std::string(TrimSpace(s)); }

void Ask(std::string_view question) {
  // The question has no newline, so without the flush it could sit in the buffer while the program
  // waits.
  std::cout << question;
  std::cout.flush();
}

// Once the command handles Ctrl-C, a Ctrl-C at a prompt on a terminal ends the program with
// the interrupted status instead of leaving the question open. A terminal hands over one line
// per read, so nothing of an earlier line waits in a buffer when this polls the descriptor.
void WaitForTerminalInput() {
  auto interrupt = context::InstalledInterruptContext();
  // With no interrupt context or with piped input there is nothing to watch, and the caller simply
  // blocks in its read.
  if (!interrupt || !term::IsTerminal(term::kStdin)) return;
  struct Wake {
    int fds[2] = {-1, -1};
    ~Wake() {
      for (int fd : fds) {
        if (fd >= 0) ::close(fd);
      }
    }
  };
  // The callback holds its own reference, so the pipe stays open even if it runs while this
  // function is returning.
  auto wake = std::make_shared<Wake>();
  if (::pipe2(wake->fds, O_CLOEXEC) != 0) return;
  // Poll cannot watch a context, so its end is turned into a byte on a pipe, which wakes the poll
  // below.
  auto handle = interrupt->OnDone([wake] {
    char byte = 1;
    [[maybe_unused]] auto n = ::write(wake->fds[1], &byte, 1);
  });
  pollfd fds[2] = {{term::kStdin, POLLIN, 0}, {wake->fds[0], POLLIN, 0}};
  // A signal handler can break off the poll with EINTR; that alone is no answer, so the wait
  // resumes.
  while (::poll(fds, 2, -1) < 0 && errno == EINTR) {
  }
  interrupt->RemoveOnDone(handle);
  // Asks the context, not the descriptors, so an interrupt wins even when a line is ready as well.
  if (auto err = interrupt->Err()) {
    std::cout << "\n";
    Fatal(kInterruptedExitStatus, "interrupted: ", err->message());
  }
}

// One line of standard input; a read failure ends the process with status 20.
std::string ReadLine() {
  WaitForTerminalInput();
  std::string line;
  // A last line without a newline still succeeds; getline fails at end of input only when nothing
  // was left to read. Ending the process here also keeps the asking loops from spinning on closed
  // input.
  if (!std::getline(std::cin, line)) {
    CheckError(errors::Error(std::cin.eof() ? "EOF" : "read error on standard input"));
  }
  // getline removes only the line feed, so a CRLF ending leaves this character behind.
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

std::string AskNormalised(std::string_view question) {
  Ask(question);
  std::string answer = Trim(ReadLine());
  // The unsigned char parameter matters: tolower is undefined for negative values, which non-ASCII
  // bytes can have as plain char.
  std::transform(answer.begin(), answer.end(), answer.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return answer;
}

}  // namespace

// A non-empty `value` is returned as given, with no question; blank answers repeat it.
std::string PromptMessage(std::string_view label, std::string_view value) {
  std::string result(value);
  while (result.empty()) {
    Ask(std::string(label) + ": ");
    result = Trim(ReadLine());
  }
  return result;
}

std::string PromptUsername(std::string_view value) { return PromptMessage("Username", value); }

std::string PromptPassword(std::string_view value) {
  std::string result(value);
  while (result.empty()) {
    Ask("Password: ");
    auto secret = term::ReadPassword(term::kStdin);
    // If the password read fails, an ordinary line is read instead. Only this path trims; a
    // password from ReadPassword keeps its blanks.
    if (!secret) return Trim(ReadLine());
    std::cout << "\n";
    result = *secret;
  }
  return result;
}

std::pair<std::string, std::string> PromptCredentials(std::string_view username,
                                                      std::string_view password) {
  std::string user = PromptUsername(username);
  std::string pass = PromptPassword(password);
  return {std::move(user), std::move(pass)};
}

bool AskToProceed(std::string_view question) {
  while (true) {
    std::string answer = AskNormalised(question);
    if (answer == "y" || answer == "yes") return true;
    if (answer == "n" || answer == "no") return false;
  }
}

std::string AskToProceedS(std::string_view question) {
  while (true) {
    std::string answer = AskNormalised(question);
    if (answer == "y" || answer == "yes") return "y";
    if (answer == "n" || answer == "no") return "n";
    if (answer == "a" || answer == "all") return "a";
  }
}

// A failed read returns its error at once, while a mismatch is logged and both questions start
// over.
errors::Result<std::string> ReadAndConfirmPassword(std::string_view username) {
  while (true) {
    Ask(gofmt::Sprintf("*** Enter new password for user %s: ", username));
    auto password = term::ReadPassword(term::kStdin);
    if (!password) return password;
    std::cout << "\n";
    Ask(gofmt::Sprintf("*** Confirm new password for user %s: ", username));
    auto confirmation = term::ReadPassword(term::kStdin);
    if (!confirmation) return confirmation;
    std::cout << "\n";
    if (*password == *confirmation) return password;
    log::Error("Passwords do not match");
  }
}

bool Prompt::Confirm(std::string_view question) const {
  return !enabled_ || AskToProceed(question);
}

// The first value says whether to go ahead, the second whether that answer also covers the
// remaining items: "y" gives {true, false}, "a" gives {true, true}.
std::pair<bool, bool> Prompt::ConfirmAll(std::string_view question) const {
  if (!enabled_) return {true, true};
  std::string answer = AskToProceedS(question);
  if (answer == "a") return {true, true};
  if (answer == "y") return {true, false};
  return {false, false};
}

// With a count of 0 nothing is asked and the result is {true, true}. A count of 1 offers no "all",
// so the second value is false; a count of 3 asks `several` through ConfirmAll.
std::pair<bool, bool> Prompt::ConfirmBaseOnCount(std::string_view one, std::string_view several,
                                                 int count) const {
  if (!enabled_ || count == 0) return {true, true};
  if (count == 1) return {Confirm(one), false};
  return ConfirmAll(several);
}

}  // namespace vuvedu::cli
