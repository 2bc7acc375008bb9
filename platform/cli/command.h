// Nested commands with persistent and local flags, argument checks, hooks and help.
//
// A program is a tree of `Command`s. Each command names itself by the first word of its use
// line, may have aliases, a short and a long description, examples and annotations, and a run
// handler. Flags declared on a command's `PersistentFlags()` are inherited by all its
// descendants; those on `Flags()` belong to the command alone.
//
//   auto root = std::make_unique<cli::Command>();
//   root->use = "tool";
//   root->short_description = "A tool";
//   root->PersistentFlags().StringVar(&opts.server, "server", "", "Server address");
//
//   auto get = std::make_unique<cli::Command>();
//   get->use = "get NAME";
//   get->args = cli::ExactArgs(1);
//   get->run = [&](cli::Command& cmd, const std::vector<std::string>& args) -> errors::Status {
//     cmd.OutOrStdout() << "got " << args[0] << "\n";
//     return {};
//   };
//   root->AddCommand(std::move(get));
//   root->SetArgs({"get", "x", "--server", "s"});
//   errors::Status st = root->Execute();   // prints "Error: ..." and usage on failure
//
// Execution of a command line: the words are matched against subcommand names and aliases from
// the root; the rest is parsed against the chosen command's flags (its own and the inherited
// persistent ones). "-h"/"--help" prints the help and succeeds. A command without a run handler
// prints its help. Then the initialisers registered with `OnInitialize` run, the argument check,
// the required-flag check, the persistent pre-run hooks of every command from the root down to
// the chosen one, its pre-run hook, its run handler, its post-run hook and the persistent
// post-run hooks from the chosen command up to the root. The first error stops the chain.
//
// A child may be added lazily (AddLazyCommand): until something needs more of it than its name,
// aliases, short description and visibility, it is a stand-in, and its command is built only when
// a command line goes through it, its children or flags are asked for, or it is cloned or shown.
// Help lists a command's children without building them, so a program with a large tree builds
// only the path its command line names.
//
// On error, unless silenced (on the failing command or the root), "Error: <message>" and then the
// command's usage text are written to the error stream. A tree with subcommands gets a "help"
// subcommand and every command a "-h, --help" flag when it is executed.
#pragma once

#include <functional>
#include <iosfwd>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/cli/flag.h"
#include "util/context/context.h"
#include "util/errors/errors.h"

namespace vuvedu::platform::cli {

class Command;

using Args = std::vector<std::string>;
// Run handlers and hooks.
using RunFunc = std::function<errors::Status(Command& cmd, const Args& args)>;
// Argument checks (see args.h).
using PositionalArgs = std::function<errors::Status(const Command& cmd, const Args& args)>;
// Produces the usage text of a command.
using UsageFunc = std::function<std::string(const Command& cmd)>;
// Writes the help of a command.
using HelpFunc = std::function<void(Command& cmd, const Args& args)>;

// What a completion answer lets the shell add of its own.
enum class CompletionDirective : int {
  kDefault = 0,     // the shell may also complete file names
  kNoFileComp = 4,  // only the given words
};
// Completion of positional arguments: given the command, the arguments before the word being
// completed and that word, the candidate words.
using CompletionFunc = std::function<std::vector<std::string>(
    Command& cmd, const Args& args, std::string_view to_complete, CompletionDirective* directive)>;

// The annotation holding the name under which a root command shows itself in command paths.
inline constexpr std::string_view kCommandDisplayNameAnnotation = "cli_annotation_display_name";

// A child known by its use line, aliases, short description and visibility until it is needed;
// `build` then makes the command, whose other texts, hooks, flags and children it takes on.
struct LazyCommand {
  std::string use;
  std::string short_description;
  std::vector<std::string> aliases;
  bool hidden = false;
  std::function<std::unique_ptr<Command>()> build;
};

class Command {
 public:
  Command();
  ~Command();
  Command(const Command&) = delete;
  Command& operator=(const Command&) = delete;

  // ---- Description (set directly) ----
  std::string use;  // "get NAME [flags]"; the first word is the name
  std::vector<std::string> aliases;
  std::string short_description;
  std::string long_description;
  std::string example;
  std::map<std::string, std::string> annotations;
  bool hidden = false;                // not listed in help or documentation
  std::string deprecated;             // non-empty: hidden and prints this notice when run
  bool silence_usage = false;         // no usage text after an error
  bool silence_errors = false;        // no "Error: " line
  bool disable_auto_gen_tag = false;  // no generator tag in generated documentation
  bool disable_flag_parsing = false;  // all words go to the handler as arguments

  // ---- Behaviour ----
  PositionalArgs args;  // null: any arguments, except unknown subcommands at the root
  RunFunc persistent_pre_run;
  RunFunc pre_run;
  RunFunc run;  // null: the command only groups others and prints help
  RunFunc post_run;
  RunFunc persistent_post_run;
  std::vector<std::string> valid_args;  // static completion candidates for arguments
  CompletionFunc valid_args_function;   // dynamic completion candidates for arguments

  // ---- Tree ----
  // Adds children in order; each gets this command as parent. Returns the last one added.
  Command* AddCommand(std::unique_ptr<Command> child);
  // Adds a child that is built on first need (see the file comment) and returns the stand-in,
  // which stays the same object once built.
  Command* AddLazyCommand(LazyCommand stub);
  // Builds a lazily added command now; nothing when it is built already.
  void Load();
  bool Loaded() const { return !loader_; }
  // Runs `fn` on this command once it is built: at once when it is, else right after Load.
  void WhenLoaded(std::function<void(Command&)> fn);
  // Detaches a child and hands it back (null when it is not a child).
  std::unique_ptr<Command> RemoveCommand(Command* child);
  // Children sorted by name, built.
  std::vector<Command*> Commands() const;
  // Children sorted by name as they stand: lazily added ones not yet needed are stand-ins that
  // carry only their name, aliases, short description and visibility. Enough to list them.
  std::vector<Command*> Children() const;
  Command* Parent() const { return parent_; }
  bool HasParent() const { return parent_ != nullptr; }
  Command* Root();
  const Command* Root() const;
  // A deep copy of this command and its descendants (hooks, texts and flags; flags are shared
  // with the original). The copy has no parent.
  std::unique_ptr<Command> Clone() const;

  // ---- Names and paths ----
  // The first word of the use line.
  std::string Name() const;
  // The display-name annotation of a root, else the name.
  std::string DisplayName() const;
  // Names from the root down to this command, joined by blanks (the root by its display name).
  std::string CommandPath() const;
  // The command path followed by the use line's arguments, and " [flags]" when the command has
  // available flags and the use line does not mention them.
  std::string UseLine() const;
  // The name and the aliases, joined by ", ".
  std::string NameAndAliases() const;
  bool HasAlias(std::string_view name) const;
  // Whether `word` names this command (its name or one of its aliases).
  bool NamedBy(std::string_view word) const;
  // Width for aligning the names of this command and its siblings (at least 11).
  size_t NamePadding() const;
  size_t CommandPathPadding() const;

  // ---- Classification ----
  bool Runnable() const { return static_cast<bool>(run); }
  bool HasSubCommands() const { return !children_.empty(); }
  bool IsAvailableCommand() const;
  bool HasAvailableSubCommands() const;
  // A non-runnable, visible command without available children: listed as a help topic.
  bool IsAdditionalHelpTopicCommand() const;
  bool HasHelpSubCommands() const;
  bool HasExample() const { return !example.empty(); }

  // ---- Flags ----
  // The command's flag set: declare local flags here. Once the command is parsed it also holds
  // its own persistent flags and those inherited from its ancestors.
  FlagSet& Flags() {
    Load();
    return flags_;
  }
  const FlagSet& Flags() const {
    const_cast<Command*>(this)->Load();
    return flags_;
  }
  // The persistent flags declared on this command.
  FlagSet& PersistentFlags() {
    Load();
    return persistent_flags_;
  }
  // Own local and own persistent flags.
  FlagSet LocalFlags() const;
  // Own local flags only.
  FlagSet LocalNonPersistentFlags() const;
  // Persistent flags of the ancestors, except those that an own flag shadows.
  FlagSet InheritedFlags() const;
  bool HasAvailableFlags() const;
  bool HasAvailableLocalFlags() const;
  bool HasAvailableInheritedFlags() const;
  // Marks a flag (own or persistent) as required: running the command without it fails with
  // `required flag(s) "a", "b" not set`.
  errors::Status MarkFlagRequired(std::string_view name);
  errors::Status MarkPersistentFlagRequired(std::string_view name);

  // ---- Streams and context ----
  void SetOut(std::ostream* out) { out_ = out; }
  void SetErr(std::ostream* err) { err_ = err; }
  void SetIn(std::istream* in) { in_ = in; }
  // This command's stream, else the nearest ancestor's, else the process's.
  std::ostream& OutOrStdout() const;
  std::ostream& ErrOrStderr() const;
  std::istream& InOrStdin() const;
  // The output stream when one is set on this command or an ancestor, else standard error.
  std::ostream& OutOrStderr() const;
  // The context of the running command line (background unless given to Execute).
  context::Context Context() const;
  void SetContext(context::Context ctx) { context_ = std::move(ctx); }

  // ---- Help ----
  // Replaces the usage text or the help writer of this command and its descendants that do
  // not set their own.
  void SetUsageFunc(UsageFunc fn) { usage_func_ = std::move(fn); }
  void SetHelpFunc(HelpFunc fn) { help_func_ = std::move(fn); }
  UsageFunc GetUsageFunc() const;
  HelpFunc GetHelpFunc() const;
  std::string UsageString() const;
  // Writes the help to the output stream.
  void Help();
  // Writes the usage text to the output stream.
  void Usage();

  // ---- Execution ----
  // The words after the program name. When never set, Execute uses no words.
  void SetArgs(std::vector<std::string> args) { exec_args_ = std::move(args); }
  // Runs the command line from the root (see the file comment). Returns the failing step's
  // error, after printing it unless silenced.
  errors::Status Execute();
  errors::Status ExecuteContext(context::Context ctx);
  // As Execute, also returning the command that ran or failed.
  std::pair<Command*, errors::Status> ExecuteC();
  // Finds the command that the words name from this command; returns it with the remaining
  // words (flags included). Error for an unknown subcommand of a root with subcommands.
  errors::Result<std::pair<Command*, Args>> Find(const Args& words);
  // Adds the "-h, --help" flag and (on a command with children) the "help" command.
  void InitDefaultHelpFlag();
  void InitDefaultHelpCmd();
  // Parses the words against Flags(); deprecation notices go to the error stream.
  errors::Status ParseFlags(const Args& words);

  // Registers a function run before every command's hooks (after flag parsing, not for help).
  static void OnInitialize(std::function<void()> fn);
  // Removes all registered initialisers (for tests).
  static void ResetInitializers();

 private:
  template <typename T>
  static T Nearest(const Command* cmd, T Command::*member, T fallback);
  errors::Status ExecuteParsed(const Args& words);
  void MergePersistentFlags();

  Command* parent_ = nullptr;
  std::vector<std::unique_ptr<Command>> children_;
  FlagSet flags_;
  FlagSet persistent_flags_;
  Command* help_command_ = nullptr;
  bool help_requested_ = false;
  UsageFunc usage_func_;
  HelpFunc help_func_;
  std::ostream* out_ = nullptr;
  std::ostream* err_ = nullptr;
  std::istream* in_ = nullptr;
  std::optional<context::Context> context_;
  std::vector<std::string> exec_args_;
  std::function<std::unique_ptr<Command>()> loader_;
  std::vector<std::function<void(Command&)>> on_load_;
};

// The framework's default usage text (sections Usage, Aliases, Examples, Available Commands,
// Flags, Global Flags, Additional help topics, and the footer).
std::string DefaultUsage(const Command& cmd);

// Removes trailing blanks, tabs and line ends.
std::string TrimTrailingWhitespaces(std::string_view s);
// Pads `s` with blanks on the right to `width`.
std::string Rpad(std::string_view s, size_t width);

// Finds commands whose names are within two edits of `word` or start with it, for the
// "Did you mean this?" hint.
std::vector<std::string> SuggestionsFor(const Command& cmd, std::string_view word);

}  // namespace vuvedu::platform::cli
