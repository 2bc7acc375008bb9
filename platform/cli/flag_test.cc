/*
 * Tests flag parsing, typed lookup, usage text and declaration checks of a flag set. Most tests
 * use a fixture that binds flags of different kinds to the fields of a plain struct: a test parses
 * an argument list, then looks at the struct, the returned positionals or the set itself.
 * GoogleTest builds a new fixture per test, but within one test the bound fields carry over from
 * one Parse call to the next. The declaration tests build their own sets, and the last test covers
 * the CSV reader on its own.
 */
#include "platform/cli/flag.h"

#include <gtest/gtest.h>

namespace vuvedu::platform::cli {
namespace {

using namespace std::chrono_literals;

// Targets of the bound flags. The flag set is given pointers into this struct, so the struct has
// to stay in place for as long as the set may write through them.
struct Options {
  bool verbose = false;
  std::string output;
  int count = 0;
  int64_t limit = 0;
  Duration timeout{};
  std::vector<std::string> headers;
  std::vector<std::string> values;
  std::vector<int64_t> ids;
  std::map<std::string, std::string> labels;
  int verbosity = 0;
  double ratio = 0;
};

// A flag set with one flag of each type, bound to `opts`.
struct Declared {
  // The body runs after both members are built, so the addresses handed out refer to live objects.
  // Non-zero defaults such as "wide", 3 and 5s can be told apart from a field nobody has written.
  Declared() {
    flags.BoolVarP(&opts.verbose, "verbose", "v", false, "Verbose output");
    flags.StringVarP(&opts.output, "output", "o", "wide", "Output format");
    flags.IntVar(&opts.count, "count", 3, "How many");
    flags.Int64Var(&opts.limit, "limit", 0, "Limit");
    flags.DurationVar(&opts.timeout, "timeout", 5s, "Time-out");
    flags.StringSliceVarP(&opts.headers, "header", "H", {}, "Headers");
    flags.StringArrayVar(&opts.values, "values", {}, "Values files");
    flags.Int64SliceVar(&opts.ids, "id", {}, "IDs");
    flags.StringToStringVar(&opts.labels, "label", {}, "Labels");
    flags.CountVarP(&opts.verbosity, "debug", "d", "Debug level");
    flags.Float64Var(&opts.ratio, "ratio", 0.5, "Ratio");
  }
  // Declared before `flags`, so it is built first and destroyed last.
  Options opts;
  FlagSet flags{"test"};
};

class FlagSetTest : public ::testing::Test, public Declared {};

// One list mixes the accepted forms: a value after "=" or as the next argument, a doubled
// shorthand, repeated flags, and positionals between flags.
TEST_F(FlagSetTest, ParsesEverySyntaxAndKeepsPositionals) {
  auto rest =
      flags.Parse({"a",        "--output=json", "-v",       "b",           "--count",
                   "7",        "--timeout",     "2m",       "-H",          "x: 1,\"y: 2,3\"",
                   "--header", "z: 4",          "--values", "a,b",         "--values",
                   "c",        "--id",          "1,2",      "--label",     "k=v,l=w",
                   "-dd",      "--ratio=1.25",  "--",       "--not-a-flag"});
  ASSERT_TRUE(rest) << rest.error().message();
  // The bare "--" is dropped, and what follows it is positional even when it looks like a flag.
  EXPECT_EQ(*rest, (std::vector<std::string>{"a", "b", "--not-a-flag"}));
  // Counts the positionals before "--", here a and b; it is not an index into the argument list.
  EXPECT_EQ(flags.ArgsLenAtDash(), 2);
  EXPECT_EQ(opts.output, "json");
  EXPECT_TRUE(opts.verbose);
  EXPECT_EQ(opts.count, 7);
  EXPECT_EQ(opts.timeout, 2min);
  // Occurrences add up. The first is a CSV record whose quotes protect the inner comma, giving two
  // entries, and the second appends "z: 4".
  EXPECT_EQ(opts.headers, (std::vector<std::string>{"x: 1", "y: 2,3", "z: 4"}));
  // A string array keeps each occurrence whole, so "a,b" stays one value where a string slice
  // would split it.
  EXPECT_EQ(opts.values, (std::vector<std::string>{"a,b", "c"}));
  EXPECT_EQ(opts.ids, (std::vector<int64_t>{1, 2}));
  EXPECT_EQ(opts.labels, (std::map<std::string, std::string>{{"k", "v"}, {"l", "w"}}));
  EXPECT_EQ(opts.verbosity, 2);
  EXPECT_EQ(opts.ratio, 1.25);
  EXPECT_FALSE(flags.Changed("limit"));
  EXPECT_TRUE(flags.Changed("output"));
}

TEST_F(FlagSetTest, ShorthandForms) {
  ASSERT_TRUE(flags.Parse({"-ojson"}));
  EXPECT_EQ(opts.output, "json");
  // The "=" after a shorthand is a separator and not part of the value.
  ASSERT_TRUE(flags.Parse({"-o=yaml"}));
  EXPECT_EQ(opts.output, "yaml");
  // `v` takes no value, so reading goes on to `o`, which ends the group and takes the next
  // argument.
  ASSERT_TRUE(flags.Parse({"-vo", "name"}));
  EXPECT_EQ(opts.output, "name");
  EXPECT_TRUE(opts.verbose);
  // A bool flag needs "=" for an explicit value, because it leaves the next argument alone, as "-v
  // b" does in the first test.
  ASSERT_TRUE(flags.Parse({"--verbose=false"}));
  EXPECT_FALSE(opts.verbose);
}

TEST_F(FlagSetTest, ErrorsNameTheFlag) {
  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  // "-vx" is reported as "in -x" because `v` is already consumed when the lookup of `x` fails. A
  // bad value given through "-H" names both forms of the flag, while "--count", which has no
  // shorthand, is named alone.
  const Case cases[] = {
      {{"--nope"}, "unknown flag: --nope"},
      {{"-x"}, "unknown shorthand flag: 'x' in -x"},
      {{"-vx"}, "unknown shorthand flag: 'x' in -x"},
      {{"--output"}, "flag needs an argument: --output"},
      {{"-o"}, "flag needs an argument: 'o' in -o"},
      {{"--count", "many"},
       "invalid argument \"many\" for \"--count\" flag: parsing \"many\": invalid syntax"},
      {{"--timeout=5"},
       "invalid argument \"5\" for \"--timeout\" flag: time: missing unit in duration \"5\""},
      {{"-H", "a\"b"},
       "invalid argument \"a\\\"b\" for \"-H, --header\" flag: parse error on line 1, column 2: "
       "bare \" in non-quoted-field"},
      {{"--label", "novalue"},
       "invalid argument \"novalue\" for \"--label\" flag: novalue must be formatted as key=value"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0]);
    // A new set per case keeps whatever a failing parse has already written out of the next case.
    Declared fresh;
    auto rest = fresh.flags.Parse(c.args);
    ASSERT_FALSE(rest);
    EXPECT_EQ(rest.error().message(), c.error);
  }
}

// The arguments arrive as timeout, count, verbose, so the expected order cannot be the order of
// appearance. Flags that were not given, such as output, are not visited.
TEST_F(FlagSetTest, VisitSeesChangedFlagsInNameOrder) {
  ASSERT_TRUE(flags.Parse({"--timeout", "1s", "--count", "3", "-v"}));
  std::vector<std::string> seen;
  flags.Visit([&](Flag& f) { seen.push_back(f.name); });
  // A flag set to its default value still counts as changed.
  EXPECT_EQ(seen, (std::vector<std::string>{"count", "timeout", "verbose"}));
}

TEST_F(FlagSetTest, TypedGetters) {
  ASSERT_TRUE(flags.Parse({"--limit", "9", "-H", "a,b"}));
  EXPECT_EQ(*flags.GetString("output"), "wide");
  // The int getter also reads the 64-bit flag `limit` and, below, the count flag `debug`.
  EXPECT_EQ(*flags.GetInt("limit"), 9);
  EXPECT_EQ(*flags.GetInt("debug"), 0);
  EXPECT_EQ(*flags.GetDuration("timeout"), 5s);
  EXPECT_EQ(*flags.GetStringSlice("header"), (std::vector<std::string>{"a", "b"}));
  // Asking for the wrong type is an error and not a conversion. The check is on the result itself,
  // not on a bool inside it.
  EXPECT_FALSE(flags.GetBool("output"));
  EXPECT_EQ(flags.GetString("missing").error().message(), "flag accessed but not defined: missing");
}

// The widest left entry sets the description column: 6 + 28 characters for
// "--revision-history-limit int" plus 3 blanks gives 37, which is also the indent of a continued
// description line. Entries come in name order, not in order of declaration.
TEST_F(FlagSetTest, UsageLinesAlignAndShowNonZeroDefaults) {
  FlagSet small("small");
  std::string s;
  bool b;
  std::vector<std::string> list;
  int n;
  Duration d;
  small.StringVarP(&s, "output", "o", "wide", "Output format");
  small.BoolVar(&b, "grpc-web", false, "Enables gRPC-web");
  small.StringSliceVarP(&list, "header", "H", {}, "Sets headers");
  small.IntVar(&n, "revision-history-limit", 10, "How many items\nto keep");
  // The backquoted words replace the type name in the left column and lose their backquotes in the
  // description.
  small.DurationVar(&d, "backoff", 5s, "Add `Prune=false` option");
  small.StringVar(&s, "secret", "", "Hidden one");
  ASSERT_TRUE(small.MarkHidden("secret"));
  EXPECT_EQ(small.FlagUsages(),
            "      --backoff Prune=false          Add Prune=false option (default 5s)\n"
            "      --grpc-web                     Enables gRPC-web\n"
            "  -H, --header strings               Sets headers\n"
            "  -o, --output string                Output format (default \"wide\")\n"
            "      --revision-history-limit int   How many items\n"
            "                                     to keep (default 10)\n");
}

// Long names and shorthands must each be unique in a set. The first clash is on the name "all";
// the second is on the letter `a`, although the name "any" is new.
TEST(FlagSetDeclare, RedefinitionIsAProgrammingError) {
  FlagSet flags;
  bool a, b;
  flags.BoolVarP(&a, "all", "a", false, "");
  EXPECT_THROW(flags.BoolVar(&b, "all", false, ""), std::logic_error);
  EXPECT_THROW(flags.BoolVarP(&b, "any", "a", false, ""), std::logic_error);
}

// A deprecated flag still parses and stores its value. The notice goes to the string passed to
// Parse, and the usage text is empty because this was the only flag.
TEST(FlagSetDeclare, DeprecatedFlagsWarnAndHide) {
  FlagSet flags;
  std::string old;
  flags.StringVar(&old, "old", "", "Old flag");
  ASSERT_TRUE(flags.MarkDeprecated("old", "use --new instead"));
  std::string notices;
  ASSERT_TRUE(flags.Parse({"--old", "x"}, &notices));
  EXPECT_EQ(old, "x");
  EXPECT_EQ(notices, "Flag --old has been deprecated, use --new instead\n");
  EXPECT_EQ(flags.FlagUsages(), "");
}

// Empty text is a record without fields, while an empty field between commas is kept. Inside
// quotes a doubled quote stands for one, and a quote left open is an error.
TEST(ReadCSVRecord, QuotingRules) {
  EXPECT_EQ(*ReadCSVRecord(""), std::vector<std::string>{});
  EXPECT_EQ(*ReadCSVRecord("a,,b"), (std::vector<std::string>{"a", "", "b"}));
  EXPECT_EQ(*ReadCSVRecord("\"a,\"\"b\"\"\",c"), (std::vector<std::string>{"a,\"b\"", "c"}));
  EXPECT_FALSE(ReadCSVRecord("\"open"));
}

}  // namespace
}  // namespace vuvedu::platform::cli
