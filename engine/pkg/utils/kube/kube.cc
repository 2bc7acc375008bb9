#include "engine/pkg/utils/kube/kube.h"

#include <algorithm>
#include <cctype>
#include <nlohmann/json.hpp>

#include "platform/kube/status.h"
#include "util/duration/duration.h"
#include "util/jsonread/jsonread.h"
#include "util/yaml/yaml.h"

namespace vuvedu::engine::kube {

using nlohmann::json;
namespace k = vuvedu::kube;

json GetObjectRef(const json& object) {
  json ref = json::object();
  auto put = [&](const char* key, const std::string& value) {
    if (!value.empty()) ref[key] = value;
  };
  k::GroupVersionKind gvk = k::GroupVersionKindOf(object);
  put("kind", gvk.kind);
  put("namespace", k::NamespaceOf(object));
  put("name", k::NameOf(object));
  put("uid", k::UIDOf(object));
  if (object.is_object() && object.contains("apiVersion") && object["apiVersion"].is_string()) {
    put("apiVersion", object["apiVersion"].get<std::string>());
  }
  return ref;
}

bool IsCRDGroupVersionKind(std::string_view group, std::string_view, std::string_view kind) {
  return kind == "CustomResourceDefinition" && group == "apiextensions.k8s.io";
}

bool IsNamespacedOrUnknown(const ResourceInfoProvider& provider, const k::GroupKind& gk) {
  auto namespaced = provider.IsNamespaced(gk);
  return !namespaced || *namespaced;
}

bool IsSupportedVerb(const k::APIResource& resource, std::string_view verb) {
  if (verb.empty() || verb == "*") return true;
  return std::any_of(resource.verbs.begin(), resource.verbs.end(), [&](const std::string& v) {
    return std::equal(v.begin(), v.end(), verb.begin(), verb.end(), [](char a, char b) {
      return std::tolower(static_cast<unsigned char>(a)) ==
             std::tolower(static_cast<unsigned char>(b));
    });
  });
}

errors::Result<k::APIResource> ServerResourceForGroupVersionKind(const context::Context& ctx,
                                                                 k::Discovery& discovery,
                                                                 const k::GroupVersionKind& gvk,
                                                                 std::string_view verb) {
  std::string gv = gvk.GV().String();
  auto list = discovery.ServerResourcesForGroupVersion(ctx, gv);
  if (!list) {
    return errors::Fail(
        errors::Wrap(list.error(), "failed to discover server resources for group version {}", gv));
  }
  std::string group_kind = k::GroupResource{gvk.group, gvk.kind}.String();
  errors::Error pending = k::NewNotFound(group_kind, "");
  for (const auto& resource : list->resources) {
    if (resource.kind != gvk.kind) continue;
    if (IsSupportedVerb(resource, verb)) return resource;
    pending = k::NewMethodNotSupported(group_kind, verb);
  }
  return errors::Fail(pending);
}

k::GroupVersionResource ToGroupVersionResource(std::string_view api_version,
                                               const k::APIResource& resource) {
  k::GroupVersion gv = k::ParseGroupVersion(api_version);
  return {gv.group, gv.version, resource.name};
}

k::ResourceClient ToResourceInterface(const k::DynamicClient& client,
                                      const k::APIResource& resource,
                                      const k::GroupVersionResource& gvr, const std::string& ns) {
  auto handle = client.Resource(gvr);
  return resource.namespaced ? handle.Namespace(ns) : handle;
}

namespace {

// The end of the JSON value that starts at `pos` (an object or array), or npos when the text
// ends first.
size_t JSONValueEnd(std::string_view text, size_t pos) {
  int depth = 0;
  bool in_string = false;
  for (size_t i = pos; i < text.size(); ++i) {
    char c = text[i];
    if (in_string) {
      if (c == '\\')
        ++i;
      else if (c == '"')
        in_string = false;
      continue;
    }
    if (c == '"')
      in_string = true;
    else if (c == '{' || c == '[')
      ++depth;
    else if (c == '}' || c == ']') {
      if (--depth == 0) return i + 1;
    }
  }
  return std::string_view::npos;
}

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

size_t SkipBlanks(std::string_view text, size_t pos) {
  while (pos < text.size() && IsBlank(text[pos])) ++pos;
  return pos;
}

// A document separator: a line that is "---" optionally followed by blanks or a comment.
bool IsSeparator(std::string_view line) {
  if (!line.starts_with("---")) return false;
  std::string_view rest = line.substr(3);
  return rest.empty() || IsBlank(rest[0]) || rest[0] == '#';
}

void Keep(std::vector<std::string>& out, const json& doc) {
  if (doc.is_null()) return;
  std::string text = doc.dump();
  if (text.empty() || text == "null") return;
  out.push_back(std::move(text));
}

errors::Error Unmarshal(const errors::Error& cause) {
  return errors::Wrap(cause, "failed to unmarshal manifest");
}

}  // namespace

SplitResult SplitYAMLToString(std::string_view text) {
  SplitResult result;
  size_t pos = SkipBlanks(text, 0);
  if (pos < text.size() && text[pos] == '{') {
    // A stream of JSON objects, one after another.
    while ((pos = SkipBlanks(text, pos)) < text.size()) {
      size_t end =
          text[pos] == '{' || text[pos] == '[' ? JSONValueEnd(text, pos) : std::string_view::npos;
      json doc(json::value_t::discarded);
      if (end != std::string_view::npos) {
        auto parsed = jsonread::Parse(text.substr(pos, end - pos));
        if (!parsed && errors::Is(parsed.error(), jsonread::ErrNestedTooDeeply())) {
          result.error = Unmarshal(parsed.error());
          return result;
        }
        if (parsed) doc = std::move(*parsed);
      }
      if (doc.is_discarded()) {
        auto parsed = yaml::ParseYAML(text.substr(pos));
        result.error = Unmarshal(parsed ? errors::New("invalid JSON document at offset {}", pos)
                                        : parsed.error());
        return result;
      }
      Keep(result.documents, doc);
      pos = end;
    }
    return result;
  }
  // YAML documents separated by "---" lines.
  std::string current;
  auto flush = [&]() -> bool {
    auto doc = yaml::ParseYAML(current);
    current.clear();
    if (!doc) {
      result.error = Unmarshal(doc.error());
      return false;
    }
    Keep(result.documents, *doc);
    return true;
  };
  size_t start = 0;
  while (start <= text.size()) {
    size_t nl = text.find('\n', start);
    std::string_view line =
        text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    if (IsSeparator(line)) {
      if (!flush()) return result;
    } else {
      current.append(line);
      current.push_back('\n');
    }
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  flush();
  return result;
}

SplitObjectsResult SplitYAML(std::string_view text) {
  SplitResult texts = SplitYAMLToString(text);
  SplitObjectsResult result;
  for (const auto& doc : texts.documents) {
    auto parsed = jsonread::Parse(doc);
    if (!parsed && errors::Is(parsed.error(), jsonread::ErrNestedTooDeeply())) {
      result.error = Unmarshal(parsed.error());
      return result;
    }
    json object = parsed ? std::move(*parsed) : json();
    if (!object.is_object() || !object.contains("kind") || !object["kind"].is_string() ||
        object["kind"].get<std::string>().empty()) {
      result.error = Unmarshal(errors::New("Object 'Kind' is missing in '{}'", doc));
      return result;
    }
    result.objects.push_back(std::move(object));
  }
  result.error = texts.error;
  return result;
}

std::vector<std::string> GetResourceImages(const json& object) {
  static const std::vector<std::vector<const char*>> kPaths = {
      {"spec", "containers"},
      {"spec", "template", "spec", "containers"},
      {"spec", "jobTemplate", "spec", "template", "spec", "containers"},
  };
  std::vector<std::string> images;
  for (const auto& path : kPaths) {
    const json* node = &object;
    for (const char* field : path) {
      if (node == nullptr || !node->is_object()) {
        node = nullptr;
        break;
      }
      auto it = node->find(field);
      node = it == node->end() ? nullptr : &*it;
    }
    if (node == nullptr || !node->is_array()) continue;
    for (const auto& container : *node) {
      if (!container.is_object()) continue;
      auto image = container.find("image");
      if (image != container.end() && image->is_string()) images.push_back(*image);
    }
    break;
  }
  return images;
}

k::KubeAuthInfo NewAuthInfo(const k::RestConfig& config) {
  k::KubeAuthInfo user;
  user.client_certificate = config.tls.cert_file;
  user.client_certificate_data = config.tls.cert_data;
  user.client_key = config.tls.key_file;
  user.client_key_data = config.tls.key_data;
  user.username = config.username;
  user.password = config.password;
  user.token = config.bearer_token;
  user.exec = config.exec;
  // The configuration's own token file (an in-cluster configuration reads its token so). A
  // configuration without credentials gets none: this process's service-account token belongs
  // to the in-cluster server only.
  if (user.token.empty()) user.token_file = config.bearer_token_file;
  return user;
}

k::KubeConfig NewKubeConfig(const k::RestConfig& config, const std::string& ns) {
  k::KubeConfig kc;
  k::KubeCluster cluster;
  cluster.server = config.host;
  cluster.tls_server_name = config.tls.server_name;
  cluster.insecure_skip_tls_verify = config.tls.insecure;
  cluster.certificate_authority = config.tls.ca_file;
  cluster.certificate_authority_data = config.tls.ca_data;
  cluster.proxy_url = config.proxy_url;
  kc.clusters[config.host] = cluster;
  kc.users[config.host] = NewAuthInfo(config);
  kc.contexts[config.host] = k::KubeContext{config.host, config.host, ns};
  kc.current_context = config.host;
  return kc;
}

errors::Status WriteKubeConfig(const k::RestConfig& config, const std::string& ns,
                               const std::string& path) {
  return k::WriteKubeConfigFile(NewKubeConfig(config, ns), path);
}

void RetryUntilSucceed(const context::Context& ctx, std::chrono::nanoseconds interval,
                       const std::string& description, const log::StructuredLogger& logger,
                       const std::function<errors::Status()>& action) {
  auto start = context::Clock::now();
  for (int64_t attempt = 0;; ++attempt) {
    if (attempt > 0) {
      if (!ctx.WaitUntil(start + attempt * interval) || ctx.Done()) {
        logger.V(1).Info("Stop retrying " + description);
        return;
      }
    }
    logger.V(1).Info("Start " + description);
    auto st = action();
    if (st) {
      logger.V(1).Info("Completed " + description);
      return;
    }
    logger.V(1).Info(gofmt::Sprintf("Failed to %s: %+v, retrying in %v", description,
                                    st.error().message(), duration::FormatDuration(interval)));
  }
}

}  // namespace vuvedu::engine::kube
