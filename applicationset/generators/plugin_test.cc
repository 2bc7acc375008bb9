// The Plugin generator against a loopback plugin service, with its config map and secret on the
// fake cluster.
#include "applicationset/generators/plugin.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "applicationset/generators/test_appsets.h"
#include "test/env/log_capture.h"
#include "test/fakekube/server.h"
#include "test/loopback/server.h"
#include "util/base64/base64.h"
#include "util/exec/exec.h"

namespace vuvedu::applicationset::generators {
namespace {

using nlohmann::json;
using testing::AppSet;
using testing::Entry;
using ::testing::HasSubstr;

// Runs the generator against a real HTTP exchange: the handler records each request in `seen_` and
// replies with whatever `answer_` holds. A test creates its config map, sets the answer, calls
// Generate, and then checks both the result and the recorded request.
class PluginGeneratorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The server must be started before a test asks for BaseURL(), whose address goes into the
    // config maps.
    ASSERT_TRUE(plugin_.Start());
    // The blanks and the line break around this value are deliberate: the tests expect the header
    // to carry "from-default" without them.
    Secret("vuvedu-secret", {{"plugin.token", "  from-default \n"}});
    Secret("plugin-creds", {{"token", "from-named"}});
  }

  void Secret(const std::string& name, const std::map<std::string, std::string>& data) {
    json encoded = json::object();
    // Secret data is base64 text in the Kubernetes API, while config map data is plain, so only
    // this helper encodes.
    for (const auto& [k, v] : data) encoded[k] = base64::Encode(v);
    kube_.api().Create({{"apiVersion", "v1"},
                        {"kind", "Secret"},
                        {"metadata", {{"name", name}, {"namespace", "vorncd"}}},
                        {"data", encoded}});
  }

  void ConfigMap(const std::string& name, json data) {
    kube_.api().Create({{"apiVersion", "v1"},
                        {"kind", "ConfigMap"},
                        {"metadata", {{"name", name}, {"namespace", "vorncd"}}},
                        {"data", std::move(data)}});
  }

  std::string BaseURL() const { return "http://" + plugin_.address(); }

  // Builds a new generator for each call. `parsed` is a local because GenerateParams takes a
  // pointer to the entry, which has to live through the call.
  errors::Result<std::vector<json>> Generate(std::string_view entry, bool go_template) {
    auto parsed = Entry(entry);
    return NewPluginGenerator(kube_.Client(), "vorncd")
        ->GenerateParams(&parsed, AppSet(go_template), nullptr);
  }

  // What the plugin answers next: a status and a body, or nothing for a while.
  struct Answer {
    int status = 200;
    std::string body;
    bool slow = false;
  };
  struct Seen {
    std::string method, target, content_type, authorization, user_agent;
    json body;
  };

  // Guards `seen_` and `answer_` against the handler, which runs while the test thread waits in
  // Generate. These three members are declared before `plugin_`, so they are destroyed after the
  // server whose handler uses them.
  std::mutex mu_;
  Answer answer_;
  std::vector<Seen> seen_;
  loopback::Server plugin_{[this](const loopback::Request& req, loopback::Conn& conn) {
    Answer answer;
    {
      std::lock_guard lock(mu_);
      auto header = [&](const char* name) {
        auto it = req.headers.find(name);
        return it == req.headers.end() ? std::string() : it->second;
      };
      // Parsing with exceptions off turns an empty or malformed body into a discarded value, so
      // the bodiless curl request below does not throw inside the handler.
      seen_.push_back({req.method, req.target, header("content-type"), header("authorization"),
                       header("user-agent"), json::parse(req.body, nullptr, false)});
      // Copied so that the lock is released before a slow answer starts waiting; otherwise a test
      // could not read `seen_` during the stall.
      answer = answer_;
    }
    // Holds the connection open without writing anything until the server wants to stop, which
    // forces the client to run into its own time limit.
    if (answer.slow) {
      while (!conn.Stopping()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      return;
    }
    conn.Write(loopback::Response(answer.status, "application/json", answer.body));
  }};
  fakekube::Server kube_;
};

// Follows one exchange through both template modes, checking the request sent as well as the sets
// made from the answer.
TEST_F(PluginGeneratorTest, SendsTheInputAndTurnsEachObjectIntoASet) {
  ConfigMap("plugin", {{"baseUrl", BaseURL()}, {"token", "$plugin.token"}});
  answer_.body = R"({"output": {"parameters": [
      {"name": "a", "replicas": 1000000, "nested": {"deep": {"x": true}}, "generator": "mine"},
      {"name": "b", "list": [1, 2]}]}, "ignored": 1})";
  auto flat = Generate(R"(
plugin:
  configMapRef: {name: plugin}
  input: {parameters: {env: prod, sizes: {small: 1}}}
  values: {who: '{{name}}'})",
                       false);
  ASSERT_TRUE(flat) << flat.error().message();
  ASSERT_EQ(flat->size(), 2u);
  const json input = {{"input", {{"parameters", {{"env", "prod"}, {"sizes", {{"small", 1}}}}}}}};
  // The plugin's "generator": "mine" has given way to the input parameters, and 1000000 has become
  // "1e+06" by way of a double.
  EXPECT_EQ((*flat)[0], (json{{"name", "a"},
                              {"replicas", "1e+06"},
                              {"nested.deep.x", "true"},
                              {"generator", input},
                              {"values.who", "a"}}));
  // List items are flattened under their index, so the second item of [1, 2] is "list.1".
  EXPECT_EQ((*flat)[1]["list.1"], "2");

  {
    // The braces around this lock matter: the handler takes the same mutex, so holding it into the
    // next Generate would keep that request from being answered.
    std::lock_guard lock(mu_);
    ASSERT_EQ(seen_.size(), 1u);
    EXPECT_EQ(seen_[0].method, "POST");
    EXPECT_EQ(seen_[0].target, "/api/v1/getparams.execute");
    EXPECT_EQ(seen_[0].content_type, "application/json");
    EXPECT_EQ(seen_[0].authorization, "Bearer from-default");
    EXPECT_EQ(seen_[0].user_agent, "vuvedu-applicationset");
    EXPECT_EQ(seen_[0].body,
              (json{{"applicationSetName", "set"},
                    {"input", {{"parameters", {{"env", "prod"}, {"sizes", {{"small", 1}}}}}}}}));
  }

  // Text-template mode keeps nested maps; no input parameters are sent as an empty input.
  answer_.body = R"({"output": {"parameters": [{"name": "a", "nested": {"deep": {"n": 3}}}]}})";
  auto go = Generate("plugin: {configMapRef: {name: plugin}}", true);
  ASSERT_TRUE(go) << go.error().message();
  ASSERT_EQ(go->size(), 1u);
  EXPECT_EQ((*go)[0]["nested"], (json{{"deep", {{"n", 3.0}}}}));
  // The comparison above cannot show this, because nlohmann::json treats the integer 3 and the
  // double 3.0 as equal.
  EXPECT_TRUE((*go)[0]["nested"]["deep"]["n"].is_number_float());
  // The set has an empty "parameters" object here, while the request body checked below leaves the
  // member out altogether.
  EXPECT_EQ((*go)[0]["generator"], (json{{"input", {{"parameters", json::object()}}}}));
  std::lock_guard lock(mu_);
  EXPECT_EQ(seen_.back().body, (json{{"applicationSetName", "set"}, {"input", json::object()}}));
}

// Covers which secret and key a reference leads to, seen from the bearer token that arrives at the
// plugin.
TEST_F(PluginGeneratorTest, TokenReferences) {
  struct Case {
    const char* token;
    std::string sent;  // the bearer token; empty: the generation fails
    const char* error = "";
    bool warns = false;
  };
  // A reference without a colon is looked up in "vuvedu-secret"; with one, the part before it
  // names the secret. A third part has no effect.
  const Case cases[] = {
      {"$plugin.token", "from-default"},
      {"$plugin-creds:token", "from-named"},
      {"$plugin-creds:token:ignored", "from-named"},
      // A key the secret lacks: the reference itself is sent, with a warning.
      {"$nosuchkey", "$nosuchkey", "", true},
      {"plain", "",
       "error getting plugin from generator: error fetching Secret token: token is empty, or does "
       "not reference a secret key starting with '$': plain"},
      {"$missing:token", "",
       "error getting plugin from generator: error fetching Secret token: error fetching secret "
       "vorncd/missing: "},
  };
  // An empty list is a valid answer with no sets, enough for cases that look only at the request.
  answer_.body = R"({"output": {"parameters": []}})";
  int i = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.token);
    const std::string name = "plugin-" + std::to_string(i++);
    // The trailing slash checks that the URL is joined without doubling it: the target expected
    // below still starts with a single "/".
    ConfigMap(name, {{"baseUrl", BaseURL() + "/"}, {"token", c.token}});
    // Created inside the loop, before Generate, so that the warning is counted for this case
    // alone.
    testenv::LogCapture logs;
    auto out = Generate("plugin: {configMapRef: {name: " + name + "}}", false);
    // A refused reference fails before a request is sent, so `seen_.back()` would belong to an
    // earlier case.
    if (c.sent.empty()) {
      ASSERT_FALSE(out);
      EXPECT_THAT(out.error().message(), ::testing::StartsWith(c.error));
      continue;
    }
    ASSERT_TRUE(out) << out.error().message();
    std::lock_guard lock(mu_);
    EXPECT_EQ(seen_.back().authorization, "Bearer " + c.sent);
    EXPECT_EQ(seen_.back().target, "/api/v1/getparams.execute");
    EXPECT_EQ(logs.Count("secret key does not exist in secret"), c.warns ? 1u : 0u);
  }
}

// Goes through the config map failures first, which need no answer from the plugin, and then the
// effect of the time limit.
TEST_F(PluginGeneratorTest, ConfigMapChecksAndTheTimeLimit) {
  ConfigMap("no-url", {{"token", "$plugin.token"}});
  ConfigMap("no-token", {{"baseUrl", BaseURL()}});
  ConfigMap("bad-timeout",
            {{"baseUrl", BaseURL()}, {"token", "$plugin.token"}, {"requestTimeout", "soon"}});
  ConfigMap("zero-timeout",
            {{"baseUrl", BaseURL()}, {"token", "$plugin.token"}, {"requestTimeout", "0"}});
  ConfigMap("short-timeout",
            {{"baseUrl", BaseURL()}, {"token", "$plugin.token"}, {"requestTimeout", "1"}});
  struct Case {
    const char* config_map;
    const char* error;
  };
  // The first error is given only up to the part that comes from the cluster read itself.
  const Case cases[] = {
      {"nothere", "error getting plugin from generator: error fetching ConfigMap: "},
      {"no-url",
       "error getting plugin from generator: error fetching ConfigMap: baseUrl not found in "
       "ConfigMap"},
      {"no-token",
       "error getting plugin from generator: error fetching ConfigMap: token not found in "
       "ConfigMap"},
      {"bad-timeout",
       "error getting plugin from generator: error set requestTimeout : parsing \"soon\": invalid "
       "syntax"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.config_map);
    auto out = Generate(std::string("plugin: {configMapRef: {name: ") + c.config_map + "}}", false);
    ASSERT_FALSE(out);
    EXPECT_THAT(out.error().message(), ::testing::StartsWith(c.error));
  }
  // 0 keeps the default limit: an answer comes.
  answer_.body = "";
  auto empty = Generate("plugin: {configMapRef: {name: zero-timeout}}", false);
  // An empty body with status 200 counts as success with no sets.
  ASSERT_TRUE(empty) << empty.error().message();
  EXPECT_TRUE(empty->empty());

  answer_.slow = true;
  const auto started = std::chrono::steady_clock::now();
  auto slow = Generate("plugin: {configMapRef: {name: short-timeout}}", false);
  ASSERT_FALSE(slow);
  EXPECT_THAT(slow.error().message(), ::testing::StartsWith("error listing params: error get api "
                                                            "'set': "));
  // The configured limit is 1 second and the default 30, so finishing within 10 shows that the
  // configured one was applied, with room for a slow machine.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
}

TEST_F(PluginGeneratorTest, ErrorAnswers) {
  ConfigMap("plugin", {{"baseUrl", BaseURL()}, {"token", "$plugin.token"}});
  struct Case {
    int status;
    const char* body;
    const char* error;
  };
  // A JSON error body contributes only its "message", while other text is quoted as it is. Status
  // 200 does not help an answer that is malformed or whose list holds something other than
  // objects.
  const Case cases[] = {
      {404, R"({"message": "no such generator"})",
       "error listing params: error get api 'set': API error with status code 404: no such "
       "generator"},
      {500, "plain failure",
       "error listing params: error get api 'set': API error with status "
       "code 500: plain failure"},
      {200, "{not json", "error listing params: error get api 'set': "},
      {200, R"({"output": {"parameters": [1]}})",
       "error listing params: error get api 'set': the answer's output.parameters is not a list "
       "of objects"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    // Assigning a whole Answer also puts `slow` back to false.
    answer_ = {.status = c.status, .body = c.body};
    auto out = Generate("plugin: {configMapRef: {name: plugin}}", false);
    ASSERT_FALSE(out);
    EXPECT_THAT(out.error().message(), ::testing::StartsWith(c.error));
    // The same answer as a real client sees it.
    auto seen = exec::Run({.program = "curl",
                           .args = {"-s", "-o", "/dev/null", "-w", "%{http_code}", "-X", "POST",
                                    BaseURL() + "/api/v1/getparams.execute"}});
    ASSERT_TRUE(seen) << seen.error().message();
    EXPECT_EQ(*seen, std::to_string(c.status));
  }
  auto generator = NewPluginGenerator(kube_.Client(), "vorncd");
  EXPECT_EQ(generator->GetRequeueAfter(Entry("plugin: {configMapRef: {name: p}}")),
            std::chrono::minutes(30));
  // An explicit 0 must not fall back to the 30 minutes used when the field is absent.
  EXPECT_EQ(generator->GetRequeueAfter(
                Entry("plugin: {configMapRef: {name: p}, requeueAfterSeconds: 0}")),
            duration::Duration(0));
}

}  // namespace
}  // namespace vuvedu::applicationset::generators
