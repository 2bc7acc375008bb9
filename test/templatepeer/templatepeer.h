// The engine against the real helm: every text of a table is rendered by the engine
// and by `helm template` (which renders chart templates with the same language and the same
// function library), and the two answers must agree byte for byte.
//
// How a table runs: each text becomes one template of one chart, defined under a name of its
// own ("d007") and included with its parameter set (`.Values.sets.p`), its output base64
// encoded so that helm's handling of rendered manifests stays out of the way; each reads its
// own copy of its parameter set. helm renders the whole table in one run; the texts that fail
// are linted instead, one chart each, in one more run, so that every failure is seen. The engine renders each text under the same name
// with the same parameter set as its data and "missingkey=zero" (helm's option). Outputs are
// compared whole; errors from "executing" on, with line and column; parse errors by their
// cause (helm rewrites the rest).
//
// helm's own functions (include, tpl, required, lookup, toToml) are not part of the engine,
// and helm's replacement of "<no value>" in manifests is bypassed by the encoding. Random and
// time-dependent functions are checked by their properties elsewhere (properties_test.cc).
//
//   CompareWithHelm({{.text = R"({{ .name | upper }})"}, {.text = R"({{ fail "x" }})", .fails = true}});
//
// The tables live beside what they check: the engine's own (platform/template/helm_test.cc) and
// the entries that render for users (entries_test.cc here).
#pragma once

#include <cstddef>
#include <nlohmann/json_fwd.hpp>
#include <ostream>
#include <string>
#include <vector>

namespace vuvedu::templatepeer {

struct Case {
  std::string text;
  bool fails = false;        // helm fails it
  std::string params = "p";  // the parameter set
  std::string defs = {};     // templates defined beside it: {{ define }} cannot nest
};

struct Answer {
  bool ok = false;
  std::string text;  // the output, or the normalized error
  bool operator==(const Answer&) const = default;
};

// A text whose answer here differs from helm's on purpose.
struct Kept {
  Case c;
  Answer ours;  // the engine's answer
  std::string why;
};

void PrintTo(const Answer& a, std::ostream* os);

// The parameter sets, as JSON decoding types them (every number a float64).
const nlohmann::json& Sets();

// The name a case's template is defined under ("d007").
std::string CaseName(std::size_t i);

// How helm is handed the parameter sets.
enum class HelmData {
  kValues,   // read from the values file: every number a float64, as JSON decoding types it
  kObjects,  // built in the chart (ObjectLiteral): integers int64s, as generic objects hold them
};

// An engine error as the comparison reads it: "L:C: executing ..." (without the position when
// `positions` is false) or "parse L: CAUSE".
std::string NormalizeEngineError(const std::string& err, bool positions);

// The engine's answer to case `i`, rendered as the table describes.
Answer Engine(const Case& c, std::size_t i);

// helm's answers, in the order of `cases`, each case reading `sets[case.params]` as `data` says.
std::vector<Answer> HelmAnswers(const std::vector<Case>& cases, const nlohmann::json& sets = Sets(),
                                HelmData data = HelmData::kValues);

// Renders every case with the engine and with helm and expects the same answer (and that helm
// fails exactly the cases marked so). Skips when helm is not there.
void CompareWithHelm(const std::vector<Case>& cases);

}  // namespace vuvedu::templatepeer
