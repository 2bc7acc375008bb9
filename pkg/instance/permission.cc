/*
 * Reads the user's rights, session, service accounts and roles from the platform over REST, and
 * decides from them what the user may edit or bind. The readers share one pattern: send the
 * request, parse the body, then pick out the fields inside Decode, which turns the JSON library's
 * exceptions into error values. The edit checks do no I/O and work on answers fetched beforehand.
 * AutoBindRoleAfterCreation joins the parts in a fixed order: wait for the account, take its id
 * from the status, read the session, then bind or report that the user may not. No state is kept
 * between calls.
 */
#include "pkg/instance/permission.h"

#include <algorithm>
#include <cstdio>

#include "util/gofmt/gofmt.h"
#include "util/jsonread/jsonread.h"

namespace vuvedu::pkg::instance {
namespace {

using api::v1alpha1::VuveDU;
using nlohmann::json;

// Requested without options, so unlike the /cloudapi paths below it gets no versioned Accept
// header from here.
constexpr const char* kAuthContextPath = "/rbac-service/api/auth-context";
constexpr const char* kSessionsPath = "/cloudapi/1.0.0/sessions";
constexpr const char* kServiceAccountsPath = "/cloudapi/1.0.0/serviceAccounts";
constexpr const char* kRolesPath = "/cloudapi/1.0.0/roles";

// Copies one member into `out`. An absent or null member leaves the default in place; a value of
// the wrong type makes get_to throw, so calls belong inside Decode. On a value that is no object,
// find also reports "absent", which is why callers check is_object first where that would hide a
// malformed answer.
template <typename T>
void Field(const json& j, const char* key, T& out) {
  auto it = j.find(key);
  if (it != j.end() && !it->is_null()) it->get_to(out);
}

// Reads a nested name and id pair; if the member is absent or null, both stay empty.
void ReadNameID(const json& j, const char* key, NameID& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return;
  Field(*it, "name", out.name);
  Field(*it, "id", out.id);
}

// Compares whole strings with case: "Administrator" does not match "administrator".
bool Contains(const std::vector<std::string>& list, std::string_view value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

void PrintOut(const std::string& text) {
  std::fputs(text.c_str(), stdout);
  // The wait can last minutes, and without the flush its progress lines could sit in the buffer
  // when output goes to a pipe.
  std::fflush(stdout);
}

// Parses an answer's body: `not_json` when it is no JSON, the reader's error when it is nested
// past the limit.
errors::Result<json> ParseBody(std::string_view body, const char* not_json) {
  auto value = jsonread::Parse(body);
  if (!value && !errors::Is(value.error(), jsonread::ErrNestedTooDeeply())) {
    return errors::Fail("{}", not_json);
  }
  return value;
}

// Sends a request and parses its body as JSON: the request's error as it came, or
// `not_json` when the body is no JSON.
errors::Result<json> RequestJSON(kubeclient::Client& client, const std::string& path,
                                 const kubeclient::RequestOptions* options, const char* not_json) {
  // Passes a request error on without context. Readers that want to add some, such as the account
  // id, call Do and ParseBody themselves.
  auto response = client.GetRestClient().Do("GET", path, options);
  if (response.error) return std::unexpected(*response.error);
  return ParseBody(response.body, not_json);
}

// The role references of a list member: the member must be a list of objects (a null or
// missing member is an empty list). Anything else is a decoding error, so that a malformed answer
// is never taken for an empty list and written back.
std::vector<QMVARoleRef> RoleRefs(const json& j, const char* key) {
  std::vector<QMVARoleRef> refs;
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return refs;
  if (!it->is_array()) {
    // Throws the library's own exception type, with its number for a type mismatch, so Decode
    // handles it just like a failed get_to.
    throw json::type_error::create(302, fmt::format("{} is not a list", key), &*it);
  }
  for (const auto& r : *it) {
    // Without this check a text entry such as "Viewer" would pass through Field as a reference
    // with empty id and name.
    if (!r.is_object()) {
      throw json::type_error::create(302, fmt::format("an entry of {} is not an object", key), &r);
    }
    QMVARoleRef ref;
    Field(r, "id", ref.id);
    Field(r, "name", ref.name);
    refs.push_back(std::move(ref));
  }
  return refs;
}

// Runs `fn` and returns a JSON exception as an error; other exceptions pass through. `fn` may have
// filled its outputs in part by then, so callers must drop them on failure.
template <typename Fn>
errors::Status Decode(Fn&& fn) {
  try {
    fn();
  } catch (const json::exception& e) {
    // The message goes in as an argument, so braces in it are not taken for format fields.
    return errors::Fail("{}", jsonread::LibraryMessage(e.what()));
  }
  return {};
}

}  // namespace

// %q puts the names in quotes and escapes them. An empty link leaves out the whole last sentence.
std::string ErrUnauthorizedToBind::Message() const {
  std::string message = gofmt::Sprintf(
      "unauthorized: please contact your Organization Administrator to bind the %q role to the "
      "QMV-A Service Account %q.",
      role_name, sa_name);
  if (!portal_link.empty()) message = fmt::format("{} Portal link: {}", message, portal_link);
  return message;
}

kubeclient::RequestOptions CloudAPIOpts(kubeclient::RequestOptions options) {
  // A header the caller has set wins; otherwise the value becomes
  // "application/json;version=9.1.0".
  if (!options.headers.contains("Accept")) {
    options.headers["Accept"] = fmt::format("application/json;version={}", kCloudAPIVersion);
  }
  return options;
}

// Fetches the rights that the project checks below work on. Missing members become empty lists and
// strings, which those checks treat as no permission.
errors::Result<AuthContextResp> GetAuthContextResp(kubeclient::Client& client) {
  auto value = RequestJSON(client, kAuthContextPath, nullptr, "response is not valid json");
  if (!value) return std::unexpected(value.error());
  AuthContextResp out;
  auto st = Decode([&] {
    if (!value->is_object())
      throw json::type_error::create(302, "auth context is not an object", &*value);
    Field(*value, "userRoles", out.user_roles);
    Field(*value, "userPermissions", out.user_permissions);
    Field(*value, "id", out.id);
    Field(*value, "name", out.name);
    // Handled apart from Field because the entries are converted one by one; absent or null gives
    // no projects.
    if (auto it = value->find("projects"); it != value->end() && !it->is_null()) {
      for (const auto& p : *it) {
        AuthContextProject project;
        Field(p, "projectId", project.project_id);
        Field(p, "projectName", project.project_name);
        Field(p, "userRoles", project.user_roles);
        Field(p, "userPermissions", project.user_permissions);
        Field(p, "sharedResources", project.shared_resources);
        out.projects.push_back(std::move(project));
      }
    }
  });
  if (!st) return std::unexpected(st.error());
  return out;
}

// Fetches the current session. Its `roles` decide whether the user may bind, and its site and org
// names go into the portal link.
errors::Result<QMVASessionResp> GetQMVASessionResp(kubeclient::Client& client) {
  auto options = CloudAPIOpts();
  auto value = RequestJSON(client, fmt::format("{}/current", kSessionsPath), &options,
                           "response is not valid json");
  if (!value) return std::unexpected(value.error());
  QMVASessionResp out;
  auto st = Decode([&] {
    // A list or a text here would otherwise read as a session without roles, and the user would be
    // told they lack rights when the answer was malformed.
    if (!value->is_object())
      throw json::type_error::create(302, "session is not an object", &*value);
    Field(*value, "id", out.id);
    ReadNameID(*value, "site", out.site);
    ReadNameID(*value, "user", out.user);
    ReadNameID(*value, "org", out.org);
    ReadNameID(*value, "operatingOrg", out.operating_org);
    Field(*value, "location", out.location);
    Field(*value, "roles", out.roles);
    if (auto it = value->find("roleRefs"); it != value->end() && !it->is_null()) {
      for (const auto& r : *it) {
        NameID ref;
        Field(r, "name", ref.name);
        Field(r, "id", ref.id);
        out.role_refs.push_back(std::move(ref));
      }
    }
    Field(*value, "sessionIdleTimeoutMinutes", out.session_idle_timeout_minutes);
  });
  if (!st) return std::unexpected(st.error());
  return out;
}

// Reads one account and keeps the full JSON beside the decoded fields, because
// BindRoleToServiceAccount sends that JSON back.
errors::Result<QMVAServiceAccount> GetQMVAServiceAccount(kubeclient::Client& client,
                                                         const std::string& id) {
  auto options = CloudAPIOpts();
  auto response =
      client.GetRestClient().Do("GET", fmt::format("{}/{}", kServiceAccountsPath, id), &options);
  if (response.error) {
    // %w keeps the request's error as the cause, so callers can still test for it.
    return std::unexpected(
        gofmt::Errorf("failed to get service account %s: %w", id, *response.error));
  }
  auto parsed = ParseBody(response.body, "service account response is not valid json");
  if (!parsed) return std::unexpected(parsed.error());
  json value = std::move(*parsed);
  QMVAServiceAccount out;
  auto st = Decode([&] {
    if (!value.is_object())
      throw json::type_error::create(302, "service account is not an object", &value);
    Field(value, "id", out.id);
    Field(value, "name", out.name);
    // RoleRefs is strict about the list's shape, since this record is the basis of a later write.
    out.roles = RoleRefs(value, "roles");
  });
  if (!st)
    return std::unexpected(gofmt::Errorf("failed to unmarshal service account: %w", st.error()));
  // Moved only after decoding, which still reads from `value`.
  out.raw = std::move(value);
  return out;
}

// Asks the platform to filter by name, for example name==VuveDU Instance, and then compares the
// names again here, so a reference with another name is not returned. The first exact match wins.
errors::Result<QMVARoleRef> GetQMVARoleRefByName(kubeclient::Client& client,
                                                 const std::string& name) {
  auto options = CloudAPIOpts();
  options.query["filter"] = fmt::format("name=={}", name);
  auto response = client.GetRestClient().Do("GET", kRolesPath, &options);
  if (response.error)
    return std::unexpected(gofmt::Errorf("failed to list roles: %w", *response.error));
  auto parsed = ParseBody(response.body, "roles response is not valid json");
  if (!parsed) return std::unexpected(parsed.error());
  json value = std::move(*parsed);
  std::vector<QMVARoleRef> values;
  auto st = Decode([&] {
    if (!value.is_object())
      throw json::type_error::create(302, "roles answer is not an object", &value);
    values = RoleRefs(value, "values");
  });
  if (!st) return std::unexpected(gofmt::Errorf("failed to unmarshal roles: %w", st.error()));
  for (const auto& ref : values) {
    if (ref.name == name) return ref;
  }
  return errors::Fail(errors::Error(gofmt::Sprintf("role %q not found in QMVA roles list", name)));
}

// All three permissions are needed; with them the user may edit in any project, and project names
// are not even looked up.
bool HasProjectEditPermissionFromOrgPermissions(const AuthContextResp& auth) {
  return Contains(auth.user_permissions, "Namespace Usage: Manage") &&
         Contains(auth.user_permissions, "Namespace: Manage") &&
         Contains(auth.user_permissions, "Projects: View");
}

// Has three outcomes: true, false, or an error when the account lists no such project. The usage
// permission is tested first, so without it even an unknown project gives false and not the error.
errors::Result<bool> HasProjectEditPermissionFromProjectRole(const std::string& project,
                                                             const AuthContextResp& auth) {
  if (!Contains(auth.user_permissions, "Namespace Usage: Manage")) return false;
  for (const auto& p : auth.projects) {
    if (p.project_name == project) {
      // The first project with this name decides, and either of the two roles is enough.
      return Contains(p.user_roles, "administrator") || Contains(p.user_roles, "advanced_user");
    }
  }
  return errors::Fail("no project named {}", project);
}

// Organisation permissions settle the matter at once; otherwise every project must pass, and the
// first that does not ends the check. For proj-a, allowed, and proj-b, refused, the error names
// proj-b. An empty list passes.
errors::Status CheckProjectEditPermission(const std::vector<std::string>& projects,
                                          const AuthContextResp& auth) {
  if (HasProjectEditPermissionFromOrgPermissions(auth)) return {};
  for (const auto& project : projects) {
    auto ok = HasProjectEditPermissionFromProjectRole(project, auth);
    if (!ok) return std::unexpected(ok.error());
    if (!*ok)
      return errors::Fail("do not have permission to edit this resource in project {}", project);
  }
  return {};
}

// Clusters follow the project rule unchanged, so a change to that rule applies here as well.
errors::Status CheckClusterEditPermission(const std::vector<std::string>& projects,
                                          const AuthContextResp& auth) {
  return CheckProjectEditPermission(projects, auth);
}

// Looks at the session's role names, not at the auth context used by the project checks.
errors::Status CheckInstanceSAEditPermission(const QMVASessionResp& session) {
  if (Contains(session.roles, "Organization Administrator")) return {};
  return errors::Fail("unauthorized to edit Service Account");
}

// Lets GetResource do the polling: `verify` inspects each copy read, and its error means the
// instance is not ready yet. The lambda captures `name` by reference, which holds because it is
// used only during this call.
errors::Result<VuveDU> WaitForQMVAServiceAccountReady(kubeclient::Client& client,
                                                      const std::string& name,
                                                      const std::string& ns) {
  kubeclient::PostVerifyFunc verify = [&](const api::v1alpha1::Object& obj) -> errors::Status {
    // The callback receives the base type, and the conditions exist only on VuveDU.
    const auto* instance = dynamic_cast<const VuveDU*>(&obj);
    if (instance == nullptr) return errors::Fail("unexpected object type: {}", obj.TypeName());
    for (const auto& c : instance->status.conditions) {
      // Conditions are searched by type, so their order does not matter. The status is text:
      // "False", or a missing condition, keeps the wait going.
      if (c.type == api::v1alpha1::kConditionQMVAServiceAccountReady && c.status == "True") {
        PrintOut("QMV-A Service Account is ready.\n");
        return {};
      }
    }
    PrintOut(gofmt::Sprintf("Waiting for QMV-A Service Account of %q to be ready...\n", name));
    return errors::Fail("QMVAServiceAccountReady condition is not True yet");
  };
  // At 3 s apart within 300 s this makes about 100 reads at most.
  kubeclient::PollOptions poll{kServiceAccountWaitInterval, kServiceAccountWaitTimeout};
  VuveDU instance;
  if (auto st = client.GetResource(instance, name, ns, &verify, &poll); !st) {
    return std::unexpected(
        gofmt::Errorf("failed waiting for QMV-A Service Account to be ready: %w", st.error()));
  }
  // The copy that passed the check, so its status can be used without reading again.
  return instance;
}

// Returns the account's id and name once both are filled in. The id goes into the request path and
// the name into the message for unauthorised users, so neither may be empty.
errors::Result<api::v1alpha1::PlatformServiceAccountStatus> GetStatusPlatformServiceAccount(
    const VuveDU& instance) {
  const auto& accounts = instance.status.service_accounts;
  if (!accounts || !accounts->platform) {
    return errors::Fail("service account status is not populated in VuveDU instance {}",
                        instance.metadata.name);
  }
  if (accounts->platform->id.empty() || accounts->platform->name.empty()) {
    return errors::Fail("service account ID or Name is empty in VuveDU instance {}",
                        instance.metadata.name);
  }
  return *accounts->platform;
}

// Adds the role by reading the account, extending its record and writing it back. Each read or
// lookup that fails returns before the PUT, which leaves the account as it was.
errors::Status BindRoleToServiceAccount(kubeclient::Client& client, const std::string& sa_id,
                                        const std::string& role_name) {
  auto account = GetQMVAServiceAccount(client, sa_id);
  if (!account) return std::unexpected(account.error());
  for (const auto& role : account->roles) {
    // A role already present, compared by name, counts as success without a write, so repeating
    // the command adds no duplicate.
    if (role.name == role_name) {
      PrintOut(gofmt::Sprintf("Role %q is already bound to QMV-A Service Account %q.\n", role_name,
                              account->name));
      return {};
    }
  }
  auto role = GetQMVARoleRefByName(client, role_name);
  if (!role) return std::unexpected(role.error());
  PrintOut(
      gofmt::Sprintf("Binding role %q to QMV-A Service Account %q...\n", role_name, account->name));
  // Send the record back as the platform gave it, with the role appended: fields this program
  // does not know stay as they were.
  json body = account->raw;
  // RoleRefs has already rejected other shapes, so what gets replaced here is a missing or null
  // member.
  if (!body.contains("roles") || !body["roles"].is_array()) body["roles"] = json::array();
  json ref = json::object();
  // An empty id or name is left out instead of being sent as empty text. For role-1 the entry is
  // {"id":"role-1","name":"VuveDU Instance"}.
  if (!role->id.empty()) ref["id"] = role->id;
  if (!role->name.empty()) ref["name"] = role->name;
  body["roles"].push_back(std::move(ref));
  auto options = CloudAPIOpts();
  options.json_body = std::move(body);
  auto response =
      client.GetRestClient().Do("PUT", fmt::format("{}/{}", kServiceAccountsPath, sa_id), &options);
  if (response.error) {
    return std::unexpected(gofmt::Errorf("failed to bind role %q to QMV-A Service Account %q: %w",
                                         role_name, sa_id, *response.error));
  }
  PrintOut(gofmt::Sprintf("Successfully bound role %q to QMV-A Service Account %q.\n", role_name,
                          account->name));
  return {};
}

// Returns nothing on success, a plain error when a step failed, or ErrUnauthorizedToBind when the
// steps worked but the user lacks the role. The two failure types let a caller treat the last case
// on its own.
BindResult AutoBindRoleAfterCreation(kubeclient::Client& client, const std::string& name,
                                     const std::string& ns) {
  // Wraps an ordinary error in the variant that BindResult carries.
  auto fail = [](errors::Error err) {
    return std::unexpected(std::variant<errors::Error, ErrUnauthorizedToBind>(std::move(err)));
  };
  // Has to come first: the id used for the binding is taken from the status of the instance this
  // returns.
  auto instance = WaitForQMVAServiceAccountReady(client, name, ns);
  if (!instance) return fail(instance.error());
  auto platform = GetStatusPlatformServiceAccount(*instance);
  if (!platform) return fail(platform.error());
  auto session = GetQMVASessionResp(client);
  if (!session) return fail(session.error());
  // A Status is true when it holds no error, so this branch is the permitted user.
  if (CheckInstanceSAEditPermission(*session)) {
    if (auto st = BindRoleToServiceAccount(client, platform->id, kInstanceRoleName); !st) {
      return fail(st.error());
    }
    return {};
  }
  // Starts with an empty link, which Message leaves out.
  ErrUnauthorizedToBind unauthorized{kInstanceRoleName, platform->name, ""};
  // The address needs both names; with one missing it would lead nowhere, so the link stays empty.
  if (!session->site.name.empty() && !session->org.name.empty()) {
    unauthorized.portal_link = fmt::format("https://{}/tenant/{}/automation/#/administer/access",
                                           session->site.name, session->org.name);
  }
  return std::unexpected(std::variant<errors::Error, ErrUnauthorizedToBind>(unauthorized));
}

}  // namespace vuvedu::pkg::instance
