// Markdown documentation of a command tree, one file per command.
//
//   cli::MarkdownOptions options;
//   options.link_handler = [](std::string_view file) { return std::string(file); };
//   auto st = cli::GenMarkdownTree(root, "docs/cli", options);
//
// Each available command (not hidden, not deprecated, not the built-in "help") gets the file
// `<command path with "_" for blanks>.md` holding: a "## <path>" title, the short description,
// a Synopsis (long description, else short), the use line in a code block when the command is
// runnable, Examples, Options (own flags), Options inherited from parent commands, and SEE ALSO
// links to the parent and the available children, then a generator tag unless the root has
// `disable_auto_gen_tag`.
#pragma once

#include <functional>
#include <iosfwd>
#include <string>
#include <string_view>

#include "platform/cli/command.h"

namespace vuvedu::platform::cli {

struct MarkdownOptions {
  // Text put in front of each file's content, given the file's path (null: nothing).
  std::function<std::string(std::string_view path)> file_prepender;
  // Turns a file name ("tool_app.md") into a link target (null: unchanged).
  std::function<std::string(std::string_view file)> link_handler;
};

// Writes the document of one command.
errors::Status GenMarkdown(Command& cmd, std::ostream& out, const MarkdownOptions& options = {});
// Writes the documents of `cmd` and every available descendant into the existing directory
// `dir`, replacing files of the same names. Error when a file cannot be written.
errors::Status GenMarkdownTree(Command& cmd, const std::string& dir,
                               const MarkdownOptions& options = {});

}  // namespace vuvedu::platform::cli
