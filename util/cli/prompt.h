// Interactive questions on standard input and output.
//
// Questions are printed on standard output without a trailing newline; answers are read from
// standard input a line at a time. A read failure (end of input included) ends the process
// through CheckError (status 20), except where noted.
//
//   cli::Prompt prompt = cli::NewPrompt(prompts_enabled_flag);
//   if (!prompt.Confirm("Are you sure you want to delete 'guestbook'? [y/n] ")) return;
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "util/errors/errors.h"

namespace vuvedu::cli {

// `value` when it is not empty; otherwise asks "<label>: " until a non-empty (trimmed) line is
// given.
std::string PromptMessage(std::string_view label, std::string_view value);

// PromptMessage with the label "Username".
std::string PromptUsername(std::string_view value);

// `value` when it is not empty; otherwise asks "Password: " and reads a line without echo
// until it is not empty. When standard input is not a terminal, one plain line is read and
// returned trimmed, even when it is empty.
std::string PromptPassword(std::string_view value);

// PromptUsername, then PromptPassword.
std::pair<std::string, std::string> PromptCredentials(std::string_view username,
                                                      std::string_view password);

// Asks `question` until the answer (trimmed, any case) is "y"/"yes" (true) or "n"/"no"
// (false).
bool AskToProceed(std::string_view question);

// Like AskToProceed, answering "y", "n" or "a" (for "a"/"all" as well).
std::string AskToProceedS(std::string_view question);

// Asks for a new password for `username` twice without echo ("*** Enter new password for
// user <name>: ", "*** Confirm new password for user <name>: ") until both entries are equal;
// a mismatch logs "Passwords do not match" at error level. Read failures are returned.
errors::Result<std::string> ReadAndConfirmPassword(std::string_view username);

// Whether optional confirmation questions are asked (the `prompts-enabled` flag).
class Prompt {
 public:
  explicit Prompt(bool enabled) : enabled_(enabled) {}

  bool enabled() const { return enabled_; }

  // True without asking when disabled; otherwise AskToProceed.
  bool Confirm(std::string_view question) const;

  // (confirmed, all): (true, true) without asking when disabled; otherwise AskToProceedS:
  // "a" gives (true, true), "y" (true, false), "n" (false, false).
  std::pair<bool, bool> ConfirmAll(std::string_view question) const;

  // (true, true) without asking when disabled or `count` is 0; for one item
  // (Confirm(one), false); otherwise ConfirmAll(several).
  std::pair<bool, bool> ConfirmBaseOnCount(std::string_view one, std::string_view several,
                                           int count) const;

 private:
  bool enabled_;
};

inline Prompt NewPrompt(bool enabled) { return Prompt(enabled); }

}  // namespace vuvedu::cli
