#include "test/templatepeer/templatepeer.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>

#include "platform/template/template.h"
#include "test/env/temp_dir.h"
#include "test/helmfixture/helmfixture.h"
#include "util/base64/base64.h"
#include "util/exec/exec.h"

namespace vuvedu::templatepeer {

using nlohmann::json;
using tmpl::GenericFunctions;
using tmpl::Template;

void PrintTo(const Answer& a, std::ostream* os) {
  *os << (a.ok ? "output " : "error ") << ::testing::PrintToString(a.text);
}

// The parameter sets, as JSON decoding types them (every number a float64).
const json& Sets() {
  static const json kSets = json::parse(R"({
    "p": {"a": 1, "f": 1.5, "s": "x", "n": null, "l": [1, "a", null], "m": {"k": "v", "z": {"y": 2}},
          "e": [], "em": {}, "z": 0, "t": true, "fl": false, "big": 1000000, "neg": -2, "i": 3,
          "str": "2.5", "list": ["b", "a", "b"], "nums": [3, 1, 2], "deep": {"a": {"b": {"c": "d"}}},
          "name": "guestbook", "cluster": {"name": "In-Cluster-Production-East"},
          "labels": {"team": "web", "tier": "frontend", "owner": "ops"}, "u": "ünïcode wörld",
          "when": "2024-01-02T03:04:05Z", "path": "apps/guestbook/overlays/prod", "html": "<a href='x'>&</a>"},
    "n": {"f1": 123456, "f2": 1234567, "f3": 0.0001, "f4": 0.00001, "f5": 1e20, "f6": 1e21,
          "f7": 123456789012, "f8": -0.5, "f9": 1.0e-7, "f10": 9007199254740993, "f11": -0.0,
          "i": 3, "half": 2.5, "max": 9223372036854775807, "min": -9223372036854775808}
  })");
  return kSets;
}

std::string CaseName(std::size_t i) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "d%03zu", i);
  return buf;
}

// `value` as a template expression that builds it as a generic object holds it: integers as
// int64s, other numbers as float64s, maps and lists of interface values.
std::string ObjectLiteral(const json& value) {
  switch (value.type()) {
    case json::value_t::null:
      return "nil";
    case json::value_t::number_integer:
      return "(int64 " + value.dump() + ")";
    case json::value_t::number_unsigned:
      if (value.get<std::uint64_t>() <= static_cast<std::uint64_t>(INT64_MAX))
        return "(int64 " + value.dump() + ")";
      return json(value.get<double>()).dump();
    case json::value_t::array: {
      std::string out = "(list";
      for (const auto& e : value) out += " " + ObjectLiteral(e);
      return out + ")";
    }
    case json::value_t::object: {
      std::string out = "(dict";
      for (const auto& [k, e] : value.items()) out += " " + json(k).dump() + " " + ObjectLiteral(e);
      return out + ")";
    }
    default:  // texts, booleans and floats: JSON writes them as the language reads them
      return value.dump();
  }
}

// The chart template of case `i`, which reads its own copy of its parameter set (a template that
// changes its data changes it for the templates helm renders after it). The definition prefix
// is 20 characters on line 1, which the error columns of helm are corrected for.
std::string ChartTemplate(const Case& c, std::size_t i, const std::string& data) {
  std::string name = CaseName(i);
  return "{{- define \"" + name + "\" }}" + c.text + "{{ end }}x: {{ include \"" + name + "\" " +
         data + " | b64enc | quote }}\n" + c.defs;
}

constexpr int kPrefix = 20;

std::string LastSegment(const std::string& msg) {
  auto at = msg.rfind(": ");
  return at == std::string::npos ? msg : msg.substr(at + 2);
}

// "template: NAME:L:C: executing ..." as "L:C: executing ..."; parse errors as "parse L: CAUSE".
std::string NormalizeHelmError(const std::string& err, bool positions) {
  static const std::regex kParse(R"(parse error at \([^)]*:(\d+)\): ([^\n]*))");
  static const std::regex kExec(
      R"(template: [^:]+/templates/t\d+\.yaml:(\d+):(\d+): (executing "d\d+" at <(?:.|\n)*))");
  std::smatch m;
  if (std::regex_search(err, m, kParse)) return "parse " + m[1].str() + ": " + LastSegment(m[2]);
  // The inner template's error: the last one in the text.
  std::string rest = err;
  if (auto at = rest.rfind("error calling include: "); at != std::string::npos)
    rest = rest.substr(at + 23);
  if (std::regex_search(rest, m, kExec)) {
    int line = std::stoi(m[1]), col = std::stoi(m[2]);
    if (line == 1) col -= kPrefix;
    std::string tail = m[3];
    while (!tail.empty() && tail.back() == '\n') tail.pop_back();
    if (!positions) return tail;
    return std::to_string(line) + ":" + std::to_string(col) + ": " + tail;
  }
  return "unrecognized: " + err;
}

std::string NormalizeEngineError(const std::string& err, bool positions) {
  static const std::regex kExec(R"(^template: d\d+:(\d+):(\d+): ((?:.|\n)*)$)");
  static const std::regex kParse(R"(^template: d\d+:(\d+): ((?:.|\n)*)$)");
  std::smatch m;
  if (std::regex_match(err, m, kExec)) {
    if (!positions) return m[3];
    return m[1].str() + ":" + m[2].str() + ": " + m[3].str();
  }
  if (std::regex_match(err, m, kParse)) return "parse " + m[1].str() + ": " + LastSegment(m[2]);
  return "unrecognized: " + err;
}

Answer Engine(const Case& c, std::size_t i) {
  Template t(CaseName(i));
  t.Funcs(GenericFunctions());
  EXPECT_TRUE(t.Option("missingkey=zero").has_value());
  auto parsed = t.Parse(c.text);
  if (parsed && !c.defs.empty()) parsed = t.Parse(c.defs);
  if (!parsed) return {false, NormalizeEngineError(parsed.error().message(), c.defs.empty())};
  auto out = t.Execute(Sets()[c.params]);
  if (!out) return {false, NormalizeEngineError(out.error().message(), c.defs.empty())};
  return {true, *out};
}

// Runs helm in `dir` with a home of its own; the output with standard error after it. A
// failing helm still answers: its failures are what the lint run reads.
std::string Helm(const std::vector<std::string>& args, const testenv::TempDir& dir) {
  std::string line = "helm";
  for (const auto& a : args) line += " '" + a + "'";
  exec::Cmd cmd{.program = "sh", .args = {"-c", line + " 2>&1; true"}, .dir = dir.root()};
  cmd.env = exec::Environ();
  for (const char* var : {"XDG_CACHE_HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME"})
    cmd.env->push_back(std::string(var) + "=" + dir.Path("home"));
  auto out =
      exec::RunCommandExt(cmd, {.timeout = std::chrono::seconds(120), .include_stderr = true});
  EXPECT_TRUE(out.has_value()) << out.error().message();
  return out.value_or("");
}

void WriteChart(const testenv::TempDir& dir, const std::string& chart) {
  dir.Write(chart + "/Chart.yaml", "apiVersion: v2\nname: " + chart + "\nversion: 0.1.0\n");
}

// helm's answers, in the order of `cases`.
std::vector<Answer> HelmAnswers(const std::vector<Case>& cases, const json& sets, HelmData data) {
  testenv::TempDir dir;
  json values = json::object();
  for (std::size_t i = 0; i < cases.size(); ++i) values[CaseName(i)] = sets[cases[i].params];
  dir.Write("values.json", values.dump());
  auto chart_template = [&](std::size_t i) {
    return ChartTemplate(cases[i], i,
                         data == HelmData::kObjects ? ObjectLiteral(sets[cases[i].params])
                                                    : ".Values." + CaseName(i));
  };
  std::vector<Answer> answers(cases.size());
  std::vector<std::size_t> rendered, linted;
  for (std::size_t i = 0; i < cases.size(); ++i) (cases[i].fails ? linted : rendered).push_back(i);

  // The texts that render: one chart, one run. A text that unexpectedly fails stops helm; it is
  // taken out (its error is its answer) and the rest run again.
  WriteChart(dir, "c");
  for (std::size_t i : rendered)
    dir.Write("c/templates/t" + CaseName(i).substr(1) + ".yaml", chart_template(i));
  static const std::regex kSource(R"(# Source: c/templates/t(\d+)\.yaml)");
  static const std::regex kFailed(R"(c/templates/t(\d+)\.yaml)");
  for (int round = 0; round < 20 && !rendered.empty(); ++round) {
    std::string out = Helm({"template", "r", dir.Path("c"), "-f", dir.Path("values.json")}, dir);
    if (!out.starts_with("---")) {
      std::smatch m;
      if (!std::regex_search(out, m, kFailed)) {
        ADD_FAILURE() << "helm template failed: " << out;
        break;
      }
      std::size_t i = std::stoul(m[1]);
      answers[i] = {false, NormalizeHelmError(out, cases[i].defs.empty())};
      std::filesystem::remove(dir.Path("c/templates/t" + CaseName(i).substr(1) + ".yaml"));
      std::erase(rendered, i);
      continue;
    }
    std::istringstream lines(out);
    std::string line;
    std::size_t current = SIZE_MAX;
    std::smatch m;
    while (std::getline(lines, line)) {
      if (std::regex_match(line, m, kSource)) {
        current = std::stoul(m[1]);
      } else if (line.starts_with("x: ") && current != SIZE_MAX) {
        auto decoded = base64::Decode(json::parse(line.substr(3)).get<std::string>());
        answers[current] = {true, decoded.value_or("<undecodable>")};
      }
    }
    break;
  }

  // The texts that fail: one chart each, one lint run.
  if (!linted.empty()) {
    std::vector<std::string> args = {"lint"};
    for (std::size_t i : linted) {
      std::string chart = "e" + CaseName(i).substr(1);
      WriteChart(dir, chart);
      dir.Write(chart + "/templates/t" + CaseName(i).substr(1) + ".yaml", chart_template(i));
      args.push_back(dir.Path(chart));
    }
    args.push_back("-f");
    args.push_back(dir.Path("values.json"));
    std::string out = Helm(args, dir);
    static const std::regex kSection(R"(==> Linting .*/e(\d+)\n)");
    std::vector<std::pair<std::size_t, std::size_t>> starts;  // case, offset
    for (auto it = std::sregex_iterator(out.begin(), out.end(), kSection);
         it != std::sregex_iterator(); ++it)
      starts.emplace_back(std::stoul((*it)[1]), static_cast<std::size_t>(it->position()));
    for (std::size_t k = 0; k < starts.size(); ++k) {
      std::size_t end = k + 1 < starts.size() ? starts[k + 1].second : out.size();
      std::string section = out.substr(starts[k].second, end - starts[k].second);
      std::size_t i = starts[k].first;
      auto err = section.find("[ERROR] templates/");
      if (err == std::string::npos) {
        answers[i] = {true, "(helm lint found no error)"};
        continue;
      }
      std::string msg = section.substr(section.find(": ", err) + 2);
      msg = msg.substr(0, msg.find("\n\n"));
      answers[i] = {false, NormalizeHelmError(msg, cases[i].defs.empty())};
    }
  }
  return answers;
}

void CompareWithHelm(const std::vector<Case>& cases) {
  if (auto why = helmfixture::UseHelm()) GTEST_SKIP() << *why;
  auto helm = HelmAnswers(cases);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(CaseName(i) + ": " + cases[i].text);
    EXPECT_EQ(helm[i].ok, !cases[i].fails)
        << "the table says it " << (cases[i].fails ? "fails" : "renders");
    EXPECT_EQ(Engine(cases[i], i), helm[i]);
  }
}

}  // namespace vuvedu::templatepeer
