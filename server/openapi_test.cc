/*
 * Checks the generated document against the method table it came from, so a new route is covered
 * without a new test. It first compares the fixed header values, then looks up the operation of
 * each route, then follows all references, and last samples two known paths for query parameters
 * and stream answers.
 */
#include "server/openapi.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "server/services.h"

namespace vuvedu::server {
namespace {

using nlohmann::json;

// Walks objects and arrays to any depth and adds the target of each "$ref" to `out`, duplicates
// included.
void CollectRefs(const json& j, std::vector<std::string>& out) {
  if (j.is_object()) {
    for (const auto& [k, v] : j.items()) {
      if (k == "$ref" && v.is_string()) out.push_back(v.get<std::string>());
      CollectRefs(v, out);
    }
  } else if (j.is_array()) {
    for (const auto& v : j) CollectRefs(v, out);
  }
}

// Every REST route of the API is described, with its path variables, its body and its
// answer, and every definition it refers to exists.
TEST(OpenAPITest, DescribesEveryRoute) {
  json doc = json::parse(OpenAPIDocument(APIMethods()));
  EXPECT_EQ(doc["swagger"], "2.0");
  EXPECT_EQ(doc["info"], (json{{"description", "Description of all APIs"},
                               {"title", "Consolidate Services"},
                               {"version", "version not set"}}));
  EXPECT_EQ(doc["consumes"], json::array({"application/json"}));
  EXPECT_EQ(doc["produces"], json::array({"application/json"}));
  // Counts distinct paths, not routes, as verbs share a path entry. It runs before the loop, where
  // operator[] would add an entry for a missing path.
  EXPECT_EQ(doc["paths"].size(), 82u);
  for (const auto& info : APIMethods()) {
    for (size_t i = 0; i < info.RouteCount(); ++i) {
      const auto& rule = info.http[i];
      std::string verb(rule.verb);
      for (char& c : verb) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      SCOPED_TRACE(std::string(info.full_name) + " " + verb + " " + std::string(rule.path));
      const json& op = doc["paths"][std::string(rule.path)][verb];
      // A missing operation shows up as null, since operator[] inserts null for an unknown key.
      ASSERT_TRUE(op.is_object());
      int path_params = 0;
      bool body = false;
      for (const auto& p : op.value("parameters", json::array())) {
        if (p["in"] == "path") ++path_params;
        if (p["in"] == "body") body = true;
      }
      // Each path variable has one opening brace, so counting braces gives the expected number.
      EXPECT_EQ(path_params, std::count(rule.path.begin(), rule.path.end(), '{'));
      EXPECT_EQ(body, !rule.body.empty());
      EXPECT_TRUE(op["responses"].contains("200"));
    }
  }
  std::vector<std::string> refs;
  CollectRefs(doc, refs);
  // Keeps the loop below from passing merely because hardly any references were found.
  EXPECT_GT(refs.size(), 100u);
  for (const auto& ref : refs) {
    ASSERT_TRUE(ref.starts_with("#/definitions/")) << ref;
    // "#/definitions/" is 14 characters long; what follows is the definition's name.
    EXPECT_TRUE(doc["definitions"].contains(ref.substr(14))) << ref;
  }
  // Query parameters take the scalar fields the path does not bind.
  const json& get = doc["paths"]["/api/v1/applications/{name}"]["get"];
  std::vector<std::string> query;
  for (const auto& p : get["parameters"]) {
    if (p["in"] == "query") query.push_back(p["name"]);
  }
  EXPECT_NE(std::find(query.begin(), query.end(), "appNamespace"), query.end());
  // "name" is bound by the path and must not be offered a second time.
  EXPECT_EQ(std::find(query.begin(), query.end(), "name"), query.end());
  // A stream's answer holds its messages under "result".
  EXPECT_TRUE(
      doc["paths"]["/api/v1/stream/applications"]["get"]["responses"]["200"]["schema"]["properties"]
          .contains("result"));
}

}  // namespace
}  // namespace vuvedu::server
