// Rendering one text in flat and text-template mode.
#include <gtest/gtest.h>

#include <cctype>
#include <nlohmann/json.hpp>
#include <thread>

#include "applicationset/utils/render.h"

namespace vuvedu::applicationset::utils {
namespace {

using nlohmann::json;

// An aggregate whose last two members have defaults, so most rows stay short. A row that gives
// options must also spell out the error flag before them.
struct ReplaceCase {
  std::string name;
  std::string text;
  std::string want;  // the output, or the whole error text when `error` is set
  bool error = false;
  std::vector<std::string> options = {};
};

// One Render serves the whole table. A failed ASSERT returns from this function and skips the
// remaining rows, whereas a mismatch in EXPECT is recorded and the loop goes on.
void CheckReplace(const std::vector<ReplaceCase>& cases, const json& params, bool go_template) {
  Render render;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = render.Replace(c.text, params, go_template, c.options);
    if (c.error) {
      ASSERT_FALSE(got.has_value()) << *got;
      EXPECT_EQ(got.error().message(), c.want);
    } else {
      ASSERT_TRUE(got.has_value()) << got.error().message();
      EXPECT_EQ(*got, c.want);
    }
  }
}

// Flat mode first checks for a placeholder closed on its own line, then scans the whole text
// across line ends. Hence "a {{\nname }} b" is left alone, but after a complete {{name}} the same
// split marker is replaced, giving "web web".
TEST(Replace, FlatMode) {
  // The last two entries are traps: "loop" holds a marker that must not be expanded a second time,
  // and "element" is an object, which is treated like an unknown name.
  const json params = {{"name", "web"},
                       {"path.base", "apps/web"},
                       {"loop", "{{name}}"},
                       {"element", {{"replicas", 3}}}};
  // In the nested case "{{ {{name}} }}" the first close marker ends the tag, whose trimmed name is
  // "{{name". No parameter is called that, so the tag is written back and the trailing " }}"
  // copied.
  CheckReplace(
      {
          {"blanks inside the markers", "{{name}}/{{ name }}/{{\tname  }}", "web/web/web"},
          {"dotted key", "x-{{path.base}}-y", "x-apps/web-y"},
          {"unknown name stays as written", "{{ missing }}-{{name}}", "{{ missing }}-web"},
          {"only blanks", "{{   }}{{}}", "{{   }}{{}}"},
          {"markers on two lines", "a {{\nname }} b", "a {{\nname }} b"},
          {"a placeholder on one line splits the whole text", "{{name}} {{\nname }}", "web web"},
          {"replaced text is not scanned again", "{{loop}}", "{{name}}"},
          {"a non-text parameter is not substituted", "{{ element }}", "{{ element }}"},
          {"the first close marker ends a tag", "{{ {{name}} }}", "{{ {{name}} }}"},
          {"no placeholder", "plain text", "plain text"},
          {"empty", "", ""},
          {"open marker without close", "{{name}} {{ oops",
           "invalid template: Cannot find end tag=\"}}\" in the template=\"{{name}} {{ oops\" "
           "starting from \"{{ oops\"",
           true},
      },
      params, false);
}

// The error rows pin the prefix for each stage: a parse failure, an execution failure, or neither
// for a rejected option. Options are checked before the shortcut for texts without actions, so
// "plain" fails with an unknown one.
TEST(Replace, TextTemplateMode) {
  // The number n stays a number, so add .n 1 gives 4, and the capitals in the cluster name make
  // the effect of lower visible.
  const json params = {{"name", "web"}, {"cluster", {{"name", "In-Cluster"}}}, {"n", 3}};
  CheckReplace(
      {
          {"fields and functions", "{{ .name }}-{{ .cluster.name | lower }}-{{ add .n 1 }}",
           "web-in-cluster-4"},
          {"missing key, no option", "{{ .missing }}", "<no value>"},
          {"missing key, zero", "{{ .missing }}", "<no value>", false, {"missingkey=zero"}},
          {"missing key, error",
           "{{ .missing }}",
           "failed to execute go template {{ .missing }}: template: base:1:3: executing \"base\" "
           "at <.missing>: map has no entry for key \"missing\"",
           true,
           {"missingkey=error"}},
          {"options apply in order",
           "{{ .missing }}",
           "<no value>",
           false,
           {"missingkey=error", "missingkey=default"}},
          {"unknown option",
           "{{ .name }}",
           "unrecognized option: missingkey=never",
           true,
           {"missingkey=never"}},
          {"unknown option on a text without actions",
           "plain",
           "unrecognized option: strict",
           true,
           {"strict"}},
          {"parse error", "{{ .name ",
           "failed to parse template {{ .name : template: base:1: unclosed action", true},
          {"unknown function", "{{ nofunc .name }}",
           "failed to parse template {{ nofunc .name }}: template: base:1: function \"nofunc\" "
           "not defined",
           true},
          {"execute error", "{{ fail \"stop\" }}",
           "failed to execute go template {{ fail \"stop\" }}: template: base:1:3: executing "
           "\"base\" at <fail \"stop\">: error calling fail: stop",
           true},
          {"field of a text", "{{ .name.first }}",
           "failed to execute go template {{ .name.first }}: template: base:1:8: executing "
           "\"base\" at <.name.first>: can't evaluate field first in type interface {}",
           true},
      },
      params, true);
}

TEST(Replace, TemplatesRunUnderLimits) {
  // Two nested ranges of 2,000 ask for 4,000,000 inner passes, well above the limit of 1,000,000
  // steps, so execution must end with an error instead of running on.
  auto got = Render().Replace("{{ range until 2000 }}{{ range until 2000 }}{{ end }}{{ end }}",
                              json::object(), true, {});
  ASSERT_FALSE(got.has_value());
  EXPECT_NE(got.error().message().find("execution stopped after 1000000 steps"), std::string::npos)
      << got.error().message();
}

// Parsed templates live in a cache shared by the whole process, so this checks that neither
// options, definitions nor threads influence one another through it.
TEST(Replace, ParsedTextsAreSharedAcrossParameterSetsOptionsAndThreads) {
  Render render;
  // The same text under two option lists behaves as each list says.
  const std::string text = "{{ .name }}:{{ .other }}";
  auto plain = render.Replace(text, {{"name", "a"}}, true, {});
  // The cache keeps a separate set of parsed texts per option list. Were the text alone the key,
  // this call could get the lenient template parsed just before and succeed.
  auto strict = render.Replace(text, {{"name", "a"}}, true, {"missingkey=error"});
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ(*plain, "a:<no value>");
  ASSERT_FALSE(strict.has_value());

  // A definition in one text does not leak into another rendering.
  auto defines =
      render.Replace("{{ define \"x\" }}X{{ end }}{{ template \"x\" }}", json::object(), true, {});
  ASSERT_TRUE(defines.has_value()) << defines.error().message();
  EXPECT_EQ(*defines, "X");
  auto other = render.Replace("{{ template \"x\" }}", json::object(), true, {});
  // Each new text is parsed on its own copy of the base template, so the definition of x stayed
  // with the first text and is unknown here.
  ASSERT_FALSE(other.has_value());

  std::vector<std::jthread> threads;
  // Sized up front so that each thread writes its own element without a lock and the vector never
  // reallocates. An empty string means the thread saw no failure.
  std::vector<std::string> failures(8);
  for (int t = 0; t < 8; ++t) {
    // The index t is captured by value because the loop changes it while the threads run; the rest
    // is shared by reference.
    threads.emplace_back([&, t] {
      // The threads make 1,600 renderings of one text with differing names, so a mix-up between
      // parameter sets would show in the output.
      for (int i = 0; i < 200; ++i) {
        std::string name = "n" + std::to_string(t) + "-" + std::to_string(i);
        auto got = render.Replace("{{ .name | upper }}/{{ .cluster }}",
                                  {{"name", name}, {"cluster", "c"}}, true, {});
        std::string want = name;
        // The cast to unsigned char is required, because toupper is undefined for negative values
        // other than EOF.
        for (char& ch : want) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
        if (!got || *got != want + "/c") {
          failures[t] = got ? *got : got.error().message();
          return;
        }
      }
    });
  }
  // Destroying a jthread joins it, so all writes to failures are finished before the loop below
  // reads them.
  threads.clear();
  for (const auto& f : failures) EXPECT_EQ(f, "");
}

}  // namespace
}  // namespace vuvedu::applicationset::utils
