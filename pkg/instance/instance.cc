#include "pkg/instance/instance.h"

#include <limits>
#include <set>
#include <type_traits>

#include "platform/kube/status.h"
#include "util/gofmt/gofmt.h"
#include "util/jsonread/jsonread.h"

namespace vuvedu::pkg::instance {
namespace {

using api::v1alpha1::VuveDU;
using nlohmann::json;

constexpr const char* kInventoryPath = "/deployment/api/stavel-resources";

errors::Status DefaultNamespace(kubeclient::Client& client, VuveDU& instance) {
  if (!instance.metadata.namespace_.empty()) return {};
  auto ns = client.GetCurrentNamespace();
  if (!ns) return std::unexpected(ns.error());
  instance.metadata.namespace_ = *ns;
  return {};
}

// The body of a successful answer, or the request's error.
errors::Result<std::string> BodyOf(kubeclient::Response response) {
  if (response.error) return std::unexpected(*response.error);
  return std::move(response.body);
}

const char* TypeName(const json& j) {
  switch (j.type()) {
    case json::value_t::object:
      return "an object";
    case json::value_t::array:
      return "an array";
    case json::value_t::string:
      return "a string";
    case json::value_t::boolean:
      return "a boolean";
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
    case json::value_t::number_float:
      return "a number";
    default:
      return "null";
  }
}

// One field of a record of the inventory response: null leaves the zero value; a value of
// another type is an error naming the field's path and the type expected.
template <typename T>
errors::Status Field(const json& j, const std::string& path, const char* key, T& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return {};
  const char* expected = nullptr;
  if constexpr (std::is_same_v<T, bool>) {
    if (!it->is_boolean()) expected = "a boolean";
  } else if constexpr (std::is_integral_v<T>) {
    if (!it->is_number_integer()) expected = "a whole number";
  } else {
    if (!it->is_string()) expected = "a string";
  }
  if (expected != nullptr) {
    return errors::Fail("inventory response: {}{}: expected {}, got {}", path, key, expected,
                        TypeName(*it));
  }
  if constexpr (std::is_integral_v<T> && !std::is_same_v<T, bool>) {
    auto n = it->get<std::int64_t>();
    if (n < std::numeric_limits<T>::min() || n > std::numeric_limits<T>::max()) {
      return errors::Fail("inventory response: {}{}: {} is out of range", path, key, n);
    }
  }
  it->get_to(out);
  return {};
}

}  // namespace

void to_json(json& j, const InstanceVersion& v) {
  j = json{{"version", v.version}, {"description", v.description}};
}

errors::Result<InventoryVuveDUListResp> DecodeInventoryPage(std::string_view body) {
  auto parsed = jsonread::Parse(body);
  if (!parsed) {
    if (errors::Is(parsed.error(), jsonread::ErrNestedTooDeeply())) {
      return errors::Fail(errors::Error::Wrap("inventory response", parsed.error()));
    }
    return errors::Fail("inventory response: not JSON: {:?}", std::string(body.substr(0, 64)));
  }
  json value = std::move(*parsed);
  InventoryVuveDUListResp page;
  try {
    if (!value.is_object()) {
      return errors::Fail("inventory response: expected an object, got {}", TypeName(value));
    }
    for (auto st : {Field(value, "", "last", page.last), Field(value, "", "empty", page.empty),
                    Field(value, "", "totalPages", page.total_pages),
                    Field(value, "", "number", page.number)}) {
      if (!st) return std::unexpected(st.error());
    }
    if (auto it = value.find("content"); it != value.end() && !it->is_null()) {
      if (!it->is_array()) {
        return errors::Fail("inventory response: content: expected an array, got {}",
                            TypeName(*it));
      }
      for (size_t i = 0; i < it->size(); ++i) {
        const json& item = (*it)[i];
        const std::string path = fmt::format("content[{}].", i);
        if (!item.is_object()) {
          return errors::Fail("inventory response: content[{}]: expected an object, got {}", i,
                              TypeName(item));
        }
        InventoryVuveDU record;
        if (auto st = record.resource.FromJSON(item); !st) {
          return errors::Fail(errors::Wrap(st.error(), "inventory response: content[{}]", i));
        }
        for (auto st :
             {Field(item, path, "id", record.id), Field(item, path, "orgId", record.org_id)}) {
          if (!st) return std::unexpected(st.error());
        }
        if (auto p = item.find("project"); p != item.end() && p->is_object()) {
          for (auto st : {Field(*p, path + "project.", "id", record.project.id),
                          Field(*p, path + "project.", "name", record.project.name)}) {
            if (!st) return std::unexpected(st.error());
          }
        }
        page.content.push_back(std::move(record));
      }
    }
  } catch (const json::exception& e) {
    // The codec checks types itself; this only guards against what it missed.
    return errors::Fail("inventory response: unexpected value: {}",
                        jsonread::LibraryMessage(e.what()));
  }
  return page;
}

const errors::Error& ErrMissingRequiredField() {
  static const errors::Error* err =
      new errors::Error(errors::Error::Sentinel("missing required field"));
  return *err;
}

errors::Error Missing(std::string_view field) {
  return errors::New("{}: {}", ErrMissingRequiredField().message(), field);
}

bool IsMissing(const errors::Error& err) {
  const std::string prefix = ErrMissingRequiredField().message() + ": ";
  for (const errors::Error* e = &err; e != nullptr; e = e->Unwrap()) {
    if (e->message().starts_with(prefix)) return true;
  }
  return false;
}

namespace {

// A secret field of an instance: its path and where the value sits (null when the enclosing
// optional record is absent).
struct SecretField {
  std::string_view path;
  std::string* (*value)(VuveDU& instance);
};

const SecretField kSecretFields[] = {
    {"spec.oidc.clientSecret",
     [](VuveDU& i) { return i.spec.oidc ? &i.spec.oidc->client_secret : nullptr; }},
    {"spec.server.tlsCert.key",
     [](VuveDU& i) {
       return i.spec.server && i.spec.server->tls_cert ? &i.spec.server->tls_cert->key : nullptr;
     }},
};

bool HoldsMask(const std::string* value) { return value != nullptr && *value == kMaskedSecret; }

errors::Error MaskedSecret(std::string_view path) {
  return errors::New(
      "{} holds the masked value \"{}\" printed by `instance get`, not a secret: put the real "
      "value in the file",
      path, kMaskedSecret);
}

// Fails on the first secret field that holds the mask.
errors::Status RefuseMaskedSecrets(VuveDU& instance) {
  for (const auto& field : kSecretFields) {
    if (HoldsMask(field.value(instance))) return std::unexpected(MaskedSecret(field.path));
  }
  return {};
}

// Puts the live value back into each secret field that holds the mask; fails when the live
// instance has no value there to keep.
errors::Status KeepLiveSecrets(VuveDU& instance, VuveDU& live) {
  for (const auto& field : kSecretFields) {
    std::string* value = field.value(instance);
    if (!HoldsMask(value)) continue;
    const std::string* kept = field.value(live);
    if (kept == nullptr || kept->empty() || *kept == kMaskedSecret) {
      return std::unexpected(MaskedSecret(field.path));
    }
    *value = *kept;
  }
  return {};
}

}  // namespace

errors::Status CreateInstance(kubeclient::Client& client, VuveDU& instance) {
  if (auto st = RefuseMaskedSecrets(instance); !st) return st;
  if (auto st = DefaultNamespace(client, instance); !st) return st;
  if (instance.metadata.name.empty()) return std::unexpected(Missing("name"));
  return client.CreateResource(instance, instance.metadata.name, instance.metadata.namespace_);
}

errors::Result<bool> ApplyInstance(kubeclient::Client& client, VuveDU& instance) {
  if (auto st = DefaultNamespace(client, instance); !st) return std::unexpected(st.error());
  if (instance.metadata.name.empty()) return std::unexpected(Missing("name"));
  VuveDU live;
  auto read = client.GetResource(live, instance.metadata.name, instance.metadata.namespace_,
                                 nullptr, nullptr);
  if (!read) {
    if (kube::IsNotFound(read.error())) {
      if (auto st = RefuseMaskedSecrets(instance); !st) return std::unexpected(st.error());
      auto created =
          client.CreateResource(instance, instance.metadata.name, instance.metadata.namespace_);
      if (!created) return std::unexpected(created.error());
      return true;
    }
    return std::unexpected(gofmt::Errorf("failed to get instance: %w", read.error()));
  }
  if (auto st = KeepLiveSecrets(instance, live); !st) return std::unexpected(st.error());
  instance.metadata.resource_version = live.metadata.resource_version;
  auto updated =
      client.UpdateResource(instance, instance.metadata.name, instance.metadata.namespace_);
  if (!updated) return std::unexpected(updated.error());
  return false;
}

errors::Status DeleteInstance(kubeclient::Client& client, VuveDU* instance) {
  if (instance == nullptr) return std::unexpected(Missing("instance"));
  if (auto st = DefaultNamespace(client, *instance); !st) return st;
  if (instance->metadata.name.empty()) return std::unexpected(Missing("name"));
  return client.DeleteResource(*instance);
}

errors::Result<VuveDU> GetInstanceFromKc(kubeclient::Client& client, const std::string& name,
                                         const std::string& ns) {
  if (name.empty()) return errors::Fail("name cannot be empty");
  VuveDU instance;
  if (auto st = client.GetResource(instance, name, ns, nullptr, nullptr); !st) {
    return std::unexpected(st.error());
  }
  return instance;
}

errors::Status UpgradeInstance(kubeclient::Client& client, const std::string& name,
                               const std::string& ns, const std::string& version) {
  if (version.empty()) return errors::Fail("version cannot be empty");
  auto found = IsVersionExist(client, version);
  if (!found) return std::unexpected(found.error());
  if (!*found) {
    return errors::Fail(
        errors::Error(gofmt::Sprintf("version %q not found, please check", version)));
  }
  auto instance = GetInstanceFromKc(client, name, ns);
  if (!instance) return std::unexpected(instance.error());
  instance->spec.version = version;
  return client.UpdateResource(*instance, instance->metadata.name, instance->metadata.namespace_);
}

std::vector<InstanceVersion> GetInstVersionsFromOneVuveDUVersion(
    const api::v1alpha1::VuveDUVersion& catalogue) {
  std::vector<InstanceVersion> out;
  for (const auto& v : catalogue.spec.versions) out.push_back({v.version, v.description});
  return out;
}

errors::Status ListInstanceVersions(kubeclient::Client& client,
                                    std::vector<InstanceVersion>& versions) {
  auto ns = client.GetCurrentNamespace();
  if (!ns) return std::unexpected(ns.error());
  api::v1alpha1::VuveDUVersionList list;
  if (auto st = client.GetResourceList(list, *ns, nullptr, nullptr, {}); !st) return st;
  for (const auto& catalogue : list.items) {
    for (auto& v : GetInstVersionsFromOneVuveDUVersion(catalogue)) versions.push_back(std::move(v));
  }
  return {};
}

errors::Result<bool> IsVersionExist(kubeclient::Client& client, const std::string& version) {
  std::vector<InstanceVersion> versions;
  if (auto st = ListInstanceVersions(client, versions); !st) {
    return std::unexpected(gofmt::Errorf("failed to list available versions: %w", st.error()));
  }
  for (const auto& v : versions) {
    if (v.version == version) return true;
  }
  return false;
}

errors::Result<qmva::project::Project> GetProject(kubeclient::Client& client,
                                                  const std::string& name) {
  qmva::project::Project project;
  if (auto st = client.GetResource(project, name, "", nullptr, nullptr); !st) {
    return std::unexpected(st.error());
  }
  return project;
}

errors::Result<std::string> GetVuveDUListResp(kubeclient::Client& client, int page, int size,
                                              const std::string& ns,
                                              const std::string& project_id) {
  kubeclient::RequestOptions options;
  options.query = {{"$orderby", "creationTimestamp desc"},
                   {"kinds", "VuveDU"},
                   {"page", std::to_string(page)},
                   {"size", std::to_string(size)}};
  if (!project_id.empty()) options.query["projects"] = project_id;
  if (!ns.empty()) options.query["namespaces"] = ns;
  auto response = client.GetRestClient().Do("GET", kInventoryPath, &options);
  if (response.error) return std::unexpected(*response.error);
  return std::move(response.body);
}

errors::Result<std::vector<InventoryVuveDU>> FetchInstances(
    kubeclient::Client& client, const std::string& ns, const std::string& project_id,
    const std::function<bool(const InventoryVuveDU&)>& keep) {
  constexpr int kPageSize = 20;
  std::vector<InventoryVuveDU> out;
  std::set<std::string> seen;
  std::set<std::string> fetched;  // every record of every page, kept or not
  for (int page = 0; page < kMaxInventoryPages; ++page) {
    auto body = GetVuveDUListResp(client, page, kPageSize, ns, project_id);
    if (!body) return std::unexpected(body.error());
    auto decoded = DecodeInventoryPage(*body);
    if (!decoded) return std::unexpected(decoded.error());
    bool anything_new = false;
    for (auto& record : decoded->content) {
      std::string key =
          fmt::format("{}/{}/{}", record.project.name, record.Namespace(), record.Name());
      anything_new = fetched.insert(key).second || anything_new;
      if (keep && !keep(record)) continue;
      if (!seen.insert(key).second) continue;
      out.push_back(std::move(record));
    }
    // A service that never marks its last page must not keep the command paging: a page
    // without records, or with none not seen before (the same page served again), ends the
    // listing, as does the page count the service gives.
    if (decoded->last || decoded->empty || decoded->content.empty() || !anything_new) break;
    if (decoded->total_pages > 0 && page + 1 >= decoded->total_pages) break;
  }
  return out;
}

errors::Result<VuveDU> GetInstance(kubeclient::Client& client, const std::string& ns,
                                   const std::string& project_id) {
  if (ns.empty()) return errors::Fail("OstrelNamespace cannot be empty");
  auto records = FetchInstances(client, ns, project_id);
  if (!records) return std::unexpected(records.error());
  if (records->size() != 1) {
    return errors::Fail("instance num is expected 1, got {}. project id: {}, namespace: {}",
                        records->size(), project_id, ns);
  }
  const InventoryVuveDU& record = records->front();
  if (record.id.empty()) return errors::Fail("instance id is empty");
  auto body = BodyOf(
      client.GetRestClient().Do("GET", fmt::format("{}/{}", kInventoryPath, record.id), nullptr));
  if (!body) return std::unexpected(body.error());
  auto parsed = jsonread::Parse(*body);
  if (!parsed) {
    if (errors::Is(parsed.error(), jsonread::ErrNestedTooDeeply())) {
      return std::unexpected(parsed.error());
    }
    return errors::Fail("invalid character in instance detail response");
  }
  json value = std::move(*parsed);
  VuveDU instance;
  if (auto st = instance.FromJSON(value); !st) return std::unexpected(st.error());
  return instance;
}

}  // namespace vuvedu::pkg::instance
