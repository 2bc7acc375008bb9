/*
 * Holds the RBAC model and the built-in policy as texts compiled into the program, and parses the
 * model once for sharing. The policy follows the model's layout: p lines give subject, resource,
 * action, object and effect, g lines a member and a role. A change to the model's fields therefore
 * needs a matching change in the policy, and the matcher's function name must stay the one the
 * enforcer registers.
 */
#include "util/rbac/builtin.h"

#include "util/log/log.h"

namespace vuvedu::rbac {

std::string_view BuiltinPolicyCSV() {
  // Static storage keeps the returned view valid for the whole run.
  static constexpr std::string_view kText =
      R"csv(# The policy every installation starts with. It defines two roles:
#   role:readonly may read every kind of object,
#   role:admin may also create, change and delete them, and has everything role:readonly has.
#
# A permission rule:
#   p, <user, group or role>, <resource>, <action>, <object>, <allow or deny>
# A role binding:
#   g, <user or group>, <role>

p, role:readonly, applications, get, */*, allow
p, role:readonly, applicationsets, get, */*, allow
p, role:readonly, certificates, get, *, allow
p, role:readonly, clusters, get, *, allow
p, role:readonly, repositories, get, *, allow
p, role:readonly, write-repositories, get, *, allow
p, role:readonly, projects, get, *, allow
p, role:readonly, accounts, get, *, allow
p, role:readonly, gpgkeys, get, *, allow
p, role:readonly, logs, get, */*, allow

p, role:admin, applications, create, */*, allow
p, role:admin, applications, update, */*, allow
p, role:admin, applications, update/*, */*, allow
p, role:admin, applications, delete, */*, allow
p, role:admin, applications, delete/*, */*, allow
p, role:admin, applications, sync, */*, allow
p, role:admin, applications, override, */*, allow
p, role:admin, applications, action/*, */*, allow
p, role:admin, applicationsets, get, */*, allow
p, role:admin, applicationsets, create, */*, allow
p, role:admin, applicationsets, update, */*, allow
p, role:admin, applicationsets, delete, */*, allow
p, role:admin, certificates, create, *, allow
p, role:admin, certificates, update, *, allow
p, role:admin, certificates, delete, *, allow
p, role:admin, clusters, create, *, allow
p, role:admin, clusters, update, *, allow
p, role:admin, clusters, delete, *, allow
p, role:admin, repositories, create, *, allow
p, role:admin, repositories, update, *, allow
p, role:admin, repositories, delete, *, allow
p, role:admin, write-repositories, create, *, allow
p, role:admin, write-repositories, update, *, allow
p, role:admin, write-repositories, delete, *, allow
p, role:admin, projects, create, *, allow
p, role:admin, projects, update, *, allow
p, role:admin, projects, delete, *, allow
p, role:admin, accounts, update, *, allow
p, role:admin, gpgkeys, create, *, allow
p, role:admin, gpgkeys, delete, *, allow
p, role:admin, exec, create, */*, allow

g, role:admin, role:readonly
g, admin, role:admin
)csv";
  return kText;
}

// For admin deleting cluster c, g(r.sub, p.sub) reaches role:admin, and the rule "clusters,
// delete, *" then matches on the three remaining fields.
std::string_view ModelConf() {
  static constexpr std::string_view kText =
      R"conf(# A request asks whether subject `sub` may perform action `act` on object `obj` of
# resource `res`; a rule answers for a subject (user, group or role) with the effect `eft`.
[request]
r = sub, res, act, obj

[policy]
p = sub, res, act, obj, eft

# g, <member>, <role>: the member has everything the role has.
[role]
g = member, role

[effect]
e = allow-unless-denied

[match]
m = g(r.sub, p.sub) && globOrRegexMatch(r.res, p.res) && globOrRegexMatch(r.act, p.act) && globOrRegexMatch(r.obj, p.obj)
)conf";
  return kText;
}

// The language runs the initialiser of a local static once, even when several threads arrive
// together, so callers share one parsed model.
const std::shared_ptr<const policy::Model>& BuiltinModel() {
  // Never destroyed: a policy loader's task may still build an engine over it while the process
  // ends.
  static const auto* model = new std::shared_ptr<const policy::Model>([] {
    auto parsed = policy::Model::Parse(ModelConf());
    // The return below relies on Fatalf ending the process: a failed parse holds no model to
    // dereference.
    if (!parsed) log::Fatalf("failed to parse the RBAC model: %v", parsed.error());
    return *parsed;
  }());
  return *model;
}

}  // namespace vuvedu::rbac
