/*
 * Sends single HTTP requests to the server named by a kubeconfig context. The factory parses the
 * kubeconfig, Build selects the context and derives its connection settings, and NewRestClient
 * splits the server URL in two: the bare origin for the transport and the full URL as the base for
 * resolving paths. Do then resolves each path against that base, merges the query, picks a body,
 * sends the request and turns a status of 400 or more into an error. The context given at creation
 * is stored and governs every request of that client.
 */
#include "pkg/kubeclient/rest_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <vector>

#include "pkg/util/util.h"
#include "platform/kube/transport.h"
#include "util/gofmt/gofmt.h"
#include "util/http/http.h"
#include "util/jsonread/jsonread.h"

namespace vuvedu::kubeclient {
namespace {

// A query as key -> values, each key's values in order (Go's url.Values).
using Values = std::map<std::string, std::vector<std::string>>;

// Repeated keys are kept: "a=1&b=2&a=3" becomes a with the values 1 and 3, and b with 2.
Values ParseQuery(std::string_view query) {
  Values values;
  for (auto& [key, value] : http::ParseQuery(query)) values[std::move(key)].push_back(std::move(value));
  return values;
}

// Go's url.Values.Encode: keys sorted, each value escaped.
std::string EncodeQuery(const Values& values) {
  std::string out;
  for (const auto& [key, list] : values) {
    for (const auto& value : list) {
      if (!out.empty()) out.push_back('&');
      out += http::QueryEscape(key) + "=" + http::QueryEscape(value);
    }
  }
  return out;
}

// A parsed URL (curl's URL API).
class Url {
 public:
  Url() : h_(curl_url()) {}
  ~Url() { curl_url_cleanup(h_); }
  // The object owns its curl handle, and a copy would make two destructors free the same one.
  Url(const Url&) = delete;
  Url& operator=(const Url&) = delete;

  // Sets or, on a URL already set, resolves `text` as a reference against it.
  CURLUcode Set(const std::string& text) {
    return curl_url_set(h_, CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME);
  }
  // Returns "" both when curl fails and when the part is absent, so callers can test for a missing
  // port, query or host with empty().
  std::string Get(CURLUPart part) const {
    char* text = nullptr;
    if (curl_url_get(h_, part, &text, 0) != CURLUE_OK) return "";
    std::string out(text);
    curl_free(text);
    return out;
  }

 private:
  CURLU* h_;
};

// Header names match regardless of case, so setting "Content-Type" removes an earlier
// "content-type" first and the last call wins.
void SetHeader(std::vector<std::pair<std::string, std::string>>& headers, std::string key,
               std::string value) {
  std::erase_if(headers, [&](const auto& kv) { return pkg::util::EqualFold(kv.first, key); });
  headers.emplace_back(std::move(key), std::move(value));
}

class restClient : public RestClient {
 public:
  restClient(context::Context ctx, std::shared_ptr<kube::Transport> transport, std::string base_url)
      : ctx_(std::move(ctx)), transport_(std::move(transport)), base_url_(std::move(base_url)) {}

  // A failure before or during sending gives an empty body with the error; only an answer from the
  // server fills the body.
  Response Do(std::string_view method, std::string_view path,
              const RequestOptions* options) override {
    // Segments of the path come from names and IDs; one of "." or ".." would make the request
    // reach another resource once the path is normalised.
    std::string_view bare = path.substr(0, path.find_first_of("?#"));
    // The bound includes size() so that a trailing slash yields one last empty segment. For
    // "/a/../b" the segments seen are "", "a" and "..", where the walk stops. The text after "?"
    // or "#" is not examined, so dots in a query are allowed.
    for (size_t start = 0; start <= bare.size();) {
      size_t end = bare.find('/', start);
      std::string_view segment =
          bare.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
      if (segment == "." || segment == "..") {
        return {"", errors::Error(gofmt::Sprintf("invalid path %q: a name may not be %q", path,
                                                 std::string(segment)))};
      }
      if (end == std::string_view::npos) break;
      start = end + 1;
    }
    Url url;
    // A new handle is filled for every request because resolving a path overwrites the URL it
    // holds. The base was already parsed by NewRestClient, so only the path's own result is
    // tested.
    url.Set(base_url_);
    if (CURLUcode rc = url.Set(std::string(path)); rc != CURLUE_OK) {
      return {"", errors::Error(gofmt::Sprintf("invalid path %q: %s", path,
                                               std::string(curl_url_strerror(rc))))};
    }
    // Without option parameters the path's own query goes out as curl returns it; it is decoded,
    // sorted and encoded again only when there is something to merge.
    std::string query = url.Get(CURLUPART_QUERY);
    if (options != nullptr && !options->query.empty()) {
      Values values = ParseQuery(query);
      // An option replaces every value of its key: "/x?page=1&page=2&size=5" with page set to 0
      // becomes "page=0&size=5".
      for (const auto& [key, value] : options->query) values[key] = {value};
      query = EncodeQuery(values);
    }

    kube::HttpRequest request;
    request.method = std::string(method);
    // Only the path and query of the resolved URL are used; scheme, host and port were fixed when
    // the transport was built.
    request.path = url.Get(CURLUPART_PATH);
    if (!query.empty()) request.path += "?" + query;
    // The test is for presence, not content, so an empty raw body still takes precedence over a
    // JSON one.
    if (options != nullptr && options->raw_body) {
      request.body = *options->raw_body;
    } else if (options != nullptr && options->json_body) {
      try {
        // dump throws when a string in the document is not valid UTF-8; the catch turns that into
        // an ordinary error result.
        request.body = options->json_body->dump();
      } catch (const nlohmann::json::exception& e) {
        return {"",
                errors::New("marshal json body failed: {}", jsonread::LibraryMessage(e.what()))};
      }
    }
    if (options != nullptr) {
      for (const auto& [key, value] : options->headers) SetHeader(request.headers, key, value);
      // Set after the caller's headers so that it replaces a Content-Type given there. With only a
      // raw body, the caller has to supply the type.
      if (options->json_body) SetHeader(request.headers, "Content-Type", "application/json");
    }

    auto response = transport_->Do(ctx_, request);
    if (!response) return {"", response.error()};
    if (response->status >= 400) {
      // The message must be built before the body is moved into the result. A 404 with the body
      // "gone" gives the error "HTTP 404. gone" and still returns "gone".
      std::string message = fmt::format("HTTP {}. {}", response->status, response->body);
      return {std::move(response->body), errors::Error(std::move(message))};
    }
    return {std::move(response->body), std::nullopt};
  }

 private:
  context::Context ctx_;
  std::shared_ptr<kube::Transport> transport_;
  std::string base_url_;
};

class restClientFactory : public RestClientFactory {
 public:
  errors::Result<std::unique_ptr<RestClient>> NewClientFromKubeConfigBytes(
      context::Context ctx, std::string_view bytes) override {
    auto config = kube::ParseKubeConfig(bytes);
    if (!config) return std::unexpected(errors::Wrap(config.error(), "load kubeconfig failed"));
    return Build(std::move(ctx), *config, config->current_context);
  }

  errors::Result<std::unique_ptr<RestClient>> NewClientFromKubeConfigPath(
      context::Context ctx, const std::string& path, const std::string& context_name) override {
    auto config = kube::LoadKubeConfigFile(path);
    if (!config) return std::unexpected(errors::Wrap(config.error(), "load kubeconfig failed"));
    return Build(std::move(ctx), *config, context_name);
  }

 private:
  static errors::Result<std::unique_ptr<RestClient>> Build(context::Context ctx,
                                                           kube::KubeConfig config,
                                                           const std::string& context_name) {
    // The context and then its cluster are looked up by hand so that a missing entry is reported
    // by its name, before any settings are derived.
    auto context_entry = config.contexts.find(context_name);
    if (context_entry == config.contexts.end()) {
      return errors::Fail(errors::Error(gofmt::Sprintf(
          "invalid cluster server URL: context %q not found in kubeconfig", context_name)));
    }
    if (!config.clusters.contains(context_entry->second.cluster)) {
      return errors::Fail(errors::Error(
          gofmt::Sprintf("invalid cluster server URL: cluster %q not found in kubeconfig",
                         context_entry->second.cluster)));
    }
    // RestConfigFromKubeConfig takes no context name, so the choice is passed through
    // current_context. The config is a by-value copy, which leaves the caller's parsed one
    // unchanged.
    config.current_context = context_name;
    auto rest = kube::RestConfigFromKubeConfig(config);
    if (!rest) {
      return std::unexpected(errors::Wrap(errors::Wrap(rest.error(), "build rest config failed"),
                                          "create http client failed"));
    }
    return NewRestClient(std::move(ctx), *rest);
  }
};

}  // namespace

errors::Result<std::unique_ptr<RestClient>> NewRestClient(context::Context ctx,
                                                          const kube::RestConfig& config) {
  Url url;
  if (config.host.empty() || url.Set(config.host) != CURLUE_OK || url.Get(CURLUPART_HOST).empty()) {
    return errors::Fail(errors::Error(
        gofmt::Sprintf("invalid cluster server URL: parse %q: invalid URI", config.host)));
  }
  std::string base_url = url.Get(CURLUPART_URL);
  // Paths resolve against the server's origin; a path prefix of the server URL is replaced by
  // each request's own absolute path.
  kube::RestConfig origin = config;
  std::string port = url.Get(CURLUPART_PORT);
  origin.host = url.Get(CURLUPART_SCHEME) + "://" + url.Get(CURLUPART_HOST) +
                (port.empty() ? "" : ":" + port);
  origin.qps = 0;  // the automation service has no client-side limit of its own
  auto transport = kube::Transport::New(origin);
  if (!transport) {
    return std::unexpected(errors::Wrap(
        errors::Wrap(transport.error(), "create http client failed"), "create http client failed"));
  }
  return std::make_unique<restClient>(std::move(ctx), std::move(*transport), std::move(base_url));
}

std::shared_ptr<RestClientFactory> NewRestClientFactory() {
  return std::make_shared<restClientFactory>();
}

}  // namespace vuvedu::kubeclient
