// Lint of a plugin's command tree against the host's approved vocabulary.
//
//   auto runner = lint::NewCommandLinter(lint_cmd);   // checks start at lint_cmd's parent
//   if (!runner) return runner.error();
//   if (!runner->Run()) { runner->Output(); return errors::Fail("..."); }
//
// Two checks run in order:
// - terms: the root's name must be an approved noun ("unknown top-level term %s, expected
//   standard noun"), and each direct child but "lint" and "help" a noun or a verb ("unknown
//   subcommand term %s, expected standard term"); a root annotated "no-lint" is skipped;
// - flags: walking the tree from the root (skipping the "lint" command and everything below
//   it), every own flag not annotated "no-lint" must be an approved command flag ("unexpected
//   flag %s, expected standard flag") and every own persistent flag an approved global flag
//   ("unexpected global flag %s, expected standard flag").
// Findings are keyed by the command's use line; each finding appears once.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "platform/cli/command.h"
#include "util/errors/errors.h"

namespace vuvedu::runtime::plugin::lint {

namespace cli = ::vuvedu::platform::cli;

// The approved vocabulary. The YAML document has the keys "nouns", "verbs", "global-flags" and
// "command-flags", each a list of texts.
struct CliTerms {
  std::vector<std::string> nouns;
  std::vector<std::string> verbs;
  std::vector<std::string> global_flags;
  std::vector<std::string> command_flags;
};

// Findings per command key (a command's whole use line).
using Results = std::map<std::string, std::vector<std::string>>;

// The vocabulary compiled into the program.
std::string_view EmbeddedVocabulary();
// Decodes a vocabulary document.
errors::Result<CliTerms> LoadPluginWords(std::string_view yaml);

// The first blank-separated word of a use line.
std::string RawUse(std::string_view use);

class CommandLintRunner {
 public:
  CommandLintRunner(CliTerms terms, cli::Command* lint_cmd)
      : terms_(std::move(terms)), cmd_(lint_cmd) {}

  // Runs both checks and collects their findings; true when there are none.
  bool Run();
  // Writes the findings as a table (COMMAND, LINT) on the lint command's standard output,
  // followed by a line "---".
  void Output();
  const Results& results() const { return results_; }

 private:
  CliTerms terms_;
  cli::Command* cmd_;
  Results results_;
};

// A runner for the tree above `lint_cmd`, with `vocabulary` (the embedded one by default).
// A document that cannot be decoded prints "Unmarshal: <error>" on the command's output stream
// (standard error unless one is set) and is returned as the error.
errors::Result<CommandLintRunner> NewCommandLinter(cli::Command* lint_cmd,
                                                   std::string_view vocabulary = "");

}  // namespace vuvedu::runtime::plugin::lint
