/*
 * Defines typed command-line flags, each bound to a variable the caller owns, and the parser that
 * fills those variables from an argument list. The Var methods store the default in the variable,
 * wrap its address in a Value and register both through Add. Parse walks the arguments and hands
 * flags to ParseLong or ParseShort, which pick the value text and pass it to SetFlag, where the
 * Value converts and stores it. Flags are held by shared pointer, so sets joined with AddFlagSet
 * see the same value and `changed` state. User mistakes come back as failed results, while
 * conflicting flag definitions throw std::logic_error.
 */
#include "platform/cli/flag.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <stdexcept>

#include "util/duration/duration.h"
#include "util/gofmt/gofmt.h"

namespace vuvedu::platform::cli {
namespace {

using errors::Fail;
using errors::Result;
using errors::Status;
using gofmt::Quote;

// Accepts a decimal integer that fills the whole text, with an optional leading "+", which
// from_chars itself would reject. "0x10" fails as invalid syntax because parsing stops at the "x",
// and a "-" is accepted for signed T but not for unsigned.
template <typename T>
Result<T> ParseInteger(std::string_view text) {
  std::string_view digits = text;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  T value{};
  auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // Tested before the syntax check, since `ec` is also non-zero here and the message would
  // otherwise say "invalid syntax". For a 32-bit int, "3000000000" ends here.
  if (ec == std::errc::result_out_of_range) {
    return Fail("parsing {}: value out of range", Quote(text));
  }
  if (digits.empty() || ec != std::errc() || ptr != digits.data() + digits.size()) {
    return Fail("parsing {}: invalid syntax", Quote(text));
  }
  return value;
}

// Matches exact spellings, so "yes" or "tRUE" is an error rather than false.
Result<bool> ParseBool(std::string_view text) {
  static constexpr std::string_view kTrue[] = {"1", "t", "T", "TRUE", "true", "True"};
  static constexpr std::string_view kFalse[] = {"0", "f", "F", "FALSE", "false", "False"};
  for (auto t : kTrue) {
    if (text == t) return true;
  }
  for (auto f : kFalse) {
    if (text == f) return false;
  }
  return Fail("parsing {}: invalid syntax", Quote(text));
}

std::string FormatFloat(double v) {
  std::string s = fmt::format("{}", v);
  return s;
}

// A scalar value of type T kept in a caller's variable.
template <typename T>
class ScalarValue : public Value {
 public:
  using Parser = Result<T> (*)(std::string_view);
  using Formatter = std::string (*)(const T&);
  // The target is borrowed: the caller's variable must live as long as the flag can be set, read
  // or printed. `type` is more than a label, because Add, UnquoteUsage and FlagUsages choose their
  // behaviour by comparing it.
  ScalarValue(T* target, std::string type, Parser parse, Formatter format)
      : target_(target), type_(std::move(type)), parse_(parse), format_(format) {}

  std::string String() const override { return format_(*target_); }
  // Parses into a temporary first, so a failed parse leaves the caller's variable as it was.
  Status Set(std::string_view text) override {
    auto v = parse_(text);
    if (!v) return Fail(v.error());
    *target_ = *v;
    return {};
  }
  std::string Type() const override { return type_; }
  T* target() const { return target_; }

 private:
  T* target_;
  std::string type_;
  Parser parse_;
  Formatter format_;
};

// An integer that goes up by one per bare occurrence. Add gives flags of type "count" the implied
// value "+1", so "-vvv" calls Set("+1") three times and takes 0 to 3, whereas "--name=5" stores 5
// outright.
class CountValue : public Value {
 public:
  explicit CountValue(int* target) : target_(target) {}
  std::string String() const override { return std::to_string(*target_); }
  Status Set(std::string_view text) override {
    // Compared as text before parsing, because ParseInteger would read "+1" as the number 1 and
    // overwrite the count. Other signed numbers, such as "+2", do overwrite it.
    if (text == "+1") {
      ++*target_;
      return {};
    }
    auto v = ParseInteger<int>(text);
    if (!v) return Fail(v.error());
    *target_ = *v;
    return {};
  }
  std::string Type() const override { return "count"; }
  int* target() const { return target_; }

 private:
  int* target_;
};

// Lists of text: string slices split each occurrence as a CSV record, string arrays do not.
class StringListValue : public Value, public SliceValue {
 public:
  StringListValue(std::vector<std::string>* target, bool split) : target_(target), split_(split) {}

  std::string String() const override {
    // Arrays are joined without quoting, so the single item "a,b" prints as [a,b], just like two
    // items. This text is for display.
    if (!split_) {
      std::string out = "[";
      for (size_t i = 0; i < target_->size(); ++i) {
        if (i) out += ",";
        out += (*target_)[i];
      }
      return out + "]";
    }
    std::string out;
    for (size_t i = 0; i < target_->size(); ++i) {
      if (i) out += ",";
      const std::string& item = (*target_)[i];
      // Quotes the items that hold a separator, quote or line break, so that ReadCSVRecord splits
      // the joined text back into the same items: a,b becomes "a,b", and inner quotes are doubled.
      // An item with a leading space is quoted too.
      if (item.find_first_of(",\"\n\r") != std::string::npos || (!item.empty() && item[0] == ' ')) {
        std::string quoted = "\"";
        for (char c : item) {
          if (c == '"') quoted += '"';
          quoted += c;
        }
        out += quoted + "\"";
      } else {
        out += item;
      }
    }
    return "[" + out + "]";
  }
  // The first successful Set drops the default and later ones append: with default {x}, the values
  // "a,b" and then "c" leave {a, b, c} for a slice. Empty text yields no items when splitting, so
  // as a first value it clears the list, while an array gains one empty item.
  Status Set(std::string_view text) override {
    std::vector<std::string> items;
    if (split_) {
      auto parsed = ReadCSVRecord(text);
      if (!parsed) return Fail(parsed.error());
      items = std::move(*parsed);
    } else {
      items.emplace_back(text);
    }
    // `changed_` is kept here, apart from Flag::changed, because the Value cannot see its Flag. It
    // is set after parsing succeeded, so a rejected value keeps the default in place.
    if (!changed_) {
      *target_ = std::move(items);
      changed_ = true;
    } else {
      target_->insert(target_->end(), std::make_move_iterator(items.begin()),
                      std::make_move_iterator(items.end()));
    }
    return {};
  }
  std::string Type() const override { return split_ ? "stringSlice" : "stringArray"; }

  std::vector<std::string> GetSlice() const override { return *target_; }
  // Replace and Append leave `changed_` alone, so if no Set came before, the next Set still
  // replaces the whole list.
  Status Replace(const std::vector<std::string>& items) override {
    *target_ = items;
    return {};
  }
  Status Append(std::string_view item) override {
    target_->emplace_back(item);
    return {};
  }
  std::vector<std::string>* target() const { return target_; }

 private:
  std::vector<std::string>* target_;
  bool split_;
  bool changed_ = false;
};

// A comma-separated list of integers, with the same rule as StringListValue: the first Set
// replaces the default, later ones append.
class Int64SliceValue : public Value, public SliceValue {
 public:
  explicit Int64SliceValue(std::vector<int64_t>* target) : target_(target) {}
  std::string String() const override {
    std::string out = "[";
    for (size_t i = 0; i < target_->size(); ++i) {
      if (i) out += ",";
      out += std::to_string((*target_)[i]);
    }
    return out + "]";
  }
  Status Set(std::string_view text) override {
    std::vector<int64_t> items;
    size_t start = 0;
    // The bound is inclusive so that an empty last part is still looked at: "1,2," reaches start
    // == size, and the empty part fails in ParseInteger. Empty text fails the same way, so this
    // type cannot be cleared with an empty value.
    while (start <= text.size()) {
      size_t comma = text.find(',', start);
      std::string_view part = text.substr(
          start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
      auto v = ParseInteger<int64_t>(part);
      if (!v) return Fail(v.error());
      items.push_back(*v);
      if (comma == std::string_view::npos) break;
      start = comma + 1;
    }
    // Reached once all parts have parsed; "1,x" changes nothing, not even the valid 1.
    if (!changed_) {
      *target_ = std::move(items);
      changed_ = true;
    } else {
      target_->insert(target_->end(), items.begin(), items.end());
    }
    return {};
  }
  std::string Type() const override { return "int64Slice"; }
  std::vector<std::string> GetSlice() const override {
    std::vector<std::string> out;
    for (auto v : *target_) out.push_back(std::to_string(v));
    return out;
  }
  // Converts everything into a local vector first, so one bad item leaves the target unchanged.
  Status Replace(const std::vector<std::string>& items) override {
    std::vector<int64_t> values;
    for (const auto& item : items) {
      auto v = ParseInteger<int64_t>(item);
      if (!v) return Fail(v.error());
      values.push_back(*v);
    }
    *target_ = std::move(values);
    return {};
  }
  Status Append(std::string_view item) override {
    auto v = ParseInteger<int64_t>(item);
    if (!v) return Fail(v.error());
    target_->push_back(*v);
    return {};
  }

 private:
  std::vector<int64_t>* target_;
  bool changed_ = false;
};

// A map filled from key=value pairs. The text is read as one CSV record, so a pair containing a
// comma has to be quoted as a whole: "k=a,b" in quotes gives k the value a,b.
class StringToStringValue : public Value {
 public:
  explicit StringToStringValue(std::map<std::string, std::string>* target) : target_(target) {}
  std::string String() const override {
    std::string out = "[";
    bool first = true;
    for (const auto& [k, v] : *target_) {
      if (!first) out += ",";
      first = false;
      out += k + "=" + v;
    }
    return out + "]";
  }
  Status Set(std::string_view text) override {
    auto records = ReadCSVRecord(text);
    if (!records) return Fail(records.error());
    std::map<std::string, std::string> items;
    for (const auto& pair : *records) {
      // Splits at the first "=", so "k=a=b" stores "a=b" under k, and "k=" stores an empty value.
      // A pair without "=" rejects the whole text before the target is touched.
      auto eq = pair.find('=');
      if (eq == std::string::npos) return Fail("{} must be formatted as key=value", pair);
      items[pair.substr(0, eq)] = pair.substr(eq + 1);
    }
    if (!changed_) {
      *target_ = std::move(items);
      changed_ = true;
    } else {
      // Later occurrences merge into the map, and a repeated key takes the newest value.
      for (auto& [k, v] : items) (*target_)[k] = std::move(v);
    }
    return {};
  }
  std::string Type() const override { return "stringToString"; }
  std::map<std::string, std::string>* target() const { return target_; }

 private:
  std::map<std::string, std::string>* target_;
  bool changed_ = false;
};

std::string FormatBool(const bool& v) { return v ? "true" : "false"; }
std::string FormatString(const std::string& v) { return v; }
template <typename T>
std::string FormatInt(const T& v) {
  return std::to_string(v);
}
std::string FormatDouble(const double& v) { return FormatFloat(v); }
std::string FormatDurationValue(const Duration& v) { return duration::FormatDuration(v); }
Result<std::string> ParseString(std::string_view text) { return std::string(text); }
// strtod needs a terminated string, hence the copy. The end pointer must reach the copy's full
// size, which rejects trailing text such as "1.5x" as well as an embedded NUL.
Result<double> ParseDouble(std::string_view text) {
  std::string s(text);
  char* end = nullptr;
  // strtod sets errno on failure but does not reset it on success, so a stale ERANGE could
  // otherwise be mistaken for this call's result.
  errno = 0;
  double v = std::strtod(s.c_str(), &end);
  if (s.empty() || end != s.c_str() + s.size()) {
    return Fail("parsing {}: invalid syntax", Quote(text));
  }
  // ERANGE is also reported for underflow. Only overflow to infinity is refused: "1e400" fails, a
  // number too close to zero is taken as strtod returned it, and a literal "inf" passes because it
  // raises no ERANGE.
  if (errno == ERANGE && std::isinf(v)) return Fail("parsing {}: value out of range", Quote(text));
  return v;
}
Result<Duration> ParseDurationValue(std::string_view text) { return duration::ParseDuration(text); }

// A shorthand is at most one byte, because ParseShort looks letters up one byte at a time and
// could not reach a longer key. An empty one means the flag has no short form. A longer one is a
// mistake in the program, not in user input, so it throws.
std::string ValidShorthand(std::string_view name, std::string_view shorthand) {
  if (shorthand.size() > 1) {
    throw std::logic_error(
        fmt::format("{} shorthand is more than one ASCII character", Quote(shorthand)));
  }
  return std::string(shorthand);
}

}  // namespace

// Reads the first line of `text` as comma-separated fields; whatever follows an unquoted line
// break is ignored. Quoted fields may hold commas and line breaks, and a doubled quote stands for
// one. Columns in the error messages are byte positions counted from 1.
Result<std::vector<std::string>> ReadCSVRecord(std::string_view text) {
  std::vector<std::string> fields;
  // Empty text is a record with no fields, not one empty field; the list flags rely on this to be
  // cleared by an empty value.
  if (text.empty()) return fields;
  size_t i = 0;
  while (true) {
    std::string field;
    if (i < text.size() && text[i] == '"') {
      ++i;
      bool closed = false;
      while (i < text.size()) {
        if (text[i] == '"') {
          // A quote followed by another is data; a quote followed by anything else closes the
          // field. The text "a""b" thus yields a"b.
          if (i + 1 < text.size() && text[i + 1] == '"') {
            field += '"';
            i += 2;
            continue;
          }
          closed = true;
          ++i;
          break;
        }
        field += text[i++];
      }
      // After the closing quote only a comma, a line break or the end of the text may follow, so
      // "a"b is refused. An unterminated field ends up here too, with `i` at the end of the text.
      if (!closed || (i < text.size() && text[i] != ',' && text[i] != '\n' && text[i] != '\r')) {
        return Fail("parse error on line 1, column {}: extraneous or missing \" in quoted-field",
                    i + 1);
      }
    } else {
      while (i < text.size() && text[i] != ',' && text[i] != '\n' && text[i] != '\r') {
        if (text[i] == '"') {
          return Fail("parse error on line 1, column {}: bare \" in non-quoted-field", i + 1);
        }
        field += text[i++];
      }
    }
    fields.push_back(std::move(field));
    // A comma promises another field, even at the very end: "a," goes round once more and adds an
    // empty second field.
    if (i < text.size() && text[i] == ',') {
      ++i;
      continue;
    }
    break;  // end of text or of the first line
  }
  return fields;
}

// Returns the placeholder shown after the flag name and the help text to print. A word in
// backquotes serves as both: "read `file` now" gives "file" and "read file now". With no complete
// pair of backquotes, the text is kept and the placeholder comes from the value's type.
std::pair<std::string, std::string> UnquoteUsage(const Flag& flag) {
  const std::string& usage = flag.usage;
  auto first = usage.find('`');
  if (first != std::string::npos) {
    auto second = usage.find('`', first + 1);
    if (second != std::string::npos) {
      std::string name = usage.substr(first + 1, second - first - 1);
      std::string rest = usage.substr(0, first) + name + usage.substr(second + 1);
      return {name, rest};
    }
  }
  std::string name = flag.value->Type();
  // An empty placeholder makes FlagUsages print the bare flag name, which suits flags that need no
  // argument.
  if (name == "bool" || name == "count") {
    name = "";
  } else if (name == "float64") {
    name = "float";
  } else if (name == "int64") {
    name = "int";
  } else if (name == "stringSlice") {
    name = "strings";
  } else if (name == "int64Slice") {
    name = "int64Slice";
  }
  return {name, usage};
}

FlagSet::FlagSet(std::string name) : name_(std::move(name)) {}

// Registers a flag under its long name and, if given, its shorthand. Both conflicts are checked
// before either map is written, so a throw leaves the set without a half-registered flag. The
// returned reference points into the shared Flag, not into a map node.
Flag& FlagSet::Add(std::unique_ptr<Value> value, std::string_view name, std::string_view shorthand,
                   std::string_view usage) {
  if (flags_.count(name)) {
    throw std::logic_error(fmt::format("{} flag redefined: {}", name_, name));
  }
  auto flag = std::make_shared<Flag>();
  flag->name = std::string(name);
  flag->shorthand = ValidShorthand(name, shorthand);
  flag->usage = std::string(usage);
  // Captures the default as text, so the variable must already hold it, and this has to run before
  // `value` is moved away on the next line.
  flag->def_value = value->String();
  flag->value = std::move(value);
  std::string type = flag->value->Type();
  // A non-empty `no_opt_def_val` is the value used when the flag appears without "=". It also
  // stops the parser from taking the next argument, so "--flag false" sets a bool to true and
  // leaves "false" as a positional argument.
  if (type == "bool") flag->no_opt_def_val = "true";
  if (type == "count") flag->no_opt_def_val = "+1";
  if (!flag->shorthand.empty()) {
    if (shorthands_.count(flag->shorthand)) {
      throw std::logic_error(fmt::format("unable to redefine {} shorthand in {} flagset",
                                         Quote(flag->shorthand), name_));
    }
    shorthands_[flag->shorthand] = flag;
  }
  flags_[flag->name] = flag;
  return *flag;
}

// Entry point for a caller's own Value type. Its String() at this moment becomes the recorded
// default, and a Type() of "bool" or "count" brings the implied value that Add assigns to those
// types.
Flag& FlagSet::Var(std::unique_ptr<Value> value, std::string_view name, std::string_view shorthand,
                   std::string_view usage) {
  return Add(std::move(value), name, shorthand, usage);
}

Flag& FlagSet::BoolVar(bool* p, std::string_view name, bool def, std::string_view usage) {
  return BoolVarP(p, name, "", def, usage);
}
// As in the other typed methods, the default is written to `*p` before Add is called, because Add
// reads it back through the Value. `p` is kept, not copied from, so the variable must outlive the
// flag's use.
Flag& FlagSet::BoolVarP(bool* p, std::string_view name, std::string_view shorthand, bool def,
                        std::string_view usage) {
  *p = def;
  return Add(std::make_unique<ScalarValue<bool>>(p, "bool", ParseBool, FormatBool), name, shorthand,
             usage);
}
Flag& FlagSet::StringVar(std::string* p, std::string_view name, std::string_view def,
                         std::string_view usage) {
  return StringVarP(p, name, "", def, usage);
}
Flag& FlagSet::StringVarP(std::string* p, std::string_view name, std::string_view shorthand,
                          std::string_view def, std::string_view usage) {
  *p = std::string(def);
  return Add(std::make_unique<ScalarValue<std::string>>(p, "string", ParseString, FormatString),
             name, shorthand, usage);
}
Flag& FlagSet::IntVar(int* p, std::string_view name, int def, std::string_view usage) {
  return IntVarP(p, name, "", def, usage);
}
Flag& FlagSet::IntVarP(int* p, std::string_view name, std::string_view shorthand, int def,
                       std::string_view usage) {
  *p = def;
  return Add(std::make_unique<ScalarValue<int>>(p, "int", ParseInteger<int>, FormatInt<int>), name,
             shorthand, usage);
}
Flag& FlagSet::Int32Var(int32_t* p, std::string_view name, int32_t def, std::string_view usage) {
  return Int32VarP(p, name, "", def, usage);
}
Flag& FlagSet::Int32VarP(int32_t* p, std::string_view name, std::string_view shorthand, int32_t def,
                         std::string_view usage) {
  *p = def;
  return Add(
      std::make_unique<ScalarValue<int32_t>>(p, "int32", ParseInteger<int32_t>, FormatInt<int32_t>),
      name, shorthand, usage);
}
Flag& FlagSet::Int64Var(int64_t* p, std::string_view name, int64_t def, std::string_view usage) {
  return Int64VarP(p, name, "", def, usage);
}
Flag& FlagSet::Int64VarP(int64_t* p, std::string_view name, std::string_view shorthand, int64_t def,
                         std::string_view usage) {
  *p = def;
  return Add(
      std::make_unique<ScalarValue<int64_t>>(p, "int64", ParseInteger<int64_t>, FormatInt<int64_t>),
      name, shorthand, usage);
}
Flag& FlagSet::UintVar(unsigned* p, std::string_view name, unsigned def, std::string_view usage) {
  *p = def;
  return Add(std::make_unique<ScalarValue<unsigned>>(p, "uint", ParseInteger<unsigned>,
                                                     FormatInt<unsigned>),
             name, "", usage);
}
Flag& FlagSet::Float64Var(double* p, std::string_view name, double def, std::string_view usage) {
  *p = def;
  return Add(std::make_unique<ScalarValue<double>>(p, "float64", ParseDouble, FormatDouble), name,
             "", usage);
}
Flag& FlagSet::DurationVar(Duration* p, std::string_view name, Duration def,
                           std::string_view usage) {
  return DurationVarP(p, name, "", def, usage);
}
Flag& FlagSet::DurationVarP(Duration* p, std::string_view name, std::string_view shorthand,
                            Duration def, std::string_view usage) {
  *p = def;
  return Add(std::make_unique<ScalarValue<Duration>>(p, "duration", ParseDurationValue,
                                                     FormatDurationValue),
             name, shorthand, usage);
}
// Takes no default: counting starts from 0, and whatever the variable held before is overwritten.
Flag& FlagSet::CountVarP(int* p, std::string_view name, std::string_view shorthand,
                         std::string_view usage) {
  *p = 0;
  return Add(std::make_unique<CountValue>(p), name, shorthand, usage);
}
Flag& FlagSet::StringSliceVar(std::vector<std::string>* p, std::string_view name,
                              const std::vector<std::string>& def, std::string_view usage) {
  return StringSliceVarP(p, name, "", def, usage);
}
Flag& FlagSet::StringSliceVarP(std::vector<std::string>* p, std::string_view name,
                               std::string_view shorthand, const std::vector<std::string>& def,
                               std::string_view usage) {
  *p = def;
  // `true` splits each occurrence at commas, so "a,b" adds two items; StringArrayVarP passes false
  // and would add the one item "a,b".
  return Add(std::make_unique<StringListValue>(p, true), name, shorthand, usage);
}
Flag& FlagSet::StringArrayVar(std::vector<std::string>* p, std::string_view name,
                              const std::vector<std::string>& def, std::string_view usage) {
  return StringArrayVarP(p, name, "", def, usage);
}
Flag& FlagSet::StringArrayVarP(std::vector<std::string>* p, std::string_view name,
                               std::string_view shorthand, const std::vector<std::string>& def,
                               std::string_view usage) {
  *p = def;
  return Add(std::make_unique<StringListValue>(p, false), name, shorthand, usage);
}
Flag& FlagSet::Int64SliceVar(std::vector<int64_t>* p, std::string_view name,
                             const std::vector<int64_t>& def, std::string_view usage) {
  *p = def;
  return Add(std::make_unique<Int64SliceValue>(p), name, "", usage);
}
Flag& FlagSet::StringToStringVar(std::map<std::string, std::string>* p, std::string_view name,
                                 const std::map<std::string, std::string>& def,
                                 std::string_view usage) {
  return StringToStringVarP(p, name, "", def, usage);
}
Flag& FlagSet::StringToStringVarP(std::map<std::string, std::string>* p, std::string_view name,
                                  std::string_view shorthand,
                                  const std::map<std::string, std::string>& def,
                                  std::string_view usage) {
  *p = def;
  return Add(std::make_unique<StringToStringValue>(p), name, shorthand, usage);
}

// Shares an existing flag with this set instead of copying it. Unlike Add, it resolves conflicts
// silently in favour of what is already here: a known name is skipped entirely, and a flag whose
// shorthand is taken stays reachable by its long name.
void FlagSet::AddFlag(std::shared_ptr<Flag> flag) {
  if (flags_.count(flag->name)) return;
  if (!flag->shorthand.empty() && !shorthands_.count(flag->shorthand)) {
    shorthands_[flag->shorthand] = flag;
  }
  // `flag->name` is still readable here, since std::move is only a cast and the pointer is emptied
  // inside the assignment, after the key has been looked up.
  flags_[flag->name] = std::move(flag);
}

// After merging, setting a shared flag through one set shows in the other. Flags added to `other`
// later are not picked up.
void FlagSet::AddFlagSet(const FlagSet& other) {
  for (const auto& [name, flag] : other.flags_) AddFlag(flag);
}

// The pointer is borrowed and is null for an unknown name; use LookupShared to keep the flag alive
// independently of the set.
Flag* FlagSet::Lookup(std::string_view name) const {
  auto it = flags_.find(name);
  return it == flags_.end() ? nullptr : it->second.get();
}

Flag* FlagSet::ShorthandLookup(std::string_view shorthand) const {
  auto it = shorthands_.find(shorthand);
  return it == shorthands_.end() ? nullptr : it->second.get();
}

std::shared_ptr<Flag> FlagSet::LookupShared(std::string_view name) const {
  auto it = flags_.find(name);
  return it == flags_.end() ? nullptr : it->second;
}

// Uses the same test as FlagUsages, so callers can tell beforehand whether that text would be
// empty.
bool FlagSet::HasAvailableFlags() const {
  for (const auto& [name, flag] : flags_) {
    if (!flag->hidden && flag->deprecated.empty()) return true;
  }
  return false;
}

// Sets a flag from code exactly as parsing would, including marking it changed, but passes no
// place for deprecation warnings, so none are produced.
Status FlagSet::Set(std::string_view name, std::string_view value) {
  Flag* flag = Lookup(name);
  if (!flag) return Fail("no such flag -{}", name);
  return SetFlag(*flag, value, "", nullptr);
}

// True once a value was set successfully, even one equal to the default; false for an unknown
// name.
bool FlagSet::Changed(std::string_view name) const {
  Flag* flag = Lookup(name);
  return flag && flag->changed;
}

void FlagSet::Visit(const std::function<void(Flag&)>& fn) const {
  for (const auto& [name, flag] : flags_) {
    if (flag->changed) fn(*flag);
  }
}

void FlagSet::VisitAll(const std::function<void(Flag&)>& fn) const {
  for (const auto& [name, flag] : flags_) fn(*flag);
}

// No sorting happens here: the order is the one `flags_` iterates in, which Visit, VisitAll and
// FlagUsages share.
std::vector<Flag*> FlagSet::Sorted() const {
  std::vector<Flag*> out;
  out.reserve(flags_.size());
  for (const auto& [name, flag] : flags_) out.push_back(flag.get());
  return out;
}

Status FlagSet::MarkHidden(std::string_view name) {
  Flag* flag = Lookup(name);
  if (!flag) return Fail("flag {} does not exist", Quote(name));
  flag->hidden = true;
  return {};
}

// The message must not be empty, because an empty `deprecated` field is what marks a flag as not
// deprecated. The flag disappears from help but still parses, adding a warning when used.
Status FlagSet::MarkDeprecated(std::string_view name, std::string_view message) {
  Flag* flag = Lookup(name);
  if (!flag) return Fail("flag {} does not exist", Quote(name));
  if (message.empty()) return Fail("deprecated message for flag {} must be set", Quote(name));
  flag->deprecated = std::string(message);
  flag->hidden = true;
  return {};
}

// Affects the short form alone: the flag stays in help under its long name, and SetFlag warns when
// the letter is used.
Status FlagSet::MarkShorthandDeprecated(std::string_view name, std::string_view message) {
  Flag* flag = Lookup(name);
  if (!flag) return Fail("flag {} does not exist", Quote(name));
  if (message.empty()) return Fail("deprecated message for flag {} must be set", Quote(name));
  flag->shorthand_deprecated = std::string(message);
  return {};
}

// Replaces any values stored earlier under the same key.
Status FlagSet::SetAnnotation(std::string_view name, std::string_view key,
                              std::vector<std::string> values) {
  Flag* flag = Lookup(name);
  if (!flag) return Fail("no such flag -{}", name);
  flag->annotations[std::string(key)] = std::move(values);
  return {};
}

namespace {

// Finds a flag and casts its Value to the wanted type. On null, `status` says whether the flag is
// undefined or has another type; on success it is left untouched. Wanted need not derive from
// Value: for SliceValue the dynamic_cast crosses over to the object's other base class.
template <typename Wanted>
Wanted* ValueAs(const FlagSet& set, std::string_view name, Result<void>& status) {
  Flag* flag = set.Lookup(name);
  if (!flag) {
    status = Fail("flag accessed but not defined: {}", name);
    return nullptr;
  }
  auto* v = dynamic_cast<Wanted*>(flag->value.get());
  if (!v) {
    status = Fail("trying to get {} value of flag of type {}", name, flag->value->Type());
  }
  return v;
}

}  // namespace

Result<std::string> FlagSet::GetString(std::string_view name) const {
  Status status;
  auto* v = ValueAs<ScalarValue<std::string>>(*this, name, status);
  if (!v) return Fail(status.error());
  return *v->target();
}

Result<bool> FlagSet::GetBool(std::string_view name) const {
  Status status;
  auto* v = ValueAs<ScalarValue<bool>>(*this, name, status);
  if (!v) return Fail(status.error());
  return *v->target();
}

// Accepts the integer flag types and counters alike, widening to int64_t, so callers need not know
// the exact width the flag was declared with.
Result<int64_t> FlagSet::GetInt(std::string_view name) const {
  Flag* flag = Lookup(name);
  if (!flag) return Fail("flag accessed but not defined: {}", name);
  Value* value = flag->value.get();
  if (auto* v = dynamic_cast<ScalarValue<int>*>(value)) return *v->target();
  if (auto* v = dynamic_cast<ScalarValue<int32_t>*>(value)) return *v->target();
  if (auto* v = dynamic_cast<ScalarValue<int64_t>*>(value)) return *v->target();
  if (auto* v = dynamic_cast<ScalarValue<unsigned>*>(value)) return *v->target();
  if (auto* v = dynamic_cast<CountValue*>(value)) return *v->target();
  return Fail("trying to get int value of flag of type {}", value->Type());
}

Result<Duration> FlagSet::GetDuration(std::string_view name) const {
  Status status;
  auto* v = ValueAs<ScalarValue<Duration>>(*this, name, status);
  if (!v) return Fail(status.error());
  return *v->target();
}

// Works for any Value that also implements SliceValue, so an int64 list comes back as decimal
// strings.
Result<std::vector<std::string>> FlagSet::GetStringSlice(std::string_view name) const {
  Status status;
  auto* v = ValueAs<SliceValue>(*this, name, status);
  if (!v) return Fail(status.error());
  return v->GetSlice();
}

Result<std::map<std::string, std::string>> FlagSet::GetStringToString(std::string_view name) const {
  Status status;
  auto* v = ValueAs<StringToStringValue>(*this, name, status);
  if (!v) return Fail(status.error());
  return *v->target();
}

// The common last step for Set, ParseLong and ParseShort. `shown_name` is the name as the user
// typed it, which lets the shorthand warning appear for "-n" but not for "--amount".
// `deprecation_out` may be null; otherwise warnings are appended to it, one per occurrence.
Status FlagSet::SetFlag(Flag& flag, std::string_view value, std::string_view shown_name,
                        std::string* deprecation_out) {
  if (auto st = flag.value->Set(value); !st) {
    std::string shown = flag.shorthand.empty()
                            ? fmt::format("--{}", flag.name)
                            : fmt::format("-{}, --{}", flag.shorthand, flag.name);
    return Fail("invalid argument {} for {} flag: {}", Quote(value), Quote(shown),
                st.error().message());
  }
  // Set only after the Value accepted the text, so a rejected value does not count as given.
  flag.changed = true;
  if (deprecation_out) {
    if (!flag.deprecated.empty()) {
      *deprecation_out +=
          fmt::format("Flag --{} has been deprecated, {}\n", flag.name, flag.deprecated);
    }
    if (!flag.shorthand_deprecated.empty() && shown_name == flag.shorthand) {
      *deprecation_out += fmt::format("Flag shorthand -{} has been deprecated, {}\n",
                                      flag.shorthand, flag.shorthand_deprecated);
    }
  }
  return {};
}

// Handles one "--name" argument. `i` is the caller's index: taking the value from the next
// argument advances it, so Parse does not read that argument again.
Status FlagSet::ParseLong(std::string_view arg, const std::vector<std::string>& args, size_t& i,
                          std::string* deprecation_out) {
  std::string_view body = arg.substr(2);
  auto eq = body.find('=');
  std::string_view name = body.substr(0, eq);
  if (name.empty() || name[0] == '-' || name[0] == '=') {
    return Fail("bad flag syntax: {}", arg);
  }
  Flag* flag = Lookup(name);
  if (!flag) {
    return Fail("unknown flag: --{}", name);
  }
  // An explicit "=" wins over the implied value, which is how "--flag=false" turns a bool off.
  // "--name=" passes an empty value.
  if (eq != std::string_view::npos) {
    return SetFlag(*flag, body.substr(eq + 1), name, deprecation_out);
  }
  if (!flag->no_opt_def_val.empty()) {
    return SetFlag(*flag, flag->no_opt_def_val, name, deprecation_out);
  }
  // The next argument is taken whatever it looks like, so "--amount -5" yields "-5" instead of
  // reading a flag.
  if (i + 1 < args.size()) {
    return SetFlag(*flag, args[++i], name, deprecation_out);
  }
  return Fail("flag needs an argument: {}", arg);
}

// Handles a cluster of one-letter flags. Letters with an implied value are set and peeled off; the
// first one that needs a value takes the rest of the cluster, or else the next argument. With v a
// counter and n an int, "-vn5" counts v once and sets n to 5. Letters already handled stay set if
// a later one fails.
Status FlagSet::ParseShort(std::string_view arg, const std::vector<std::string>& args, size_t& i,
                           std::string* deprecation_out) {
  std::string_view shorthands = arg.substr(1);
  while (!shorthands.empty()) {
    std::string_view c = shorthands.substr(0, 1);
    Flag* flag = ShorthandLookup(c);
    if (!flag) {
      return Fail("unknown shorthand flag: '{}' in -{}", c, shorthands);
    }
    // Must come before the implied value, or "-v=false" would set v to true and then look up "="
    // as a flag. For "-n=5" the rest is "n=5", and the value starts at offset 2.
    if (shorthands.size() > 2 && shorthands[1] == '=') {
      return SetFlag(*flag, shorthands.substr(2), c, deprecation_out);
    }
    if (!flag->no_opt_def_val.empty()) {
      if (auto st = SetFlag(*flag, flag->no_opt_def_val, c, deprecation_out); !st) return st;
      shorthands.remove_prefix(1);
      continue;
    }
    if (shorthands.size() > 1) {
      return SetFlag(*flag, shorthands.substr(1), c, deprecation_out);
    }
    if (i + 1 < args.size()) {
      return SetFlag(*flag, args[++i], c, deprecation_out);
    }
    return Fail("flag needs an argument: '{}' in -{}", c, c);
  }
  return {};
}

// Flags and positional arguments may be mixed; the positional ones are returned in order and also
// kept in `args_`. Parsing stops at the first error, but flags set before it keep their new
// values. A further call resets the positional arguments and not the flags, so list flags go on
// appending.
Result<std::vector<std::string>> FlagSet::Parse(const std::vector<std::string>& args,
                                                std::string* deprecation_out) {
  parsed_ = true;
  args_.clear();
  // -1 means that no "--" was seen.
  args_len_at_dash_ = -1;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // A lone "-" and an empty string are positional arguments.
    if (arg.size() < 2 || arg[0] != '-') {
      args_.push_back(arg);
      continue;
    }
    // Everything after "--" is positional, even if it starts with "-". The count recorded is that
    // of the arguments before it: "a -- -b" returns {a, -b} with the mark at 1.
    if (arg == "--") {
      args_len_at_dash_ = static_cast<int>(args_.size());
      args_.insert(args_.end(), args.begin() + i + 1, args.end());
      break;
    }
    Status st = arg[1] == '-' ? ParseLong(arg, args, i, deprecation_out)
                              : ParseShort(arg, args, i, deprecation_out);
    if (!st) return Fail(st.error());
  }
  return args_;
}

// Builds the help table in two passes, because the description column depends on the widest flag
// text: the first collects lines and the width, the second pads them.
std::string FlagSet::FlagUsages() const {
  struct Line {
    std::string head;
    std::string usage;
  };
  std::vector<Line> lines;
  size_t width = 0;
  for (const auto& [name, flag] : flags_) {
    if (flag->hidden || !flag->deprecated.empty()) continue;
    // Six leading spaces match the length of "  -n, ", so the long names line up with or without a
    // shorthand.
    std::string head = flag->shorthand.empty() || !flag->shorthand_deprecated.empty()
                           ? fmt::format("      --{}", flag->name)
                           : fmt::format("  -{}, --{}", flag->shorthand, flag->name);
    auto [var_name, usage] = UnquoteUsage(*flag);
    if (!var_name.empty()) head += " " + var_name;
    const std::string type = flag->value->Type();
    // Shows the implied value as "[=value]", except for the usual "true" and "+1", which would
    // only add noise to bools and counters.
    if (!flag->no_opt_def_val.empty()) {
      if (type == "string") {
        head += fmt::format("[={}]", Quote(flag->no_opt_def_val));
      } else if (type == "bool") {
        if (flag->no_opt_def_val != "true") head += "[=" + flag->no_opt_def_val + "]";
      } else if (type == "count") {
        if (flag->no_opt_def_val != "+1") head += "[=" + flag->no_opt_def_val + "]";
      } else {
        head += "[=" + flag->no_opt_def_val + "]";
      }
    }
    width = std::max(width, head.size());
    // Defaults that amount to "nothing set" are recognised by their text and left out of the help.
    bool zero_default = flag->def_value.empty() || flag->def_value == "false" ||
                        flag->def_value == "0" || flag->def_value == "0s" ||
                        flag->def_value == "[]";
    if (!zero_default) {
      usage += type == "string" ? fmt::format(" (default {})", Quote(flag->def_value))
                                : fmt::format(" (default {})", flag->def_value);
    }
    lines.push_back({std::move(head), std::move(usage)});
  }
  std::string out;
  std::string indent(width + 3, ' ');
  for (const auto& line : lines) {
    out += line.head;
    // Pads to the widest head plus three spaces: with width 20, a head of 12 gets 11 spaces, and
    // descriptions start at offset 23. `indent` has that same length, so continuation lines of a
    // multi-line description align.
    out.append(width - line.head.size() + 3, ' ');
    for (char c : line.usage) {
      out += c;
      if (c == '\n') out += indent;
    }
    out += '\n';
  }
  return out;
}

}  // namespace vuvedu::platform::cli
