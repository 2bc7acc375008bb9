// Editing an object in the user's editor and comparing two objects with an external
// difference program.
//
//   cli::InteractiveEdit("guestbook-*-edit.yaml", yaml_bytes, [&](const std::string& edited) {
//     return UpdateFromYAML(edited);   // an error reopens the editor with it as comments
//   });
//   auto st = cli::PrintDiff("guestbook", &live, &target);   // null: absent object
//
// Temporary files are created owner-only in the system's temporary directory and removed when
// the operation that made them ends.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "util/errors/errors.h"

namespace vuvedu::cli {

// The comment block put at the top of every file handed to the editor.
inline constexpr std::string_view kEditHeader =
    "# Please edit the object below. Lines beginning with a '#' will be ignored,\n"
    "# and an empty file will abort the edit. If an error occurs while saving this file will "
    "be\n"
    "# reopened with the relevant failures.\"\n";

// Lines whose trimmed text begins with "#" dropped; every kept line but the input's last is
// followed by a newline.
std::string RemoveCommentLines(std::string_view data);

// The editor command: EDITOR split at white space, or "vi" when EDITOR is unset or blank.
std::vector<std::string> EditorCommand();

// Opens `data` (comment lines removed, below kEditHeader) in the editor, in a new temporary
// file named after `pattern` (its last "*" replaced by a random part, or the random part
// appended). When the user saves something other than what was offered, `save` gets the edited
// bytes without comment lines; its error reopens the editor with the error's lines as "# "
// comments above the edited data. Returns only after a successful save; a file saved unchanged
// or empty ends the process through CheckError with "edit cancelled, no valid changes were
// saved", as do failures to write, run the editor or read back. When a refused text comes back
// as it was, the process ends with status 1, the error and "Edit cancelled, no valid changes
// were saved.", and the edited file is kept for the user (its path in the message).
void InteractiveEdit(std::string_view pattern, std::string_view data,
                     const std::function<errors::Status(const std::string&)>& save);

// Splits `text` into words by shell rules: blanks separate words, single and double quotes
// group, a backslash escapes the next character (inside double quotes only before \ " $ `
// and newline). Fails on an unterminated quote or a trailing backslash.
errors::Result<std::vector<std::string>> SplitShellWords(std::string_view text);

// Runs `argv` (looked up on PATH) with the process's own standard streams and waits. Fails with
// `exec: "<prog>": executable file not found in $PATH`, "exit status <n>" or
// "signal: <number>".
errors::Status RunProgram(const std::vector<std::string>& argv);

// Writes `target` as YAML to the file `name` and `live` to `name` + "-live.yaml" (a null or
// JSON-null object gives an empty file) in a new temporary directory "vuvedu-diff*", then runs
// the difference program (KUBECTL_EXTERNAL_DIFF split by SplitShellWords, else "diff") with the
// live file and then the target file as its last arguments. Returns the program's failure (a
// non-zero exit, as diff gives when the files differ) or a failure to prepare the files.
// Path separators in `name` are replaced by "_" so the files stay inside the directory.
errors::Status PrintDiff(std::string_view name, const nlohmann::json* live,
                         const nlohmann::json* target);

}  // namespace vuvedu::cli
