/*
 * Gathers the stateless helpers around cluster access: reading references and images out of raw
 * objects, finding the served resource for a kind and verb, splitting manifests, writing a
 * kubeconfig and repeating an action until it works. Discovery yields a resource entry, which then
 * supplies the resource name and decides whether a client handle is namespaced. Both manifest
 * splitters run on ForEachYAMLDocument, which hands over documents as it goes, so results read
 * before an error are kept. The retry loop returns no error to its caller and only logs failures.
 */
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
    // The four-iterator form also compares lengths, so "get" does not match "gets"; the cast keeps
    // tolower defined for negative char values.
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
  // Starts as NotFound and becomes MethodNotSupported once an entry has the kind but not the verb.
  // The loop goes on after that, because a later entry of the same kind may support it; a
  // subresource can share its parent's kind.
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

// The carriage return counts as blank so that "---" on a line ending in CRLF is still a separator;
// lines are cut at the newline only.
bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

size_t SkipBlanks(std::string_view text, size_t pos) {
  while (pos < text.size() && IsBlank(text[pos])) ++pos;
  return pos;
}

// A document separator: a line that is "---" optionally followed by blanks or a comment.
bool IsSeparator(std::string_view line) {
  // What follows decides: "--- # note" separates, while "----" and "---a" are ordinary text.
  if (!line.starts_with("---")) return false;
  std::string_view rest = line.substr(3);
  return rest.empty() || IsBlank(rest[0]) || rest[0] == '#';
}

errors::Error Unmarshal(const errors::Error& cause) {
  return errors::Wrap(cause, "failed to unmarshal manifest");
}

}  // namespace

// The first non-blank character picks the format. The callback runs during the walk and has no way
// to stop it; only a document that does not parse does.
std::optional<errors::Error> ForEachYAMLDocument(std::string_view text,
                                                 const std::function<void(json&&)>& on_document) {
  auto keep = [&](json&& doc) {
    if (!doc.is_null()) on_document(std::move(doc));
  };
  size_t pos = SkipBlanks(text, 0);
  if (pos < text.size() && text[pos] == '{') {
    // A stream of JSON values, one after another.
    jsonread::Stream stream = jsonread::ParseStream(text);
    for (json& doc : stream.values) keep(std::move(doc));
    if (!stream.error) return std::nullopt;
    // A nesting error is returned as it stands. For other failures the rest is parsed again as
    // YAML just to take that parser's message; even when YAML accepts it the split fails, with the
    // offset instead.
    if (errors::Is(*stream.error, jsonread::ErrNestedTooDeeply())) return Unmarshal(*stream.error);
    auto parsed = yaml::ParseYAML(text.substr(stream.failed_at));
    return Unmarshal(parsed ? errors::New("invalid JSON document at offset {}", stream.failed_at)
                            : parsed.error());
  }
  // YAML documents separated by "---" lines; each is parsed from its span of the text.
  size_t doc_start = 0;
  size_t start = 0;
  auto flush = [&](size_t doc_end) -> std::optional<errors::Error> {
    auto doc = yaml::ParseYAML(text.substr(doc_start, doc_end - doc_start));
    if (!doc) return Unmarshal(doc.error());
    keep(std::move(*doc));
    return std::nullopt;
  };
  // start walks line by line while doc_start stays at the current document. For "a: 1\n---\nb:
  // [x]\n" the separator is found at 5, so [0, 5) is parsed and doc_start becomes 9; the final
  // flush parses [9, 16).
  while (start <= text.size()) {
    size_t nl = text.find('\n', start);
    size_t line_end = nl == std::string_view::npos ? text.size() : nl;
    if (IsSeparator(text.substr(start, line_end - start))) {
      if (auto err = flush(start)) return err;
      doc_start = nl == std::string_view::npos ? text.size() : nl + 1;
    }
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return flush(text.size());
}

SplitResult SplitYAMLToString(std::string_view text) {
  SplitResult result;
  result.error = ForEachYAMLDocument(text, [&](json&& doc) {
    std::string dumped = doc.dump();
    if (!dumped.empty() && dumped != "null") result.documents.push_back(std::move(dumped));
  });
  return result;
}

SplitObjectsResult SplitYAML(std::string_view text) {
  SplitObjectsResult result;
  std::optional<errors::Error> kind_error;
  auto split_error = ForEachYAMLDocument(text, [&](json&& object) {
    // The walk goes on after a missing kind, so later documents are ignored here; otherwise
    // objects after the bad one would be returned.
    if (kind_error) return;
    if (!object.is_object() || !object.contains("kind") || !object["kind"].is_string() ||
        object["kind"].get<std::string>().empty()) {
      kind_error = Unmarshal(errors::New("Object 'Kind' is missing in '{}'", object.dump()));
      return;
    }
    result.objects.push_back(std::move(object));
  });
  // The kind error wins because it belongs to an earlier document: the walk ends at the first one
  // that does not parse.
  result.error = kind_error ? kind_error : split_error;
  return result;
}

// Tries the pod, pod template and cron job paths in turn and reads the first that ends in an
// array, even an empty one. Init containers are not read, and repeated images stay repeated.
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

// An inline token takes precedence: bearer_token_file is copied only when bearer_token is empty,
// so the entry holds at most one of them.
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
  // The host string keys the cluster, the user and the context, and the context refers to the
  // first two by it, so the keys must change together.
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
  // Attempts are due at start plus attempt times interval, so the time an action takes does not
  // shift the schedule: with 10 ms, attempt 3 is due at 30 ms however long the earlier ones ran.
  auto start = context::Clock::now();
  for (int64_t attempt = 0;; ++attempt) {
    // The first attempt runs without a look at the context, so the action is called at least once
    // even if ctx has already ended.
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
