/*
 * Sets up, renews and removes the Kubernetes access of a manager service account. The install
 * functions create the account, write bindings that name it, and end in
 * GetServiceAccountBearerToken, which creates a token secret and polls until the cluster has
 * filled it. Renewal passes one ServiceAccountClaims along: ParseServiceAccountToken reads it from
 * the old token, GenerateNewClusterManagerSecret makes a second secret, and
 * RotateServiceAccountSecrets swaps the account's reference and deletes the old one. An install
 * that fails stops there and leaves the objects already written in place. The process-wide
 * stavel_mode decides which kind of role a namespace binding names.
 */
#include "util/clusterauth/clusterauth.h"

#include <functional>
#include <iostream>
#include <limits>
#include <nlohmann/json.hpp>

#include "platform/kube/dynamic.h"
#include "platform/kube/status.h"
#include "util/base64/base64.h"
#include "util/context/context.h"
#include "util/gofmt/gofmt.h"
#include "util/jsonread/jsonread.h"
#include "util/jwt/jwt.h"
#include "util/log/log.h"

namespace vuvedu::clusterauth {

using nlohmann::json;
using namespace std::chrono_literals;

namespace {

// SetStavelMode and InstallStavelClusterManagerRBAC write this, and UpsertRoleBinding reads it.
// The install leaves it on when it returns, so it also affects role bindings written later in the
// same process.
bool stavel_mode = false;

// The empty group is the Kubernetes core API; the RBAC and access review resources below belong to
// named groups.
const kube::GroupVersionResource kServiceAccounts{"", "v1", "serviceaccounts"};
const kube::GroupVersionResource kClusterRoles{"rbac.authorization.k8s.io", "v1", "clusterroles"};
const kube::GroupVersionResource kClusterRoleBindings{"rbac.authorization.k8s.io", "v1",
                                                      "clusterrolebindings"};
const kube::GroupVersionResource kRoles{"rbac.authorization.k8s.io", "v1", "roles"};
const kube::GroupVersionResource kRoleBindings{"rbac.authorization.k8s.io", "v1", "rolebindings"};
const kube::GroupVersionResource kAccessReviews{"authorization.k8s.io", "v1",
                                                "selfsubjectaccessreviews"};
// A roleRef takes the bare group, while apiVersion takes group and version together.
constexpr char kRBACGroup[] = "rbac.authorization.k8s.io";
constexpr char kRBACVersion[] = "rbac.authorization.k8s.io/v1";
constexpr Duration kPollInterval = 500ms;
// Bounds one request on a token secret, apart from the total time given to Poll.
constexpr Duration kRequestLimit = 10s;
constexpr Duration kNewSecretWait = 30s;

// Allows every verb on every resource of every API group. How far that reaches depends on the
// object holding the rule: one namespace for a Role, the whole cluster for a ClusterRole bound
// cluster-wide.
const json& AllResourcesRule() {
  static const json rule = {{"apiGroups", {"*"}}, {"resources", {"*"}}, {"verbs", {"*"}}};
  return rule;
}

// `ns` is the account's own namespace. It may differ from that of the binding listing the subject,
// which is how an account in one namespace gets rights in another.
json Subject(std::string_view account, std::string_view ns) {
  return {{"kind", "ServiceAccount"}, {"name", account}, {"namespace", ns}};
}

// Cluster-wide objects have no namespace, so an empty `ns` leaves the key out instead of sending
// an empty string.
json Metadata(std::string_view name, std::string_view ns = "") {
  json md = {{"name", name}};
  if (!ns.empty()) md["namespace"] = ns;
  return md;
}

// Creates the object, or replaces the stored one when it exists already.
errors::Status Upsert(const kube::ResourceClient& resource, const json& object,
                      std::string_view kind, const std::string& display) {
  auto ctx = context::Background();
  auto created = resource.Create(ctx, object);
  if (created) {
    log::Infof("%s %q created", kind, display);
    return {};
  }
  // Only an "already exists" answer leads on to the update; any other error is returned at once.
  // Running an install again therefore brings changed rules up to date.
  if (!kube::IsAlreadyExists(created.error())) {
    return errors::Fail(errors::Error::Wrap(gofmt::Sprintf("failed to create %s %q", kind, display),
                                            created.error()));
  }
  auto updated = resource.Update(ctx, object);
  if (!updated) {
    return errors::Fail(errors::Error::Wrap(gofmt::Sprintf("failed to update %s %q", kind, display),
                                            updated.error()));
  }
  log::Infof("%s %q updated", kind, display);
  return {};
}

errors::Status UpsertClusterRole(const Client& client, std::string_view name, const json& rules) {
  json role = {{"apiVersion", kRBACVersion},
               {"kind", "ClusterRole"},
               {"metadata", Metadata(name)},
               {"rules", rules}};
  return Upsert(client.Resource(kClusterRoles), role, "ClusterRole", std::string(name));
}

// The same role name is written in several namespaces, so messages show it as "namespace/name".
errors::Status UpsertRole(const Client& client, std::string_view name, std::string_view ns,
                          const json& rules) {
  json role = {{"apiVersion", kRBACVersion},
               {"kind", "Role"},
               {"metadata", Metadata(name, ns)},
               {"rules", rules}};
  return Upsert(client.Resource(kRoles).Namespace(std::string(ns)), role, "Role",
                gofmt::Sprintf("%s/%s", ns, name));
}

// Kubernetes does not let an update change roleRef. If a binding of this name already points at
// another role, the update inside Upsert fails and so does the install.
errors::Status UpsertClusterRoleBinding(const Client& client, std::string_view name,
                                        std::string_view cluster_role, const json& subject) {
  json binding = {
      {"apiVersion", kRBACVersion},
      {"kind", "ClusterRoleBinding"},
      {"metadata", Metadata(name)},
      {"roleRef", {{"apiGroup", kRBACGroup}, {"kind", "ClusterRole"}, {"name", cluster_role}}},
      {"subjects", json::array({subject})}};
  return Upsert(client.Resource(kClusterRoleBindings), binding, "ClusterRoleBinding",
                std::string(name));
}

// A role binding refers to a cluster role while StavelMode is set, else to a namespace role.
errors::Status UpsertRoleBinding(const Client& client, std::string_view name, std::string_view role,
                                 std::string_view ns, const json& subject) {
  // A roleRef carries no namespace: a Role is looked up in the binding's own namespace and must
  // exist there, while a ClusterRole named here grants its rules within `ns` only.
  json binding = {
      {"apiVersion", kRBACVersion},
      {"kind", "RoleBinding"},
      {"metadata", Metadata(name, ns)},
      {"roleRef",
       {{"apiGroup", kRBACGroup}, {"kind", stavel_mode ? "ClusterRole" : "Role"}, {"name", role}}},
      {"subjects", json::array({subject})}};
  return Upsert(client.Resource(kRoleBindings).Namespace(std::string(ns)), binding, "RoleBinding",
                gofmt::Sprintf("%s/%s", ns, name));
}

// Only makes sure that the secret exists. The cluster adds the token later, finding the account
// through the annotation and the secret type, so the account has to be created first. A secret
// already present counts as success, which lets a repeated install reuse it.
errors::Status GetOrCreateServiceAccountTokenSecret(const Client& client, std::string_view ns,
                                                    std::string_view account,
                                                    const std::string& secret_name) {
  json secret = {{"apiVersion", "v1"},
                 {"kind", "Secret"},
                 {"metadata",
                  {{"name", secret_name},
                   {"namespace", ns},
                   {"annotations", {{kServiceAccountNameAnnotation, account}}}}},
                 {"type", kServiceAccountTokenType}};
  auto [ctx, cancel] = context::WithTimeout(context::Background(), kRequestLimit);
  auto created = client.Resource(kube::kSecrets).Namespace(std::string(ns)).Create(ctx, secret);
  cancel();
  if (created) {
    log::Infof("Created bearer token secret %q for ServiceAccount %q", secret_name, account);
    return {};
  }
  if (kube::IsAlreadyExists(created.error())) {
    log::Infof("Using existing bearer token secret %q for ServiceAccount %q", secret_name, account);
    return {};
  }
  return errors::Fail(errors::Error::Wrap(
      gofmt::Sprintf("failed to create secret %q for serviceaccount %q", secret_name, account),
      created.error()));
}

// Checks at once (or after one interval when `immediate` is false) and then every 500 ms until
// `check` is done or fails, `limit` has passed ("timed out waiting for the condition") or `ctx`
// ends (its error).
errors::Status Poll(const context::Context& ctx, bool immediate, Duration limit,
                    const std::function<errors::Result<bool>()>& check) {
  // The deadline is set before the optional first wait, so that wait counts towards `limit`: with
  // 30 s and `immediate` false, the first check comes after 0.5 s and about 29.5 s remain.
  auto deadline = std::chrono::steady_clock::now() + limit;
  auto ended = [&] { return errors::Fail(ctx.Err().value_or(context::Canceled())); };
  if (!immediate && !ctx.WaitFor(kPollInterval)) return ended();
  while (true) {
    // A failing check ends the polling with its own error; only a false answer leads to another
    // round.
    auto done = check();
    if (!done) return errors::Fail(done.error());
    if (*done) return {};
    auto now = std::chrono::steady_clock::now();
    // No check is made once a full interval would pass the deadline. With a limit of 700 ms and
    // `immediate` true, checks run at about 0 and 500 ms; the remaining 200 ms are then waited out
    // and the poll fails. The limit is looked at only between checks, so a slow check can make
    // Poll last longer.
    if (now + kPollInterval > deadline) {
      if (now < deadline && !ctx.WaitFor(deadline - now)) return ended();
      return errors::Fail("timed out waiting for the condition");
    }
    if (!ctx.WaitFor(kPollInterval)) return ended();
  }
}

// Deletes one object; a missing one is logged with `not_found` and is no error.
errors::Status DeleteLogged(const kube::ResourceClient& resource, const std::string& name,
                            const std::string& not_found, const std::string& fail_prefix,
                            const std::string& deleted) {
  auto st = resource.Delete(context::Background(), name);
  if (st) {
    log::Info(deleted);
    return {};
  }
  // Counting a missing object as done lets an uninstall that stopped halfway be run again from the
  // start.
  if (kube::IsNotFound(st.error())) {
    log::Info(not_found);
    return {};
  }
  return errors::Fail(errors::Error::Wrap(fail_prefix, st.error()));
}

// Returned as an object_t so that PreCheckForStavelAuthResources can read the namespace back for
// its error message. An empty `group` means the core API.
json::object_t AccessAttributes(std::string_view ns, std::string_view verb, std::string_view group,
                                std::string_view resource) {
  return {{"namespace", ns}, {"verb", verb}, {"group", group}, {"resource", resource}};
}

// The cluster answers a SelfSubjectAccessReview in the reply to the create request, judging the
// identity the client itself uses. False means that the permission is denied, while an error means
// that the question could not be put.
errors::Result<bool> CheckAccess(const Client& client, const json::object_t& attributes) {
  json review = {{"apiVersion", "authorization.k8s.io/v1"},
                 {"kind", "SelfSubjectAccessReview"},
                 {"spec", {{"resourceAttributes", attributes}}}};
  auto answer = client.Resource(kAccessReviews).Create(context::Background(), review);
  if (!answer) {
    return errors::Fail(errors::Error::Wrap("failed to perform access review", answer.error()));
  }
  return jsonread::Bool(*answer, {"status", "allowed"});
}

// Gives a token time in whole seconds. A missing claim, one that is not a number or one out of
// range yields no value rather than an error, so an odd time does not make the whole token
// unreadable.
std::optional<int64_t> NumericClaim(const json& claims, const char* key) {
  const json* claim = jsonread::Find(claims, key);
  if (claim == nullptr || !claim->is_number()) return std::nullopt;
  if (claim->is_number_float()) {
    // Times written with a fraction; one outside the range of seconds is no time at all.
    double seconds = claim->get<double>();
    // Converting a double that does not fit int64_t is undefined behaviour, so the range is
    // checked first; the bounds lie just inside 2^63, about 9.223e18. The negated form also
    // rejects NaN, for which both comparisons are false. 1700000000.9 passes and is cut to
    // 1700000000.
    if (!(seconds > -9.2e18 && seconds < 9.2e18)) return std::nullopt;
    return static_cast<int64_t>(seconds);
  }
  // The JSON library keeps non-negative integers it parses as unsigned, so a value above
  // 9223372036854775807 has to be caught before the signed read below.
  if (claim->is_number_unsigned() &&
      claim->get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
    return std::nullopt;
  }
  return claim->get<int64_t>();
}

}  // namespace

bool StavelMode() { return stavel_mode; }
void SetStavelMode(bool on) { stavel_mode = on; }

// An existing account is left as it stands, unlike roles and bindings, which Upsert replaces.
// Secrets already listed on it therefore survive a repeated install.
errors::Status CreateServiceAccount(const Client& client, std::string_view name,
                                    std::string_view ns) {
  json account = {
      {"apiVersion", "v1"}, {"kind", "ServiceAccount"}, {"metadata", Metadata(name, ns)}};
  auto created = client.Resource(kServiceAccounts)
                     .Namespace(std::string(ns))
                     .Create(context::Background(), account);
  if (created) {
    log::Infof("ServiceAccount %q created in namespace %q", name, ns);
    return {};
  }
  if (kube::IsAlreadyExists(created.error())) {
    log::Infof("ServiceAccount %q already exists in namespace %q", name, ns);
    return {};
  }
  return errors::Fail(errors::Error::Wrap(
      gofmt::Sprintf("failed to create service account %q in namespace %q", name, ns),
      created.error()));
}

errors::Result<std::string> InstallClusterManagerRBAC(const Client& client, std::string_view ns,
                                                      const std::vector<std::string>& namespaces,
                                                      Duration wait) {
  if (auto st = CreateServiceAccount(client, kManagerServiceAccount, ns); !st) {
    return errors::Fail(st.error());
  }
  json subject = Subject(kManagerServiceAccount, ns);
  // With namespaces given, the account gets full rights in those only, through one Role and one
  // RoleBinding each, so two namespaces give four objects. Each role is written before the binding
  // that refers to it. This branch relies on StavelMode being off, because otherwise the bindings
  // would name a ClusterRole and not the Role written here.
  if (!namespaces.empty()) {
    json rules = json::array({AllResourcesRule()});
    for (const auto& managed : namespaces) {
      if (auto st = UpsertRole(client, kManagerRole, managed, rules); !st) {
        return errors::Fail(st.error());
      }
      if (auto st = UpsertRoleBinding(client, kManagerRoleBinding, kManagerRole, managed, subject);
          !st) {
        return errors::Fail(st.error());
      }
    }
  } else {
    // Kubernetes accepts rules on non-resource URLs only in a ClusterRole, so the namespace branch
    // has no such rule.
    json rules = json::array({AllResourcesRule(), {{"nonResourceURLs", {"*"}}, {"verbs", {"*"}}}});
    if (auto st = UpsertClusterRole(client, kManagerRole, rules); !st) {
      return errors::Fail(st.error());
    }
    if (auto st = UpsertClusterRoleBinding(client, kManagerRoleBinding, kManagerRole, subject);
        !st) {
      return errors::Fail(st.error());
    }
  }
  return GetServiceAccountBearerToken(client, ns, kManagerServiceAccount, wait);
}

errors::Result<std::string> GetServiceAccountBearerToken(const Client& client, std::string_view ns,
                                                         std::string_view account, Duration wait) {
  // The name follows from the account alone, so each call for the same account and namespace
  // arrives at the same secret.
  std::string secret_name = std::string(account) + std::string(kTokenSecretSuffix);
  if (auto st = GetOrCreateServiceAccountTokenSecret(client, ns, account, secret_name); !st) {
    return errors::Fail(st.error());
  }
  auto secrets = client.Resource(kube::kSecrets).Namespace(std::string(ns));
  json secret;
  // The polling has no caller's context to end it, only `wait` and the limit on each request. The
  // lambda stores each answer in the outer `secret`, so the token can be taken from the last one
  // without another request.
  auto waited = Poll(context::Background(), true, wait, [&]() -> errors::Result<bool> {
    auto [ctx, cancel] = context::WithTimeout(context::Background(), kRequestLimit);
    auto got = secrets.Get(ctx, secret_name);
    cancel();
    // Any failed read, a timed-out one included, ends the wait; it is not tried again.
    if (!got) {
      return errors::Fail(errors::Error::Wrap(
          gofmt::Sprintf("failed to get secret %q for serviceaccount %q", secret_name, account),
          got.error()));
    }
    secret = std::move(*got);
    // The secret exists before its token does, so a successful read alone does not mean that it is
    // ready.
    return jsonread::Find(secret, {"data", "token"}) != nullptr;
  });
  if (!waited) {
    return errors::Fail(errors::Error::Wrap(
        gofmt::Sprintf("failed to get token for serviceaccount %q", account), waited.error()));
  }
  const json* token = jsonread::Find(secret, {"data", "token"});
  // A token that is not a string gives an empty result and no error, so callers have to tell an
  // empty string from a usable token.
  if (token == nullptr || !token->is_string()) return std::string();
  // The API carries secret data base64 encoded.
  auto decoded = base64::Decode(token->get_ref<const std::string&>());
  if (!decoded)
    return errors::Fail(
        errors::Error(gofmt::Sprintf("failed to decode the token of secret %q", secret_name)));
  return *decoded;
}

// Looks for the account in the default system namespace only; one installed elsewhere needs
// UninstallRBAC with its own namespace.
errors::Status UninstallClusterManagerRBAC(const Client& client) {
  return UninstallRBAC(client, kDefaultSystemNamespace, kManagerRoleBinding, kManagerRole,
                       kManagerServiceAccount);
}

// The binding goes first, so the account loses these rights even if a later deletion fails.
// Binding and role are cluster-wide; `ns` matters only for the account. The first failure ends the
// sequence.
errors::Status UninstallRBAC(const Client& client, std::string_view ns, std::string_view binding,
                             std::string_view role, std::string_view account) {
  if (auto st = DeleteLogged(client.Resource(kClusterRoleBindings), std::string(binding),
                             gofmt::Sprintf("ClusterRoleBinding %q not found", binding),
                             "failed to delete ClusterRoleBinding",
                             gofmt::Sprintf("ClusterRoleBinding %q deleted", binding));
      !st) {
    return st;
  }
  if (auto st = DeleteLogged(client.Resource(kClusterRoles), std::string(role),
                             gofmt::Sprintf("ClusterRole %q not found", role),
                             "failed to delete ClusterRole",
                             gofmt::Sprintf("ClusterRole %q deleted", role));
      !st) {
    return st;
  }
  return DeleteLogged(
      client.Resource(kServiceAccounts).Namespace(std::string(ns)), std::string(account),
      gofmt::Sprintf("ServiceAccount %q in namespace %q not found", account, ns),
      "failed to delete ServiceAccount", gofmt::Sprintf("ServiceAccount %q deleted", account));
}

errors::Result<ServiceAccountClaims> ParseServiceAccountToken(std::string_view token) {
  auto claims = jwt::ParseUnverified(token);
  if (!claims) {
    return errors::Fail(
        errors::Error::Wrap("failed to parse service account token", claims.error()));
  }
  const json& c = *claims;
  ServiceAccountClaims out;
  // These claim names are single flat keys; the slashes and dots in them do not describe nested
  // objects.
  out.namespace_ = jwt::StringField(c, "kubernetes.io/serviceaccount/namespace");
  out.secret_name = jwt::StringField(c, "kubernetes.io/serviceaccount/secret.name");
  out.service_account_name =
      jwt::StringField(c, "kubernetes.io/serviceaccount/service-account.name");
  out.service_account_uid = jwt::StringField(c, "kubernetes.io/serviceaccount/service-account.uid");
  out.issuer = jwt::StringField(c, "iss");
  out.subject = jwt::StringField(c, "sub");
  out.id = jwt::StringField(c, "jti");
  // A JWT may carry its audience as one string or as a list, and both end up as a list here: "a"
  // gives one entry, and ["a", 1] also gives just "a", since entries that are not strings are
  // skipped.
  if (auto aud = c.find("aud"); aud != c.end()) {
    if (aud->is_string()) {
      out.audience.push_back(aud->get<std::string>());
    } else if (aud->is_array()) {
      for (const auto& a : *aud) {
        if (a.is_string()) out.audience.push_back(a.get<std::string>());
      }
    }
  }
  out.expires_at = NumericClaim(c, "exp");
  out.not_before = NumericClaim(c, "nbf");
  out.issued_at = NumericClaim(c, "iat");
  return out;
}

// Makes a second token secret beside the old one, which is only read, so the old token keeps
// working until RotateServiceAccountSecrets is called with the result. `claims` must name the old
// secret and its namespace.
errors::Result<json> GenerateNewClusterManagerSecret(const context::Context& ctx,
                                                     const Client& client,
                                                     const ServiceAccountClaims& claims) {
  auto secrets = client.Resource(kube::kSecrets).Namespace(claims.namespace_);
  auto old = secrets.Get(ctx, claims.secret_name);
  if (!old) return errors::Fail(old.error());
  // The old name cut at its last dash, dash kept: "x-token-abc" gives "x-token-"; a name
  // without a dash gives "-".
  auto dash = claims.secret_name.rfind('-');
  std::string prefix =
      (dash == std::string::npos ? std::string() : claims.secret_name.substr(0, dash)) + "-";
  json md = {{"generateName", prefix}, {"namespace", claims.namespace_}};
  // The annotations include the account name by which the cluster knows whose token to put into
  // the new secret.
  if (const json* a = jsonread::Find(*old, {"metadata", "annotations"}); a && a->is_object()) {
    md["annotations"] = *a;
  }
  json secret = {{"apiVersion", "v1"},
                 {"kind", "Secret"},
                 {"metadata", md},
                 {"type", kServiceAccountTokenType}};
  auto created = secrets.Create(ctx, secret);
  if (!created) return errors::Fail(created.error());
  // The server completes generateName with a suffix of its own, so the final name is known only
  // from its reply.
  std::string name = jsonread::String(*created, {"metadata", "name"});
  json filled = *created;
  // The first check waits one interval, since a secret just created has hardly been filled yet.
  // The caller's context can end this wait early.
  auto waited = Poll(ctx, false, kNewSecretWait, [&]() -> errors::Result<bool> {
    auto got = secrets.Get(ctx, name);
    if (!got) return errors::Fail(got.error());
    filled = std::move(*got);
    return !jsonread::Object(filled, "data").empty();
  });
  if (!waited) {
    // The cluster may still fill it: a token that nobody holds must not stay behind. The
    // caller's context may have ended already, so the deletion has a time limit of its own.
    auto [cleanup, cancel] = context::WithTimeout(context::Background(), kRequestLimit);
    // A failed deletion is only logged, so the caller still gets the error that ended the wait.
    if (auto st = secrets.Delete(cleanup, name); !st && !kube::IsNotFound(st.error())) {
      log::Warnf("failed to delete unused token secret %s: %v", name, st.error().message());
    }
    cancel();
    return errors::Fail(
        errors::Error::Wrap("timed out waiting for secret to generate new token", waited.error()));
  }
  return filled;
}

// Puts the new secret in the old one's place on the account and then deletes the old one. The
// account is sent back as it was read apart from its secret list, so its other fields are kept.
errors::Status RotateServiceAccountSecrets(const context::Context& ctx, const Client& client,
                                           const ServiceAccountClaims& claims,
                                           const json& new_secret) {
  auto accounts = client.Resource(kServiceAccounts).Namespace(claims.namespace_);
  auto account = accounts.Get(ctx, claims.service_account_name);
  if (!account) return errors::Fail(account.error());
  std::string new_name = jsonread::String(new_secret, {"metadata", "name"});
  json refs = json::array();
  bool has_new = false;
  if (auto it = account->find("secrets"); it != account->end() && it->is_array()) {
    for (const auto& ref : *it) {
      std::string name = jsonread::String(ref, "name");
      // Drops the old reference and keeps the rest in order: [old, other] becomes [other, new]. If
      // the new name is already listed, has_new keeps it from being added twice.
      if (name == claims.secret_name) continue;
      has_new = has_new || name == new_name;
      refs.push_back(ref);
    }
  }
  if (!has_new) refs.push_back({{"name", new_name}});
  (*account)["secrets"] = std::move(refs);
  // The update comes before the deletion: if it fails, the old secret still exists and the account
  // still refers to it.
  if (auto updated = accounts.Update(ctx, *account); !updated) {
    return errors::Fail(updated.error());
  }
  auto st =
      client.Resource(kube::kSecrets).Namespace(claims.namespace_).Delete(ctx, claims.secret_name);
  // An old secret that is already gone is the wanted outcome, so repeating the rotation after a
  // partial failure succeeds.
  if (!st && !kube::IsNotFound(st.error())) return st;
  return {};
}

bool IsStavelCluster(const Client& client, std::string_view server) {
  (void)server;  // the client is bound to this server; the probe path lies below its URL
  // Any successful answer to this path counts as yes and any error as no, so false can also mean
  // that the request itself failed.
  auto answer = client.rest()->Get().AbsPath("/qzw/loginbanner").DoRaw(context::Background());
  return answer.has_value();
}

// Asks the cluster about each permission before anything is changed, and stops at the first one
// denied, naming its namespace. The manager's namespace needs one check and each managed namespace
// three, so two managed namespaces give seven.
errors::Status PreCheckForStavelAuthResources(const Client& client, std::string_view manager_ns,
                                              const std::vector<std::string>& namespaces) {
  std::cout << "Start permission checking for managing namespace of Stavel Cluster\n";
  std::vector<json::object_t> checks = {
      AccessAttributes(manager_ns, "create", "", "serviceaccounts")};
  for (const auto& ns : namespaces) {
    checks.push_back(AccessAttributes(ns, "create", kRBACGroup, "roles"));
    checks.push_back(AccessAttributes(ns, "update", kRBACGroup, "roles"));
    checks.push_back(AccessAttributes(ns, "create", kRBACGroup, "rolebindings"));
  }
  for (const auto& check : checks) {
    auto allowed = CheckAccess(client, check);
    if (!allowed) return errors::Fail(allowed.error());
    if (!*allowed) {
      return errors::Fail(errors::Error(gofmt::Sprintf(
          "This user does not have \"Can edit\" role for namespace %q, Please check.",
          check.at("namespace").get<std::string>())));
    }
  }
  return {};
}

// The permission check runs before the first write, so a user lacking rights gets an error before
// any object is created.
errors::Result<std::string> InstallStavelClusterManagerRBAC(
    const Client& client, std::string_view manager_ns, const std::vector<std::string>& namespaces,
    Duration wait) {
  if (namespaces.empty()) return errors::Fail("namespaces is required when it is a stavel cluster");
  if (auto st = PreCheckForStavelAuthResources(client, manager_ns, namespaces); !st) {
    return errors::Fail(st.error());
  }
  if (auto st = CreateServiceAccount(client, kManagerServiceAccount, manager_ns); !st) {
    return errors::Fail(st.error());
  }
  // Has to be set before the loop: it makes UpsertRoleBinding refer to a ClusterRole, and "edit"
  // is one that Kubernetes supplies, so no role is written here.
  stavel_mode = true;
  // The manager's namespace is part of the name, so managers in different namespaces can bind in
  // the same managed namespace without replacing each other's binding.
  std::string binding = gofmt::Sprintf("%s-%s", manager_ns, kManagerRoleBinding);
  json subject = Subject(kManagerServiceAccount, manager_ns);
  for (const auto& ns : namespaces) {
    if (auto st = UpsertRoleBinding(client, binding, "edit", ns, subject); !st) {
      return errors::Fail(st.error());
    }
  }
  return GetServiceAccountBearerToken(client, manager_ns, kManagerServiceAccount, wait);
}

errors::Status UninstallStavelClusterManagerRBAC(const Client& client, std::string_view manager_ns,
                                                 const std::vector<std::string>& namespaces) {
  if (namespaces.empty()) return errors::Fail("namespaces is required when it is a stavel cluster");
  // Must be built exactly as in InstallStavelClusterManagerRBAC; with a different name the
  // deletion would find nothing and still count as success.
  std::string binding = gofmt::Sprintf("%s-%s", manager_ns, kManagerRoleBinding);
  for (const auto& ns : namespaces) {
    // A failure leaves the remaining bindings and the account in place; a later run passes over
    // those already deleted. The "edit" role belongs to the cluster and is not touched.
    if (auto st = DeleteLogged(client.Resource(kRoleBindings).Namespace(ns), binding,
                               gofmt::Sprintf("RoleBinding %q not found", binding),
                               "Failed to delete RoleBinding",
                               gofmt::Sprintf("RoleBinding \"%s/%s\" deleted", ns, binding));
        !st) {
      return st;
    }
  }
  return DeleteLogged(
      client.Resource(kServiceAccounts).Namespace(std::string(manager_ns)),
      std::string(kManagerServiceAccount),
      gofmt::Sprintf("ServiceAccount %q in namespace %q not found", kManagerServiceAccount,
                     manager_ns),
      "Failed to delete ServiceAccount",
      gofmt::Sprintf("ServiceAccount \"%s/%s\" deleted", manager_ns, kManagerServiceAccount));
}

}  // namespace vuvedu::clusterauth
