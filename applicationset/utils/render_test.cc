// Rendering whole records: application templates and generator entries.
#include "applicationset/utils/render.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "pkg/codec/codec.h"

namespace vuvedu::applicationset::utils {
namespace {

namespace v1alpha1 = application::v1alpha1;
namespace cx = codec::internal;
using nlohmann::json;

// Parses a fixture into a record. The check is EXPECT because ASSERT cannot be used in a function
// that returns a value; on bad JSON the test is marked failed and goes on with a default T.
template <typename T>
T Decode(const std::string& text) {
  auto got = codec::FromJSON<T>(text);
  EXPECT_TRUE(got.has_value()) << got.error().message();
  return got.value_or(T{});
}

// Goes through the serialized text, so the assertions can address members by their JSON names,
// such as repoURL, instead of the struct's.
json AsJSON(const v1alpha1::Application& app) { return json::parse(codec::ToJSON(app)); }

// One flat-mode pass over a template with a marker in a map key, map values, list elements, nested
// records and raw JSON, checking that each kind of place is reached.
TEST(RenderTemplateParams, WalksMapsListsAndRawJSON) {
  auto app = Decode<v1alpha1::Application>(R"({
    "metadata": {"name": "{{name}}-app", "labels": {"{{name}}/team": "{{team}}", "fixed": "x"},
                 "annotations": {"note": "{{ missing }}"}},
    "spec": {"project": "{{project}}",
             "destination": {"server": "https://{{name}}.example", "namespace": "{{name}}"},
             "source": {"repoURL": "https://git.example/{{name}}.git", "path": "apps/{{name}}",
                        "helm": {"valueFiles": ["{{name}}.yaml", "common.yaml"],
                                 "valuesObject": {"z": 3, "big": 1000000, "a": {"gone": null,
                                                  "list": [1, null, "{{team}}"]},
                                                  "{{name}}": "key"}},
                        "plugin": {"name": "cmp", "env": [{"name": "X", "value": "{{team}}"}]}}}
  })");
  const json params = {{"name", "web"}, {"team", "ops"}, {"project", "default"}};
  auto got = Render().RenderTemplateParams(&app, nullptr, params, false, {});
  ASSERT_TRUE(got.has_value()) << got.error().message();
  json j = AsJSON(*got);
  EXPECT_EQ(j["metadata"]["name"], "web-app");
  // The extra parentheses are needed: the preprocessor does not group by braces, so the commas of
  // the initializer would otherwise split the macro's arguments.
  EXPECT_EQ(j["metadata"]["labels"], (json{{"web/team", "ops"}, {"fixed", "x"}}));
  // No parameter is called missing, so the marker comes back with its blanks as written and the
  // rendering still succeeds.
  EXPECT_EQ(j["metadata"]["annotations"]["note"], "{{ missing }}");
  EXPECT_EQ(j["spec"]["project"], "default");
  EXPECT_EQ(j["spec"]["destination"]["server"], "https://web.example");
  EXPECT_EQ(j["spec"]["source"]["path"], "apps/web");
  EXPECT_EQ(j["spec"]["source"]["helm"]["valueFiles"], (json{"web.yaml", "common.yaml"}));
  EXPECT_EQ(j["spec"]["source"]["plugin"]["env"][0]["value"], "ops");
  // Raw JSON: sorted keys, keys rendered, numbers through doubles but written as before, null
  // entries of objects dropped, null list elements kept.
  ASSERT_TRUE(got->spec.source->helm->values_object.has_value());
  // The order shows that sorting follows key rendering: "{{name}}" would sort behind "z", because
  // an opening brace has a higher byte value, but as "web" it lands between "big" and "z".
  EXPECT_EQ(*got->spec.source->helm->values_object,
            R"({"a":{"list":[1,null,"ops"]},"big":1000000,"web":"key","z":3})");
  // The template is not changed.
  EXPECT_EQ(app.metadata.name, "{{name}}-app");
}

// Raw JSON fields accept YAML too. The two broken inputs show the split: "{bad" is reported as a
// JSON error, "a: [" as a failed YAML conversion.
TEST(RenderTemplateParams, RawJSONErrorsAndYAML) {
  struct Case {
    std::string name;
    std::string values_object;
    bool go_template;
    std::string want;  // the rendered JSON, or the error's beginning
    bool error = false;
  };
  const std::vector<Case> cases = {
      {"YAML is converted", "replicas: 3\nname: '{{name}}'\n", false,
       R"({"name":"web","replicas":3})"},
      {"a list", "[1, '{{name}}']", false, R"([1,"web"])"},
      {"text-template mode", R"({"n": "{{ .name | upper }}"})", true, R"({"n":"WEB"})"},
      {"bad YAML", "a: [", false, "error while converting template to json \"a: [\": yaml: ", true},
      {"bad JSON", "{bad", false, "failed to unmarshal JSON field: ", true},
      {"a text that fails to render", R"({"n": "{{ nofunc }}"})", true,
       "failed to deeply replace JSON field contents: failed to parse template {{ nofunc }}: ",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    v1alpha1::Application app;
    // The raw text is set directly instead of through Decode, because input such as "a: [" could
    // not stand as a value inside a JSON fixture.
    app.spec.source.emplace().helm.emplace().values_object = codec::RawJSON(c.values_object);
    auto got = Render().RenderTemplateParams(&app, nullptr, {{"name", "web"}}, c.go_template, {});
    if (c.error) {
      ASSERT_FALSE(got.has_value());
      // Only the beginning is compared, since the rest of the message is the underlying parser's
      // own wording.
      EXPECT_TRUE(got.error().message().starts_with(c.want)) << got.error().message();
    } else {
      ASSERT_TRUE(got.has_value()) << got.error().message();
      EXPECT_EQ(*got->spec.source->helm->values_object, c.want);
    }
  }

  // An error in a plain text ends the walk as it is.
  v1alpha1::Application app;
  // The closed {{name}} matters. Flat mode first looks for a complete placeholder and returns a
  // text without one unchanged, so "{{ oops" alone would succeed; here the scan starts and then
  // meets the open marker without a close.
  app.spec.project = "{{name}} {{ oops";
  auto failed = Render().RenderTemplateParams(&app, nullptr, {{"name", "web"}}, false, {});
  ASSERT_FALSE(failed.has_value());
  EXPECT_TRUE(failed.error().message().starts_with("invalid template: "))
      << failed.error().message();
}

// The finalizer is added when the template has none, the policy does not preserve resources and
// the parameter set is not empty. Each case but the second changes one of these conditions or
// leaves the policy out.
TEST(RenderTemplateParams, ResourcesFinalizer) {
  const std::string finalizer = "resources-finalizer.zuzure.redodire.re";
  // The cases hold pointers to these two policies, so both must outlive the table; a null pointer
  // stands for an application set without a sync policy.
  v1alpha1::ApplicationSetSyncPolicy keep{.preserve_resources_on_deletion = true};
  v1alpha1::ApplicationSetSyncPolicy drop{.preserve_resources_on_deletion = false};
  struct Case {
    std::string name;
    const v1alpha1::ApplicationSetSyncPolicy* policy;
    std::vector<std::string> finalizers;
    json params;
    std::vector<std::string> want;
  };
  const json params = {{"name", "web"}};
  const std::vector<Case> cases = {
      {"no sync policy", nullptr, {}, params, {finalizer}},
      {"resources not preserved", &drop, {}, params, {finalizer}},
      {"resources preserved", &keep, {}, params, {}},
      {"finalizers of its own",
       nullptr,
       {"{{name}}.example/cleanup"},
       params,
       {"web.example/cleanup"}},
      {"empty parameter set", nullptr, {}, json::object(), {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    v1alpha1::Application app;
    app.metadata.name = "{{name}}";
    app.metadata.finalizers = c.finalizers;
    auto got = Render().RenderTemplateParams(&app, c.policy, c.params, false, {});
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(got->metadata.finalizers, c.want);
    // An empty parameter set skips rendering altogether: the name keeps its marker, and the
    // finalizer check above expects nothing to be added.
    EXPECT_EQ(got->metadata.name, c.params.empty() ? "{{name}}" : "web");
  }
  // A null template is reported as an error result, even with parameters at hand.
  auto absent = Render().RenderTemplateParams(nullptr, nullptr, params, false, {});
  ASSERT_FALSE(absent.has_value());
  EXPECT_EQ(absent.error().message(), "application template is empty");
}

// Fills every member a record's table shows with `text` (lists and maps with one element,
// optionals made present, raw JSON as an object holding the text), to a bounded depth.
void Fill(const cx::TypeInfo& t, void* p, const std::string& text, int depth) {
  // Each field, optional, list element and map value adds one level, so metadata.name is filled at
  // depth 2. Anything deeper than 14 is silently left unset; without a bound, a type that contains
  // itself would recurse forever.
  if (depth > 14) return;
  // The kind is the sole guide to what p points at, so each cast below must match the C++ type its
  // kind describes.
  switch (t.kind) {
    case cx::Kind::kString:
      *static_cast<std::string*>(p) = text;
      break;
    case cx::Kind::kIntOrString:
      *static_cast<codec::IntOrString*>(p) = codec::IntOrString::FromString(text);
      break;
    case cx::Kind::kRawJSON:
      *static_cast<codec::RawJSON*>(p) = json{{text, text}}.dump();
      break;
    case cx::Kind::kFreeJSON:
      *static_cast<json*>(p) = json{{text, json::array({text})}};
      break;
    case cx::Kind::kRecord:
      // Walking the codec's own field table means that a member added to a record's table is
      // covered here without a change to this function.
      for (const auto& f : t.table().fields()) Fill(*f.type, f.Member(p), text, depth + 1);
      break;
    case cx::Kind::kOptional:
      // The value is created first and then filled through the pointer that emplace returns, so an
      // absent optional becomes present.
      Fill(*t.elem, t.emplace(p), text, depth + 1);
      break;
    case cx::Kind::kVector:
      // Appends to an empty list only, which keeps it at one element if it is visited again.
      if (t.size(p) == 0) Fill(*t.elem, t.append(p), text, depth + 1);
      break;
    case cx::Kind::kMap:
      // The placeholder is the map key as well as the filling of its value, which lets the test
      // tell whether keys are rendered too.
      Fill(*t.elem, t.slot(p, text), text, depth + 1);
      break;
    // The remaining kinds hold no text to render and keep the value they have.
    default:
      break;
  }
}

// The texts (keys included) of a JSON value that still hold a marker.
void Unrendered(const json& v, const std::string& path, std::vector<std::string>& out) {
  if (v.is_string() && v.get_ref<const std::string&>().find("{{") != std::string::npos)
    out.push_back(path);
  // The marker "{{p}}" also starts with a brace. The parse below is told not to throw and yields a
  // discarded value for it, so it is not descended into; its path was already recorded above.
  if (v.is_string() && v.get_ref<const std::string&>().starts_with("{")) {
    // Raw JSON held as text.
    if (auto inner = json::parse(v.get_ref<const std::string&>(), nullptr, false);
        !inner.is_discarded())
      Unrendered(inner, path + "<raw>", out);
  }
  if (v.is_object()) {
    for (auto it = v.begin(); it != v.end(); ++it) {
      // The "<key>" suffix separates an unrendered key from an unrendered value under the same
      // key, a distinction the filter in the test below depends on.
      if (it.key().find("{{") != std::string::npos) out.push_back(path + "." + it.key() + "<key>");
      Unrendered(it.value(), path + "." + it.key(), out);
    }
  }
  if (v.is_array())
    for (std::size_t i = 0; i < v.size(); ++i)
      Unrendered(v[i], path + "." + std::to_string(i), out);
}

// Fills a whole template and a whole generator entry with one placeholder, renders them in both
// modes, and lists the paths where a marker survived. A field the renderer forgets shows up by its
// path.
TEST(RenderWalk, EveryTextOfTemplatesAndGeneratorEntriesIsRendered) {
  struct Mode {
    bool go_template;
    std::string placeholder;
  };
  for (const auto& mode : {Mode{false, "{{p}}"}, Mode{true, "{{ .p }}"}}) {
    SCOPED_TRACE(mode.placeholder);
    const json params = {{"p", "val"}};
    std::vector<std::string> missed;

    v1alpha1::Application app;
    Fill(cx::TypeOf<v1alpha1::Application>(), &app, mode.placeholder, 0);
    auto rendered = Render().RenderTemplateParams(&app, nullptr, params, mode.go_template, {});
    ASSERT_TRUE(rendered.has_value()) << rendered.error().message();
    json j = codec::ToJSONValue(*rendered);
    Unrendered(j, "application", missed);
    EXPECT_EQ(j["metadata"]["name"], "val");
    // Key and value were both the placeholder, so "val" on both sides shows that the raw JSON was
    // opened and rendered, not treated as one opaque text.
    EXPECT_EQ(j["spec"]["source"]["helm"]["valuesObject"], (json{{"val", "val"}}));

    v1alpha1::ApplicationSetGenerator entry;
    Fill(cx::TypeOf<v1alpha1::ApplicationSetGenerator>(), &entry, mode.placeholder, 0);
    auto generator = Render().RenderGeneratorParams(&entry, params, mode.go_template, {});
    ASSERT_TRUE(generator.has_value()) << generator.error().message();
    json g = codec::ToJSONValue(*generator);
    Unrendered(g, "generator", missed);
    // In values maps the value is rendered and the key is not, unlike the labels checked next,
    // where both are.
    EXPECT_EQ(g["clusters"]["values"], (json{{mode.placeholder, "val"}})) << "values keep keys";
    EXPECT_EQ(g["clusters"]["template"]["metadata"]["labels"], (json{{"val", "val"}}));
    EXPECT_EQ(g["plugin"]["input"]["parameters"], (json{{"val", {{"val", json::array({"val"})}}}}));
    EXPECT_EQ(g["list"]["elements"], (json::array({{{"val", "val"}}})));

    // The values maps keep their placeholder keys; everything else is rendered.
    std::erase_if(missed, [](const std::string& path) {
      // Both spellings are listed because the same filter serves both modes. Only keys are
      // excused: an unrendered value has the path ".values.{{p}}" without the suffix and would
      // still be reported.
      return path.ends_with(".values.{{p}}<key>") || path.ends_with(".values.{{ .p }}<key>");
    });
    EXPECT_TRUE(missed.empty()) << fmt::format("{}", fmt::join(missed, "\n"));
  }
}

// In text-template mode a values entry that needs something the parameters lack is kept whole for
// a later pass, instead of printing "<no value>" or failing the walk.
TEST(RenderGeneratorParams, ValuesResolvedAheadOfTheirGenerator) {
  // A Matrix hands {env, region} to a Cluster section whose values also name the cluster's own
  // parameters, which only the Cluster generator knows.
  auto entry = Decode<v1alpha1::ApplicationSetGenerator>(R"({
    "clusters": {
      "selector": {"matchLabels": {"env": "{{ .env }}"}},
      "template": {"metadata": {"name": "{{ .missing }}"}},
      "values": {"own": "{{ .name }}-{{ .env }}", "field": "{{ .region.code }}",
                 "env": "{{ .env }}", "upper": "{{ upper .region }}"}},
    "matrix": {"generators": [{"git": {"repoURL": "https://git/{{ .env }}",
                                        "values": {"own": "{{ .path.basename }}"}}}]}
  })");
  const json params = {{"env", "prod"}, {"region", "eu"}};
  // Neither list asks for an error on a missing key, yet the values below keep their unresolved
  // texts, so that behaviour does not depend on the caller's options.
  for (const auto& options :
       {std::vector<std::string>{}, std::vector<std::string>{"missingkey=zero"}}) {
    SCOPED_TRACE(options.size());
    auto got = Render().RenderGeneratorParams(&entry, params, true, options);
    ASSERT_TRUE(got.has_value()) << got.error().message();
    // "own" keeps even its {{ .env }}, because a text is resolved as a whole or not at all.
    // "field" asks for a member of the plain text "eu" and is kept as well; the other two need
    // just env and region and resolve.
    EXPECT_EQ(got->clusters->values, (v1alpha1::StringMap{{"own", "{{ .name }}-{{ .env }}"},
                                                          {"field", "{{ .region.code }}"},
                                                          {"env", "prod"},
                                                          {"upper", "EU"}}));
    // Elsewhere the user's options hold: a missing key prints "<no value>".
    EXPECT_EQ(got->clusters->template_.metadata.name, "<no value>");
    EXPECT_EQ(got->clusters->selector.match_labels.at("env"), "prod");
    // The git section nested in the matrix follows the same rule: its URL is rendered at once,
    // while .path.basename, which the parameters lack, waits in the values.
    const auto& git = got->matrix->generators.at(0).git;
    ASSERT_TRUE(git.has_value());
    EXPECT_EQ(git->repo_url, "https://git/prod");
    EXPECT_EQ(git->values.at("own"), "{{ .path.basename }}");
  }

  // Flat mode renders values like any text.
  auto flat = Decode<v1alpha1::ApplicationSetGenerator>(
      R"({"clusters": {"values": {"v": "{{env}}-{{name}}"}}})");
  auto got = Render().RenderGeneratorParams(&flat, params, false, {});
  ASSERT_TRUE(got.has_value()) << got.error().message();
  // Flat mode works marker by marker, so {{env}} is replaced although {{name}} is unknown. The
  // text-template pass above left its comparable text untouched.
  EXPECT_EQ(got->clusters->values.at("v"), "prod-{{name}}");

  // Any other failure ends the walk.
  auto broken = Decode<v1alpha1::ApplicationSetGenerator>(
      R"({"clusters": {"values": {"bad": "{{ .env | nofunc }}"}}})");
  auto failed = Render().RenderGeneratorParams(&broken, params, true, {});
  // An unknown function fails at parse time, which no later parameter could cure, so it is an
  // error and not a text to keep. The message names the values key concerned.
  ASSERT_FALSE(failed.has_value());
  EXPECT_TRUE(failed.error().message().starts_with(
      "failed to replace parameters in generator: failed to pre-resolve Values key \"bad\": "
      "failed to parse template {{ .env | nofunc }}: "))
      << failed.error().message();

  // An empty parameter set gives the entry as it is; an absent entry fails.
  auto same = Render().RenderGeneratorParams(&entry, json::object(), true, {});
  ASSERT_TRUE(same.has_value());
  // Had the entry been rendered, the template name {{ .missing }} would have become "<no value>";
  // equality shows that nothing was touched.
  EXPECT_EQ(*same, entry);
  auto absent = Render().RenderGeneratorParams(nullptr, params, true, {});
  ASSERT_FALSE(absent.has_value());
  EXPECT_EQ(absent.error().message(), "generator is empty");
}

// Free-form JSON of the plugin input and raw JSON of the list elements share these rules: null
// members of objects go, null list elements stay, and numbers become doubles.
TEST(RenderGeneratorParams, NullMapEntriesDroppedAndNumbersThroughDoubles) {
  auto entry = Decode<v1alpha1::ApplicationSetGenerator>(R"({
    "plugin": {"configMapRef": {"name": "plugin-{{env}}"},
               "input": {"parameters": {"gone": null, "{{env}}-key": {"n": 3, "s": "{{env}}",
                                        "x": null}, "list": [null, 1e-05]}}},
    "list": {"elements": [{"cluster": "{{env}}", "replicas": 2}, null]}
  })");
  auto got = Render().RenderGeneratorParams(&entry, {{"env", "prod"}}, false, {});
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(got->plugin->config_map_ref.name, "plugin-prod");
  // Both "gone" and the nested "x" have disappeared, while the null inside "list" keeps its
  // position, so the indexes of the other elements do not shift.
  EXPECT_EQ(codec::WriteJSONText(json(got->plugin->input.parameters)),
            R"({"list":[null,1e-05],"prod-key":{"n":3,"s":"prod"}})");
  // The input 3 was an integer. It is a double now, although the text checked above still prints
  // it as 3 and not as 3.0.
  EXPECT_TRUE(got->plugin->input.parameters.at("prod-key").at("n").is_number_float());
  // The null element is not removed: the list still has two entries, the second with empty raw
  // text.
  ASSERT_EQ(got->list->elements.size(), 2u);
  EXPECT_EQ(got->list->elements[0], R"({"cluster":"prod","replicas":2})");
  EXPECT_EQ(got->list->elements[1], "") << "an element without a value stays without one";
}

}  // namespace
}  // namespace vuvedu::applicationset::utils
