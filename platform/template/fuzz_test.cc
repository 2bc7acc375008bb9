// Edge values everywhere: every function of the library called with integer limits, empty and
// huge texts, deep data, nil and missing values in each of its argument places, and texts of
// random tokens. Whatever the answer, it comes back: no crash, no hang, nothing the sanitizers
// report (the test build stops at the first undefined behaviour).
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <random>

#include "platform/template/library.h"
#include "platform/template/template.h"

namespace vuvedu::tmpl {
namespace {

using nlohmann::json;

const json& FuzzData() {
  static const json kData = [] {
    json deep = "leaf";
    for (int i = 0; i < 150; ++i) deep = json{{"d", deep}, {"l", json::array({deep.is_string() ? json(i) : json(i)})}};
    json long_list = json::array();
    for (int i = 0; i < 2000; ++i) long_list.push_back(i % 3 == 0 ? json(i) : json(std::to_string(i)));
    return json{{"huge", std::string(1 << 16, 'x') + "\n" + std::string(1000, ' ')},
                {"lines", std::string(20000, '\n')},
                {"nul", nullptr},
                {"deep", deep},
                {"long", long_list},
                {"f", 1.5},
                {"maxf", 1.7976931348623157e308},
                {"tiny", 5e-324},
                {"map", {{"a", nullptr}, {"b", json::array({nullptr})}}},
                {"utf", "\xff\xfe\xc3"}};
  }();
  return kData;
}

// Values for each place, as template operands.
const std::vector<std::string>& Pool() {
  static const std::vector<std::string> kPool = {
      "0", "-1", "1", "9223372036854775807", "-9223372036854775808", "4294967296",
      "1e308", "-1e308", "0.5", "(float64 \"NaN\")", "(float64 \"inf\")", "\"\"", "\"x\"",
      "\"-1\"", "\"9223372036854775808\"", ".huge", ".lines", ".utf", "nil", ".nul",
      ".missing", "true", "(list)", "(list nil nil)", "(dict)", ".map", ".deep", ".long",
      ".maxf", ".tiny", "(now)", "(toDate \"x\" \"y\")", "(semver \"1.2.3\")", "(until 3)",
      "(splitList \",\" \"a,b\")", "(split \",\" \"a\")", "(int64 -9223372036854775808)",
      "(index \"a\" 0)", "\"%\"", "\"(\"", "\"${1}\"",
  };
  return kPool;
}

// Functions too slow to call hundreds of times (key generation, memory-hard hashing); they get
// a few calls of their own below.
bool Expensive(const std::string& name) {
  return name == "derivePassword" || name == "bcrypt" || name == "htpasswd" ||
         name == "genPrivateKey" || name.starts_with("genCA") || name.starts_with("genSelf") ||
         name.starts_with("genSigned");
}

errors::Result<std::string> FuzzRun(const std::string& text, const Limits& limits) {
  Template t("fuzz");
  t.Funcs(GenericFunctions());
  t.SetLimits(limits);
  if (auto st = t.Parse(text); !st) return errors::Fail(st.error());
  return t.Execute(FuzzData());
}

TEST(Fuzz, EveryFunctionWithEdgeValuesInEachPlace) {
  Limits limits;
  limits.max_steps = 20'000;
  limits.max_output = 4u << 20;
  std::size_t calls = 0, answered = 0;
  for (const auto& [name, fn] : *GenericFunctions()) {
    if (Expensive(name)) continue;
    const Native* native = fn.target<Native>();
    ASSERT_NE(native, nullptr) << name;
    std::size_t places = std::max<std::size_t>(native->params.size(), 1) + (native->variadic ? 1 : 0);
    for (const auto& value : Pool()) {
      // Each place in turn holds the edge value while the others hold a plain one; then the
      // value is piped in last.
      std::vector<std::string> texts = {"{{ " + value + " | " + name + " }}"};
      for (std::size_t place = 0; place < places; ++place) {
        std::string args;
        for (std::size_t k = 0; k < places; ++k) args += " " + (k == place ? value : std::string("1"));
        texts.push_back("{{ " + name + args + " }}");
      }
      for (const auto& text : texts) {
        SCOPED_TRACE(text);
        ++calls;
        if (FuzzRun(text, limits)) ++answered;
      }
    }
  }
  EXPECT_GT(calls, 10'000u);
  EXPECT_GT(answered, 0u);
}

TEST(Fuzz, ExpensiveFunctionsWithEdgeValues) {
  for (const char* text : {
           "{{ derivePassword 4294967295 \"long\" .huge \"\" .utf }}",
           "{{ derivePassword 0 \"\" \"\" \"\" \"\" }}",
           "{{ bcrypt .huge }}",
           "{{ htpasswd .utf .nul }}",
           "{{ genPrivateKey .huge }}",
           "{{ genCA .huge 9223372036854775807 }}",
           "{{ genCA \"\" -9223372036854775808 }}",
           "{{ genSelfSignedCert \"\" (list \"::1\" \"\") (list .huge) 1 }}",
           "{{ genSelfSignedCert \"x\" (list 1) nil 1 }}",
           "{{ genSignedCert \"x\" nil nil 1 (genCA \"y\" 1) }}",
           "{{ genSignedCertWithKey \"x\" nil nil 1 (genCA \"y\" 1) \"-----BEGIN garbage\" }}",
           "{{ buildCustomCert .huge .utf }}",
       }) {
    SCOPED_TRACE(text);
    (void)FuzzRun(text, Limits{});
  }
}

// Texts of random tokens: most do not parse; none may crash the parser or the executor.
TEST(Fuzz, RandomTexts) {
  static const std::vector<std::string> kTokens = {
      "{{", "}}", "{{- ", " -}}", "{{/*", "*/}}", " ", "\n", "(", ")", "|", ":=", "=", ",", ".",
      ".a", ".m.k", "$", "$x", "$x := ", "if ", "else ", "else if ", "end", "range ", "with ",
      "define \"t\"", "template \"t\" .", "block \"b\" .", "break", "continue", "nil", "true",
      "1", "-1", "1.5e3", "'a'", "\"s\"", "`r`", "0x1F", "len", "index", "slice", "eq", "lt",
      "and", "or", "not", "print", "printf \"%v\"", "upper", "add", "list", "dict", "set",
      "default", "toJson", "until 3", "seq 3", "repeat 2", "\"", "'", "`", "{", "}", "x"};
  std::mt19937 rng(91);
  Limits limits;
  limits.max_steps = 5'000;
  std::size_t parsed = 0;
  for (int round = 0; round < 3000; ++round) {
    std::string text;
    int n = 1 + static_cast<int>(rng() % 40);
    for (int k = 0; k < n; ++k) text += kTokens[rng() % kTokens.size()];
    SCOPED_TRACE(text);
    Template t("fuzz");
    t.Funcs(GenericFunctions());
    t.SetLimits(limits);
    if (!t.Parse(text)) continue;
    ++parsed;
    (void)t.Execute(json{{"a", 1}, {"m", {{"k", "v"}}}});
  }
  EXPECT_GT(parsed, 0u);
}

// Nesting past what the parser takes fails cleanly, at any depth.
TEST(Fuzz, DeepNesting) {
  auto times = [](std::string_view s, int n) {
    std::string out;
    out.reserve(s.size() * static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) out += s;
    return out;
  };
  for (int depth : {50, 101, 1000, 100000}) {
    SCOPED_TRACE(depth);
    for (const std::string& text :
         {"{{" + times("(", depth) + "1" + times(")", depth) + "}}",
          times("{{ with . }}", depth) + times("{{ end }}", depth),
          "{{ " + times("(list ", depth) + "1" + times(")", depth) + " }}"}) {
      (void)FuzzRun(text, Limits{});
    }
  }
  // Deep data prints, encodes and copies without trouble.
  auto out = FuzzRun("{{ toJson .deep | len }} {{ deepCopy .deep | len }} {{ .deep | toString | len }}",
                 Limits{});
  EXPECT_TRUE(out.has_value()) << out.error().message();
}

}  // namespace
}  // namespace vuvedu::tmpl
