/*
 * Pins down how source records are parsed from text, merged, compared, classified and turned into
 * plugin environments. Many checks are tables whose rows hold an input and the exact result or
 * error text, so rewording an error message fails here. Each test builds its own records, so the
 * tests can run in any order. Within one test, though, later expectations often depend on the
 * record left behind by earlier calls.
 */
#include "pkg/apis/application/v1alpha1/source.h"

#include <algorithm>

#include <gtest/gtest.h>

namespace vuvedu::application::v1alpha1 {
namespace {

TEST(Source, Parsers) {
  // A non-empty `error` marks a row that must fail; `name` and `value` are then not compared. Only
  // the Helm loop reads `force`.
  struct Case {
    std::string text;
    bool force;
    std::string name, value, error;
  };
  // A comma gains a backslash unless it already has one: `a,b\,c,,d` becomes `a\,b\,c\,,d`. The
  // second of two adjacent commas and a leading comma stay as they are.
  std::vector<Case> helm = {
      {"a=b=c", false, "a", "b=c", ""},
      {"list=x,y", true, "list", "x\\,y", ""},
      {"v=a,b\\,c,,d", false, "v", "a\\,b\\,c\\,,d", ""},
      {"v=,a", false, "v", ",a", ""},
      {"a", false, "", "", "expected helm parameter of the form param=value but received: a"},
  };
  for (const auto& c : helm) {
    SCOPED_TRACE(c.text);
    auto p = NewHelmParameter(c.text, c.force);
    if (!c.error.empty()) {
      ASSERT_FALSE(p);
      EXPECT_EQ(p.error().message(), c.error);
      continue;
    }
    ASSERT_TRUE(p);
    EXPECT_EQ(p->name, c.name);
    EXPECT_EQ(p->value, c.value);
    EXPECT_EQ(p->force_string, c.force);
  }
  auto file = NewHelmFileParameter("cfg=a,b");
  ASSERT_TRUE(file);
  EXPECT_EQ(file->path, "a\\,b");
  EXPECT_EQ(NewHelmFileParameter("cfg").error().message(),
            "expected helm file parameter of the form param=path but received: cfg");

  std::vector<Case> replicas = {
      {"web=3", false, "web", "3", ""},
      {"web=-2", false, "web", "-2", ""},
      {"web=three", false, "", "", "expected integer value for count. Received: three"},
      {"web", false, "", "", "expected parameter of the form: name=count. Received: web"},
  };
  for (const auto& c : replicas) {
    SCOPED_TRACE(c.text);
    auto r = NewKustomizeReplica(c.text);
    if (!c.error.empty()) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.error);
      continue;
    }
    ASSERT_TRUE(r);
    EXPECT_EQ(r->name, c.name);
    // The count must be stored as an integer although it arrived as text; `String()` below only
    // turns it back for the comparison.
    EXPECT_EQ(r->count.type, codec::IntOrString::Type::kInt);
    EXPECT_EQ(r->count.String(), c.value);
  }
  // Built directly as text, this count skips the parser, so GetIntCount has to convert it itself;
  // an explicit plus sign is accepted.
  KustomizeReplica text_count{"x", codec::IntOrString::FromString("+4")};
  EXPECT_EQ(*text_count.GetIntCount(), 4);

  // Unlike the other parsers here, a missing "=" is no error: the whole text becomes the name.
  auto var = NewJsonnetVar("foo", true);
  EXPECT_EQ(var.name, "foo");
  EXPECT_EQ(var.value, "");
  EXPECT_TRUE(var.code);
  EXPECT_EQ(NewJsonnetVar("a=b=c", false).value, "b=c");

  auto env = NewEnvEntry("=x");
  ASSERT_TRUE(env);
  EXPECT_EQ(env->name, "");
  EXPECT_EQ(NewEnvEntry("A").error().message(),
            "expected env entry of the form: param=value but received: A");
}

TEST(Source, Merges) {
  ApplicationSourceHelm helm;
  helm.parameters = {{"a", "1"}, {"b", "2"}, {"c", "3"}};
  // The whole record is replaced, `force_string` included, and "b" keeps index 1; the unknown "d"
  // goes to the end.
  helm.AddParameter({"b", "new", true});
  helm.AddParameter({"d", "4"});
  ASSERT_EQ(helm.parameters.size(), 4u);
  EXPECT_EQ(helm.parameters[1], (HelmParameter{"b", "new", true}));
  EXPECT_EQ(helm.parameters[3].name, "d");

  struct Case {
    std::vector<std::string> images;
    std::string merge;
    std::vector<std::string> want;
  };
  // The merged image picks the delimiter that cuts both texts. With "=", `nginx=nginx:1.2` and
  // plain `nginx` both give `nginx`, so it replaces. The digest row appends: cutting at ":"
  // compares `nginx` with `nginx@sha256`, cutting at "@" compares `nginx:1.1` with `nginx`.
  std::vector<Case> images = {
      {{"nginx=nginx:1.1"}, "nginx=nginx:1.2", {"nginx=nginx:1.2"}},
      {{"nginx"}, "nginx=nginx:1.2", {"nginx=nginx:1.2"}},
      {{"nginx:1.1"}, "nginx:1.3", {"nginx:1.3"}},
      {{"nginx:1.1"}, "nginx@sha256:abc", {"nginx:1.1", "nginx@sha256:abc"}},
      {{"redis:6", "nginx:1"}, "nginx:2", {"redis:6", "nginx:2"}},
  };
  for (const auto& c : images) {
    SCOPED_TRACE(c.merge);
    ApplicationSourceKustomize k;
    k.images.assign(c.images.begin(), c.images.end());
    k.MergeImage(c.merge);
    EXPECT_EQ(std::vector<std::string>(k.images.begin(), k.images.end()), c.want);
  }

  ApplicationSourceKustomize k;
  k.MergeReplica({"web", codec::IntOrString::FromInt(1)});
  k.MergeReplica({"api", codec::IntOrString::FromInt(1)});
  k.MergeReplica({"web", codec::IntOrString::FromInt(5)});
  EXPECT_EQ(k.replicas.size(), 2u);
  EXPECT_EQ(k.replicas[0].count.int_val, 5);
  EXPECT_EQ(k.replicas.FindByName("api"), 1);
  EXPECT_EQ(k.replicas.FindByName("db"), -1);

  ApplicationSourcePlugin plugin{.name = "cmp"};
  plugin.env = {{"A", "1"}, {"B", "2"}, {"C", "3"}};
  // Here moving the last entry into the gap looks the same as shifting. Removing the first of
  // three entries below tells them apart: D lands in front of C.
  ASSERT_TRUE(plugin.RemoveEnvEntry("B"));
  EXPECT_EQ(plugin.env, (Env{{"A", "1"}, {"C", "3"}}));
  plugin.env = {{"B", "2"}, {"C", "3"}, {"D", "4"}};
  ASSERT_TRUE(plugin.RemoveEnvEntry("B"));
  EXPECT_EQ(plugin.env, (Env{{"D", "4"}, {"C", "3"}}));
  EXPECT_EQ(plugin.RemoveEnvEntry("Z").error().message(),
            R"(unable to find env variable with key "Z" for plugin "cmp")");
  plugin.AddEnvEntry({"C", "new"});
  EXPECT_EQ(plugin.env[1].value, "new");
}

TEST(Source, InlineHelmValues) {
  ApplicationSourceHelm h;
  ASSERT_TRUE(h.SetValuesString("a: 1"));
  EXPECT_EQ(*h.values_object, R"({"a":1})");
  EXPECT_EQ(h.values, "");
  EXPECT_EQ(h.ValuesYAML(), "a: 1\n");
  EXPECT_EQ(h.ValuesString(), "a: 1");
  EXPECT_FALSE(h.ValuesIsEmpty());
  // A bare word is a YAML scalar, so it is kept as a JSON string, quotes included.
  ASSERT_TRUE(h.SetValuesString("hello"));
  EXPECT_EQ(*h.values_object, R"("hello")");
  auto list = h.SetValuesString("- a");
  ASSERT_FALSE(list);
  EXPECT_EQ(list.error().message(), R"(invalid type "array")");
  EXPECT_FALSE(h.SetValuesString("a: [").has_value());
  // Clearing matters for the next step: a remaining `values_object` would win over the `values`
  // set below.
  ASSERT_TRUE(h.SetValuesString(""));
  EXPECT_FALSE(h.values_object.has_value());
  EXPECT_TRUE(h.ValuesIsEmpty());
  h.values = "b: 2\n";
  // Text from `values` comes back unchanged; the final newline is dropped only from converted
  // `values_object` output.
  EXPECT_EQ(h.ValuesString(), "b: 2\n");
  EXPECT_FALSE(h.IsZero());
}

TEST(Source, PluginEnviron) {
  ApplicationSourcePluginParameters none;
  // An empty list is written as null even without the `absent` argument, and no PARAM_ entries
  // follow.
  EXPECT_EQ(*none.Environ(), std::vector<std::string>{"VUVEDU_APP_PARAMETERS=null"});

  ApplicationSourcePluginParameters params;
  params.push_back({.name = "log-level", .string_ = "debug"});
  params.push_back({.name = "images", .optional_array = OptionalArray{{"a", "b"}}});
  params.push_back({.name = "labels", .optional_map = OptionalMap{{{"team.name", "x"}}}});
  params.push_back({.name = "naïve", .string_ = "y"});
  auto env = params.Environ();
  ASSERT_TRUE(env);
  // The JSON entry comes first, then the PARAM_ entries in list order. Names are upper-cased and
  // "-" or "." becomes "_". The "ï" takes two bytes in UTF-8 but yields one underscore, while the
  // JSON keeps it unescaped.
  EXPECT_EQ(*env, (std::vector<std::string>{
                      R"(VUVEDU_APP_PARAMETERS=[{"name":"log-level","string":"debug"},)"
                      R"({"array":["a","b"],"name":"images"},{"map":{"team.name":"x"},)"
                      R"("name":"labels"},{"name":"naïve","string":"y"}])",
                      "PARAM_LOG_LEVEL=debug", "PARAM_IMAGES_0=a", "PARAM_IMAGES_1=b",
                      "PARAM_LABELS_TEAM_NAME=x", "PARAM_NA_VE=y"}));
}

TEST(Source, Equality) {
  ApplicationSourcePluginParameter absent_map{.name = "p"};
  ApplicationSourcePluginParameter empty_map{.name = "p", .optional_map = OptionalMap{}};
  // Presence counts: an absent optional differs from one holding an empty map.
  EXPECT_FALSE(absent_map.Equals(empty_map));
  EXPECT_TRUE(empty_map.Equals(ApplicationSourcePluginParameter{.name = "p",
                                                                .optional_map = OptionalMap{}}));
  EXPECT_TRUE(SourcesEqual(std::nullopt, std::nullopt));
  EXPECT_FALSE(SourcesEqual(ApplicationSource{}, std::nullopt));
}

TEST(Source, Classification) {
  ApplicationSource s;
  // Presence alone selects a tool, so these empty records already count as two.
  s.helm.emplace();
  s.plugin.emplace();
  auto type = s.ExplicitType();
  ASSERT_FALSE(type);
  EXPECT_EQ(type.error().message(), "multiple application sources defined: Helm,Plugin");
  s.plugin.reset();
  // The first dereference opens the result, the second the optional type inside it.
  EXPECT_EQ(**s.ExplicitType(), "Helm");
  EXPECT_FALSE(ApplicationSource{}.ExplicitType()->has_value());

  EXPECT_TRUE(ApplicationSource{.chart = "c"}.IsZero());
  EXPECT_FALSE(ApplicationSource{.path = "p"}.IsZero());
  ApplicationSource zero_tools;
  // `exclude` alone leaves the directory options zero, so the source is zero although `directory`
  // is present.
  zero_tools.directory = ApplicationSourceDirectory{.exclude = "*.md"};
  EXPECT_TRUE(zero_tools.IsZero());

  EXPECT_TRUE((ApplicationSource{.repo_url = "oci://registry/x"}.IsOCI()));
  // Both conditions are needed: a chart, and a URL without a host part. The next two lines each
  // break one of them.
  EXPECT_TRUE((ApplicationSource{.repo_url = "myregistry/charts", .chart = "c"}.IsHelmOci()));
  EXPECT_FALSE((ApplicationSource{.repo_url = "https://charts.io", .chart = "c"}.IsHelmOci()));
  EXPECT_FALSE((ApplicationSource{.repo_url = "myregistry/charts"}.IsHelmOci()));

  ApplicationSource ns;
  EXPECT_EQ(ns.GetNamespaceOrDefault("d"), "d");
  ns.kustomize = ApplicationSourceKustomize{.namespace_ = "k"};
  // The Helm record is present but has no namespace, so the lookup falls through to Kustomize;
  // once set, Helm's wins.
  ns.helm.emplace();
  EXPECT_EQ(ns.GetNamespaceOrDefault("d"), "k");
  ns.helm->namespace_ = "h";
  EXPECT_EQ(ns.GetNamespaceOrDefault("d"), "h");
  EXPECT_FALSE(ns.AllowsConcurrentProcessing());

  // A flag by itself changes neither answer, in contrast to the source above, whose Kustomize
  // options carry a namespace.
  ApplicationSourceKustomize flags_only{.force_common_labels = true};
  EXPECT_TRUE(flags_only.IsZero());
  EXPECT_TRUE(flags_only.AllowsConcurrentProcessing());
}

TEST(Source, Envsubst) {
  Env env{{"A", "1"}, {"B", "x"}, {"B", "2"}};
  struct Case {
    std::string in, want;
  };
  // In the first row `$$` gives one "$" and the trailing "$" stays. `${}` and an unclosed `${`
  // vanish, and `$1`, `$*` and `${#}` are read as unknown names. A "$" before a space or a period
  // is plain text.
  std::vector<Case> cases = {
      {"$A-${B}-$$-$", "1-2-$-$"},
      {"$A-${C}-$$-$", "1--$-$"},
      {"${}x${", "x"},
      {"$1$*${#}", ""},
      {"cost: $ 5 and $.", "cost: $ 5 and $."},
      {"plain", "plain"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(env.Envsubst(c.in), c.want);
  }
  // Without the skip, the zero entry would appear as a lone "=".
  EXPECT_EQ((Env{{"A", "1"}, {"", ""}}).Environ(), std::vector<std::string>{"A=1"});
}

}  // namespace
}  // namespace vuvedu::application::v1alpha1
