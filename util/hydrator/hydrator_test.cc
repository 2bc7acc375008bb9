/*
 * Checks the filter on a plain map, then rendering with the real library: the removed functions
 * are gone and others still work.
 */
#include "util/hydrator/hydrator.h"

#include <gtest/gtest.h>

#include <map>
#include <nlohmann/json.hpp>

namespace vuvedu::hydrator {
namespace {

TEST(TemplateFunctions, DropsEnvironmentAndHostLookups) {
  // "Env" differs from "env" in case alone and must survive, since names are erased by exact
  // match.
  const std::map<std::string, int> generic = {
      {"env", 1}, {"expandenv", 2}, {"getHostByName", 3}, {"upper", 4}, {"Env", 5}};
  EXPECT_EQ(TemplateFunctions(generic), (std::map<std::string, int>{{"Env", 5}, {"upper", 4}}));
}

TEST(RenderTemplate, RendersWithTheLibraryButNotTheEnvironment) {
  const nlohmann::json data = {
      {"metadata", {{"drySha", "abcdef0123"}, {"subject", "Bump"}, {"author", "Ann"}}}};
  auto message =
      RenderTemplate("commit-message",
                     "{{ .metadata.drySha | trunc 7 }}: {{ .metadata.subject | upper }}\n"
                     "{{- if .metadata.author }}\nCo-authored-by: {{ .metadata.author }}{{ end }}",
                     data);
  ASSERT_TRUE(message.has_value()) << message.error().message();
  // trunc 7 cuts "abcdef0123" to "abcdef0". The "{{-" trims the newline before the if, so the one
  // inside its body is the line break that remains.
  EXPECT_EQ(*message, "abcdef0: BUMP\nCo-authored-by: Ann");

  for (const char* call :
       {"{{ env \"HOME\" }}", "{{ expandenv \"$HOME\" }}", "{{ getHostByName \"localhost\" }}"}) {
    // The refusal comes from parsing, before the data is looked at.
    auto refused = RenderTemplate("commit-message", call, data);
    ASSERT_FALSE(refused.has_value()) << call;
    EXPECT_NE(refused.error().message().find("not defined"), std::string::npos)
        << refused.error().message();
  }
  EXPECT_FALSE(Functions()->contains("env"));
  EXPECT_TRUE(Functions()->contains("trunc"));
}

}  // namespace
}  // namespace vuvedu::hydrator
