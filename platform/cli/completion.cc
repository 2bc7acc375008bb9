/*
 * Turns a command tree into completion scripts for bash, zsh, fish and PowerShell. The tree is
 * first flattened into nodes with path ids, and each generator writes these out as lookup tables
 * followed by shell code that walks the words typed so far. The walk starts at the root's id,
 * skips flags and their values, and moves to a child whenever a word names one; the node it ends
 * on decides what is offered. Candidates are fixed when the script is generated, so a changed tree
 * needs a new script. The zsh output is the bash script behind a short prologue.
 */
#include "platform/cli/completion.h"

#include <fmt/format.h>

#include <ostream>
#include <set>

namespace vuvedu::platform::cli {
namespace {

// What the scripts need to know of one command.
struct Node {
  // For example "zoo_animal_feed". It keys the tables in the scripts, so it has to be formed the
  // same way wherever a child is referred to.
  std::string id;                                               // path words joined by "_"
  std::vector<std::pair<std::string, std::string>> children;    // word (name or alias) -> id
  std::vector<std::pair<std::string, std::string>> words;       // candidate word, description
  std::vector<std::pair<std::string, std::string>> flags;       // "--name"/"-s", description
  std::vector<std::pair<std::string, std::string>> file_flags;  // flag -> "json yaml ..."
};

// The nodes stand in preorder with the root first. Value flags are pooled over the whole tree, and
// the set removes the repeats that arise when descendants report the same inherited flag.
struct Tree {
  std::vector<Node> nodes;
  std::set<std::string> value_flags;  // flags that take the next word as their value
};

// Appends the node of `cmd` and then, recursively, those of its available descendants. Commands()
// builds lazily added children, so generating a script builds the commands it visits.
void Collect(Command& cmd, const std::string& id, Tree& tree) {
  // Has to come before the flags are gathered below, so that -h and --help are among them.
  cmd.InitDefaultHelpFlag();
  Node node;
  node.id = id;
  for (Command* child : cmd.Commands()) {
    if (!child->IsAvailableCommand()) continue;
    std::string child_id = id + "_" + child->Name();
    node.children.emplace_back(child->Name(), child_id);
    // Aliases lead to the same id, so the walk follows them, but they are not added to `words`:
    // for animal with alias "a", "animal" alone is offered.
    for (const auto& alias : child->aliases) node.children.emplace_back(alias, child_id);
    node.words.emplace_back(child->Name(), child->short_description);
  }
  for (const auto& word : cmd.valid_args) node.words.emplace_back(word, "");
  // The function is called here, once, with no arguments and an empty word; the finished script
  // does not call back into the program.
  if (cmd.valid_args_function) {
    CompletionDirective directive = CompletionDirective::kDefault;
    for (auto& word : cmd.valid_args_function(cmd, {}, "", &directive)) {
      node.words.emplace_back(std::move(word), "");
    }
  }
  FlagSet all = cmd.LocalFlags();
  all.AddFlagSet(cmd.InheritedFlags());
  // A flag's shorthand is recorded as an entry of its own, because the shells see "--server" and
  // "-s" as unrelated words.
  all.VisitAll([&](Flag& f) {
    if (f.hidden || !f.deprecated.empty()) return;
    node.flags.emplace_back("--" + f.name, f.usage);
    if (!f.shorthand.empty()) node.flags.emplace_back("-" + f.shorthand, f.usage);
    if (auto it = f.annotations.find(std::string(kBashCompFilenameExt));
        it != f.annotations.end() && !it->second.empty()) {
      std::string exts;
      // Joins the extensions with blanks: "json" and "yaml" become "json yaml", which the bash
      // script splits again in its loop.
      for (const auto& ext : it->second) exts += (exts.empty() ? "" : " ") + ext;
      node.file_flags.emplace_back("--" + f.name, exts);
      if (!f.shorthand.empty()) node.file_flags.emplace_back("-" + f.shorthand, exts);
    }
    // Without a value for the bare form, the flag must be followed by one, so the walkers have to
    // skip the next word. A flag that may stand alone leaves the next word to be read as a
    // subcommand or argument.
    if (f.no_opt_def_val.empty()) {
      tree.value_flags.insert("--" + f.name);
      if (!f.shorthand.empty()) tree.value_flags.insert("-" + f.shorthand);
    }
  });
  tree.nodes.push_back(std::move(node));
  for (Command* child : cmd.Commands()) {
    // Same filter and same id formula as in the first loop, so every child id recorded there gets
    // a node.
    if (child->IsAvailableCommand()) Collect(*child, id + "_" + child->Name(), tree);
  }
}

Tree Build(Command& root) {
  Tree tree;
  Collect(root, root.Name(), tree);
  return tree;
}

// Single-quoted for POSIX shells, fish and PowerShell ('' inside for PowerShell).
std::string ShQuote(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      // Nothing can be escaped inside POSIX single quotes, so the quote is closed, an escaped one
      // added, and the quoting reopened: it's becomes 'it'\''s'.
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

std::string FishQuote(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'' || c == '\\') out += '\\';
    out += c == '\n' ? ' ' : c;
  }
  return out + "'";
}

// PowerShell writes a quote inside single quotes by doubling it: it's becomes 'it''s'. Backslashes
// are ordinary characters there.
std::string PsQuote(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') out += '\'';
    out += c == '\n' ? ' ' : c;
  }
  return out + "'";
}

std::string FirstLine(std::string_view s) {
  // Without a line break `nl` is npos and the whole text is returned.
  auto nl = s.find('\n');
  return std::string(s.substr(0, nl));
}

// A shell command that prints each word on a line of its own. A word holding a line break is
// left out: one line is one word to the completion functions.
std::string PrintLines(const std::vector<std::pair<std::string, std::string>>& items) {
  // The shell's printf repeats its format for each argument, so feed and list give printf '%s\n'
  // 'feed' 'list'. With no items it prints one empty line, which the bash script's offer function
  // skips.
  std::string out = "printf '%s\\n'";
  for (const auto& [word, desc] : items) {
    if (word.find('\n') != std::string::npos) continue;
    out += ' ' + ShQuote(word);
  }
  return out;
}

// A word as fish's `complete -a` needs it: that argument is expanded as a command line would
// be (command substitutions, variables, globs, braces), so the word goes in as one
// single-quoted token, and the token is quoted once more for the script.
std::string FishLiteralWord(std::string_view word) {
  std::string token = "'";
  for (char c : word) {
    if (c == '\'' || c == '\\') token += '\\';
    token += c;
  }
  token += '\'';
  // Second layer of quoting, for the script itself. For it's the token is 'it\'s' and the result
  // '\'it\\\'s\''; fish removes one layer on reading the script and the other on expanding the
  // argument.
  std::string out = "'";
  for (char c : token) {
    if (c == '\'' || c == '\\') out += '\\';
    out += c;
  }
  return out + "'";
}

}  // namespace

errors::Status GenBashCompletion(Command& root, std::ostream& out, std::string_view custom) {
  Tree tree = Build(root);
  const std::string name = root.Name();
  out << "# bash completion for " << name << "\n\n";
  // Placed ahead of the generated functions. It may define the custom function that the script
  // tries when its own candidates give no match.
  if (!custom.empty()) out << custom << "\n\n";

  // Maps a node id and a word to the child's id, as in 'zoo animal') echo zoo_animal. A word that
  // is no child prints nothing, which the walk takes as a sign to stay at its node.
  out << "__" << name << "_child()\n{\n    case \"$1 $2\" in\n";
  for (const auto& node : tree.nodes) {
    for (const auto& [word, id] : node.children) {
      out << "        " << ShQuote(node.id + " " + word) << ") echo " << id << " ;;\n";
    }
  }
  out << "    esac\n}\n\n";

  out << "__" << name << "_words()\n{\n    case \"$1\" in\n";
  for (const auto& node : tree.nodes) {
    out << "        " << ShQuote(node.id) << ") " << PrintLines(node.words) << " ;;\n";
  }
  out << "    esac\n}\n\n";

  out << "__" << name << "_flags()\n{\n    case \"$1\" in\n";
  for (const auto& node : tree.nodes) {
    out << "        " << ShQuote(node.id) << ") " << PrintLines(node.flags) << " ;;\n";
  }
  out << "    esac\n}\n\n";

  // Keyed by node id and flag, so the same flag name may ask for different extensions in different
  // commands.
  out << "__" << name << "_file_exts()\n{\n    case \"$1 $2\" in\n";
  for (const auto& node : tree.nodes) {
    for (const auto& [flag, exts] : node.file_flags) {
      out << "        " << ShQuote(node.id + " " + flag) << ") echo " << ShQuote(exts) << " ;;\n";
    }
  }
  out << "    esac\n}\n\n";

  // Joined with "|" into one case pattern, such as --server|-s. An empty pattern would be a syntax
  // error in the shell, so "--" takes its place when the tree has no value flags.
  std::string value_flags;
  for (const auto& f : tree.value_flags) value_flags += (value_flags.empty() ? "" : "|") + f;

  // Doubled braces are literal ones for fmt. For "zoo -s z1 a fe" the walk skips -s with z1,
  // follows "a" to zoo_animal and offers feed. The order of the later checks matters: file
  // extensions are tried before the plain value-flag case, which returns without candidates so
  // that "-o default" can complete file names. Under zsh, ksharrays makes array indexes start at 0
  // as in bash.
  out << fmt::format(
      R"SH(# Adds to COMPREPLY each line of $1 that begins with the word being completed, quoted so
# that the shell reads it back as that very word. Nothing in the lines is expanded or run.
__{0}_offer()
{{
    local w q
    while IFS= read -r w; do
        [[ -n "$w" ]] || continue
        printf -v q '%q' "$w"
        if [[ "$w" == "$cur"* || "$q" == "$cur"* ]]; then
            COMPREPLY+=("$q")
        fi
    done <<< "$1"
}}

__{0}_start()
{{
    if [[ -n ${{ZSH_VERSION:-}} ]]; then setopt localoptions ksharrays; fi
    local cur prev cword c last_command
    COMPREPLY=()
    cword=$COMP_CWORD
    c=$cword
    cur="${{COMP_WORDS[COMP_CWORD]}}"
    prev="${{COMP_WORDS[COMP_CWORD-1]}}"
    last_command="{0}"
    local i=1 w next
    while [[ $i -lt $cword ]]; do
        w="${{COMP_WORDS[i]}}"
        case "$w" in
            {1}) i=$((i+1)) ;;
            -*) ;;
            *)
                next=$(__{0}_child "$last_command" "$w")
                if [[ -n "$next" ]]; then last_command="$next"; fi
                ;;
        esac
        i=$((i+1))
    done
    local exts e
    exts=$(__{0}_file_exts "$last_command" "$prev")
    if [[ -n "$exts" ]]; then
        for e in $exts; do __{0}_offer "$(compgen -f -X "!*.$e" -- "$cur")"; done
        __{0}_offer "$(compgen -d -- "$cur")"
        return 0
    fi
    case "$prev" in
        {1}) return 0 ;;
    esac
    if [[ "$cur" == -* ]]; then
        __{0}_offer "$(__{0}_flags "$last_command")"
        return 0
    fi
    __{0}_offer "$(__{0}_words "$last_command")"
    if [[ ${{#COMPREPLY[@]}} -eq 0 ]] && type __{0}_custom_func >/dev/null 2>&1; then
        __{0}_custom_func
    fi
    return 0
}}

complete -o default -F __{0}_start {0}
)SH",
      name, value_flags.empty() ? "--" : value_flags);
  // A failed stream stays failed, so one check at the end covers all the writes above.
  if (!out) return errors::Fail("failed to write the bash completion script");
  return {};
}

errors::Status GenZshCompletion(Command& root, std::ostream& out, std::string_view custom) {
  // zsh expects the #compdef tag on the first line of a completion file. bashcompinit supplies
  // `complete` and `compgen`, so it must run before the bash script that follows.
  out << "#compdef " << root.Name() << "\n\n"
      << "autoload -U +X bashcompinit && bashcompinit\n\n";
  // The final stream check in there also catches a failure of the two lines written here, because
  // the error state persists.
  return GenBashCompletion(root, out, custom);
}

errors::Status GenFishCompletion(Command& root, std::ostream& out) {
  Tree tree = Build(root);
  const std::string name = root.Name();
  out << "# fish completion for " << name << "\n\n";
  // Plays the part of the bash child function: it prints the id of the named child, or nothing
  // when the word is an argument.
  out << "function __" << name << "_child\n    switch \"$argv[1] $argv[2]\"\n";
  for (const auto& node : tree.nodes) {
    for (const auto& [word, id] : node.children) {
      out << "        case " << FishQuote(node.id + " " + word) << "\n            echo " << id
          << "\n";
    }
  }
  out << "    end\nend\n\n";
  out << "function __" << name << "_file_exts\n    switch \"$argv[1] $argv[2]\"\n";
  for (const auto& node : tree.nodes) {
    for (const auto& [flag, exts] : node.file_flags) {
      out << "        case " << FishQuote(node.id + " " + flag) << "\n            echo "
          << FishQuote(exts) << "\n";
    }
  }
  out << "    end\nend\n\n";

  std::string value_flags;
  // Each flag brings its own leading blank, which is why the template has no blank between "case"
  // and its placeholder.
  for (const auto& f : tree.value_flags) value_flags += " " + FishQuote(f);
  // `commandline -opc` gives the tokens before the cursor without the one being completed, and the
  // loop starts at 2 to pass over the program name. `skip` carries over one round, so the word
  // after a value flag is dropped even when it equals a subcommand name.
  out << fmt::format(R"SH(function __{0}_path
    set -l words (commandline -opc)
    set -l path {0}
    set -l skip 0
    for w in $words[2..-1]
        if test $skip -eq 1
            set skip 0
            continue
        end
        switch $w
            case{1}
                set skip 1
                continue
            case '-*'
                continue
        end
        set -l next (__{0}_child $path $w)
        if test -n "$next"
            set path $next
        end
    end
    echo $path
end

)SH",
                     name, value_flags.empty() ? " '--'" : value_flags);
  for (const auto& node : tree.nodes) {
    // Ties each rule to one node: fish applies it just when the walk over the current line ends on
    // this id.
    std::string cond = fmt::format("'test (__{}_path) = {}'", name, node.id);
    for (const auto& [word, desc] : node.words) {
      // -f keeps file names out of the subcommand and argument candidates. The flag rules below
      // omit it, so a flag's value can still be completed as a file.
      out << "complete -c " << name << " -f -n " << cond << " -a " << FishLiteralWord(word);
      if (!desc.empty()) out << " -d " << FishQuote(FirstLine(desc));
      out << "\n";
    }
    for (const auto& [flag, desc] : node.flags) {
      // Fish wants the names without dashes, hence the substr. The two branches suffice because
      // Collect records flags in just these two forms.
      out << "complete -c " << name << " -n " << cond
          << (flag.starts_with("--") ? " -l " + FishQuote(flag.substr(2))
                                     : " -s " + FishQuote(flag.substr(1)));
      // Tells fish that the option needs a value.
      if (tree.value_flags.count(flag)) out << " -r";
      if (!desc.empty()) out << " -d " << FishQuote(FirstLine(desc));
      out << "\n";
    }
  }
  if (!out) return errors::Fail("failed to write the fish completion script");
  return {};
}

errors::Status GenPowerShellCompletion(Command& root, std::ostream& out) {
  Tree tree = Build(root);
  const std::string name = root.Name();
  // Opens the script block that the template at the end closes; the tables written in between
  // become its local variables.
  out << "# powershell completion for " << name << "\n\n"
      << "Register-ArgumentCompleter -Native -CommandName " << PsQuote(name) << " -ScriptBlock {\n"
      << "    param($wordToComplete, $commandAst, $cursorPosition)\n"
      << "    $children = @{\n";
  for (const auto& node : tree.nodes) {
    for (const auto& [word, id] : node.children) {
      out << "        " << PsQuote(node.id + " " + word) << " = " << PsQuote(id) << "\n";
    }
  }
  out << "    }\n    $words = @{\n";
  for (const auto& node : tree.nodes) {
    out << "        " << PsQuote(node.id) << " = @(";
    bool first = true;
    // The second element is the tooltip. CompletionResult rejects an empty one, so the word itself
    // is used when there is no description.
    for (const auto& [word, desc] : node.words) {
      out << (first ? "" : ", ") << "@(" << PsQuote(word) << ", "
          << PsQuote(desc.empty() ? word : FirstLine(desc)) << ")";
      first = false;
    }
    out << ")\n";
  }
  out << "    }\n    $flags = @{\n";
  for (const auto& node : tree.nodes) {
    out << "        " << PsQuote(node.id) << " = @(";
    bool first = true;
    for (const auto& [flag, desc] : node.flags) {
      out << (first ? "" : ", ") << "@(" << PsQuote(flag) << ", "
          << PsQuote(desc.empty() ? flag : FirstLine(desc)) << ")";
      first = false;
    }
    out << ")\n";
  }
  // An empty list is valid for -contains, so no placeholder is needed here as in the bash and fish
  // scripts.
  out << "    }\n    $valueFlags = @(";
  bool first = true;
  for (const auto& f : tree.value_flags) {
    out << (first ? "" : ", ") << PsQuote(f);
    first = false;
  }
  out << ")\n";
  // The two breaks end the walk at the cursor, so the word being completed is not taken as a step
  // into a child. `$path` starts at the root's name, which is also the root node's id. A word
  // without an entry in `$children` leaves it unchanged, so arguments such as "leo" keep the walk
  // at feed. Doubled braces are literal ones for fmt.
  out << fmt::format(R"SH(    $path = {0}
    $skip = $false
    foreach ($element in ($commandAst.CommandElements | Select-Object -Skip 1)) {{
        $w = "$element"
        if ($element.Extent.StartOffset -ge $cursorPosition) {{ break }}
        if ($w -eq $wordToComplete -and $element.Extent.EndOffset -eq $cursorPosition) {{ break }}
        if ($skip) {{ $skip = $false; continue }}
        if ($valueFlags -contains $w) {{ $skip = $true; continue }}
        if ($w.StartsWith('-')) {{ continue }}
        $key = "$path $w"
        if ($children.ContainsKey($key)) {{ $path = $children[$key] }}
    }}
    $candidates = if ($wordToComplete.StartsWith('-')) {{ $flags[$path] }} else {{ $words[$path] }}
    foreach ($c in $candidates) {{
        if ($c[0] -like "$wordToComplete*") {{
            [System.Management.Automation.CompletionResult]::new($c[0], $c[0], 'ParameterValue', $c[1])
        }}
    }}
}}
)SH",
                     PsQuote(name));
  if (!out) return errors::Fail("failed to write the PowerShell completion script");
  return {};
}

}  // namespace vuvedu::platform::cli
