/*
 * Runs the enforcer through its public calls and compares what it allows, caches, logs and reports
 * with fixed expectations. Most tests start from ServerEnforcer, hand over policy texts directly
 * and then check rows of requests through ExpectDecisions or single Enforce calls. No enforcer is
 * shared between tests, but inside a test the steps build on each other: a policy, default role or
 * match mode stays in force until the next call that sets it. Log expectations count what a
 * LogCapture has seen since it was created, so where it is created decides which messages count.
 */
#include "util/rbac/enforcer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <ctime>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "test/env/log_capture.h"
#include "util/rbac/builtin.h"
#include "util/rbac/rbac.h"

namespace vuvedu::rbac {
namespace {

using testenv::LogCapture;

// One check with the answer expected of it. The four strings go to Enforce in the order subject,
// resource, action, object.
struct Request {
  std::string subject;
  std::string resource;
  std::string action;
  std::string object;
  bool allowed;
};

// Names the failing row in a trace, since the comparison in ExpectDecisions sits on one source
// line for all rows. The expected answer is left out.
std::string Describe(const Request& r) {
  return r.subject + " " + r.resource + " " + r.action + " " + r.object;
}

// An enforcer as the server sets one up: enforcement on and the built-in policy.
std::shared_ptr<Enforcer> ServerEnforcer() {
  // The client is null because policies come in through the setters here; only RunPolicyLoader
  // would need one, and it fails without it.
  auto enf = NewEnforcer(nullptr, "vorncd", kConfigMapName);
  enf->EnableEnforce(true);
  // EXPECT and not ASSERT: the fatal form returns without a value, which does not compile in a
  // function that returns one.
  EXPECT_TRUE(enf->SetBuiltinPolicy(std::string(BuiltinPolicyCSV())));
  return enf;
}

// Checks the enforcer as it stands at the time of the call, so a test can change a setting and
// call this again. A wrong row does not stop the rows after it.
void ExpectDecisions(const Enforcer& enf, const std::vector<Request>& requests) {
  for (const auto& r : requests) {
    SCOPED_TRACE(Describe(r));
    EXPECT_EQ(enf.Enforce(r.subject, r.resource, r.action, r.object), r.allowed);
  }
}

// The admin rights are broad but not unlimited: accounts may be updated but not deleted, and
// updating gpgkeys or invoking extensions is refused. Actions with slashes, such as
// action/apps/Deployment/restart, are single values to match. A role name can itself be the
// subject, so the roles are checked without binding a user to them.
TEST(EnforcerTest, BuiltinPolicy) {
  auto enf = ServerEnforcer();
  ExpectDecisions(
      *enf, {
                {"admin", "applications", "delete", "default/app", true},
                {"admin", "applications", "action/apps/Deployment/restart", "default/ns/app", true},
                {"admin", "applications", "update/apps/Deployment/ns/web", "p/a", true},
                {"admin", "exec", "create", "default/app", true},
                {"admin", "accounts", "update", "alice", true},
                {"admin", "accounts", "delete", "alice", false},
                {"admin", "gpgkeys", "update", "", false},
                {"admin", "logs", "get", "default/app", true},
                {"admin", "extensions", "invoke", "metrics", false},
                {"role:readonly", "clusters", "get", "https://kube", true},
                {"role:readonly", "certificates", "get", "", true},
                {"role:readonly", "applications", "sync", "default/app", false},
                {"role:admin", "projects", "delete", "team", true},
                {"role:admin", "repositories", "get", "https://git", true},
                {"alice", "applications", "get", "default/app", false},
                {"", "applications", "get", "default/app", false},
            });
  // No subject at all (an anonymous request) is the empty subject.
  EXPECT_FALSE(enf->Enforce(Value(), "applications", "get", "default/app"));
  // A call with no values is denied; EnforcementOff expects the same even when nothing is
  // enforced.
  EXPECT_FALSE(enf->Enforce());
}

// One text mixes plain rules, comment lines with and without indentation, a blank line and a chain
// of roles. bob gets any/app through role:team and then role:readonly, whose rights come from the
// built-in policy, while his sync right covers only projects starting with "team-".
TEST(EnforcerTest, UserPolicyAndDefaultRole) {
  auto enf = ServerEnforcer();
  ASSERT_TRUE(enf->SetUserPolicy(R"(p, alice, applications, get, default/*, allow
p, alice, applications, get, default/secret, deny
  # p, alice, applications, delete, */*, allow
# p, alice, clusters, get, *, allow

g, bob, role:team
g, role:team, role:readonly
p, role:team, applications, sync, team-*/*, allow
p, anon, applications, get, */*, deny
)"));
  ExpectDecisions(*enf, {
                            {"alice", "applications", "get", "default/app", true},
                            // "*" crosses "/" in glob mode
                            {"alice", "applications", "get", "default/other-namespace/app", true},
                            {"alice", "applications", "get", "default/secret", false},  // deny wins
                            {"alice", "applications", "delete", "default/app", false},  // commented
                            {"alice", "clusters", "get", "https://kube", false},
                            {"bob", "applications", "get", "any/app", true},  // through two roles
                            {"bob", "applications", "sync", "team-a/app", true},
                            {"bob", "applications", "sync", "other/app", false},
                            {"anon", "applications", "get", "default/app", false},
                        });

  // Changes the running enforcer without loading a policy again; the answers have to follow at
  // once.
  enf->SetDefaultRole("role:readonly");
  ExpectDecisions(*enf,
                  {
                      // The default role is tried first: a deny of the subject cannot undo it.
                      {"anon", "applications", "get", "default/app", true},
                      {"alice", "applications", "get", "default/secret", true},
                      {"anyone", "projects", "get", "team", true},
                      {"anyone", "projects", "delete", "team", false},
                  });
  // The default role also serves requests without a subject. Setting it to the empty string takes
  // that right away again.
  EXPECT_TRUE(enf->Enforce(Value(), "applications", "get", "default/app"));
  enf->SetDefaultRole("");
  EXPECT_FALSE(enf->Enforce(Value(), "applications", "get", "default/app"));
}

// The rules each try one glob form. "?" stands for exactly one character, so team-ab/app fails;
// "{dev,qa}" lists alternatives, and "[x-z]*" accepts yes/web because y lies in the range but
// refuses no/web.
TEST(EnforcerTest, GlobPatterns) {
  // EnableEnforce is not called, so the denials below also show that a new Enforcer enforces from
  // the start.
  auto enf = std::make_unique<Enforcer>(nullptr, "vorncd", kConfigMapName);
  // The braces rule is quoted because its comma would otherwise split the CSV field. The last rule
  // has an unclosed bracket, and the text must load all the same: patterns are not checked at this
  // point.
  ASSERT_TRUE(enf->SetUserPolicy(R"(p, u, applications, get, team-?/app, allow
p, u, applications, get, "{dev,qa}/*", allow
p, u, applications, get, [x-z]*/web, allow
p, u, applications, get, [broken, allow)"));
  ExpectDecisions(*enf, {
                            {"u", "applications", "get", "team-a/app", true},
                            {"u", "applications", "get", "team-ab/app", false},
                            {"u", "applications", "get", "qa/a/b", true},
                            {"u", "applications", "get", "prod/a", false},
                            {"u", "applications", "get", "yes/web", true},
                            {"u", "applications", "get", "no/web", false},
                        });
  LogCapture logs;
  // A pattern that does not compile matches nothing, not even the identical text. The capture
  // begins after the table above, so the one message counted belongs to this check.
  EXPECT_FALSE(enf->Enforce("u", "applications", "get", "[broken"));
  EXPECT_EQ(logs.Count("failed to compile pattern [broken due to error"), 1u);
}

// Runs one policy under three mode strings, so differing answers come from the way patterns are
// read and not from the rules.
TEST(EnforcerTest, RegexMode) {
  struct Case {
    std::string mode;
    std::vector<Request> requests;
  };
  // The get rule has no anchors and the sync rule has both. In regex mode default/app-prod
  // therefore passes for get, where the pattern is found inside it, and fails for sync.
  const std::string policy = R"(p, u, applications, get, default/app, allow
p, u, applications, sync, ^default/app$, allow
g, admin2, role:admin)";
  const Case cases[] = {
      // Only exactly "regex" selects regular expressions.
      {"Regex",
       {{"u", "applications", "get", "default/app-prod", false},
        {"admin2", "applications", "delete", "x/y", true}}},
      {"glob", {{"u", "applications", "get", "default/app", true}}},
      {"regex",
       {{"u", "applications", "get", "default/app", true},
        // unanchored: searched anywhere in the value
        {"u", "applications", "get", "default/app-prod", true},
        {"u", "applications", "get", "x-default/app", true},
        {"u", "applications", "sync", "default/app", true},
        {"u", "applications", "sync", "default/app-prod", false},
        // the built-in objects "*" and "*/*" are no expressions: those rules deny
        {"admin2", "applications", "delete", "x/y", false},
        {"admin", "clusters", "get", "https://kube", false}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    auto enf = ServerEnforcer();
    // The mode is set before the policy, in the same order as ApplyConfigMap does it.
    enf->SetMatchMode(c.mode);
    ASSERT_TRUE(enf->SetUserPolicy(policy));
    ExpectDecisions(*enf, c.requests);
  }
}

TEST(EnforcerTest, RegexModeWarnsOncePerPolicy) {
  auto enf = ServerEnforcer();
  // Created before the mode changes, so that warnings raised at any later step are counted,
  // whether by a setter or by the first check.
  LogCapture logs;
  enf->SetMatchMode("regex");
  ASSERT_TRUE(
      enf->SetUserPolicy("p, u, applications, get, ^team-a/.*$, allow\n"
                         "p, u, applications, get, default/app, allow"));
  enf->Enforce("u", "applications", "get", "default/app");
  enf->EnableLog(false);  // rebuilds the instance with the same texts
  enf->Enforce("u", "applications", "get", "default/app");
  EXPECT_EQ(logs.Count("the user-defined RBAC policy is matched in regex mode"), 1u);
  // The warning lists unanchored patterns, with repeats given once: applications and get stand in
  // both rules, default/app in the second. The anchored ^team-a/.*$ does not appear between them.
  EXPECT_NE(logs.Text().find("match anywhere in a value: applications, get, default/app"),
            std::string::npos)
      << logs.Text();
  // The built-in policy is warned about too (its resources and actions are unanchored).
  EXPECT_EQ(logs.Count("the built-in RBAC policy is matched in regex mode"), 1u);

  // A new text is warned about again, raising the count to 2: its object is anchored, but
  // applications and get are not.
  ASSERT_TRUE(enf->SetUserPolicy("p, u, applications, get, ^default/app$, allow"));
  EXPECT_EQ(logs.Count("the user-defined RBAC policy is matched in regex mode"), 2u);
  // Here every pattern is anchored at both ends, so there is nothing to warn about and the count
  // stays at 2.
  ASSERT_TRUE(enf->SetUserPolicy("p, u, ^applications$, ^get$, ^default/app$, allow"));
  EXPECT_EQ(logs.Count("the user-defined RBAC policy is matched in regex mode"), 2u);

  // Project policies: one warning per project policy text.
  enf->EnforceRuntimePolicy("p1", "p, proj:p1:r, applications, get, p1/.*, allow",
                            std::vector<Value>{"x", "applications", "get", "p1/a"});
  // Same project and same text as the call before, so no second warning is due. Subject x has no
  // rule; the calls are made for the warning and their answers are dropped.
  enf->EnforceRuntimePolicy("p1", "p, proj:p1:r, applications, get, p1/.*, allow",
                            std::vector<Value>{"x", "applications", "get", "p1/a"});
  EXPECT_EQ(logs.Count("the RBAC policy of project 'p1' is matched in regex mode"), 1u);
}

// Each broken text takes one enforcer through a good policy, the broken one, enforcement off and
// on, a repaired policy and finally a broken built-in policy. Every stage relies on the state the
// stage before it left, so the steps cannot be reordered freely.
TEST(EnforcerTest, BadPolicyTexts) {
  struct Case {
    std::string policy;
    std::string error;
  };
  // A p line takes six fields and a g line three: the first case has five, the second four. q and
  // p2 are unknown line types, although p2 has as many fields as a p line. The message quotes the
  // line without its outer spaces. The last case already fails as CSV, where fields count from 1
  // and the quote opens in the third.
  const Case cases[] = {
      {"p, alice, applications, get, allow",
       "invalid RBAC policy: p, alice, applications, get, allow"},
      {"g, alice, role:x, extra", "invalid RBAC policy: g, alice, role:x, extra"},
      {"  q, alice, role:x  ", "invalid RBAC policy: q, alice, role:x"},
      {"p2, a, b, c, d, allow", "invalid RBAC policy: p2, a, b, c, d, allow"},
      {"p, a, \"b, c, d, allow",
       "csv record \"p, a, \\\"b, c, d, allow\": no closing quote in field 3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.policy);
    auto enf = ServerEnforcer();
    // With this role the empty subject could normally get applications, so its denial below shows
    // that the block covers the default role too.
    enf->SetDefaultRole("role:readonly");
    ASSERT_TRUE(enf->SetUserPolicy("p, alice, applications, delete, */*, allow"));
    // bob's valid line comes before the broken one; his denial below shows that a text is taken as
    // a whole or not at all.
    auto set = enf->SetUserPolicy("p, bob, applications, get, */*, allow\n" + c.policy);
    ASSERT_FALSE(set);
    EXPECT_EQ(set.error().message(), c.error);
    // The text is stored and nothing is allowed while it does not load: not the rights it took
    // away, not its good lines, not the built-in policy, not the default role, not a project's
    // own roles.
    auto project_role = [&] {
      // The project text is valid by itself and grants exactly this request. The answer therefore
      // turns on whether the user policy loads: false with the broken text, true after the repair.
      return enf->EnforceRuntimePolicy(
          "p1", "p, proj:p1:r, applications, get, p1/*, allow",
          std::vector<Value>{"proj:p1:r", "applications", "get", "p1/a"});
    };
    EXPECT_FALSE(enf->Enforce("alice", "applications", "delete", "a/b"));
    EXPECT_FALSE(enf->Enforce("bob", "applications", "get", "a/b"));
    EXPECT_FALSE(enf->Enforce("admin", "applications", "get", "a/b"));
    EXPECT_FALSE(enf->Enforce("", "applications", "get", "a/b"));
    EXPECT_FALSE(project_role());
    // LoadPolicy gets no text, so the same error here shows that the rejected one was kept.
    auto loaded = enf->LoadPolicy();
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error().message(), c.error);

    // With enforcement off the stored policy decides nothing.
    enf->EnableEnforce(false);
    EXPECT_TRUE(enf->Enforce("bob", "applications", "get", "a/b"));
    enf->EnableEnforce(true);
    // The broken text is still stored, so switching enforcement on again brings the denial back.
    EXPECT_FALSE(enf->Enforce("bob", "applications", "get", "a/b"));

    // A policy that loads ends the denial.
    ASSERT_TRUE(enf->SetUserPolicy("p, bob, applications, get, */*, allow"));
    EXPECT_TRUE(enf->Enforce("bob", "applications", "get", "a/b"));
    // alice's right stood in the text before the broken one. A repair puts the new text in force
    // and does not bring back the older one.
    EXPECT_FALSE(enf->Enforce("alice", "applications", "delete", "a/b"));
    EXPECT_TRUE(project_role());
    EXPECT_TRUE(enf->LoadPolicy());

    // A broken built-in policy blocks just as much: bob is denied although his own policy still
    // loads.
    auto builtin = enf->SetBuiltinPolicy(c.policy);
    ASSERT_FALSE(builtin);
    EXPECT_EQ(builtin.error().message(), c.error);
    EXPECT_FALSE(enf->Enforce("admin", "applications", "get", "a/b"));
    EXPECT_FALSE(enf->Enforce("bob", "applications", "get", "a/b"));
  }
}

// policy.csv comes first although policy.a.csv sorts before it, then the policy.<name>.csv keys in
// key order, each after a newline. Without policy.csv that newline still leads the result, as in
// "\nteam". Other keys, such as policy.csv.bak and other.csv, add nothing.
TEST(EnforcerTest, PolicyCSVJoinsKeysInOrder) {
  struct Case {
    std::map<std::string, std::string> data;
    std::string policy;
  };
  const Case cases[] = {
      {{}, ""},
      {{{"policy.csv", "main"}}, "main"},
      {{{"policy.team.csv", "team"}}, "\nteam"},
      {{{"policy.b.csv", "b"}, {"policy.csv", "main"}, {"policy.a.csv", "a"}}, "main\na\nb"},
      {{{"policy.default", "role:readonly"},
        {"policy.csv.bak", "x"},
        {"scopes", "[a]"},
        {"other.csv", "y"},
        {"policy.x.csv", "x"}},
       "\nx"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(PolicyCSV(c.data), c.policy);
  }
}

// Reuse is judged by pointer: an equal pointer means the cached instance was returned, a different
// one that it was built again.
TEST(EnforcerTest, InstanceCache) {
  auto enf = ServerEnforcer();
  auto now = Enforcer::Clock::now();
  // The lambda reads now by reference, so adding to now moves the enforcer's time without waiting.
  // It is set before the first instance is built, so every age here is measured with it.
  enf->SetClockForTesting([&] { return now; });

  // An empty project name and an empty policy give the global instance, without any project's
  // rules.
  auto global = enf->CreateEnforcerWithRuntimePolicy("", "");
  ASSERT_TRUE(global);
  EXPECT_EQ(enf->CreateEnforcerWithRuntimePolicy("", ""), global);

  const std::string p1 = "p, proj:p1:dev, applications, sync, p1/*, allow";
  auto project = enf->CreateEnforcerWithRuntimePolicy("p1", p1);
  ASSERT_TRUE(project);
  EXPECT_NE(project, global);
  EXPECT_EQ(enf->CreateEnforcerWithRuntimePolicy("p1", p1), project);
  std::string_view request[] = {"proj:p1:dev", "applications", "sync", "p1/app"};
  EXPECT_EQ(project->Enforce(request), true);
  // The rule for proj:p1:dev exists only in p1's instance, so the global one refuses the same
  // request.
  EXPECT_EQ(global->Enforce(request), false);

  // A changed project policy replaces that project's instance only.
  auto changed = enf->CreateEnforcerWithRuntimePolicy("p1", p1 + "\n");
  // The added newline changes no rule, yet a new instance is expected: texts are compared as
  // written, not by their meaning.
  EXPECT_NE(changed, project);
  EXPECT_EQ(enf->CreateEnforcerWithRuntimePolicy("", ""), global);

  // Every setting change empties the cache.
  for (const auto& change : std::vector<std::function<void()>>{
           [&] { enf->EnableLog(false); },
           [&] { enf->EnableEnforce(true); },
           [&] { enf->SetMatchMode("glob"); },
           [&] { ASSERT_TRUE(enf->SetUserPolicy("")); },
           [&] { ASSERT_TRUE(enf->SetBuiltinPolicy(std::string(BuiltinPolicyCSV()))); },
       }) {
    // Fetched anew in each round, because the previous change dropped the last one. Some changes
    // repeat what already holds, such as EnableEnforce(true) or the same built-in text, and must
    // still empty the cache.
    auto before = enf->CreateEnforcerWithRuntimePolicy("p1", p1);
    change();
    EXPECT_NE(enf->CreateEnforcerWithRuntimePolicy("p1", p1), before);
  }

  // Instances live an hour.
  auto cached = enf->CreateEnforcerWithRuntimePolicy("p1", p1);
  now += std::chrono::minutes(59);
  EXPECT_EQ(enf->CreateEnforcerWithRuntimePolicy("p1", p1), cached);
  // The instance is now 61 minutes old and has to go. The hit at 59 minutes did not extend its
  // life; otherwise its age would be only 2 minutes.
  now += std::chrono::minutes(2);
  EXPECT_NE(enf->CreateEnforcerWithRuntimePolicy("p1", p1), cached);

  // The lock-free path of checks sees the same changes.
  ASSERT_TRUE(enf->SetUserPolicy("p, carol, clusters, get, *, allow"));
  // Uses the fast path once with a right that the next line removes. If the change did not reach
  // that path, carol would still be allowed afterwards.
  EXPECT_TRUE(enf->Enforce("carol", "clusters", "get", "https://kube"));
  ASSERT_TRUE(enf->SetUserPolicy(""));
  EXPECT_FALSE(enf->Enforce("carol", "clusters", "get", "https://kube"));
}

// A broken project text blocks nothing, unlike the broken user and built-in texts in
// BadPolicyTexts: the check falls back to the global instance, where admin has the right.
TEST(EnforcerTest, BadProjectPolicyFallsBackToGlobal) {
  auto enf = ServerEnforcer();
  LogCapture logs;
  // Has four fields where a p line needs six, so it does not load.
  const std::string bad = "p, proj:p1:dev, applications, sync";
  std::vector<Value> admin_get = {"admin", "applications", "get", "p1/app"};
  EXPECT_TRUE(enf->EnforceRuntimePolicy("p1", bad, admin_get));
  // Repeats the same project and text; the failure is expected in the log once, not once per
  // check.
  EXPECT_TRUE(enf->EnforceRuntimePolicy("p1", bad, admin_get));
  EXPECT_EQ(logs.Count("Failed to load project 'p1' policy"), 1u) << logs.Text();
}

// Shows that the policy is not consulted when enforcement is off: nobody has no rule yet may
// delete a cluster, and a request without a subject passes. Only the call without values stays
// denied.
TEST(EnforcerTest, EnforcementOff) {
  auto enf = std::make_unique<Enforcer>(nullptr, "vorncd", kConfigMapName);
  enf->EnableEnforce(false);
  ASSERT_TRUE(enf->SetBuiltinPolicy(std::string(BuiltinPolicyCSV())));
  EXPECT_TRUE(enf->Enforce("nobody", "clusters", "delete", "x"));
  EXPECT_TRUE(enf->Enforce(Value(), "applications", "get", "p/a"));
  EXPECT_FALSE(enf->Enforce());
}

TEST(EnforcerTest, DenialText) {
  // The expected iat texts are in UTC, so the local zone is fixed first, and tzset makes the C
  // library take it up. The setting holds for the whole process, including tests that run later in
  // it.
  setenv("TZ", "UTC", 1);
  tzset();
  auto enf = ServerEnforcer();
  const auto alice = nlohmann::json::parse(R"({"sub": "alice", "iat": 1767607200})");
  const auto no_iat = nlohmann::json::parse(R"({"sub": "alice"})");
  // federated_claims.user_id takes precedence over sub, so the message names bob and not x. An iat
  // of 0 is a real time and is printed as 1970, not treated as missing.
  const auto federated =
      nlohmann::json::parse(R"({"sub": "x", "federated_claims": {"user_id": "bob"}, "iat": 0})");
  // Has no sub, and its iat is no number, so the message leaves both out.
  const auto anonymous = nlohmann::json::parse(R"({"iat": "soon"})");
  struct Case {
    std::vector<Value> values;
    std::string message;  // empty: allowed
  };
  // The message lists the values after the subject. A plain text subject is not named, while
  // claims add their sub and, where it can be read, their iat. Without values only the fixed words
  // remain.
  const Case cases[] = {
      {{}, "permission denied"},
      {{"alice", "applications", "get", "default/guestbook"},
       "permission denied: applications, get, default/guestbook"},
      {{Value::Claims(alice), "applications", "get", "default/guestbook"},
       "permission denied: applications, get, default/guestbook, sub: alice, iat: "
       "2026-01-05T10:00:00Z"},
      {{Value::Claims(no_iat), "applications", "get", "default/guestbook"},
       "permission denied: applications, get, default/guestbook, sub: alice"},
      {{Value::Claims(federated), "clusters", "get", "https://kube"},
       "permission denied: clusters, get, https://kube, sub: bob, iat: 1970-01-01T00:00:00Z"},
      {{Value::Claims(anonymous), "clusters", "get", "https://kube"},
       "permission denied: clusters, get, https://kube"},
      {{"admin", "clusters", "get", "https://kube"}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    auto err = enf->EnforceErr(c.values);
    if (c.message.empty()) {
      EXPECT_TRUE(err);
      continue;
    }
    ASSERT_FALSE(err);
    EXPECT_EQ(err.error().message(), c.message);
    // The code lets a caller recognise a refusal without reading the message.
    EXPECT_EQ(errors::CodeOf(err.error()), errors::Code::kPermissionDenied);
  }
}

TEST(EnforcerTest, ClaimsFunction) {
  auto enf = ServerEnforcer();
  const auto claims = nlohmann::json::parse(R"({"sub": "alice"})");
  // Without a function, claims are checked as the empty subject.
  ASSERT_TRUE(enf->SetUserPolicy("p, , projects, get, open, allow"));
  // The rule's subject field is empty, which is what matches here; the sub alice plays no part
  // until a function is set.
  EXPECT_TRUE(enf->Enforce(Value::Claims(claims), "projects", "get", "open"));
  EXPECT_FALSE(enf->Enforce(Value::Claims(claims), "projects", "get", "closed"));

  std::vector<std::string> seen;
  // The function is asked first, and its refusal is not final. "closed" passes on its answer
  // alone; "open" is refused by it and then allowed by the rule for the empty subject; "other"
  // fails both ways. values[3] is the object.
  enf->SetClaimsEnforcerFunc([&](const nlohmann::json& c, std::span<const Value> values) {
    seen.push_back(c.value("sub", "") + " " + values[3].String());
    return values[3].text() == "closed";
  });
  EXPECT_TRUE(enf->Enforce(Value::Claims(claims), "projects", "get", "closed"));
  EXPECT_TRUE(enf->Enforce(Value::Claims(claims), "projects", "get", "open"));  // then ""
  EXPECT_FALSE(enf->Enforce(Value::Claims(claims), "projects", "get", "other"));
  // One entry per check, in call order: the second try as the empty subject does not go through
  // the function again.
  EXPECT_EQ(seen, (std::vector<std::string>{"alice closed", "alice open", "alice other"}));
}

TEST(EnforcerTest, ValidatePolicy) {
  EXPECT_TRUE(ValidatePolicy(BuiltinPolicyCSV()));
  EXPECT_TRUE(ValidatePolicy(""));
  // Both lines have too few or too many fields for their type or name no role, and the message
  // quotes the whole text, unlike SetUserPolicy, which quotes the offending line.
  auto bad = ValidatePolicy("p, a, b\ng, c, d");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "policy syntax error: p, a, b\ng, c, d");

  LogCapture logs;
  // A group line may name a role without rules: that is logged and the text still counts as valid.
  // role:y has a p line, so only role:x and role:z are reported.
  EXPECT_TRUE(
      ValidatePolicy("g, alice, role:x\ng, bob, role:y\np, role:y, clusters, get, *, allow\n"
                     "g, carol, role:z"));
  EXPECT_NE(logs.Text().find("user defined roles not found in policies: role:x,role:z"),
            std::string::npos)
      << logs.Text();
}

// What the offline RBAC commands do with the enforcer: policies handed over directly, the
// default role and match mode from the config map or the flags, no config map watch.
TEST(EnforcerTest, OfflineChecks) {
  struct Case {
    bool builtin;
    std::string user_policy;
    std::string default_role;
    std::string match_mode;
    Request request;
  };
  const std::string other_role = "p, role:user, clusters, get, *, allow";
  // The clusters rule of role:user has no bearing on these requests; the rows turn on the other
  // settings. role:admin may delete with the built-in policy and not without it, and someone
  // passes through the default role alone.
  const Case cases[] = {
      {true, other_role, "", "", {"role:admin", "applications", "delete", "default/app", true}},
      {true, other_role, "", "", {"role:readonly", "applications", "delete", "default/app", false}},
      // "apps" given without an object becomes applications with "*/*"
      {true, other_role, "", "", {"admin", "applications", "get", "*/*", true}},
      {false, other_role, "", "", {"role:admin", "applications", "delete", "default/app", false}},
      {false,
       other_role,
       "",
       "",
       {"role:readonly", "applications", "delete", "default/app", false}},
      {true, other_role, "role:readonly", "", {"someone", "applications", "get", "*/*", true}},
      {true,
       "p, role:user, applications, get, ^team/, allow",
       "",
       "regex",
       {"role:user", "applications", "get", "team/app", true}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(Describe(c.request));
    Enforcer enf(nullptr, "vuvedu", kConfigMapName);
    enf.SetDefaultRole(c.default_role);
    // Most rows pass an empty mode, which works as glob; ApplyConfigMap passes the same when the
    // config map lacks the key.
    enf.SetMatchMode(c.match_mode);
    if (c.builtin) {
      ASSERT_TRUE(enf.SetBuiltinPolicy(std::string(BuiltinPolicyCSV())));
    }
    // ValidatePolicy is not told the match mode, so the text with ^team/ has to pass here as well.
    ASSERT_TRUE(ValidatePolicy(c.user_policy));
    ASSERT_TRUE(enf.SetUserPolicy(c.user_policy));
    EXPECT_EQ(
        enf.Enforce(c.request.subject, c.request.resource, c.request.action, c.request.object),
        c.request.allowed);
  }
  // validate: the answer for an invalid file.
  auto invalid = ValidatePolicy("p, role:user, clusters, get, *");
  ASSERT_FALSE(invalid);
  EXPECT_EQ(invalid.error().message(), "policy syntax error: p, role:user, clusters, get, *");
}

// Checks on many threads while settings change: each answer is one of the two policies'.
TEST(EnforcerTest, ConcurrentChecksAndChanges) {
  auto enf = ServerEnforcer();
  // Both texts let u get clusters, so a denial of that request could only come from a state
  // between the two. They differ in delete alone.
  const std::string a = "p, u, clusters, get, *, allow";
  const std::string b = "p, u, clusters, get, *, allow\np, u, clusters, delete, *, allow";
  ASSERT_TRUE(enf->SetUserPolicy(a));
  std::atomic<bool> stop = false;
  std::atomic<int> wrong = 0;
  std::vector<std::jthread> checkers;
  for (int t = 0; t < 4; ++t) {
    // t is captured by value because the loop goes on changing it while the threads start. Each
    // thread uses its own project, so project instances are built while the setters keep emptying
    // the cache.
    checkers.emplace_back([&, t] {
      const std::string project = "p" + std::to_string(t);
      const std::string policy =
          "p, proj:" + project + ":r, applications, get, " + project + "/*, allow";
      while (!stop) {
        if (!enf->Enforce("u", "clusters", "get", "x")) ++wrong;
        // Either answer is right, depending on which text is in force, so it is not checked.
        enf->Enforce("u", "clusters", "delete", "x");
        if (!enf->EnforceRuntimePolicy(project, policy,
                                       std::vector<Value>{"proj:" + project + ":r", "applications",
                                                          "get", project + "/app"})) {
          ++wrong;
        }
      }
    });
  }
  // Odd rounds set a and even ones b, while the default role comes and goes every third round.
  // None of this may cost u the get right or a project role its own rule.
  for (int i = 0; i < 200; ++i) {
    ASSERT_TRUE(enf->SetUserPolicy(i % 2 ? a : b));
    enf->SetDefaultRole(i % 3 ? "" : "role:readonly");
    if (i % 50 == 0) enf->SetMatchMode("glob");
  }
  // Has to come before clear, which joins the threads: their loops watch only this flag. Once they
  // are joined, the count in wrong is final.
  stop = true;
  checkers.clear();
  EXPECT_EQ(wrong, 0);
}

}  // namespace
}  // namespace vuvedu::rbac
