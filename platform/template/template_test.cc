// The engine's own contract, beside what helm_test.cc compares with helm: texts helm cannot
// take (its charts wrap every text), error texts, options, bounds, clones, threads, functions
// bound per run, and data that templates change.
#include "platform/template/template.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <thread>

namespace vuvedu::tmpl {
namespace {

using nlohmann::json;

// Runs the whole path with one template: functions, limits and options are set first, then the
// text is parsed and executed. The first step that fails ends it, and parse and execution errors
// come back through the same result, so a table of cases can mix both kinds.
errors::Result<std::string> Render(const std::string& text, const json& data,
                                   const std::vector<std::string>& options = {},
                                   Limits limits = {}) {
  Template t("base");
  t.Funcs(GenericFunctions());
  t.SetLimits(limits);
  for (const auto& o : options)
    if (auto st = t.Option(o); !st) return errors::Fail(st.error());
  if (auto st = t.Parse(text); !st) return errors::Fail(st.error());
  return t.Execute(data);
}

struct ErrorCase {
  std::string text;
  std::string want;  // the whole error
};

// Parse errors give only the line, as in "base:1:", while execution errors add a column and the
// failing expression. Columns are byte offsets counted from 0 within the line: in the second line
// of "x\n  {{ .name.first }}" the dot before "first" stands at offset 10, hence "2:10". A failure
// inside a defined template names that template after "executing", but its place still counts from
// the start of the whole text.
TEST(Template, ParseAndExecutionErrorsNameTheirPlace) {
  const json data = {{"name", "web"}, {"nested", {{"inner", json::object()}}}};
  const std::vector<ErrorCase> cases = {
      {"{{ .name", "template: base:1: unclosed action"},
      {"a\n{{ if .name }}x", "template: base:2: unexpected EOF"},
      {"{{ end }}", "template: base:1: unexpected {{end}}"},
      {"{{ else }}", "template: base:1: unexpected {{else}}"},
      {"{{ break }}", "template: base:1: {{break}} outside {{range}}"},
      {"{{/* open", "template: base:1: unclosed comment"},
      {"{{/* c */ x }}", "template: base:1: comment ends before closing delimiter"},
      {"{{ $nope }}", "template: base:1: undefined variable \"$nope\""},
      {"{{ env \"HOME\" }}", "template: base:1: function \"env\" not defined"},
      {"{{ \"open }}", "template: base:1: unterminated quoted string"},
      {"{{ 1 | 2 }}", "template: base:1: non executable command in pipeline stage 2"},
      {"{{ define \"a\" }}{{ define \"b\" }}{{ end }}{{ end }}",
       "template: base:1: unexpected <define> in command"},
      {"x\n  {{ .name.first }}",
       "template: base:2:10: executing \"base\" at <.name.first>: can't evaluate field first in "
       "type interface {}"},
      {"{{ template \"nope\" }}",
       "template: base:1:12: executing \"base\" at <{{template \"nope\"}}>: template \"nope\" not "
       "defined"},
      {"{{ fail \"stop here\" }}",
       "template: base:1:3: executing \"base\" at <fail \"stop here\">: error calling fail: stop "
       "here"},
      {"{{ define \"t\" }}{{ div 1 0 }}{{ end }}{{ template \"t\" }}",
       "template: base:1:19: executing \"t\" at <div 1 0>: error calling div: runtime error: "
       "integer divide by zero"},
  };
  for (const auto& c : cases) {
    // The trace adds the template text to a failure message, which otherwise would not tell which
    // row of the table failed.
    SCOPED_TRACE(c.text);
    auto got = Render(c.text, data);
    // Ends the test when a text renders after all and prints its output, so that error() below is
    // read only from a failed result.
    ASSERT_FALSE(got.has_value()) << *got;
    // Compares the whole message, so a change in wording, place or quoting of any listed error has
    // to be made here too.
    EXPECT_EQ(got.error().message(), c.want);
  }
}

TEST(Template, MissingKeyOptions) {
  const json data = {{"present", "p"}, {"nested", {{"null", nullptr}}}};
  struct Case {
    std::string option;
    std::string text;
    std::string want;  // output, or error when `fails`
    // False by default, so that rows which expect output can leave it out.
    bool fails = false;
  };
  const std::vector<Case> cases = {
      {"missingkey=default", "{{ .absent }}|{{ .absent.deeper }}|{{ .nested.absent }}",
       "<no value>|<no value>|<no value>"},
      {"missingkey=invalid", "{{ .absent }}|{{ .absent.deeper }}", "<no value>|<no value>"},
      {"missingkey=zero", "{{ .absent }}|{{ printf \"%T\" .absent }}", "<no value>|<nil>"},
      {"missingkey=zero", "{{ .absent.deeper }}",
       "template: base:1:10: executing \"base\" at <.absent.deeper>: nil pointer evaluating "
       "interface {}.deeper",
       true},
      {"missingkey=default", "{{ .nested.null.x }}",
       "template: base:1:10: executing \"base\" at <.nested.null.x>: nil pointer evaluating "
       "interface {}.x",
       true},
      {"missingkey=error", "{{ .present }}|{{ index . \"absent\" }}", "p|<no value>"},
      {"missingkey=error", "x\n{{ .nested.absent.x }}",
       "template: base:2:10: executing \"base\" at <.nested.absent.x>: map has no entry for key "
       "\"absent\"",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.option + " " + c.text);
    auto got = Render(c.text, data, {c.option});
    if (c.fails) {
      ASSERT_FALSE(got.has_value()) << *got;
      EXPECT_EQ(got.error().message(), c.want);
    } else {
      ASSERT_TRUE(got.has_value()) << got.error().message();
      EXPECT_EQ(*got, c.want);
    }
  }
  // A bad option is refused by Option itself, before any text is parsed, so its message carries no
  // template name or place.
  Template t("x");
  EXPECT_EQ(t.Option("missingkey=sometimes").error().message(),
            "unrecognized option: missingkey=sometimes");
  EXPECT_EQ(t.Option("strict").error().message(), "unrecognized option: strict");
}

// Maps that templates change are their own: set, unset and merge change the map every holder
// of it sees within the run, but never the caller's data, nor the next run's.
TEST(Template, ChangedMapsStayInTheirRun) {
  Template t("base");
  t.Funcs(GenericFunctions());
  // Starting from m = {"k": ""}, set adds "added", unset drops "gone" from the root, and merge
  // fills what m lacks: "z" is new, and the empty "k" counts as lacking, so it becomes "x". The
  // last line prints .m, not $m, which shows that both names reach the same map. The printed keys
  // come out sorted.
  ASSERT_TRUE(t.Parse("{{ $_ := set .m \"added\" 1 }}{{ $_ := unset . \"gone\" }}"
                      "{{ $m := .m }}{{ $_ := merge $m (dict \"k\" \"x\" \"z\" 2) }}"
                      "{{ .m }} {{ hasKey . \"gone\" }}")
                  .has_value());
  const json data = {{"m", {{"k", ""}}}, {"gone", 1}};
  const json before = data;
  for (int run = 0; run < 2; ++run) {
    auto out = t.Execute(data);
    ASSERT_TRUE(out.has_value()) << out.error().message();
    EXPECT_EQ(*out, "map[added:1 k:x z:2] false");
  }
  // Compared with a copy taken before the runs. The output alone would not show a write into the
  // caller's data, because repeating the same changes gives the same text.
  EXPECT_EQ(data, before);
}

// The data's numbers as each typing gives them: decoded JSON (parameters) has only float64s;
// generic objects hold integers as int64s and other numbers as float64s. Views read out of the
// data (fields, elements, loop values, copies a changing template makes) keep the typing; what
// functions make does not take it.
TEST(Template, DataTypings) {
  // The values sit on the edges of the typings: max and min are the int64 bounds, huge is 2^64 - 1
  // and too large for an int64, so it is a float64 even in a generic object, and whole is written
  // as 2.0, so it stays a float64 although it has no fraction.
  const json data = json::parse(R"({
    "i": 3, "big": 1000000, "max": 9223372036854775807, "min": -9223372036854775808,
    "huge": 18446744073709551615, "f": 1.5, "whole": 2.0, "l": [1, 2.5], "m": {"k": 7}})");
  struct Case {
    std::string text;
    std::string json;    // decoded JSON's output, or "error: CAUSE"
    std::string object;  // generic objects' output, or "error: CAUSE"
  };
  // An integer literal in a template does not compare with a float64, nor a float literal with an
  // int64. So eq .i 3 fails for decoded JSON and holds for objects, and eq .i 3.0 does the
  // reverse.
  const std::string kEq = "error: error calling eq: incompatible types for comparison";
  const std::string kLt = "error: error calling lt: incompatible types for comparison";
  // The arithmetic functions give the same answer under both typings: sub .min 1 wraps around to
  // the largest int64, and div .big 3 cuts 1000000 / 3 to 333333. Numbers that a function makes
  // keep that function's type, so dict "a" 1 holds an int and fromJson a float64 in both columns.
  const std::vector<Case> cases = {
      {"{{ printf \"%T %T %T %T %T %T\" .i .max .min .huge .f .whole }}",
       "float64 float64 float64 float64 float64 float64",
       "int64 int64 int64 float64 float64 float64"},
      {"{{ typeOf .i }} {{ kindOf .big }}", "float64 float64", "int64 int64"},
      {"{{ .i }} {{ .big }} {{ .max }} {{ .min }} {{ .huge }} {{ .f }} {{ .whole }}",
       "3 1e+06 9.223372036854776e+18 -9.223372036854776e+18 1.8446744073709552e+19 1.5 2",
       "3 1000000 9223372036854775807 -9223372036854775808 1.8446744073709552e+19 1.5 2"},
      {"{{ printf \"%d|%v|%x|%05d\" .big .big .i .i }}",
       "%!d(float64=1e+06)|1e+06|0x1.8p+01|%!d(float64=00003)", "1000000|1000000|3|00003"},
      {"{{ eq .i 3 }}", kEq, "true"},
      {"{{ eq .i 3.0 }}", "true", kEq},
      {"{{ eq .f 1.5 }} {{ eq .i .m.k }} {{ eq .max 9223372036854775807 }}", kEq,
       "true false true"},
      {"{{ lt .i 4 }}", kLt, "true"},
      {"{{ lt .max .huge }}", "true", kLt},
      {"{{ add .i 1 }} {{ mul .big 3 }} {{ div .big 3 }} {{ sub .min 1 }} {{ addf .i 0.5 }}",
       "4 3000000 333333 9223372036854775807 3.5", "4 3000000 333333 9223372036854775807 3.5"},
      {"{{ range $i, $v := .l }}{{ $i }}={{ printf \"%T\" $v }} {{ end }}"
       "{{ range .m }}{{ printf \"%T\" . }}{{ end }}",
       "0=float64 1=float64 float64", "0=int64 1=float64 int64"},
      {"{{ printf \"%T %T %T\" (index .l 0) (first .l) (get .m \"k\") }}",
       "float64 float64 float64", "int64 int64 int64"},
      // A template that changes its data runs on a copy of it: the copy is typed alike.
      {"{{ $_ := set . \"added\" 1 }}{{ printf \"%T %T %T\" .i .m.k .added }}",
       "float64 float64 int", "int64 int64 int"},
      {"{{ printf \"%T %T\" (fromJson \"{\\\"a\\\": 1}\").a (dict \"a\" 1).a }}", "float64 int",
       "float64 int"},
      {"{{ toJson .l }} {{ toJson .m }} {{ .l }}", "[1,2.5] {\"k\":7} [1 2.5]",
       "[1,2.5] {\"k\":7} [1 2.5]"},
  };
  for (const auto& c : cases) {
    for (DataTyping typing : {DataTyping::kDecodedJSON, DataTyping::kObject}) {
      const bool object = typing == DataTyping::kObject;
      SCOPED_TRACE(c.text + (object ? " as objects" : " as decoded JSON"));
      const std::string& want = object ? c.object : c.json;
      Template t("base");
      // The typing belongs to the template, so each combination of text and typing builds its own.
      t.Funcs(GenericFunctions()).SetDataTyping(typing);
      // Parsing has to succeed for the error rows as well: a type mismatch is found only when the
      // values are known, during execution.
      ASSERT_TRUE(t.Parse(c.text).has_value());
      auto out = t.Execute(data);
      if (want.starts_with("error: ")) {
        ASSERT_FALSE(out.has_value()) << *out;
        // "error: " is 7 characters long, so substr(7) leaves the cause. Only the end of the
        // message is compared, since the place in front of it differs with each text.
        EXPECT_TRUE(out.error().message().ends_with(want.substr(7))) << out.error().message();
      } else {
        ASSERT_TRUE(out.has_value()) << out.error().message();
        EXPECT_EQ(*out, want);
      }
    }
  }
}

// Texts of the data are viewed in place, not copied: a viewed text must count, test and index
// as an own one does, under either typing, as must a text that a function hands back as JSON.
// The answers are helm's for the same texts.
TEST(Template, ViewedTextsCountTheirBytes) {
  // Holds an empty text at the root, in a list and in a map, beside a null. "ünï" has 3 letters
  // but 5 bytes, 2 + 1 + 2, which tells a byte count from a letter count.
  const json data = json::parse(
      R"({"s": "abc", "e": "", "nul": null, "l": ["ab"], "ln": ["", "a"], "m": {"k": ""},
          "u": "ünï"})");
  // Some answers are easy to misread. index .l 0 1 is the byte at offset 1 of "ab", so it prints
  // 98. and .s .e returns the empty .e itself, so nothing stands between its bars. dig finds the
  // key "k" with an empty text, so it returns that and not its fallback "z", and the length is 0.
  const std::string text =
      R"({{ len .s }}|{{ if .e }}yes{{ else }}no{{ end }}|{{ .e | default "d" }}|)"
      R"({{ empty .e }} {{ not .e }}|{{ or .e "x" }} {{ coalesce .nul .e "x" }}|)"
      R"({{ compact (list .e "a") }}|{{ index .l 0 1 }}|{{ with .e }}w{{ else }}none{{ end }}|)"
      R"({{ and .s .e }}|{{ all .s .e }}|{{ any .e "" }}|)"
      R"({{ len (index .l 0) }} {{ len (first .l) }} {{ len (get .m "k") }} {{ len (dig "k" "z" .m) }}|)"
      R"({{ substr 1 3 .s }}|{{ len .u }}|{{ range .ln }}[{{ if . }}{{ . }}{{ else }}-{{ end }}]{{ end }}|)"
      R"({{ len (echo "abc") }} {{ echo "" | default "d" }} {{ if echo "" }}y{{ end }})";
  // Returns its argument as a JSON value, which makes it the case of a text handed back by a
  // function and not read from the data.
  const FuncMap echo{
      {"echo", [](std::span<const json> args) -> errors::Result<json> { return args[0]; }}};
  for (DataTyping typing : {DataTyping::kDecodedJSON, DataTyping::kObject}) {
    SCOPED_TRACE(typing == DataTyping::kObject ? "as objects" : "as decoded JSON");
    Template t("base");
    t.Funcs(GenericFunctions()).Funcs(echo).SetDataTyping(typing);
    ASSERT_TRUE(t.Parse(text).has_value());
    // A failed run becomes a text that matches nothing, so the comparison reports it. The expected
    // text ends in a blank because the last if is false and prints nothing after it.
    EXPECT_EQ(t.Execute(data).value_or("<failed>"),
              "3|no|d|true true|x x|[a]|98|none||false|false|2 2 0 0|bc|5|[-][a]|3 d ");
    // The language's own slice (the library's refuses texts).
    Template own("base");
    own.SetDataTyping(typing);
    // No function set is registered on this template, so slice is the language's own. Its bounds
    // are bytes: 0 to 2 of "ünï" is exactly the two bytes of "ü".
    ASSERT_TRUE(own.Parse("{{ slice .s 1 }}|{{ slice .s 1 2 }}|{{ slice .u 0 2 }}").has_value());
    EXPECT_EQ(own.Execute(data).value_or("<failed>"), "bc|b|ü");
  }
}

TEST(Template, Bounds) {
  // Each bound is lowered on its own and the others keep their defaults, so the message shows
  // which one stopped the run.
  Limits small;
  small.max_steps = 1000;
  auto loop = Render("{{ range until 100000 }}x{{ end }}", json::object(), {}, small);
  ASSERT_FALSE(loop.has_value());
  EXPECT_NE(loop.error().message().find("execution stopped after 1000 steps"), std::string::npos);

  // Growing a list by copying it on every iteration is quadratic work: the step bound stops it.
  Limits modest;
  // Building the list anew on each pass makes lists of 1 + 2 + ... + n elements in all; for n =
  // 447 that is already 100128, past this bound long before the 100000 passes end. The function
  // cases at the end of the test use the same limits.
  modest.max_steps = 100'000;
  auto quadratic =
      Render("{{ $l := list }}{{ range until 100000 }}{{ $l = append $l . }}{{ end }}{{ len $l }}",
             json::object(), {}, modest);
  ASSERT_FALSE(quadratic.has_value());
  EXPECT_NE(quadratic.error().message().find("execution stopped after"), std::string::npos);

  Limits tiny;
  // Each pass writes 8 bytes, so 8 passes fill the 64 and the next one goes past them.
  tiny.max_output = 64;
  auto grow = Render("{{ range until 1000 }}xxxxxxxx{{ end }}", json::object(), {}, tiny);
  ASSERT_FALSE(grow.has_value());
  EXPECT_NE(grow.error().message().find("output exceeds 64 bytes"), std::string::npos);

  // The template calls itself without a condition and writes nothing, so the output bound cannot
  // end it. The depth bound does, under default limits.
  auto recurse = Render("{{ define \"r\" }}{{ template \"r\" . }}{{ end }}{{ template \"r\" }}",
                        json::object());
  ASSERT_FALSE(recurse.has_value());
  EXPECT_NE(recurse.error().message().find("exceeded maximum template depth"), std::string::npos);

  std::string deep;
  // Both texts are well formed, with each if closed and each parenthesis matched, so the nesting
  // alone is the reason they fail. One nests blocks, the other nests expressions.
  for (int i = 0; i < 500; ++i) deep += "{{ if true }}";
  for (int i = 0; i < 500; ++i) deep += "{{ end }}";
  for (const std::string& text :
       {deep, "{{" + std::string(500, '(') + "1" + std::string(500, ')') + "}}"}) {
    auto nested = Render(text, json::object());
    ASSERT_FALSE(nested.has_value());
    EXPECT_NE(nested.error().message().find("template nests too deeply"), std::string::npos);
  }

  // Work inside functions counts too: results past the output bound and loops past the step
  // bound fail with the function's name.
  struct Case {
    std::string text;
    std::string want;
  };
  // The bound covers the result, not the input: a million newlines are a small text, but indent
  // 4000 would add 4000 blanks to each line. Likewise 8000000 bytes pass as one text, while printf
  // joining three of them does not. Repeating "ab" 9223372036854775807 times has a length that
  // overflows an int64, so it has an error of its own.
  for (const Case& c : std::vector<Case>{
           {"{{ repeat 100000000 \"abc\" }}", "error calling repeat: repeat result exceeds"},
           {"{{ repeat 9223372036854775807 \"ab\" }}", "error calling repeat: strings: Repeat output length overflow"},
           {"{{ repeat 1000000 \"\\n\" | indent 4000 }}", "error calling indent: indent result exceeds"},
           {"{{ indent 9223372036854775807 \"x\" }}", "error calling indent: indent result exceeds"},
           {"{{ until 9223372036854775807 }}", "error calling until: execution stopped after"},
           // Past the largest int the next step wraps around and would never reach the end.
           {"{{ untilStep 9223372036854775806 9223372036854775807 2 | len }}",
            "error calling untilStep: execution stopped after"},
           {"{{ untilStep -9223372036854775808 9223372036854775807 1 }}",
            "error calling untilStep: execution stopped after"},
           {"{{ seq 1 1 9223372036854775806 }}", "error calling seq: execution stopped after"},
           {"{{ randAlphaNum 100000000 }}", "error calling randAlphaNum: random text result exceeds"},
           {"{{ randBytes 100000000 }}", "error calling randBytes: randBytes result exceeds"},
           {"{{ $a := repeat 8000000 \"a\" }}{{ printf \"%s%s%s\" $a $a $a }}",
            "error calling printf: printf result exceeds"},
       }) {
    SCOPED_TRACE(c.text);
    // Only the step bound is lowered in these limits; the output bound stays at its default.
    auto got = Render(c.text, json::object(), {}, modest);
    ASSERT_FALSE(got.has_value());
    EXPECT_NE(got.error().message().find(c.want), std::string::npos) << got.error().message();
  }
}

// The default commit message template of hydrated commits, line by line.
TEST(Template, CommitMessageGolden) {
  // The second reference has an empty commit, so $ref.commit.author is missing there and the if in
  // the template skips it without leaving an empty line.
  const json data = json::parse(R"({
    "metadata": {"drySha": "0123456789abcdef", "subject": "Fix the thing", "body": "Longer text",
                 "author": "Ann <ann@example.com>",
                 "references": [{"commit": {"author": "Bob <bob@example.com>"}}, {"commit": {}}]}
  })");
  // A "{{-" drops all white space before it, newlines included, so each newline in the output
  // comes from text after a closing "}}" that no "{{-" follows. The blank line before Bob's entry
  // is the newline after the end of the body block plus the one that opens the entry inside the
  // loop.
  const std::string text =
      "{{.metadata.drySha | trunc 7}}: {{ .metadata.subject }}\n"
      "{{- if .metadata.body }}\n"
      "\n"
      "{{ .metadata.body }}\n"
      "{{- end }}\n"
      "{{ range $ref := .metadata.references }}\n"
      "{{- if and $ref.commit $ref.commit.author }}\n"
      "Co-authored-by: {{ $ref.commit.author }}\n"
      "{{- end }}\n"
      "{{- end }}\n"
      "{{- if .metadata.author }}\n"
      "Co-authored-by: {{ .metadata.author }}\n"
      "{{- end }}\n";
  auto got = Render(text, data);
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(*got,
            "0123456: Fix the thing\n\nLonger text\n\nCo-authored-by: Bob <bob@example.com>\n"
            "Co-authored-by: Ann <ann@example.com>\n");
}

TEST(Template, CloneAndReuse) {
  Template base("base");
  base.Funcs(GenericFunctions());
  Template a = base;
  ASSERT_TRUE(a.Option("missingkey=error").has_value());
  ASSERT_TRUE(a.Parse("{{ .x }}").has_value());
  // Copied from base after a was given its option and its text. If either had reached base through
  // the copy, b would fail on the missing .y below.
  Template b = base;
  ASSERT_TRUE(b.Parse("{{ .x }}-{{ .y }}").has_value());
  // The same kind of gap, a missing .x, is an error here because a carries missingkey=error.
  EXPECT_FALSE(a.Execute(json::object()).has_value());
  EXPECT_EQ(*b.Execute(json{{"x", 1}}), "1-<no value>");
  // Executes the same parsed template with changing data, so a value kept from an earlier run
  // would show in the output.
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(*b.Execute(json{{"x", i}, {"y", "q"}}), fmt::format("{}-q", i));
  // A template that never parsed a text has no body, and executing it is an error, not an empty
  // result.
  EXPECT_FALSE(Template("empty").Execute(json::object()).has_value());
  // A text of definitions only keeps the body parsed before it.
  ASSERT_TRUE(b.Parse("{{ define \"extra\" }}e{{ end }}").has_value());
  EXPECT_EQ(*b.Execute(json{{"x", 1}, {"y", 2}}), "1-2");
  // The definition is reached by its name, while Execute above still runs the earlier body.
  EXPECT_EQ(*b.ExecuteTemplate("extra", json::object()), "e");
}

// One parsed template serves many renderings at once: execution only reads it.
TEST(Template, ConcurrentExecution) {
  Template t("base");
  t.Funcs(GenericFunctions());
  // The set at the end makes each run change its map. If that change reached the shared data, a
  // later run would list "c" in its loop too and differ from the expected text.
  ASSERT_TRUE(t.Parse("{{ range $k, $v := .m }}{{ $k }}={{ $v | upper | sha1sum | trunc 4 }};"
                      "{{ end }}{{ $_ := set .m \"c\" \"z\" }}{{ len .m }}")
                  .has_value());
  const json data = {{"m", {{"a", "x"}, {"b", "y"}}}};
  // Taken on one thread before the workers start, so it is the reference for what each of them
  // must produce.
  const std::string want = *t.Execute(data);
  std::vector<std::jthread> workers;
  // One counter per worker: each thread writes only its own element, so no lock is needed.
  std::vector<int> mismatches(4, 0);
  for (int w = 0; w < 4; ++w) {
    workers.emplace_back([&, w] {
      for (int i = 0; i < 200; ++i)
        if (t.Execute(data).value_or("") != want) ++mismatches[w];
    });
  }
  // Destroying a jthread joins it, so all workers have ended before the counters are read.
  workers.clear();
  EXPECT_EQ(mismatches, std::vector<int>(4, 0));
}

// Functions bound per run: one parsed template, several runs at once, each with the "repo"
// function of its own object.
TEST(Template, FunctionsBoundPerRun) {
  Template t("base");
  t.Funcs(GenericFunctions());
  t.Funcs(FuncMap{{"owner", Function()}});  // declared here, bound by each run
  // The data holds no "repo", so .repo.Details and $.repo.Name can only come from functions bound
  // under those dotted names. The second is written with $, the root, and must find the same
  // binding.
  ASSERT_TRUE(t.Parse("{{ (call .repo.Details .name).Type }} {{ call $.repo.Name }} {{ owner }}"
                      "{{ range .list }}{{ end }}")
                  .has_value());
  // The closures capture who by value, because they are called after this function has returned
  // and its parameter is gone.
  auto bound = [](std::string who) {
    return FuncMap{
        {"repo.Details",
         [who](std::span<const json> a) -> errors::Result<json> {
           return json{{"Type", who + ":" + a[0].get<std::string>()}};
         }},
        {"repo.Name", [who](std::span<const json>) -> errors::Result<json> { return who; }},
        {"owner", [who](std::span<const json>) -> errors::Result<json> { return "@" + who; }}};
  };
  std::vector<std::string> got(6);
  {
    // The inner block ends the life of the threads: their destructors join them, so got is
    // complete when it is read below. Each thread writes only its own element.
    std::vector<std::jthread> runs;
    for (int i = 0; i < 6; ++i)
      runs.emplace_back([&, i] {
        // Local to the thread and passed by address, so it has to live until Execute returns,
        // which it does here.
        FuncMap mine = bound("w" + std::to_string(i));
        auto out = t.Execute(json{{"name", "app"}, {"list", {1, 2}}}, &mine);
        got[i] = out ? *out : out.error().message();
      });
  }
  for (int i = 0; i < 6; ++i) {
    const std::string w = "w" + std::to_string(i);
    EXPECT_EQ(got[i], w + ":app " + w + " @" + w);
  }

  const json data = {{"name", "x"}, {"nested", {{"inner", json::object()}}}};
  // These runs bind nothing, so call meets plain data. Its message names the operand when it is
  // written as an argument, as in .name, and says only "value" when the operand arrives through
  // the pipeline. A missing field arrives as nil and is reported as such.
  for (const ErrorCase& c : std::vector<ErrorCase>{
           {"{{ call .name }}",
            "template: base:1:3: executing \"base\" at <call .name>: error calling call: "
            "non-function .name of type string"},
           {"{{ call }}",
            "template: base:1:3: executing \"base\" at <call>: wrong number of args for call: "
            "want at least 1 got 0"},
           {"{{ .name | call }}",
            "template: base:1:11: executing \"base\" at <call>: error calling call: non-function "
            "value of type string"},
           {"{{ call .missing }}",
            "template: base:1:3: executing \"base\" at <call .missing>: error calling call: call "
            "of nil"},
       }) {
    SCOPED_TRACE(c.text);
    auto r = Render(c.text, data);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), c.want);
  }
  // A run without the bindings: the chain names nothing, the declared name has no body.
  auto unbound = t.Execute(json{{"name", "x"}});
  ASSERT_FALSE(unbound.has_value());
  EXPECT_NE(unbound.error().message().find("call of nil"), std::string::npos)
      << unbound.error().message();
  Template declared("d");
  // An empty Function is enough for Parse to accept the name; the lack of a body is reported only
  // when the run reaches the call.
  declared.Funcs(FuncMap{{"owner", Function()}});
  ASSERT_TRUE(declared.Parse("{{ owner }}").has_value());
  EXPECT_NE(declared.Execute(json::object())
                .error()
                .message()
                .find("function \"owner\" is not bound in this run"),
            std::string::npos);
}

// The library's table is an ordinary function set: its functions answer plain JSON calls too.
TEST(Template, LibraryFunctionsTakeJSONCalls) {
  auto funcs = GenericFunctions();
  // Pins the size of the table, so adding or removing a library function means changing this
  // number as well.
  EXPECT_EQ(funcs->size(), 208u);
  // The absence of these names is what turns their use into a parse error of the kind "function
  // not defined".
  for (const char* hidden : {"env", "expandenv", "getHostByName"})
    EXPECT_FALSE(funcs->contains(hidden)) << hidden;
  const json args[] = {"a,b", "x"};
  // The span covers only the first element of args, so the call passes one argument where two are
  // wanted and gets an error back.
  auto split = funcs->at("splitList")(std::span<const json>(args, 1));
  EXPECT_FALSE(split.has_value());  // two arguments wanted
  // The separator comes first and the text last, which is the order that lets a pipeline supply
  // the text.
  const json sep_text[] = {",", "a,b"};
  EXPECT_EQ(*funcs->at("splitList")(sep_text), json::array({"a", "b"}));
  const json number[] = {json(1)};
  // A plain JSON integer handed to a function directly is described as a float64, the decoded JSON
  // typing.
  EXPECT_EQ(funcs->at("upper")(number).error().message(),
            "wrong type for value; expected string; got float64");
}

}  // namespace
}  // namespace vuvedu::tmpl
