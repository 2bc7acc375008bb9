// Command-line flags: typed values, flag records and flag sets with a parser.
//
// A `FlagSet` holds named flags, each with an optional one-letter shorthand, a help text, a
// default shown in help and a "changed" mark set when the command line gives the flag. Values
// are bound to caller-owned variables, the way commands keep their options in one struct:
//
//   Options opts;
//   cli::FlagSet flags("get");
//   flags.StringVarP(&opts.output, "output", "o", "wide", "Output format");
//   flags.BoolVar(&opts.refresh, "refresh", false, "Refresh the application");
//   auto rest = flags.Parse({"-o", "json", "my-app", "--refresh"});   // rest = {"my-app"}
//
// The supported syntax: "--name value", "--name=value", "--bool-flag" (and "--bool-flag=false"),
// "-s value", "-svalue", "-s=value", grouped boolean shorthands "-abc", and "--" ending the
// flags. Flags may appear between positional arguments.
//
// Value types and their text forms:
//   bool, string, int, int32, int64, uint, float64, duration ("2m", "1h30m"), count (each
//   occurrence adds one), string slice (each occurrence is split as one comma-separated record
//   with CSV quoting and appended), string array (each occurrence appended as given),
//   int64 slice (comma-separated), string-to-string map ("k1=v1,k2=v2", merged).
// For slice, array and map flags the first occurrence replaces the default and later ones add.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "util/errors/errors.h"

namespace vuvedu::platform::cli {

// Flag annotation naming the file extensions (without the dot) that shell completion offers
// for the flag's value.
inline constexpr std::string_view kBashCompFilenameExt =
    "cli_annotation_bash_completion_filename_extensions";

// The value behind a flag. Implementations store into a caller-owned variable.
class Value {
 public:
  virtual ~Value() = default;
  // The current value in text form (as shown for defaults).
  virtual std::string String() const = 0;
  // Parses and stores one occurrence of the flag. Returns the parser's error on bad input.
  virtual errors::Status Set(std::string_view text) = 0;
  // The type name shown in help ("string", "int", "stringSlice", ...).
  virtual std::string Type() const = 0;
};

// Values that hold a list, with whole-list access for callers that edit lists.
class SliceValue {
 public:
  virtual ~SliceValue() = default;
  virtual std::vector<std::string> GetSlice() const = 0;
  virtual errors::Status Replace(const std::vector<std::string>& items) = 0;
  virtual errors::Status Append(std::string_view item) = 0;
};

using Duration = std::chrono::nanoseconds;

// One flag. Created by the FlagSet declaration functions; shared between the flag sets of a
// command tree (a persistent flag appears in every descendant's set).
struct Flag {
  std::string name;
  std::string shorthand;  // empty or one character
  std::string usage;
  std::unique_ptr<Value> value;
  std::string def_value;       // text of the default, taken at declaration
  bool changed = false;        // given on the command line
  std::string no_opt_def_val;  // value used when the flag is given without one ("true" for bools)
  std::string deprecated;      // non-empty: hidden, and using it prints this notice
  std::string shorthand_deprecated;
  bool hidden = false;
  std::map<std::string, std::vector<std::string>> annotations;

  // Annotation key marking a flag as required (see Command).
  static constexpr std::string_view kRequiredAnnotation = "cli_annotation_required";
};

// A set of flags with a parser. Iteration is in name order.
class FlagSet {
 public:
  explicit FlagSet(std::string name = "");
  FlagSet(const FlagSet&) = delete;
  FlagSet& operator=(const FlagSet&) = delete;
  FlagSet(FlagSet&&) = default;
  FlagSet& operator=(FlagSet&&) = default;

  const std::string& name() const { return name_; }

  // Declarations. The `P` forms take a shorthand (one letter, or empty). Each stores the default
  // into the variable at once. Declaring a name or shorthand twice is a programming error
  // (throws std::logic_error).
  Flag& BoolVar(bool* p, std::string_view name, bool def, std::string_view usage);
  Flag& BoolVarP(bool* p, std::string_view name, std::string_view shorthand, bool def,
                 std::string_view usage);
  Flag& StringVar(std::string* p, std::string_view name, std::string_view def,
                  std::string_view usage);
  Flag& StringVarP(std::string* p, std::string_view name, std::string_view shorthand,
                   std::string_view def, std::string_view usage);
  Flag& IntVar(int* p, std::string_view name, int def, std::string_view usage);
  Flag& IntVarP(int* p, std::string_view name, std::string_view shorthand, int def,
                std::string_view usage);
  Flag& Int32Var(int32_t* p, std::string_view name, int32_t def, std::string_view usage);
  Flag& Int32VarP(int32_t* p, std::string_view name, std::string_view shorthand, int32_t def,
                  std::string_view usage);
  Flag& Int64Var(int64_t* p, std::string_view name, int64_t def, std::string_view usage);
  Flag& Int64VarP(int64_t* p, std::string_view name, std::string_view shorthand, int64_t def,
                  std::string_view usage);
  Flag& UintVar(unsigned* p, std::string_view name, unsigned def, std::string_view usage);
  Flag& Float64Var(double* p, std::string_view name, double def, std::string_view usage);
  Flag& DurationVar(Duration* p, std::string_view name, Duration def, std::string_view usage);
  Flag& DurationVarP(Duration* p, std::string_view name, std::string_view shorthand, Duration def,
                     std::string_view usage);
  Flag& CountVarP(int* p, std::string_view name, std::string_view shorthand,
                  std::string_view usage);
  Flag& StringSliceVar(std::vector<std::string>* p, std::string_view name,
                       const std::vector<std::string>& def, std::string_view usage);
  Flag& StringSliceVarP(std::vector<std::string>* p, std::string_view name,
                        std::string_view shorthand, const std::vector<std::string>& def,
                        std::string_view usage);
  Flag& StringArrayVar(std::vector<std::string>* p, std::string_view name,
                       const std::vector<std::string>& def, std::string_view usage);
  Flag& StringArrayVarP(std::vector<std::string>* p, std::string_view name,
                        std::string_view shorthand, const std::vector<std::string>& def,
                        std::string_view usage);
  Flag& Int64SliceVar(std::vector<int64_t>* p, std::string_view name,
                      const std::vector<int64_t>& def, std::string_view usage);
  Flag& StringToStringVar(std::map<std::string, std::string>* p, std::string_view name,
                          const std::map<std::string, std::string>& def, std::string_view usage);
  Flag& StringToStringVarP(std::map<std::string, std::string>* p, std::string_view name,
                           std::string_view shorthand,
                           const std::map<std::string, std::string>& def, std::string_view usage);

  // Declares a flag with a caller-made value; the current value's text becomes the default.
  Flag& Var(std::unique_ptr<Value> value, std::string_view name, std::string_view shorthand,
            std::string_view usage);

  // Adds an existing flag (shared with another set). A flag whose name is already present is
  // ignored, so a command's own flag shadows an inherited one of the same name.
  void AddFlag(std::shared_ptr<Flag> flag);
  // Adds every flag of `other` that this set does not already have.
  void AddFlagSet(const FlagSet& other);

  // The flag with that name, or null.
  Flag* Lookup(std::string_view name) const;
  Flag* ShorthandLookup(std::string_view shorthand) const;
  std::shared_ptr<Flag> LookupShared(std::string_view name) const;
  bool HasFlags() const { return !flags_.empty(); }
  // True when at least one flag is neither hidden nor deprecated.
  bool HasAvailableFlags() const;

  // Sets a flag as the command line would (marks it changed). Error for unknown names and for
  // values the flag's type refuses.
  errors::Status Set(std::string_view name, std::string_view value);
  // True when the flag exists and was given.
  bool Changed(std::string_view name) const;

  // Visits the changed flags, in name order.
  void Visit(const std::function<void(Flag&)>& fn) const;
  // Visits every flag, in name order.
  void VisitAll(const std::function<void(Flag&)>& fn) const;
  // All flags in name order.
  std::vector<Flag*> Sorted() const;

  // Marks a flag hidden or deprecated (deprecation hides it and prints `message` on use).
  errors::Status MarkHidden(std::string_view name);
  errors::Status MarkDeprecated(std::string_view name, std::string_view message);
  errors::Status MarkShorthandDeprecated(std::string_view name, std::string_view message);
  errors::Status SetAnnotation(std::string_view name, std::string_view key,
                               std::vector<std::string> values);

  // Typed reads of a flag's current value; error when the flag is missing or of another type.
  errors::Result<std::string> GetString(std::string_view name) const;
  errors::Result<bool> GetBool(std::string_view name) const;
  errors::Result<int64_t> GetInt(std::string_view name) const;  // any integer type
  errors::Result<Duration> GetDuration(std::string_view name) const;
  errors::Result<std::vector<std::string>> GetStringSlice(
      std::string_view name) const;  // slices and arrays
  errors::Result<std::map<std::string, std::string>> GetStringToString(std::string_view name) const;

  // Parses the arguments, setting flags and collecting the positional arguments (those after
  // "--" included, in order). `deprecation_out`, when given, receives deprecation notices.
  // Errors: "unknown flag: --x", "unknown shorthand flag: 'x' in -x", "flag needs an argument:
  // --x", and "invalid argument \"v\" for \"-s, --name\" flag: <cause>".
  errors::Result<std::vector<std::string>> Parse(const std::vector<std::string>& args,
                                                 std::string* deprecation_out = nullptr);
  // Whether `Parse` has run.
  bool Parsed() const { return parsed_; }
  // The positional arguments found by the last `Parse`, and the count before "--" (-1 when
  // there was no "--").
  const std::vector<std::string>& Args() const { return args_; }
  int ArgsLenAtDash() const { return args_len_at_dash_; }

  // Help lines for the visible flags, one per flag, in name order:
  //   "  -o, --output string   Output format (default \"wide\")"
  // Columns are aligned across the set; multi-line help texts are indented to the column.
  std::string FlagUsages() const;

 private:
  Flag& Add(std::unique_ptr<Value> value, std::string_view name, std::string_view shorthand,
            std::string_view usage);
  errors::Status SetFlag(Flag& flag, std::string_view value, std::string_view shown_name,
                         std::string* deprecation_out);
  errors::Status ParseLong(std::string_view arg, const std::vector<std::string>& args, size_t& i,
                           std::string* deprecation_out);
  errors::Status ParseShort(std::string_view arg, const std::vector<std::string>& args, size_t& i,
                            std::string* deprecation_out);

  std::string name_;
  std::map<std::string, std::shared_ptr<Flag>, std::less<>> flags_;
  std::map<std::string, std::shared_ptr<Flag>, std::less<>> shorthands_;
  bool parsed_ = false;
  std::vector<std::string> args_;
  int args_len_at_dash_ = -1;
};

// The type name as shown in help lines: "" for bool and count, "float" for float64, "strings"
// for string slices, otherwise the value's type. A word in back quotes inside `flag.usage`
// names the value instead; it is returned with the usage text without the quotes.
std::pair<std::string, std::string> UnquoteUsage(const Flag& flag);

// Splits one comma-separated record with CSV quoting (double quotes, "" inside them).
// An empty text gives an empty list.
errors::Result<std::vector<std::string>> ReadCSVRecord(std::string_view text);

}  // namespace vuvedu::platform::cli
