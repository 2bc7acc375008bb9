// The engine against the real helm through the entries that render templates for users.
// Application sets (Render::Replace), notifications (API::Render) and deep links
// (EvaluateDeepLinksResponse) each hand the engine their data as JSON, viewed in place and typed
// their own way: an application set's parameters as decoded JSON (every number a float64), a
// notification's or link's objects as generic objects hold them (integers int64s). helm gets the
// same values as each entry holds them: from its values file, or built in the chart with dict,
// list and int64 (HelmData).
#include <gtest/gtest.h>

#include <map>
#include <nlohmann/json.hpp>

#include "applicationset/utils/render.h"
#include "platform/notifications/notifications.h"
#include "server/deeplinks/deeplinks.h"
#include "test/helmfixture/helmfixture.h"
#include "test/templatepeer/templatepeer.h"

namespace vuvedu::templatepeer {
namespace {

using nlohmann::json;

const json& EntrySets() {
  static const json kSets = json::parse(R"({
    "v": {"e": "", "c": "x", "s": "guestbook", "u": "ünï ☃", "sp": " ", "zs": "0", "nul": null,
          "el": [], "l1": ["ab"], "ln": ["a", "", null, "b"], "le": [""],
          "em": {}, "m1": {"k": ""}, "mn": {"a": "1", "b": ""},
          "z": 0, "i": 3, "neg": -2, "f": 1.5, "fz": 0.0, "big": 1e20, "max": 9223372036854775807,
          "huge": 18446744073709551615, "t": true, "fl": false},
    "app": {"name": "guestbook", "long": "my-application-of-the-production-cluster-in-the-eu-west-region-one",
            "cluster": {"name": "In-Cluster", "server": "https://kubernetes.default.svc",
                        "metadata": {"labels": {"env": "", "team": "web"}, "annotations": {}}},
            "values": {"domain": "", "replicas": "3"}, "branch": "",
            "sha": "0123456789abcdef0123456789abcdef01234567", "short": "0123456",
            "env": {"DB_HOST": "db", "EMPTY": "", "UNICODE": "ünï"},
            "labels": {"team": "web", "empty": ""},
            "path": {"path": "apps/guestbook", "basename": "guestbook", "segments": ["apps", "guestbook"]},
            "number": 42, "pr": {"number": 7, "title": ""}}
  })");
  return kSets;
}

enum class Entry { kApplicationSet, kNotification, kDeepLink };

// Every text is the tail of a link, as deep links want an http or https URL; the prefix is plain
// text to helm and to the other entries.
constexpr char kLink[] = "https://x/";

// An entry's error as the engine's own reads (NormalizeEngineError): the entry's wrapping taken
// off, the template named as the case.
Answer EntryError(const std::string& message, const std::string& name, std::size_t i) {
  auto at = message.find("template: " + name + ":");
  if (at == std::string::npos) return {false, "unrecognized: " + message};
  std::string msg = "template: " + CaseName(i) + message.substr(at + 10 + name.size());
  std::string executing = "executing \"" + name + "\"";
  if (auto e = msg.find(executing); e != std::string::npos)
    msg.replace(e, executing.size(), "executing \"" + CaseName(i) + "\"");
  return {false, NormalizeEngineError(msg, true)};
}

Answer ThroughEntry(Entry entry, const Case& c, std::size_t i) {
  const json& data = EntrySets()[c.params];
  switch (entry) {
    case Entry::kApplicationSet: {
      // helm's missing-key option, which application sets may choose too.
      auto out = applicationset::utils::Render().Replace(c.text, data, true, {"missingkey=zero"});
      if (!out) return EntryError(out.error().message(), "base", i);
      return {true, *out};
    }
    case Entry::kNotification: {
      notifications::Settings settings{
          .config_map_name = "cm",
          .secret_name = "secret",
          .init_get_vars = [&](notifications::Config&, const json&,
                               const json&) -> errors::Result<notifications::VarsFunc> {
            return [&](json, const notifications::Destination&) {
              return notifications::Vars{.values = data};
            };
          }};
      const json cm = {{"apiVersion", "v1"},
                       {"kind", "ConfigMap"},
                       {"metadata", {{"name", "cm"}}},
                       {"data", {{"template." + CaseName(i), json{{"message", c.text}}.dump()}}}};
      auto api = notifications::NewAPI(settings, cm, json::object());
      if (!api) return {false, "unrecognized: " + api.error().message()};
      auto out = (*api)->Render(CaseName(i), (*api)->GetVars(json::object(), {}));
      if (!out) return EntryError(out.error().message(), CaseName(i), i);
      return {true, out->message};
    }
    case Entry::kDeepLink: {
      auto out = deeplinks::EvaluateDeepLinksResponse(data, "r", {{.url = c.text, .title = "t"}});
      if (!out.errors.empty()) return EntryError(out.errors[0], "deep-link", i);
      if (out.response.items.size() != 1) return {false, "unrecognized: no link"};
      return {true, out.response.items[0].url};
    }
  }
  return {};
}

std::string EntryName(Entry e) {
  switch (e) {
    case Entry::kApplicationSet:
      return "application set";
    case Entry::kNotification:
      return "notification";
    case Entry::kDeepLink:
      return "deep link";
  }
  return "";
}

// Renders each case (a text of EntrySets) through `entries` and helm, with the data typed alike.
void CompareThroughEntries(std::vector<Case> cases, const std::vector<Entry>& entries) {
  if (auto why = helmfixture::UseHelm()) GTEST_SKIP() << *why;
  for (auto& c : cases) c.text = kLink + c.text;
  // Application sets type their data as decoded JSON, the others as generic objects.
  auto typed = [](Entry e) {
    return e == Entry::kApplicationSet ? HelmData::kValues : HelmData::kObjects;
  };
  std::map<HelmData, std::vector<Answer>> helm;
  for (Entry e : entries) {
    if (!helm.contains(typed(e))) helm[typed(e)] = HelmAnswers(cases, EntrySets(), typed(e));
  }
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(CaseName(i) + ": " + cases[i].text + " (set " + cases[i].params + ")");
    for (const auto& [_, answers] : helm) {
      EXPECT_EQ(answers[i].ok, !cases[i].fails)
          << "the table says it " << (cases[i].fails ? "fails" : "renders");
    }
    for (Entry e : entries) {
      SCOPED_TRACE(EntryName(e));
      EXPECT_EQ(ThroughEntry(e, cases[i], i), helm[typed(e)][i]);
    }
  }
}

// `cases` with the parameter set `set`.
std::vector<Case> OfSet(const std::string& set, std::vector<Case> cases) {
  for (auto& c : cases) c.params = set;
  return cases;
}

const std::vector<Entry> kEveryEntry = {Entry::kApplicationSet, Entry::kNotification,
                                        Entry::kDeepLink};

// Every truth, size and element question, asked of texts of length 0, 1 and many, Unicode,
// null, empty and full lists and maps, numbers and booleans.
TEST(HelmPeerEntries, TruthSizeAndElementsOfEveryKindOfValue) {
  auto never = [](const json&) { return false; };
  auto sized = [](const json& v) { return v.is_string() || v.is_array() || v.is_object(); };
  auto full = [](const json& v) {
    return v.is_string() ? !v.get_ref<const std::string&>().empty() : v.is_array() && !v.empty();
  };
  struct Question {
    std::string text;  // asks of ".K"
    std::function<bool(const json&)> fails;
  };
  const std::vector<Question> questions = {
      {R"~({{ if .K }}T{{ else }}F{{ end }}|{{ with .K }}<{{ . }}>{{ else }}F{{ end }}|{{ and .K "y" }}|{{ or .K "y" }}|{{ not .K }})~",
       never},
      {R"~({{ empty .K }}|{{ default "d" .K }}|{{ .K | default "d" }}|{{ coalesce .nul .K "c" }}|{{ compact (list .K "a") }}|{{ all .K "a" }}|{{ any .K "" }})~",
       never},
      {R"~({{ len .K }}|{{ .K | len }})~", [&](const json& v) { return !sized(v); }},
      {R"~({{ index .K 0 }})~", [&](const json& v) { return !full(v); }},
      // The library's slice of an empty list answers nothing, whatever the bounds.
      {R"~({{ slice .K 1 }})~", [](const json& v) { return !v.is_array(); }},
      {R"~({{ range .K }}<{{ . }}>{{ else }}E{{ end }})~",
       [](const json& v) { return v.is_string() || v.is_number() || v.is_boolean(); }},
  };
  std::vector<Case> cases;
  for (const auto& q : questions) {
    for (const auto& [key, value] : EntrySets()["v"].items()) {
      std::string text = q.text;
      for (auto at = text.find(".K "); at != std::string::npos; at = text.find(".K ", at))
        text.replace(at, 2, "." + key);
      cases.push_back({text, q.fails(value), "v"});
    }
  }
  CompareThroughEntries(cases, kEveryEntry);
}

// Texts shaped like the templates of real application sets.
TEST(HelmPeerEntries, ApplicationSetTemplates) {
  // clang-format off
  CompareThroughEntries(OfSet("app", {
      {R"~({{ printf "%s-%s" .name .cluster.name | lower | trunc 63 | trimSuffix "-" }})~"},
      {R"~({{ .long | trunc 63 | trimSuffix "-" }}|{{ .long | trunc 63 | trimSuffix "-" | len }}|{{ .name | trunc 63 | trimSuffix "-" }})~"},
      {R"~({{ .values.domain | default "apps.example.com" }}|{{ default "apps.example.com" .values.domain }}|{{ .values.replicas | default "1" }})~"},
      {R"~({{ if .branch }}{{ .branch }}{{ else }}main{{ end }}|{{ .branch | default "main" }}|{{ with .branch }}{{ . }}{{ else }}HEAD{{ end }})~"},
      {R"~({{ if ne (len .sha) 40 }}short{{ else }}full{{ end }}|{{ if eq (len .short) 7 }}seven{{ end }}|{{ trunc 7 .sha }}|{{ substr 0 7 .sha }})~"},
      {R"~({{ range $k, $v := .env }}{{ $k }}={{ $v | default "unset" | quote }};{{ end }}|{{ range $k, $v := .env }}{{ if $v }}{{ $k }} {{ end }}{{ end }})~"},
      {R"~({{ hasKey .values "domain" }}|{{ hasKey .values "missing" }}|{{ if and (hasKey .values "domain") .values.domain }}set{{ else }}unset{{ end }})~"},
      {R"~({{ dig "values" "domain" "none" . }}|{{ dig "values" "missing" "none" . }}|{{ dig "cluster" "metadata" "labels" "env" "dev" . | default "dev" }}|{{ len (dig "cluster" "metadata" "labels" "team" "" .) }})~"},
      {R"~({{ get .labels "team" }}|{{ get .labels "empty" | default "none" }}|{{ len (get .labels "empty") }}|{{ empty (get .labels "missing") }})~"},
      {R"~({{ first .path.segments | len }}|{{ last .path.segments | upper }}|{{ index .path.segments 1 1 }}|{{ join "/" .path.segments | len }})~"},
      {R"~({{ compact (list .branch .name .values.domain) | join "," }}|{{ coalesce .branch .values.domain .name }}|{{ or .branch .values.domain "fallback" }}|{{ and .name .branch }})~"},
      {R"~({{ .cluster.metadata.labels.env | default "dev" }}|{{ if .cluster.metadata.annotations }}some{{ else }}none{{ end }}|{{ len .cluster.metadata.annotations }})~"},
      {R"~({{ .number }}|{{ printf "%v" .pr.number }}|{{ .pr.title | default (printf "PR %v" .pr.number) }}|{{ if gt (len .pr.title) 0 }}titled{{ end }}|{{ add .pr.number 1 }})~"},
      {R"~({{ all .name .sha }}|{{ any .branch .values.domain }}|{{ not .branch }}|{{ empty .env }})~"},
      {R"~({{ splitList "/" .path.path | last }}|{{ base .path.path }}|{{ .path.basename | trunc 5 }}|{{ .name | upper | replace "GUEST" "" | lower | len }})~"},
      {R"~({{ len .env.UNICODE }}|{{ trunc 2 .env.UNICODE }}|{{ upper .env.UNICODE }}|{{ index .env.UNICODE 0 }}|{{ .env.UNICODE | quote }})~"},
      {R"~({{ index .branch 0 }})~", true},
      {R"~({{ len .pr.number }})~", true},
  }), kEveryEntry);
  // clang-format on
}

// The texts that application sets' own functions hand back (the engine receives them as JSON)
// count as any other; toYaml and fromYaml are helm's too.
TEST(HelmPeerEntries, TextsOfApplicationSetFunctions) {
  // clang-format off
  CompareThroughEntries(OfSet("app", {
      {R"~({{ len (toYaml (dict "a" 1)) }}|{{ toYaml .labels | len }}|{{ if toYaml .values }}y{{ end }}|{{ toYaml .branch | len }}|{{ toYaml .cluster.metadata.annotations | default "none" }})~"},
      {R"~({{ toYaml .env | nindent 2 }}|{{ index (toYaml .name) 0 }}|{{ empty (toYaml .nul) }}|{{ toYaml (list) }})~"},
      {R"~({{ len (fromYaml "a: abc").a }}|{{ (fromYaml "a: ''").a | default "d" }}|{{ if (fromYaml "a: ''").a }}y{{ else }}n{{ end }}|{{ len (first (fromYamlArray "- ab\n- c")) }})~"},
  }), {Entry::kApplicationSet});
  // clang-format on
}

}  // namespace
}  // namespace vuvedu::templatepeer
