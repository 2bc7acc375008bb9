/*
 * Implements a tree of commands with flags, help and hooks. ExecuteC works from the root: Find
 * follows the words down to a command, and ExecuteParsed parses its flags, validates the rest and
 * runs it. Lazy commands are stubs until Load moves the built command's content into them, so code
 * that needs their real flags or children loads them first. Before parsing, a command's flag set
 * also takes in the persistent flags of itself and its ancestors, and shared pointers tell these
 * apart from its own later. Streams and the help and usage functions come from the nearest command
 * that sets them.
 */
#include "platform/cli/command.h"

#include <fmt/format.h>

#include <algorithm>
#include <iostream>
#include <optional>
#include <sstream>

#include "platform/cli/args.h"

namespace vuvedu::platform::cli {
namespace {

using errors::Fail;
using errors::Result;
using errors::Status;

// One list for the whole process, shared by all command trees. Being a local static, it is built
// on first use, so static initializers in other files can already register with it.
std::vector<std::function<void()>>& Initializers() {
  static std::vector<std::function<void()>> initializers;
  return initializers;
}

// The sentinel a command returns to ask for its help instead of running.
const errors::Error& HelpRequested() {
  // ExecuteC recognizes this error by identity and turns it into help output and a successful
  // status.
  static const errors::Error help = errors::Error::Sentinel("help requested");
  return help;
}

// A flag with a no_opt_def_val may stand without a value, so the word after it is not its own. An
// unknown flag gives false and is thus taken to use up the next word.
bool IsBoolLike(const Flag* flag) { return flag && !flag->no_opt_def_val.empty(); }

// The positions in `args` of the words that are not flags or flag values, up to "--".
std::vector<size_t> NonFlagPositions(const Args& args, const Command& cmd) {
  std::vector<size_t> out;
  const FlagSet& flags = cmd.Flags();
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& s = args[i];
    if (s == "--") break;
    if (s.size() > 2 && s.starts_with("--")) {
      // Skips the value along with the flag. For {"--out", "x", "sub"}, where out needs a value,
      // position 1 is passed over and just 2 is returned. With "=" the value is in the same word.
      if (s.find('=') == std::string::npos && !IsBoolLike(flags.Lookup(s.substr(2)))) ++i;
      continue;
    }
    if (s.size() > 1 && s[0] == '-') {
      // A longer word such as "-ofile" is taken to carry its value, so the next word is skipped
      // just for the two-character form. A lone "-" counts as an ordinary word.
      if (s.size() == 2 && !IsBoolLike(flags.ShorthandLookup(s.substr(1)))) ++i;
      continue;
    }
    out.push_back(i);
  }
  return out;
}

// The words of `args` that are not flags or flag values, up to "--".
Args StripFlags(const Args& args, const Command& cmd) {
  Args commands;
  for (size_t i : NonFlagPositions(args, cmd)) commands.push_back(args[i]);
  return commands;
}

// `args` without the first word `x` that is not a flag value.
Args ArgsMinusFirst(const Args& args, const Command& cmd, const std::string& x) {
  for (size_t i : NonFlagPositions(args, cmd)) {
    // Comparing at non-flag positions protects equal flag values: removing "get" from {"--ns",
    // "get", "get"}, where ns needs a value, drops the last word.
    if (args[i] == x) {
      Args out(args.begin(), args.begin() + i);
      out.insert(out.end(), args.begin() + i + 1, args.end());
      return out;
    }
  }
  return args;
}

// Counts the single-character inserts, deletes and substitutions that turn one word into the
// other, ignoring case. Two rows are enough, as each cell needs just the row above and the cell to
// its left. A swap of neighbours costs 2: "gte" to "get".
size_t Levenshtein(std::string_view a, std::string_view b) {
  std::vector<size_t> prev(b.size() + 1), cur(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) prev[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    cur[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      size_t cost = std::tolower(a[i - 1]) == std::tolower(b[j - 1]) ? 0 : 1;
      cur[j] = std::min({prev[j] + 1, cur[j - 1] + 1, prev[j - 1] + cost});
    }
    std::swap(prev, cur);
  }
  // The swap has moved the last finished row into prev; for an empty a it still holds the starting
  // row, which is the length of b.
  return prev[b.size()];
}

// The check for commands that set no args of their own. Just a root with subcommands refuses
// words, because there a leftover word must be a mistyped command; elsewhere they are plain
// arguments.
Status LegacyArgs(Command& cmd, const Args& args) {
  if (!cmd.HasSubCommands() || cmd.HasParent() || args.empty()) return {};
  std::string hint;
  auto suggestions = SuggestionsFor(cmd, args[0]);
  if (!suggestions.empty()) {
    hint = "\n\nDid you mean this?\n";
    for (const auto& s : suggestions) hint += "\t" + s + "\n";
  }
  return Fail("unknown command \"{}\" for \"{}\"{}", args[0], cmd.CommandPath(), hint);
}

void DefaultHelp(Command& cmd, const Args&) {
  std::ostream& out = cmd.OutOrStdout();
  std::string text = TrimTrailingWhitespaces(cmd.long_description.empty() ? cmd.short_description
                                                                          : cmd.long_description);
  if (!text.empty()) out << text << "\n\n";
  // A pure help topic neither runs nor has children, so it prints its text without a usage block.
  if (cmd.Runnable() || cmd.HasSubCommands()) out << cmd.UsageString();
}

}  // namespace

std::string TrimTrailingWhitespaces(std::string_view s) {
  size_t end = s.find_last_not_of(" \t\r\n");
  return end == std::string_view::npos ? std::string() : std::string(s.substr(0, end + 1));
}

std::string Rpad(std::string_view s, size_t width) {
  std::string out(s);
  // A longer string is returned whole, not cut to the width.
  if (out.size() < width) out.append(width - out.size(), ' ');
  return out;
}

std::vector<std::string> SuggestionsFor(const Command& cmd, std::string_view word) {
  std::vector<std::string> out;
  for (Command* child : cmd.Children()) {
    if (!child->IsAvailableCommand()) continue;
    std::string name = child->Name();
    // A distance of 2 still catches two swapped letters, as in "versoin" for "version". The empty
    // word is kept from the prefix test because it is a prefix of every name. The prefix test,
    // unlike the distance, minds case.
    if (Levenshtein(word, name) <= 2 || (!word.empty() && name.starts_with(word))) {
      out.push_back(name);
    }
  }
  return out;
}

Command::Command() = default;
Command::~Command() = default;

Command* Command::AddCommand(std::unique_ptr<Command> child) {
  if (child.get() == this) throw std::logic_error("command can't be a child of itself");
  child->parent_ = this;
  children_.push_back(std::move(child));
  // The tree keeps ownership. The pointer stays good while more children are added, since the
  // vector moves the owning pointers and not the commands.
  return children_.back().get();
}

// The stub carries what listings and name matching need; the build function is kept for Load, so
// an unused command is never built.
Command* Command::AddLazyCommand(LazyCommand stub) {
  auto child = std::make_unique<Command>();
  child->use = std::move(stub.use);
  child->short_description = std::move(stub.short_description);
  child->aliases = std::move(stub.aliases);
  child->hidden = stub.hidden;
  child->loader_ = std::move(stub.build);
  return AddCommand(std::move(child));
}

void Command::Load() {
  if (!loader_) return;
  // The loader is taken out before it runs, so a nested Load on the same command returns at once
  // and the build happens one time. The explicit null is needed because a moved-from function has
  // no defined content.
  auto build = std::move(loader_);
  loader_ = nullptr;
  std::unique_ptr<Command> built = build();
  // Content is moved into the existing object instead of swapping the object, so pointers to the
  // stub and its place under its parent stay valid.
  use = std::move(built->use);
  aliases = std::move(built->aliases);
  short_description = std::move(built->short_description);
  long_description = std::move(built->long_description);
  example = std::move(built->example);
  // Merged rather than replaced: annotations set on the stub survive unless the built command has
  // the same key.
  for (auto& [key, value] : built->annotations) annotations.insert_or_assign(key, std::move(value));
  hidden = built->hidden;
  deprecated = std::move(built->deprecated);
  silence_usage = built->silence_usage;
  silence_errors = built->silence_errors;
  disable_auto_gen_tag = built->disable_auto_gen_tag;
  disable_flag_parsing = built->disable_flag_parsing;
  args = std::move(built->args);
  persistent_pre_run = std::move(built->persistent_pre_run);
  pre_run = std::move(built->pre_run);
  run = std::move(built->run);
  post_run = std::move(built->post_run);
  persistent_post_run = std::move(built->persistent_post_run);
  valid_args = std::move(built->valid_args);
  valid_args_function = std::move(built->valid_args_function);
  children_ = std::move(built->children_);
  // The children still point at the built command, which is destroyed when Load returns.
  for (auto& child : children_) child->parent_ = this;
  flags_ = std::move(built->flags_);
  persistent_flags_ = std::move(built->persistent_flags_);
  help_command_ = built->help_command_;
  usage_func_ = std::move(built->usage_func_);
  help_func_ = std::move(built->help_func_);
  // Streams and context set on the stub are kept unless the built command brings its own.
  if (built->out_) out_ = built->out_;
  if (built->err_) err_ = built->err_;
  if (built->in_) in_ = built->in_;
  if (built->context_) context_ = std::move(built->context_);
  // Hooks come last, in the order they were added, so they see the finished command.
  auto hooks = std::move(on_load_);
  on_load_.clear();
  for (auto& fn : hooks) fn(*this);
}

// Changes to a lazy command belong in such a function, since Load overwrites most of what was set
// on the stub beforehand.
void Command::WhenLoaded(std::function<void(Command&)> fn) {
  if (Loaded()) {
    fn(*this);
  } else {
    on_load_.push_back(std::move(fn));
  }
}

// Ownership passes to the caller; the result is null when child is not a direct child. The help
// pointer is cleared with it, so that it does not dangle and InitDefaultHelpCmd can add a new help
// command.
std::unique_ptr<Command> Command::RemoveCommand(Command* child) {
  for (auto it = children_.begin(); it != children_.end(); ++it) {
    if (it->get() == child) {
      std::unique_ptr<Command> out = std::move(*it);
      children_.erase(it);
      out->parent_ = nullptr;
      if (help_command_ == child) help_command_ = nullptr;
      return out;
    }
  }
  return nullptr;
}

std::vector<Command*> Command::Commands() const {
  // Loading can change a command's name, so it has to happen before Children sorts by name.
  for (const auto& child : children_) child->Load();
  return Children();
}

// A sorted copy that leaves stubs unloaded. The stored order does not change, and equal names keep
// the order in which they were added.
std::vector<Command*> Command::Children() const {
  std::vector<Command*> out;
  out.reserve(children_.size());
  for (const auto& child : children_) out.push_back(child.get());
  std::stable_sort(out.begin(), out.end(),
                   [](Command* a, Command* b) { return a->Name() < b->Name(); });
  return out;
}

Command* Command::Root() {
  Command* c = this;
  while (c->parent_) c = c->parent_;
  return c;
}

const Command* Command::Root() const {
  const Command* c = this;
  while (c->parent_) c = c->parent_;
  return c;
}

// Copies the subtree and loads each stub in it on the way, as every child is cloned in turn. The
// parent, streams, context and pending arguments are not carried over.
std::unique_ptr<Command> Command::Clone() const {
  const_cast<Command*>(this)->Load();
  auto copy = std::make_unique<Command>();
  copy->use = use;
  copy->aliases = aliases;
  copy->short_description = short_description;
  copy->long_description = long_description;
  copy->example = example;
  copy->annotations = annotations;
  copy->hidden = hidden;
  copy->deprecated = deprecated;
  copy->silence_usage = silence_usage;
  copy->silence_errors = silence_errors;
  copy->disable_auto_gen_tag = disable_auto_gen_tag;
  copy->disable_flag_parsing = disable_flag_parsing;
  copy->args = args;
  copy->persistent_pre_run = persistent_pre_run;
  copy->pre_run = pre_run;
  copy->run = run;
  copy->post_run = post_run;
  copy->persistent_post_run = persistent_post_run;
  copy->valid_args = valid_args;
  copy->valid_args_function = valid_args_function;
  copy->usage_func_ = usage_func_;
  copy->help_func_ = help_func_;
  // Inherited flags are left out: the copy inherits from wherever it is attached.
  copy->flags_.AddFlagSet(LocalNonPersistentFlags());
  copy->persistent_flags_.AddFlagSet(persistent_flags_);
  for (const auto& child : children_) {
    Command* added = copy->AddCommand(child->Clone());
    // The help pointer must name the copy's own child, not the one in the original tree.
    if (child.get() == help_command_) copy->help_command_ = added;
  }
  return copy;
}

std::string Command::Name() const {
  auto end = use.find(' ');
  // Without a space, end is npos and substr returns the whole string.
  return use.substr(0, end);
}

std::string Command::DisplayName() const {
  auto it = annotations.find(std::string(kCommandDisplayNameAnnotation));
  if (it != annotations.end() && !it->second.empty()) return it->second;
  return Name();
}

std::string Command::CommandPath() const {
  // The recursion ends at the root, so the display name replaces just the first word of the path.
  if (parent_) return parent_->CommandPath() + " " + Name();
  return DisplayName();
}

std::string Command::UseLine() const {
  std::string line;
  if (parent_) {
    line = parent_->CommandPath() + " " + use;
  } else {
    line = use;
    std::string name = Name();
    // Swaps the leading name for the display name and keeps the rest: with the display name
    // "kubectl app", "app [command]" becomes "kubectl app [command]".
    if (line.starts_with(name)) line = DisplayName() + line.substr(name.size());
  }
  if (HasAvailableFlags() && line.find("[flags]") == std::string::npos) line += " [flags]";
  return line;
}

std::string Command::NameAndAliases() const {
  std::string out = Name();
  for (const auto& alias : aliases) out += ", " + alias;
  return out;
}

bool Command::HasAlias(std::string_view name) const {
  return std::find(aliases.begin(), aliases.end(), name) != aliases.end();
}

bool Command::NamedBy(std::string_view word) const { return Name() == word || HasAlias(word); }

// Called on a child while its parent's list is printed: the widest listed sibling, itself
// included, sets the column, with 11 as the minimum. A 14-character sibling gives all of them 14.
size_t Command::NamePadding() const {
  size_t width = 11;
  if (!parent_) return width;
  for (const auto& sibling : parent_->children_) {
    if (sibling->IsAvailableCommand()) width = std::max(width, sibling->Name().size());
  }
  return width;
}

size_t Command::CommandPathPadding() const {
  size_t width = 11;
  if (!parent_) return width;
  for (const auto& sibling : parent_->children_) {
    if (sibling->IsAvailableCommand() || sibling->IsAdditionalHelpTopicCommand()) {
      width = std::max(width, sibling->CommandPath().size());
    }
  }
  return width;
}

// Governs listings and suggestions alone; Find still reaches hidden and deprecated commands by
// name.
bool Command::IsAvailableCommand() const {
  if (!deprecated.empty() || hidden) return false;
  // A stand-in is listed as what it stands for: a command that runs or groups others.
  if (!Loaded()) return true;
  return Runnable() || HasAvailableSubCommands();
}

bool Command::HasAvailableSubCommands() const {
  for (const auto& child : children_) {
    if (child->IsAvailableCommand()) return true;
  }
  return false;
}

// A topic is a loaded command that exists for its text: it does not run, and none of its children
// is listed or is a topic itself. Stubs are excluded because their content is not known yet.
bool Command::IsAdditionalHelpTopicCommand() const {
  if (!Loaded() || Runnable() || !deprecated.empty() || hidden) return false;
  for (const auto& child : children_) {
    if (child->IsAvailableCommand() || child->IsAdditionalHelpTopicCommand()) return false;
  }
  return true;
}

bool Command::HasHelpSubCommands() const {
  for (const auto& child : children_) {
    if (child->IsAdditionalHelpTopicCommand()) return true;
  }
  return false;
}

// Recovers the command's own flags after MergePersistentFlags has mixed persistent ones into the
// set. Comparing pointers rather than names keeps a local flag that shares its name with an
// ancestor's persistent flag.
FlagSet Command::LocalNonPersistentFlags() const {
  const_cast<Command*>(this)->Load();
  FlagSet out(Name());
  flags_.VisitAll([&](Flag& f) {
    auto shared = flags_.LookupShared(f.name);
    if (persistent_flags_.LookupShared(f.name) == shared) return;
    for (const Command* p = parent_; p; p = p->parent_) {
      if (p->persistent_flags_.LookupShared(f.name) == shared) return;
    }
    out.AddFlag(shared);
  });
  return out;
}

FlagSet Command::LocalFlags() const {
  FlagSet out = LocalNonPersistentFlags();
  out.AddFlagSet(persistent_flags_);
  return out;
}

FlagSet Command::InheritedFlags() const {
  FlagSet out(Name());
  FlagSet local = LocalFlags();
  for (const Command* p = parent_; p; p = p->parent_) {
    p->persistent_flags_.VisitAll([&](Flag& f) {
      // A local flag hides an ancestor's flag of the same name, so help does not show both.
      if (!local.Lookup(f.name)) out.AddFlag(p->persistent_flags_.LookupShared(f.name));
    });
  }
  return out;
}

bool Command::HasAvailableFlags() const {
  return HasAvailableLocalFlags() || HasAvailableInheritedFlags();
}

bool Command::HasAvailableLocalFlags() const { return LocalFlags().HasAvailableFlags(); }

bool Command::HasAvailableInheritedFlags() const { return InheritedFlags().HasAvailableFlags(); }

// Just marks the flag; ExecuteParsed enforces the mark after parsing.
Status Command::MarkFlagRequired(std::string_view name) {
  return flags_.SetAnnotation(name, Flag::kRequiredAnnotation, {"true"});
}

Status Command::MarkPersistentFlagRequired(std::string_view name) {
  return persistent_flags_.SetAnnotation(name, Flag::kRequiredAnnotation, {"true"});
}

// The value of `member` on the nearest command from `cmd` up to the root that sets it.
template <typename T>
T Command::Nearest(const Command* cmd, T Command::*member, T fallback) {
  for (const Command* c = cmd; c; c = c->parent_) {
    if (c->*member) return c->*member;
  }
  return fallback;
}

std::ostream& Command::OutOrStdout() const { return *Nearest(this, &Command::out_, &std::cout); }

std::ostream& Command::ErrOrStderr() const { return *Nearest(this, &Command::err_, &std::cerr); }

// Follows the same out_ setting as OutOrStdout and differs in the fallback alone.
std::ostream& Command::OutOrStderr() const { return *Nearest(this, &Command::out_, &std::cerr); }

std::istream& Command::InOrStdin() const { return *Nearest(this, &Command::in_, &std::cin); }

UsageFunc Command::GetUsageFunc() const {
  return Nearest(this, &Command::usage_func_, UsageFunc(DefaultUsage));
}

HelpFunc Command::GetHelpFunc() const {
  return Nearest(this, &Command::help_func_, HelpFunc(DefaultHelp));
}

std::string Command::UsageString() const {
  const_cast<Command*>(this)->Load();
  return GetUsageFunc()(*this);
}

void Command::Help() {
  // Loading comes first because the built command may bring its own help function, which would
  // otherwise be missed.
  Load();
  // The function may belong to an ancestor, but it is given this command to describe.
  GetHelpFunc()(*this, {});
}

void Command::Usage() { OutOrStdout() << UsageString(); }

void Command::OnInitialize(std::function<void()> fn) { Initializers().push_back(std::move(fn)); }

void Command::ResetInitializers() { Initializers().clear(); }

void Command::InitDefaultHelpFlag() {
  Load();
  // A command that defines its own help flag keeps it, and a repeated call adds nothing.
  if (flags_.Lookup("help")) return;
  std::string usage = "help for " + DisplayName();
  // The short form is given up when this command or an ancestor's persistent flags already use
  // "h", since these sets are merged before parsing.
  bool h_taken = flags_.ShorthandLookup("h") || persistent_flags_.ShorthandLookup("h");
  for (Command* p = parent_; p && !h_taken; p = p->parent_) {
    h_taken = p->persistent_flags_.ShorthandLookup("h") != nullptr;
  }
  flags_.BoolVarP(&help_requested_, "help", h_taken ? "" : "h", false, usage);
}

void Command::InitDefaultHelpCmd() {
  // Without subcommands there is nothing to look up, and the stored pointer keeps repeated runs
  // from adding a second help command.
  if (!HasSubCommands() || help_command_) return;
  auto help = std::make_unique<Command>();
  help->use = "help [command]";
  help->short_description = "Help about any command";
  help->long_description = fmt::format(
      "Help provides help for any command in the application.\n"
      "Simply type {} help [path to command] for full details.",
      DisplayName());
  help->run = [](Command& cmd, const Args& args) -> Status {
    Command* root = cmd.Root();
    // Find stops at the deepest match, so "help get nosuch" shows the help of get when get has no
    // such child. An unknown first word is normally refused by LegacyArgs and lands in the branch
    // below.
    auto found = root->Find(args);
    if (!found || found->first == nullptr) {
      cmd.OutOrStdout() << fmt::format("Unknown help topic \"{}\"\n",
                                       args.empty() ? "" : args.front());
      root->Usage();
      return {};
    }
    // The help flag is otherwise added when a command executes, so without this call it would be
    // absent from the printed flags.
    found->first->InitDefaultHelpFlag();
    found->first->Help();
    return {};
  };
  help_command_ = AddCommand(std::move(help));
}

// Find and ParseFlags both call this on the same command, so it has to stand repetition.
void Command::MergePersistentFlags() {
  flags_.AddFlagSet(persistent_flags_);
  for (Command* p = parent_; p; p = p->parent_) flags_.AddFlagSet(p->persistent_flags_);
}

Status Command::ParseFlags(const Args& words) {
  MergePersistentFlags();
  std::string notices;
  auto parsed = flags_.Parse(words, &notices);
  // Notices are written even when parsing failed.
  if (!notices.empty()) ErrOrStderr() << notices;
  if (!parsed) return Fail(parsed.error());
  return {};
}

// Descends one level per round and removes the matched word, leaving flags in place for the final
// parse. For {"-n", "x", "get", "pod"}, where n needs a value, it enters get with {"-n", "x",
// "pod"}; if get has no child pod, those words are returned with get.
Result<std::pair<Command*, Args>> Command::Find(const Args& words) {
  Command* cmd = this;
  Args rest = words;
  while (true) {
    cmd->Load();
    // StripFlags must know which flags take a value, including inherited ones; unmerged, such a
    // flag would look unknown and could swallow a command name.
    cmd->MergePersistentFlags();
    Args names = StripFlags(rest, *cmd);
    if (names.empty()) break;
    Command* next = nullptr;
    // Stubs are matched by the name and aliases they were given, so just the commands on the path
    // get built. The first match in insertion order wins.
    for (const auto& child : cmd->children_) {
      if (child->NamedBy(names[0])) {
        next = child.get();
        break;
      }
    }
    if (!next) break;
    rest = ArgsMinusFirst(rest, *cmd, names[0]);
    cmd = next;
  }
  if (!cmd->args) {
    // A mistyped command at the root is refused here, before flags are parsed, so the message is
    // about the command and not about its flags.
    if (auto st = LegacyArgs(*cmd, StripFlags(rest, *cmd)); !st) return Fail(st.error());
  }
  return std::make_pair(cmd, std::move(rest));
}

Status Command::ExecuteParsed(const Args& words) {
  if (!deprecated.empty()) {
    ErrOrStderr() << fmt::format("Command \"{}\" is deprecated, {}\n", Name(), deprecated);
  }
  // Must come before parsing, or "--help" would be an unknown flag.
  InitDefaultHelpFlag();
  Args positional;
  if (disable_flag_parsing) {
    MergePersistentFlags();
    // Words that look like flags are handed to the command unparsed, so "--help" is not acted on
    // here either.
    positional = words;
  } else {
    if (auto st = ParseFlags(words); !st) return st;
    positional = flags_.Args();
  }
  // Tested before arguments and required flags, so help can be asked for on an incomplete command
  // line.
  if (auto help = flags_.GetBool("help"); help && *help) return Fail(HelpRequested());
  if (!Runnable()) return Fail(HelpRequested());

  // Runs after parsing, so initializers can read flag values, and before validation and hooks.
  for (const auto& init : Initializers()) init();

  Status st = args ? args(*this, positional) : LegacyArgs(*this, positional);
  if (!st) return st;

  std::vector<std::string> missing;
  flags_.VisitAll([&](Flag& f) {
    auto it = f.annotations.find(std::string(Flag::kRequiredAnnotation));
    // A default value does not satisfy a required flag; it must have been set.
    if (it != f.annotations.end() && !it->second.empty() && it->second[0] == "true" && !f.changed) {
      missing.push_back("\"" + f.name + "\"");
    }
  });
  if (!missing.empty()) {
    std::string joined;
    for (size_t i = 0; i < missing.size(); ++i) joined += (i ? ", " : "") + missing[i];
    return Fail("required flag(s) {} not set", joined);
  }

  // Holds this command first and the root last. Persistent pre hooks run over it backwards and
  // post hooks forwards: for get under app, the order is app's pre hook, get's, pre_run, run,
  // post_run, get's post hook, app's. Every ancestor's hook runs, not just the nearest, and each
  // receives the executing command.
  std::vector<Command*> chain;
  for (Command* c = this; c; c = c->parent_) chain.push_back(c);
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
    if ((*it)->persistent_pre_run) {
      if (auto s = (*it)->persistent_pre_run(*this, positional); !s) return s;
    }
  }
  if (pre_run) {
    if (auto s = pre_run(*this, positional); !s) return s;
  }
  // An error returns at once, so post hooks cannot be relied on for cleanup.
  if (auto s = run(*this, positional); !s) return s;
  if (post_run) {
    if (auto s = post_run(*this, positional); !s) return s;
  }
  for (Command* c : chain) {
    if (c->persistent_post_run) {
      if (auto s = c->persistent_post_run(*this, positional); !s) return s;
    }
  }
  return {};
}

std::pair<Command*, Status> Command::ExecuteC() {
  // Execution starts at the root whichever command it is called on, so the arguments used are the
  // root's.
  if (parent_) return Root()->ExecuteC();
  // The help command has to be in the tree before Find looks for it.
  InitDefaultHelpCmd();

  Command* cmd = this;
  Status st;
  auto found = Find(exec_args_);
  if (!found) {
    // cmd is still the root here, so the error comes with the root's usage.
    st = Fail(found.error());
  } else {
    cmd = found->first;
    st = cmd->ExecuteParsed(found->second);
  }
  if (!st && errors::Is(st.error(), HelpRequested())) {
    cmd->Help();
    return {cmd, {}};
  }
  if (!st) {
    // Either the command or the root can silence the output; the status is returned regardless.
    if (!cmd->silence_errors && !silence_errors) {
      cmd->ErrOrStderr() << "Error: " << st.error().message() << "\n";
    }
    if (!cmd->silence_usage && !silence_usage) {
      cmd->ErrOrStderr() << cmd->UsageString() << "\n";
    }
  }
  return {cmd, st};
}

Status Command::Execute() { return ExecuteC().second; }

Status Command::ExecuteContext(context::Context ctx) {
  // Stored on the root because execution starts there.
  Root()->context_ = std::move(ctx);
  return Execute();
}

// Each section brings its own leading blank line and is left out when it has no content, so
// skipped sections leave no gaps.
std::string DefaultUsage(const Command& cmd) {
  std::string out = "Usage:";
  if (cmd.Runnable()) out += "\n  " + cmd.UseLine();
  if (cmd.HasAvailableSubCommands()) out += "\n  " + cmd.CommandPath() + " [command]";
  if (!cmd.aliases.empty()) out += "\n\nAliases:\n  " + cmd.NameAndAliases();
  if (cmd.HasExample()) out += "\n\nExamples:\n" + cmd.example;
  if (cmd.HasAvailableSubCommands()) {
    out += "\n\nAvailable Commands:";
    // Children does not load stubs; their short description is enough for the list.
    for (Command* child : cmd.Children()) {
      if (!child->IsAvailableCommand()) continue;
      out += "\n  " + Rpad(child->Name(), child->NamePadding()) + " " + child->short_description;
    }
  }
  if (cmd.HasAvailableLocalFlags()) {
    // The trailing line ends are cut because the next section adds its own.
    out += "\n\nFlags:\n" + TrimTrailingWhitespaces(cmd.LocalFlags().FlagUsages());
  }
  if (cmd.HasAvailableInheritedFlags()) {
    out += "\n\nGlobal Flags:\n" + TrimTrailingWhitespaces(cmd.InheritedFlags().FlagUsages());
  }
  if (cmd.HasHelpSubCommands()) {
    out += "\n\nAdditional help topics:";
    for (Command* child : cmd.Children()) {
      if (!child->IsAdditionalHelpTopicCommand()) continue;
      out += "\n  " + Rpad(child->CommandPath(), child->CommandPathPadding()) + " " +
             child->short_description;
    }
  }
  if (cmd.HasAvailableSubCommands()) {
    out += "\n\nUse \"" + cmd.CommandPath() +
           " [command] --help\" for more information about a command.";
  }
  return out + "\n";
}

}  // namespace vuvedu::platform::cli
