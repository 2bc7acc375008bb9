// The engine's object typing against kubectl: kubectl renders its go-template output over an
// object read as a generic Kubernetes object, which is what notification templates and deep
// links see. Each text of the tables is rendered by the engine (DataTyping::kObject, the
// template named "output" as kubectl names its own) and by `kubectl annotate --local -o
// go-template` over the same object, and the answers must agree byte for byte.
//
// kubectl's templates have the language's built-in functions only, so the texts use no others.
// The object is written as an API server writes one: integers without a fraction, and other
// numbers with one (kubectl reads a file's integral "2.0" or "1e3" as an integer, an API server
// never writes them so).
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "platform/template/template.h"
#include "test/env/temp_dir.h"
#include "util/exec/exec.h"

namespace vuvedu::tmpl {
namespace {

using nlohmann::json;

constexpr char kObject[] = R"({
  "apiVersion": "example.com/v1", "kind": "Widget",
  "metadata": {"name": "w", "generation": 3, "annotations": {"a": "b"}},
  "spec": {"replicas": 1000000, "big": 9223372036854775807, "min": -9223372036854775808,
           "huge": 18446744073709551615, "over": 1e+21, "ratio": 1.5, "tiny": 1e-07,
           "zero": 0, "neg": -2, "name": "web", "list": [1, 2.5, "x", true, null],
           "counts": {"a": 1, "b": 20, "c": 65}}
})";

bool HaveKubectl() { return std::system("command -v kubectl >/dev/null 2>&1") == 0; }

struct Kubectl {
  bool ok = false;
  std::string text;  // the output, or the error from "template: output:" on
};

// kubectl's answer for `text` over the object, with a home and configuration of its own.
Kubectl RunKubectl(const testenv::TempDir& dir, const std::string& text) {
  exec::Cmd cmd{.program = "kubectl",
                .args = {"annotate", "--local", "--overwrite", "-f", dir.Path("object.json"), "a=b",
                         "-o", "go-template=" + text},
                .dir = dir.root()};
  cmd.env = exec::Environ();
  cmd.env->push_back("HOME=" + dir.Path("home"));
  cmd.env->push_back("KUBECONFIG=" + dir.Path("kubeconfig"));
  auto out =
      exec::RunCommandExt(cmd, {.timeout = std::chrono::seconds(60), .suppress_error_log = true});
  if (out) return {true, *out};
  std::string err = out.error().message();
  auto at = err.rfind("template: output:");
  if (at == std::string::npos) return {false, "unrecognized: " + err};
  return {false, err.substr(at, err.find('\n', at) - at)};
}

Kubectl RunEngine(const std::string& text) {
  Template t("output");
  t.SetDataTyping(DataTyping::kObject);
  if (auto st = t.Parse(text); !st) return {false, st.error().message()};
  auto out = t.Execute(json::parse(kObject));
  if (!out) return {false, out.error().message()};
  return {true, *out};
}

class KubectlPeer : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!HaveKubectl()) GTEST_SKIP() << "kubectl is not installed";
    dir_.Write("object.json", kObject);
    dir_.Write("kubeconfig", "");
  }
  testenv::TempDir dir_;
};

// Texts that render: all in one kubectl run, each in a scope of its own, their outputs apart.
TEST_F(KubectlPeer, IntegersAreInt64AndOtherNumbersFloat64) {
  const std::vector<std::string> texts = {
      "{{ printf \"%T %T %T %T %T %T %T %T\" .metadata.generation .spec.replicas .spec.big "
      ".spec.min .spec.huge .spec.over .spec.ratio .spec.tiny }}",
      "{{ .metadata.generation }} {{ .spec.replicas }} {{ .spec.big }} {{ .spec.min }} "
      "{{ .spec.huge }} {{ .spec.over }} {{ .spec.ratio }} {{ .spec.tiny }} {{ .spec.neg }}",
      "{{ printf \"%d %5d|%-5d|%+d %x %X %o %b %c %q %U\" .spec.replicas .metadata.generation "
      ".metadata.generation .spec.neg .spec.big .spec.replicas .spec.counts.b "
      ".metadata.generation .spec.counts.c .spec.counts.c .spec.counts.c }}",
      "{{ printf \"%v %.3f %e %g %d %s %08.3f\" .spec.ratio .spec.ratio .spec.tiny .spec.huge "
      ".spec.ratio .spec.replicas .spec.ratio }}",
      "{{ printf \"%#v %#v %#v\" .spec.replicas .spec.ratio .spec.counts }}",
      "{{ eq .metadata.generation 3 }} {{ ne .spec.replicas 1000000 }} {{ lt .spec.neg 0 }} "
      "{{ le .spec.zero 0 }} {{ gt .spec.big .spec.replicas }} "
      "{{ ge .spec.min -9223372036854775808 }} {{ eq .spec.ratio 1.5 }} "
      "{{ eq .metadata.generation 1 2 3 }} {{ lt .spec.tiny .spec.ratio }}",
      "{{ if .spec.zero }}t{{ else }}f{{ end }} {{ if .spec.neg }}t{{ end }} "
      "{{ and .spec.zero 1 }} {{ or .spec.zero .spec.replicas }} {{ not .spec.zero }}",
      "{{ range $i, $v := .spec.list }}{{ $i }}:{{ printf \"%T\" $v }}={{ $v }} {{ end }}",
      "{{ range $k, $v := .spec.counts }}{{ $k }}={{ printf \"%T\" $v }} {{ end }}",
      "{{ .spec.list }} {{ .spec.counts }} {{ .spec }}",
      "{{ print .metadata.generation .spec.replicas }} {{ print .spec.name .spec.ratio }} "
      "{{ println .spec.neg .spec.tiny }}",
      "{{ index .spec.list 0 }} {{ printf \"%T\" (index .spec.list 1) }} "
      "{{ index .spec.counts \"b\" }} {{ index .spec.list .spec.counts.a }} "
      "{{ len .spec.list }} {{ slice .spec.list 1 3 }} {{ slice .spec.list (index .spec.counts "
      "\"a\") }}",
      "{{ with .spec.replicas }}{{ printf \"%T %v\" . . }}{{ end }} "
      "{{ $g := .metadata.generation }}{{ printf \"%T\" $g }} {{ eq $g 3 }}",
      "{{ html .spec.replicas }} {{ js .spec.ratio }} {{ urlquery .spec.big }} "
      "{{ print .spec.huge }}",
  };
  const std::string kApart = "\n--next--\n";
  std::string all;
  for (const auto& text : texts) all += "{{ with $ }}" + text + "{{ end }}" + kApart;
  all += "end";  // the runner drops a last line end
  auto peer = RunKubectl(dir_, all);
  ASSERT_TRUE(peer.ok) << peer.text;
  std::vector<std::string> answers;
  for (std::size_t from = 0, at; (at = peer.text.find(kApart, from)) != std::string::npos;
       from = at + kApart.size())
    answers.push_back(peer.text.substr(from, at - from));
  ASSERT_EQ(answers.size(), texts.size()) << peer.text;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    SCOPED_TRACE(texts[i]);
    auto ours = RunEngine(texts[i]);
    ASSERT_TRUE(ours.ok) << ours.text;
    EXPECT_EQ(ours.text, answers[i]);
  }
}

// Texts that fail: one kubectl run each, the errors compared from the template's name on.
TEST_F(KubectlPeer, MixedKindsFailAlike) {
  const std::vector<std::string> texts = {
      "{{ eq .metadata.generation 1.5 }}",
      "{{ lt .spec.replicas .spec.ratio }}",
      "{{ index .spec.list .spec.ratio }}",
      "{{ index .spec.list .spec.big }}",
      "{{ slice .spec.list .spec.neg }}",
      "{{ slice .spec.list .spec.counts.a 3 }}",
      "{{ slice .spec.list (index .spec.counts \"a\") .spec.zero }}",
      "{{ .spec.replicas.x }}",
  };
  for (const auto& text : texts) {
    SCOPED_TRACE(text);
    auto peer = RunKubectl(dir_, text);
    ASSERT_FALSE(peer.ok) << peer.text;
    auto ours = RunEngine(text);
    ASSERT_FALSE(ours.ok) << ours.text;
    EXPECT_EQ(ours.text, peer.text);
  }
}

}  // namespace
}  // namespace vuvedu::tmpl
