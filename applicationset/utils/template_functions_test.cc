// The function set of application set templates, used through the renderer as templates use
// it: the generic library, the five functions of its own, numbers as decoded parameters hold
// them, and the cryptographic functions checked by openssl and htpasswd.
#include "applicationset/utils/template_functions.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <nlohmann/json.hpp>

#include "applicationset/utils/json_values.h"
#include "applicationset/utils/render.h"
#include "test/env/log_capture.h"
#include "test/env/temp_dir.h"

namespace vuvedu::applicationset::utils {
namespace {

using nlohmann::json;

// Goes through the renderer instead of calling the functions directly, so argument passing and
// error wrapping are tested too: an expected error such as "error calling normalize: normalize:
// want a string" holds the engine's prefix followed by the function's own message.
errors::Result<std::string> RenderText(const std::string& text, const json& params = json::object(),
                                       const std::vector<std::string>& options = {}) {
  return Render().Replace(text, params, true, options);
}

struct FuncCase {
  std::string text;
  std::string want;  // the output, or with `fails` a part of the error
  bool fails = false;
};

// Renders each case with the same parameters. A failed ASSERT leaves this helper, so the remaining
// cases of that call are skipped while the calling test goes on.
void CheckFuncs(const std::vector<FuncCase>& cases, const json& params) {
  for (const auto& c : cases) {
    // Adds the template text to a failure message, as the line number alone would not tell which
    // case of the table failed.
    SCOPED_TRACE(c.text);
    auto got = RenderText(c.text, params);
    if (c.fails) {
      ASSERT_FALSE(got.has_value()) << *got;
      // Looks for a part of the message, so that a case need not spell out the position and prefix
      // that the engine adds.
      EXPECT_NE(got.error().message().find(c.want), std::string::npos) << got.error().message();
    } else {
      ASSERT_TRUE(got.has_value()) << got.error().message();
      EXPECT_EQ(*got, c.want);
    }
  }
}

TEST(TemplateFunctions, GenericSetPlusFive) {
  auto funcs = TemplateFunctions();
  auto generic = tmpl::GenericFunctions();
  for (const auto& [name, _] : *generic) EXPECT_TRUE(funcs->contains(name)) << name;
  for (const char* own : {"normalize", "slugify", "toYaml", "fromYaml", "fromYamlArray"}) {
    EXPECT_TRUE(funcs->contains(own)) << own;
    // The five names must be absent from the generic set; otherwise they would replace entries
    // there and the sum of sizes below would not hold.
    EXPECT_FALSE(generic->contains(own)) << own;
  }
  EXPECT_EQ(funcs->size(), generic->size() + 5);
  // These read the process environment or resolve host names, which a template must not be able to
  // do.
  for (const char* hidden : {"env", "expandenv", "getHostByName"})
    EXPECT_FALSE(funcs->contains(hidden)) << hidden;
  // Fixed counts catch a function that is added or lost in the generic library, which the relative
  // check above would let through: 208 + 5 = 213.
  EXPECT_EQ(generic->size(), 208u);
  EXPECT_EQ(funcs->size(), 213u);
  EXPECT_TRUE(funcs->contains("derivePassword"));
  EXPECT_EQ(BaseTemplate().Name(), "base");
}

TEST(TemplateFunctions, NamesAndYaml) {
  // The branch is long enough to be cut. Without a limit argument its slug stops at
  // "feature-jira-1234-add-a-very-long-branch", 40 characters, as the next word would bring it to
  // 52.
  const json params = {{"name", "Team_A/Guest.Book"},
                       {"branch", "feature/JIRA-1234-add-a-very-long-branch-description-here"},
                       {"app", {{"b", json::array({1, "two"})}, {"a", "x"}}}};
  // The cases with a limit show both ways of cutting. With 20 the slug ends at the last whole
  // word, "feature-jira-1234" (17 characters), while 10 with false cuts inside a word,
  // "team-a-gue". A limit of 0 gives an empty text with false and the whole slug with true. The
  // toYaml and fromYaml round trip turns the integer 1 of .app into a float64.
  CheckFuncs(
      {
          {"{{ normalize .name }}", "team-a-guest.book"},
          {"{{ .branch | slugify }}", "feature-jira-1234-add-a-very-long-branch"},
          {"{{ slugify 20 .branch }}", "feature-jira-1234"},
          {"{{ slugify 10 false .name }}", "team-a-gue"},
          {"{{ slugify 0 false .name }}", ""},
          {"{{ slugify 0 true .name }}", "team-a-guest-book"},
          {"{{ toYaml .app }}", "a: x\nb:\n- 1\n- two"},
          {"{{ toYaml \"plain\" }}|{{ toYaml 3 }}|{{ toYaml (list 3.0 1e6 2.5 1e-05) }}",
           "plain|3|- 3\n- 1000000\n- 2.5\n- 1e-05"},
          {"{{ $m := fromYaml (toYaml .app) }}{{ $m.a }} {{ index $m.b 1 }} {{ typeOf (index "
           "$m.b 0) }}",
           "x two float64"},
          {"{{ (fromYaml \"count: 1000000\").count }}", "1e+06"},
          // Keys are typed as values are: "n" is the boolean false.
          {"{{ index (fromYaml \"n: 1\") \"false\" }}", "1"},
          {"{{ $l := fromYamlArray \"- a\\n- 2\\n- {k: v}\" }}{{ len $l }} {{ (index $l 2).k }}",
           "3 v"},
          {"{{ fromYaml \"\" }}|{{ fromYamlArray \"\" }}", "map[]|[]"},
          // What these functions give is a text like any other: counted, tested and indexed.
          {"{{ len (normalize .name) }} {{ slugify 20 .branch | len }} "
           "{{ index (normalize .name) 0 }} {{ len (toYaml .app) }}",
           "17 17 116 17"},
          {"{{ normalize \"--\" | default \"unnamed\" }} "
           "{{ if normalize \"..\" }}y{{ else }}n{{ end }} {{ empty (slugify \"--\") }} "
           "{{ compact (list (normalize \"__\") \"a\") }} "
           "{{ coalesce (slugify \"!!\") \"fallback\" }}",
           "unnamed n true [a] fallback"},
          // Wrong types and texts fail the call.
          {"{{ normalize 3 }}", "error calling normalize: normalize: want a string, got int",
           true},
          {"{{ slugify \"ten\" .name }}", "the maximum length must be an integer", true},
          {"{{ slugify 10 \"yes\" .name }}", "smart truncation must be a boolean", true},
          {"{{ slugify 10 3 }}", "the text must be a string", true},
          {"{{ slugify -1 .name }}", "is negative", true},
          {"{{ slugify }}", "error calling slugify", true},
          {"{{ fromYaml \"- a\" }}", "not a map", true},
          {"{{ fromYamlArray \"a: 1\" }}", "not a list", true},
          {"{{ fromYaml \"a: [\" }}", "error calling fromYaml: yaml: ", true},
      },
      params);

  // Arguments between the second and the last are ignored, each logged.
  testenv::LogCapture logs;
  // Of the five arguments, 20, true and the last one are used; "x" and "y" are the two ignored
  // ones, hence the count of 2 below.
  CheckFuncs({{"{{ slugify 20 true \"x\" \"y\" .branch }}", "feature-jira-1234"}}, params);
  EXPECT_EQ(logs.Count("Bad 'slugify' arguments."), 2u);
}

// Parameters decoded from JSON or YAML hold numbers as doubles, so a template prints one million
// as 1e+06. This pins that form for direct output, for lists and for nested values.
TEST(TemplateFunctions, DecodedNumbersPrintAsFloatingPoint) {
  auto params = DecodeJSON(R"({"big": 1000000, "small": 1e-05, "mid": 123456, "three": 3,
                                "list": [1000000, 2.5], "nested": {"n": 2000000}})");
  ASSERT_TRUE(params.has_value());
  // The same numbers take two forms: printed directly, 1000000 reads 1e+06 and 0.00001 reads
  // 1e-05, while toJson writes them out as 1000000 and 0.00001. The value 123456 stays plain in
  // both.
  CheckFuncs({{"{{ .big }} {{ .small }} {{ .mid }} {{ .three }} {{ .list }} {{ .nested.n }}",
               "1e+06 1e-05 123456 3 [1e+06 2.5] 2e+06"},
              {"{{ typeOf .three }} {{ add .three 1 }} {{ toJson . }}",
               "float64 4 "
               "{\"big\":1000000,\"list\":[1000000,2.5],\"mid\":123456,\"nested\":{\"n\":2000000},"
               "\"small\":0.00001,\"three\":3}"}},
             *params);
  // Decoding from YAML must give the same printed form as decoding from JSON, so a parameter file
  // may be written in either.
  auto yaml_params = DecodeYAML("big: 1000000\nsmall: 0.00001\n");
  ASSERT_TRUE(yaml_params.has_value());
  CheckFuncs({{"{{ .big }} {{ .small }}", "1e+06 1e-05"}}, *yaml_params);
}

// The same five arguments give the same password as the library's (the Master Password
// algorithm); these are the passwords helm's derivePassword gives for them.
TEST(TemplateFunctions, DerivedPasswordsAreStable) {
  // The last case does not set the fails flag: an unknown password type gives its message as the
  // rendered text and not as an error of the call.
  CheckFuncs(
      {{"{{ derivePassword 1 \"long\" \"master\" \"ann\" \"guestbook.example\" }}",
        "CunxXeyk8?Kevo"},
       {"{{ derivePassword 1 \"pin\" \"master\" \"ann\" \"guestbook.example\" }}", "2487"},
       {"{{ derivePassword 2 \"maximum\" \"master\" \"ann\" \"guestbook.example\" }}",
        "W9$l0GfgFlLp4zYO!81y"},
       {"{{ derivePassword 1 \"basic\" \"master\" \"bob\" \"guestbook.example\" }}", "gGS51BHm"},
       {"{{ derivePassword 1 \"strong\" \"m\" \"u\" \"s\" }}",
        "cannot find password template strong"}},
      json::object());
}

// The redirection binds to the last command of a pipeline, and the status is that command's as
// well. Callers compare the result with 0 only, since other values are encoded as the platform
// chooses.
int Shell(const std::string& command) {
  return std::system((command + " >/dev/null 2>&1").c_str());
}

TEST(TemplateFunctions, HashesAndCertificatesCheckedByRealTools) {
  // Both tools are needed, so the test is skipped as a whole when one is absent, the checksum at
  // its end included.
  if (Shell("command -v openssl") != 0 || Shell("command -v htpasswd") != 0)
    GTEST_SKIP() << "openssl or htpasswd is not installed";
  testenv::TempDir dir;
  const json params = {{"user", "ann"}, {"password", "open sesame"}};
  auto line = RenderText("{{ htpasswd .user .password }}", params);
  ASSERT_TRUE(line.has_value()) << line.error().message();
  std::string file = dir.Write("passwords", *line + "\n");
  // The tool verifies the line, so no fixed hash text has to be written here; -v verifies and -b
  // takes the password from the command line.
  EXPECT_EQ(Shell("htpasswd -vb '" + file + "' ann 'open sesame'"), 0);
  // The counter-check: without it, a tool call that succeeds for whatever password it gets would
  // pass.
  EXPECT_NE(Shell("htpasswd -vb '" + file + "' ann 'wrong'"), 0);

  // The authority and the certificate signed by it must come from one rendering, as $ca is handed
  // from one call to the next. toJson then carries the three PEM texts out as a single line.
  auto chain = RenderText(
      "{{ $ca := genCA \"appset-ca\" 30 }}"
      "{{ $cert := genSignedCert \"web\" (list \"10.0.0.1\") (list \"web.example\") 7 $ca }}"
      "{{ toJson (dict \"ca\" $ca.Cert \"cert\" $cert.Cert \"key\" $cert.Key) }}");
  ASSERT_TRUE(chain.has_value()) << chain.error().message();
  // Parsing turns the escaped line breaks back into real ones, which the PEM files need.
  json got = json::parse(*chain);
  std::string ca = dir.Write("ca.pem", got["ca"].get<std::string>());
  std::string cert = dir.Write("cert.pem", got["cert"].get<std::string>());
  std::string key = dir.Write("key.pem", got["key"].get<std::string>());
  // Succeeds only if the certificate was signed by the authority written to ca.pem.
  EXPECT_EQ(Shell("openssl verify -CAfile '" + ca + "' '" + cert + "'"), 0);
  EXPECT_EQ(Shell("openssl pkey -noout -in '" + key + "'"), 0);
  // The result is taken from the printed answer: for another host openssl prints "does NOT match",
  // which the pattern does not find, and the status of the pipeline is that of grep.
  EXPECT_EQ(Shell("openssl x509 -noout -in '" + cert +
                  "' -checkhost web.example | grep -q "
                  "'does match'"),
            0);

  // A plain digest has no random part, so it can be compared with the well-known SHA-256 value of
  // "abc" and needs no outside tool.
  auto sums = RenderText("{{ sha256sum \"abc\" }}");
  ASSERT_TRUE(sums.has_value());
  EXPECT_EQ(*sums, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

}  // namespace
}  // namespace vuvedu::applicationset::utils
