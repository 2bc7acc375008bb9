#include "platform/template/template.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <thread>

namespace vuvedu::tmpl {
namespace {

using nlohmann::json;

struct Case {
  std::string text;
  std::string want;  // output, or the error text that must be contained when `fails`
  bool fails = false;
};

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

void RunCases(const std::vector<Case>& cases, const json& data) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = Render(c.text, data);
    if (c.fails) {
      ASSERT_FALSE(got.has_value()) << *got;
      EXPECT_NE(got.error().message().find(c.want), std::string::npos) << got.error().message();
    } else {
      ASSERT_TRUE(got.has_value()) << got.error().message();
      EXPECT_EQ(*got, c.want);
    }
  }
}

const json kData = json::parse(R"({
  "name": "guestbook", "count": 3, "ratio": 1.5, "big": 1000000.0, "on": true, "off": false,
  "empty": "", "list": ["a", "b", "c"], "nums": [3, 1, 2],
  "map": {"z": 1, "a": 2}, "nested": {"inner": {"leaf": "x"}},
  "metadata": {"drySha": "0123456789abcdef", "subject": "Fix the thing", "body": "Longer text",
               "author": "Ann <ann@example.com>",
               "references": [{"commit": {"author": "Bob <bob@example.com>"}}, {"commit": {}}]}
})");

TEST(Template, Constructs) {
  RunCases(
      {
          {"plain text", "plain text"},
          {"{{ .name }}", "guestbook"},
          {"{{.nested.inner.leaf}}", "x"},
          {"{{ .missing }}", "<no value>"},
          {"{{ .missing.deeper }}", "<no value>"},
          {"{{ .count }} {{ .ratio }} {{ .big }} {{ .on }}", "3 1.5 1e+06 true"},
          {"{{ .list }} {{ .map }}", "[a b c] map[a:2 z:1]"},
          {"{{ \"quoted\\n\" }}{{ `raw\\n` }}", "quoted\nraw\\n"},
          {"{{ 0x10 }} {{ -3 }} {{ 1e3 }} {{ 'a' }}", "16 -3 1000 97"},
          {"a  {{- .name -}}  b", "aguestbookb"},
          {"a {{/* comment */}} b", "a  b"},
          {"a {{- /* comment */ -}} b", "ab"},
          {"{{ if .on }}yes{{ else }}no{{ end }}", "yes"},
          {"{{ if .off }}1{{ else if .empty }}2{{ else if .count }}3{{ else }}4{{ end }}", "3"},
          {"{{ if not .list }}none{{ end }}", ""},
          {"{{ with .nested.inner }}{{ .leaf }}{{ end }}", "x"},
          {"{{ with .missing }}a{{ else with .name }}{{ . }}{{ end }}", "guestbook"},
          {"{{ range .list }}[{{ . }}]{{ end }}", "[a][b][c]"},
          {"{{ range $i, $v := .list }}{{ $i }}={{ $v }} {{ end }}", "0=a 1=b 2=c "},
          {"{{ range $k, $v := .map }}{{ $k }}:{{ $v }},{{ end }}", "a:2,z:1,"},
          {"{{ range .missing }}x{{ else }}empty{{ end }}", "empty"},
          {"{{ range 3 }}{{ . }}{{ end }}", "012"},
          {"{{ range .list }}{{ if eq . \"b\" }}{{ break }}{{ end }}{{ . }}{{ end }}", "a"},
          {"{{ range .list }}{{ if eq . \"b\" }}{{ continue }}{{ end }}{{ . }}{{ end }}", "ac"},
          {"{{ $x := .name }}{{ $x }}", "guestbook"},
          {"{{ $x := 1 }}{{ range .list }}{{ $x = . }}{{ end }}{{ $x }}", "c"},
          {"{{ range .list }}{{ $.name }}{{ end }}", "guestbookguestbookguestbook"},
          {"{{ .name | printf \"%s!\" | upper }}", "GUESTBOOK!"},
          {"{{ (index .list 1) }}{{ (.nested).inner.leaf }}", "bx"},
          {"{{ define \"t\" }}<{{ . }}>{{ end }}{{ template \"t\" .name }}", "<guestbook>"},
          {"{{ block \"b\" .count }}n={{ . }}{{ end }}", "n=3"},
          {"{{ if and .on .count }}{{ and .on .count }}{{ end }} {{ or .empty .name }}",
           "3 guestbook"},
          {"{{ or .on (fail \"not evaluated\") }}", "true"},
      },
      kData);
}

TEST(Template, Builtins) {
  RunCases(
      {
          {"{{ eq .count 3 }} {{ eq .name \"x\" \"guestbook\" }} {{ ne 1 2 }}", "true true true"},
          {"{{ lt 1 2 }} {{ le 2 2 }} {{ gt \"b\" \"a\" }} {{ ge 1.5 2 }}", "true true true false"},
          {"{{ eq 3 3.0 }}", "true"},
          {"{{ len .list }} {{ len .name }} {{ len .map }}", "3 9 2"},
          {"{{ index .map \"z\" }} {{ index .nested \"inner\" \"leaf\" }}", "1 x"},
          {"{{ slice .name 0 5 }} {{ slice .list 1 }}", "guest [b c]"},
          {"{{ print 1 2 \"a\" \"b\" }}|{{ println \"x\" 1 }}", "1 2ab|x 1\n"},
          {"{{ printf \"%d-%5.2f-%q-%v-%x-%03d\" 7 3.14159 \"q\" .list 255 5 }}",
           "7- 3.14-\"q\"-[a b c]-ff-005"},
          {"{{ printf \"%d\" \"s\" }}", "%!d(string=s)"},
          {"{{ printf \"%T %T %T\" .count .ratio .list }}", "int64 float64 []interface {}"},
          {"{{ html \"<a href='x'>&</a>\" }}", "&lt;a href=&#39;x&#39;&gt;&amp;&lt;/a&gt;"},
          {"{{ js \"it's <b>\" }}", "it\\'s \\u003Cb\\u003E"},
          {"{{ urlquery \"a b&c=d\" }}", "a+b%26c%3Dd"},
          {"{{ not .empty }}", "true"},
      },
      kData);
}

TEST(Template, Errors) {
  RunCases(
      {
          {"{{ env \"HOME\" }}", "template: base:1: function \"env\" not defined", true},
          {"{{ .name", "unclosed action", true},
          {"{{ if .on }}x", "unexpected EOF", true},
          {"{{ end }}", "unexpected {{end}}", true},
          {"{{ break }}", "{{break}} outside {{range}}", true},
          {"{{ $nope }}", "undefined variable: $nope", true},
          {"{{ .name.first }}", "can't evaluate field first in type string", true},
          {"{{ template \"nope\" }}", "template \"nope\" not defined", true},
          {"{{ index .list 9 }}", "index out of range: 9", true},
          {"{{ lt .list 1 }}", "error calling lt", true},
          {"{{ len 3 }}", "len of type int64", true},
          {"{{ div 1 0 }}", "error calling div: integer divide by zero", true},
          {"{{ fail \"stop here\" }}", "error calling fail: stop here", true},
          {"{{ range .name }}{{ end }}", "range can't iterate over guestbook", true},
      },
      kData);
  auto err = Render("x\n{{ .nested.missing.x }}", kData, {"missingkey=error"});
  ASSERT_FALSE(err.has_value());
  EXPECT_EQ(err.error().message(),
            "template: base:2:3: executing \"base\" at <.nested.missing.x>: map has no entry for "
            "key \"missing\"");
}

TEST(Template, MissingKeyOptions) {
  const json data = {{"present", "p"}};
  EXPECT_EQ(*Render("{{ .absent }}", data), "<no value>");
  EXPECT_EQ(*Render("{{ .absent }}", data, {"missingkey=invalid"}), "<no value>");
  EXPECT_EQ(*Render("{{ .absent }}", data, {"missingkey=zero"}), "<no value>");
  EXPECT_EQ(*Render("{{ .present }}", data, {"missingkey=error"}), "p");
  auto err = Render("{{ .absent }}", data, {"missingkey=error"});
  ASSERT_FALSE(err.has_value());
  EXPECT_NE(err.error().message().find("map has no entry for key \"absent\""), std::string::npos);
  Template t("x");
  EXPECT_EQ(t.Option("missingkey=sometimes").error().message(),
            "unrecognized option: missingkey=sometimes");
}

TEST(Template, Bounds) {
  Limits small;
  small.max_steps = 1000;
  auto loop = Render("{{ range until 100000 }}x{{ end }}", json::object(), {}, small);
  ASSERT_FALSE(loop.has_value());
  EXPECT_NE(loop.error().message().find("execution stopped after 1000 steps"), std::string::npos);

  // Growing a list by copying it on every iteration is quadratic work: the step bound stops it.
  auto quadratic =
      Render("{{ $l := list }}{{ range until 1000000 }}{{ $l = append $l . }}{{ end }}{{ len $l }}",
             json::object());
  ASSERT_FALSE(quadratic.has_value());
  EXPECT_NE(quadratic.error().message().find("execution stopped after"), std::string::npos);

  Limits tiny;
  tiny.max_output = 64;
  auto grow = Render("{{ range until 1000 }}xxxxxxxx{{ end }}", json::object(), {}, tiny);
  ASSERT_FALSE(grow.has_value());
  EXPECT_NE(grow.error().message().find("output exceeds 64 bytes"), std::string::npos);

  auto recurse = Render("{{ define \"r\" }}{{ template \"r\" . }}{{ end }}{{ template \"r\" }}",
                        json::object());
  ASSERT_FALSE(recurse.has_value());
  EXPECT_NE(recurse.error().message().find("exceeded maximum template depth"), std::string::npos);

  std::string deep;
  for (int i = 0; i < 500; ++i) deep += "{{ if true }}";
  for (int i = 0; i < 500; ++i) deep += "{{ end }}";
  for (const std::string& text :
       {deep, "{{" + std::string(500, '(') + "1" + std::string(500, ')') + "}}"}) {
    auto nested = Render(text, json::object());
    ASSERT_FALSE(nested.has_value());
    EXPECT_NE(nested.error().message().find("template nests too deeply"), std::string::npos);
  }

  for (const char* text :
       {"{{ repeat 100000000 \"abc\" }}", "{{ repeat 1000000 \"\\n\" | indent 4000 }}"}) {
    auto huge = Render(text, json::object());
    ASSERT_FALSE(huge.has_value()) << text;
    EXPECT_NE(huge.error().message().find("result exceeds"), std::string::npos);
  }
}

// The default commit message template of hydrated commits, line by line.
TEST(Template, CommitMessageGolden) {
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
  auto got = Render(text, kData);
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
  Template b = base;
  ASSERT_TRUE(b.Parse("{{ .x }}-{{ .y }}").has_value());
  EXPECT_FALSE(a.Execute(json::object()).has_value());
  EXPECT_EQ(*b.Execute(json{{"x", 1}}), "1-<no value>");
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(*b.Execute(json{{"x", i}, {"y", "q"}}), fmt::format("{}-q", i));
  EXPECT_FALSE(Template("empty").Execute(json::object()).has_value());
}

// One parsed template serves many renderings at once: execution only reads it.
TEST(Template, ConcurrentExecution) {
  Template t("base");
  t.Funcs(GenericFunctions());
  ASSERT_TRUE(
      t.Parse("{{ range $k, $v := .m }}{{ $k }}={{ $v | upper | sha1sum | trunc 4 }};{{ end }}")
          .has_value());
  const std::string want = *t.Execute(json{{"m", {{"a", "x"}, {"b", "y"}}}});
  std::vector<std::jthread> workers;
  std::vector<int> mismatches(4, 0);
  for (int w = 0; w < 4; ++w) {
    workers.emplace_back([&, w] {
      for (int i = 0; i < 200; ++i)
        if (t.Execute(json{{"m", {{"a", "x"}, {"b", "y"}}}}).value_or("") != want) ++mismatches[w];
    });
  }
  workers.clear();
  EXPECT_EQ(mismatches, std::vector<int>(4, 0));
}

// Functions bound per run: one parsed template, several runs at once, each with the "repo"
// function of its own object.
TEST(Template, FunctionsBoundPerRun) {
  Template t("base");
  t.Funcs(GenericFunctions());
  t.Funcs(FuncMap{{"owner", Function()}});  // declared here, bound by each run
  ASSERT_TRUE(t.Parse("{{ (call .repo.Details .name).Type }} {{ call $.repo.Name }} {{ owner }}"
                      "{{ range .list }}{{ end }}")
                  .has_value());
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
    std::vector<std::jthread> runs;
    for (int i = 0; i < 6; ++i)
      runs.emplace_back([&, i] {
        FuncMap mine = bound("w" + std::to_string(i));
        auto out = t.Execute(json{{"name", "app"}, {"list", {1, 2}}}, &mine);
        got[i] = out ? *out : out.error().message();
      });
  }
  for (int i = 0; i < 6; ++i) {
    const std::string w = "w" + std::to_string(i);
    EXPECT_EQ(got[i], w + ":app " + w + " @" + w);
  }

  RunCases(
      {
          {"{{ call .name }}", "can't call non-function .name (type string)", true},
          {"{{ call }}", "wrong number of args for call: want at least 1 got 0", true},
          {"{{ .name | call }}", "can't call non-function the piped value (type string)", true},
          {"{{ with .nested }}{{ call .inner }}{{ end }}",
           "can't call non-function .inner (type map[string]interface {})", true},
      },
      kData);
  // A run without the bindings: the chain names nothing, the declared name has no body.
  auto unbound = t.Execute(json{{"name", "x"}});
  ASSERT_FALSE(unbound.has_value());
  EXPECT_NE(unbound.error().message().find("can't call non-function .repo.Details"),
            std::string::npos)
      << unbound.error().message();
  Template declared("d");
  declared.Funcs(FuncMap{{"owner", Function()}});
  ASSERT_TRUE(declared.Parse("{{ owner }}").has_value());
  EXPECT_NE(declared.Execute(json::object())
                .error()
                .message()
                .find("function \"owner\" is not bound in this run"),
            std::string::npos);
}

}  // namespace
}  // namespace vuvedu::tmpl
