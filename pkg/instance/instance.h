// The instance service: Vorn CD instances (`VuveDU` resources) on the QMV platform.
//
// It creates, applies, reads, upgrades and deletes instances through the context-bound
// Kubernetes client, lists them through the platform's inventory (the automation REST
// service), reads the version catalogue and resolves project names. Every operation takes the
// client first, returns an error value and prints nothing:
//
//   api::v1alpha1::VuveDU instance = ...;            // from the user's file
//   auto st = instance::CreateInstance(client, instance);
//   if (!st && kube::IsAlreadyExists(st.error())) ...
//
// Kubernetes errors pass through with their status recognisable.
#pragma once

#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "api/v1alpha1/vuvedu_types.h"
#include "pkg/kubeclient/client.h"
#include "pkg/qmva/kubernetes/api/project/project.h"
#include "util/errors/errors.h"

namespace vuvedu::pkg::instance {

// One installable version.
struct InstanceVersion {
  std::string version;
  std::string description;
};
void to_json(nlohmann::json& j, const InstanceVersion& v);

struct InventoryProject {
  std::string id;
  std::string name;
};

// One record of the inventory query: the whole instance resource plus the inventory's keys.
struct InventoryVuveDU {
  api::v1alpha1::VuveDU resource;
  std::string id;
  std::string org_id;
  InventoryProject project;

  const std::string& Name() const { return resource.metadata.name; }
  const std::string& Namespace() const { return resource.metadata.namespace_; }
};

// One page of the inventory query; only `content`, `last` and `empty` drive behaviour.
struct InventoryVuveDUListResp {
  std::vector<InventoryVuveDU> content;
  bool last = false;
  bool empty = false;
  int total_pages = 0;
  int number = 0;
};
// Decodes a page (Go's JSON decoding rules for the fields read).
errors::Result<InventoryVuveDUListResp> DecodeInventoryPage(std::string_view body);

// The module's "missing required field" error.
const errors::Error& ErrMissingRequiredField();
// "missing required field: <field>".
errors::Error Missing(std::string_view field);
// True when `err`, or an error it wraps, is a missing-field error made by Missing. (The cause
// comes first in the text, which an error value cannot carry as a wrapped cause, so the text
// decides.)
bool IsMissing(const errors::Error& err);

// The text that `instance get` prints in place of a secret value (spec.oidc.clientSecret and
// spec.server.tlsCert.key).
inline constexpr std::string_view kMaskedSecret = "********";

// Creates the instance (namespace defaulted to the client's current one); the client's error
// is returned unchanged. A secret field that holds kMaskedSecret (saved `instance get` output)
// is refused before anything is sent: "spec.oidc.clientSecret holds the masked value
// "********" printed by `instance get`, not a secret: put the real value in the file".
errors::Status CreateInstance(kubeclient::Client& client, api::v1alpha1::VuveDU& instance);
// Creates the instance when absent (true), else replaces it with the given record (false). A
// secret field that holds kMaskedSecret keeps the live instance's value on replacing; when there
// is no live value to keep (creating, or the live instance lacks it), it is refused as by
// CreateInstance.
errors::Result<bool> ApplyInstance(kubeclient::Client& client, api::v1alpha1::VuveDU& instance);
// Deletes the instance; null fails with the missing-field error for "instance".
errors::Status DeleteInstance(kubeclient::Client& client, api::v1alpha1::VuveDU* instance);
errors::Result<api::v1alpha1::VuveDU> GetInstanceFromKc(kubeclient::Client& client,
                                                        const std::string& name,
                                                        const std::string& ns);
// Sets spec.version after checking the catalogue ("version %q not found, please check").
errors::Status UpgradeInstance(kubeclient::Client& client, const std::string& name,
                               const std::string& ns, const std::string& version);
// Appends the catalogue of the client's current namespace, in list order.
errors::Status ListInstanceVersions(kubeclient::Client& client,
                                    std::vector<InstanceVersion>& versions);
errors::Result<bool> IsVersionExist(kubeclient::Client& client, const std::string& version);
std::vector<InstanceVersion> GetInstVersionsFromOneVuveDUVersion(
    const api::v1alpha1::VuveDUVersion& catalogue);
// The project resource of that name.
errors::Result<qmva::project::Project> GetProject(kubeclient::Client& client,
                                                  const std::string& name);

// One inventory page's body; an HTTP status of 400 or more is "HTTP %d. %s".
errors::Result<std::string> GetVuveDUListResp(kubeclient::Client& client, int page, int size,
                                              const std::string& ns, const std::string& project_id);
// The most pages one listing reads (20 records each).
inline constexpr int kMaxInventoryPages = 500;

// All inventory records matching the filters, each (project, namespace, name) once, in order of
// first appearance. `keep` may drop records. Paging ends at the page marked last or empty, at a
// page without records or without a record not seen before, at the page count the service
// reports, and at kMaxInventoryPages at the latest.
errors::Result<std::vector<InventoryVuveDU>> FetchInstances(
    kubeclient::Client& client, const std::string& ns, const std::string& project_id,
    const std::function<bool(const InventoryVuveDU&)>& keep = nullptr);
// The one instance of the namespace (and project), read in full by its inventory ID.
errors::Result<api::v1alpha1::VuveDU> GetInstance(kubeclient::Client& client, const std::string& ns,
                                                  const std::string& project_id);

}  // namespace vuvedu::pkg::instance
