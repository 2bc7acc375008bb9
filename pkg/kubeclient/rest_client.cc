#include "pkg/kubeclient/rest_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <vector>

#include "pkg/util/util.h"
#include "util/gofmt/gofmt.h"
#include "util/yaml/yaml.h"

namespace vuvedu::kubeclient {
namespace {

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Go's url.QueryEscape.
std::string QueryEscape(std::string_view text) {
  static const char* kHex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

std::string QueryUnescape(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '+') {
      out.push_back(' ');
    } else if (c == '%' && i + 2 < text.size() &&
               std::isxdigit(static_cast<unsigned char>(text[i + 1])) &&
               std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
      out.push_back(static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16)));
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// Parses a query into key -> values, keeping each key's values in order.
std::map<std::string, std::vector<std::string>> ParseQuery(std::string_view query) {
  std::map<std::string, std::vector<std::string>> values;
  size_t start = 0;
  while (start <= query.size()) {
    size_t amp = query.find('&', start);
    std::string_view part =
        query.substr(start, amp == std::string_view::npos ? std::string_view::npos : amp - start);
    if (!part.empty()) {
      size_t eq = part.find('=');
      std::string key = QueryUnescape(part.substr(0, eq));
      std::string value = eq == std::string_view::npos ? "" : QueryUnescape(part.substr(eq + 1));
      values[key].push_back(std::move(value));
    }
    if (amp == std::string_view::npos) break;
    start = amp + 1;
  }
  return values;
}

// Go's url.Values.Encode: keys sorted, each value escaped.
std::string EncodeQuery(const std::map<std::string, std::vector<std::string>>& values) {
  std::string out;
  for (const auto& [key, list] : values) {
    for (const auto& value : list) {
      if (!out.empty()) out.push_back('&');
      out += QueryEscape(key) + "=" + QueryEscape(value);
    }
  }
  return out;
}

struct UrlHandle {
  CURLU* h = curl_url();
  ~UrlHandle() { curl_url_cleanup(h); }
  std::optional<std::string> Get(CURLUPart part) const {
    char* text = nullptr;
    if (curl_url_get(h, part, &text, 0) != CURLUE_OK) return std::nullopt;
    std::string out(text);
    curl_free(text);
    return out;
  }
};

errors::Result<std::string> ReadFileText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return errors::Fail("open {}: no such file or directory", path);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

std::string NoProxyList() {
  std::string list = "localhost,127.0.0.1,::1";
  for (const char* name : {"NO_PROXY", "no_proxy"}) {
    if (const char* v = std::getenv(name); v != nullptr && *v != '\0') {
      list += ",";
      list += v;
      break;
    }
  }
  return list;
}

size_t WriteBody(char* data, size_t size, size_t count, void* user) {
  static_cast<std::string*>(user)->append(data, size * count);
  return size * count;
}

int Progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<context::Context*>(user)->Done() ? 1 : 0;
}

std::string GoMethodName(std::string_view method) {
  std::string out(method);
  for (size_t i = 1; i < out.size(); ++i) out[i] = static_cast<char>(std::tolower(out[i]));
  return out;
}

class restClient : public RestClient {
 public:
  restClient(context::Context ctx, RestConfig config, std::string base_url)
      : ctx_(std::move(ctx)), config_(std::move(config)), base_url_(std::move(base_url)) {}

  Response Do(std::string_view method, std::string_view path,
              const RequestOptions* options) override {
    // URL: the path as a reference against the base URL.
    UrlHandle url;
    curl_url_set(url.h, CURLUPART_URL, base_url_.c_str(), 0);
    if (CURLUcode rc = curl_url_set(url.h, CURLUPART_URL, std::string(path).c_str(),
                                    CURLU_NON_SUPPORT_SCHEME);
        rc != CURLUE_OK) {
      return {"", errors::Error(gofmt::Sprintf("invalid path %q: %s", path,
                                               std::string(curl_url_strerror(rc))))};
    }
    if (options != nullptr && !options->query.empty()) {
      auto values = ParseQuery(url.Get(CURLUPART_QUERY).value_or(""));
      for (const auto& [key, value] : options->query) values[key] = {value};
      std::string encoded = EncodeQuery(values);
      curl_url_set(url.h, CURLUPART_QUERY, encoded.empty() ? nullptr : encoded.c_str(), 0);
    }
    std::string full_url = url.Get(CURLUPART_URL).value_or("");

    // Body.
    std::optional<std::string> body;
    if (options != nullptr && options->raw_body) {
      body = *options->raw_body;
    } else if (options != nullptr && options->json_body) {
      try {
        body = options->json_body->dump();
      } catch (const nlohmann::json::exception& e) {
        return {"", errors::New("marshal json body failed: {}", e.what())};
      }
    }

    // Headers: the caller's, then Content-Type for JSON bodies.
    std::map<std::string, std::string> headers;
    if (options != nullptr) headers = options->headers;
    if (options != nullptr && options->json_body) {
      std::erase_if(headers, [](const auto& kv) { return EqualFold(kv.first, "Content-Type"); });
      headers["Content-Type"] = "application/json";
    }

    std::string go_error_prefix = fmt::format("{} \"{}\"", GoMethodName(method), full_url);
    if (auto err = ctx_.Err()) return {"", errors::Wrap(*err, "{}", go_error_prefix)};

    GlobalInit();
    CURL* curl = curl_easy_init();
    struct curl_slist* header_list = nullptr;
    bool has_content_type = false;
    bool has_bearer = false;
    for (const auto& [key, value] : headers) {
      header_list = curl_slist_append(header_list, (key + ": " + value).c_str());
      if (EqualFold(key, "Content-Type")) has_content_type = true;
      if (EqualFold(key, "Authorization")) has_bearer = true;
    }
    if (!has_content_type) header_list = curl_slist_append(header_list, "Content-Type:");
    header_list = curl_slist_append(header_list, "Expect:");
    std::string token = config_.bearer_token;
    if (token.empty() && !config_.bearer_token_file.empty()) {
      if (auto text = ReadFileText(config_.bearer_token_file)) {
        token = *text;
        while (!token.empty() && std::isspace(static_cast<unsigned char>(token.back()))) {
          token.pop_back();
        }
      }
    }
    if (!token.empty() && !has_bearer) {
      header_list = curl_slist_append(header_list, ("Authorization: Bearer " + token).c_str());
    }

    std::string method_text(method);
    std::string response_body;
    context::Context ctx = ctx_;
    std::string no_proxy = NoProxyList();
    curl_easy_setopt(curl, CURLOPT_URL, full_url.c_str());
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method_text.c_str());
    if (method_text == "HEAD") curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
    if (body) {
      curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body->data());
      curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
    }
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, header_list);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, WriteBody);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &response_body);
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, Progress);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &ctx);
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, 30L);
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 10L);
    curl_easy_setopt(curl, CURLOPT_NOPROXY, no_proxy.c_str());
    if (!config_.proxy_url.empty()) curl_easy_setopt(curl, CURLOPT_PROXY, config_.proxy_url.c_str());
    if (config_.insecure) {
      curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 0L);
      curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 0L);
    }
    struct curl_blob ca_blob {}, cert_blob{}, key_blob{};
    if (!config_.ca_data.empty()) {
      ca_blob = {const_cast<char*>(config_.ca_data.data()), config_.ca_data.size(),
                 CURL_BLOB_NOCOPY};
      curl_easy_setopt(curl, CURLOPT_CAINFO_BLOB, &ca_blob);
    } else if (!config_.ca_file.empty()) {
      curl_easy_setopt(curl, CURLOPT_CAINFO, config_.ca_file.c_str());
    }
    if (!config_.cert_data.empty()) {
      cert_blob = {const_cast<char*>(config_.cert_data.data()), config_.cert_data.size(),
                   CURL_BLOB_NOCOPY};
      curl_easy_setopt(curl, CURLOPT_SSLCERT_BLOB, &cert_blob);
      curl_easy_setopt(curl, CURLOPT_SSLCERTTYPE, "PEM");
    } else if (!config_.cert_file.empty()) {
      curl_easy_setopt(curl, CURLOPT_SSLCERT, config_.cert_file.c_str());
    }
    if (!config_.key_data.empty()) {
      key_blob = {const_cast<char*>(config_.key_data.data()), config_.key_data.size(),
                  CURL_BLOB_NOCOPY};
      curl_easy_setopt(curl, CURLOPT_SSLKEY_BLOB, &key_blob);
      curl_easy_setopt(curl, CURLOPT_SSLKEYTYPE, "PEM");
    } else if (!config_.key_file.empty()) {
      curl_easy_setopt(curl, CURLOPT_SSLKEY, config_.key_file.c_str());
    }
    if (!config_.username.empty() || !config_.password.empty()) {
      curl_easy_setopt(curl, CURLOPT_HTTPAUTH, CURLAUTH_BASIC);
      curl_easy_setopt(curl, CURLOPT_USERNAME, config_.username.c_str());
      curl_easy_setopt(curl, CURLOPT_PASSWORD, config_.password.c_str());
    }

    CURLcode rc = curl_easy_perform(curl);
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    curl_slist_free_all(header_list);
    curl_easy_cleanup(curl);

    if (rc != CURLE_OK) {
      if (auto err = ctx_.Err()) return {"", errors::Wrap(*err, "{}", go_error_prefix)};
      return {"", errors::New("{}: {}", go_error_prefix, curl_easy_strerror(rc))};
    }
    if (status >= 400) {
      std::string message = fmt::format("HTTP {}. {}", status, response_body);
      return {std::move(response_body), errors::Error(std::move(message))};
    }
    return {std::move(response_body), std::nullopt};
  }

 private:
  static bool EqualFold(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
             return std::tolower(static_cast<unsigned char>(x)) ==
                    std::tolower(static_cast<unsigned char>(y));
           });
  }

  context::Context ctx_;
  RestConfig config_;
  std::string base_url_;
};

const nlohmann::json* FindNamed(const nlohmann::json& kubeconfig, const char* list,
                                const std::string& name) {
  auto it = kubeconfig.find(list);
  if (it == kubeconfig.end() || !it->is_array()) return nullptr;
  for (const auto& entry : *it) {
    if (entry.is_object() && entry.value("name", "") == name) return &entry;
  }
  return nullptr;
}

std::string Text(const nlohmann::json& object, const char* key) {
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::string ResolvePath(const std::string& path, const std::string& base_dir) {
  if (path.empty() || base_dir.empty() || std::filesystem::path(path).is_absolute()) return path;
  return (std::filesystem::path(base_dir) / path).string();
}

class restClientFactory : public RestClientFactory {
 public:
  errors::Result<std::unique_ptr<RestClient>> NewClientFromKubeConfigBytes(
      context::Context ctx, std::string_view bytes) override {
    auto parsed = yaml::ParseYAML(bytes);
    if (!parsed) return std::unexpected(errors::Wrap(parsed.error(), "load kubeconfig failed"));
    return Build(std::move(ctx), *parsed, "", "");
  }

  errors::Result<std::unique_ptr<RestClient>> NewClientFromKubeConfigPath(
      context::Context ctx, const std::string& path, const std::string& context_name) override {
    auto text = ReadFileText(path);
    if (!text) return std::unexpected(errors::Wrap(text.error(), "load kubeconfig failed"));
    auto parsed = yaml::ParseYAML(*text);
    if (!parsed) return std::unexpected(errors::Wrap(parsed.error(), "load kubeconfig failed"));
    return Build(std::move(ctx), *parsed, context_name,
                 std::filesystem::path(path).parent_path().string());
  }

 private:
  static errors::Result<std::unique_ptr<RestClient>> Build(context::Context ctx,
                                                           const nlohmann::json& kubeconfig,
                                                           std::string context_name,
                                                           const std::string& base_dir) {
    if (context_name.empty() && kubeconfig.is_object()) {
      context_name = Text(kubeconfig, "current-context");
    }
    // Base URL.
    const nlohmann::json* context_entry =
        kubeconfig.is_object() ? FindNamed(kubeconfig, "contexts", context_name) : nullptr;
    if (context_entry == nullptr) {
      return errors::Fail(errors::Error(gofmt::Sprintf(
          "invalid cluster server URL: context %q not found in kubeconfig", context_name)));
    }
    auto ctx_body = context_entry->value("context", nlohmann::json::object());
    std::string cluster_name = Text(ctx_body, "cluster");
    const nlohmann::json* cluster = FindNamed(kubeconfig, "clusters", cluster_name);
    if (cluster == nullptr) {
      return errors::Fail(errors::Error(gofmt::Sprintf(
          "invalid cluster server URL: cluster %q not found in kubeconfig", cluster_name)));
    }
    auto config = RestConfigFromKubeconfig(kubeconfig, context_name, base_dir);
    if (!config) {
      return std::unexpected(errors::Wrap(
          errors::Wrap(config.error(), "build rest config failed"), "create http client failed"));
    }
    return NewRestClient(std::move(ctx), *config);
  }
};

}  // namespace

errors::Result<RestConfig> RestConfigFromKubeconfig(const nlohmann::json& kubeconfig,
                                                    std::string context_name,
                                                    const std::string& base_dir) {
  if (!kubeconfig.is_object()) return errors::Fail("invalid kubeconfig");
  if (context_name.empty()) context_name = Text(kubeconfig, "current-context");
  const nlohmann::json* context_entry = FindNamed(kubeconfig, "contexts", context_name);
  if (context_entry == nullptr) {
    return errors::Fail(
        errors::Error(gofmt::Sprintf("context %q not found in kubeconfig", context_name)));
  }
  auto ctx_body = context_entry->value("context", nlohmann::json::object());
  std::string cluster_name = Text(ctx_body, "cluster");
  const nlohmann::json* cluster = FindNamed(kubeconfig, "clusters", cluster_name);
  if (cluster == nullptr) {
    return errors::Fail(
        errors::Error(gofmt::Sprintf("cluster %q not found in kubeconfig", cluster_name)));
  }
  auto cluster_body = cluster->value("cluster", nlohmann::json::object());
  RestConfig config;
  config.server = Text(cluster_body, "server");
  config.insecure = cluster_body.value("insecure-skip-tls-verify", false);
  config.tls_server_name = Text(cluster_body, "tls-server-name");
  config.proxy_url = Text(cluster_body, "proxy-url");
  if (auto ca = Text(cluster_body, "certificate-authority-data"); !ca.empty()) {
    auto decoded = pkg::util::DecodeBase64(ca);
    if (!decoded) return errors::Fail("certificate-authority-data is not base64");
    config.ca_data = *decoded;
  }
  config.ca_file = ResolvePath(Text(cluster_body, "certificate-authority"), base_dir);

  std::string user_name = Text(ctx_body, "user");
  if (!user_name.empty()) {
    const nlohmann::json* user = FindNamed(kubeconfig, "users", user_name);
    if (user == nullptr) {
      return errors::Fail(
          errors::Error(gofmt::Sprintf("user %q not found in kubeconfig", user_name)));
    }
    auto user_body = user->value("user", nlohmann::json::object());
    for (auto [key, out] : {std::pair{"client-certificate-data", &config.cert_data},
                            std::pair{"client-key-data", &config.key_data}}) {
      if (auto data = Text(user_body, key); !data.empty()) {
        auto decoded = pkg::util::DecodeBase64(data);
        if (!decoded) return errors::Fail("{} is not base64", key);
        *out = *decoded;
      }
    }
    config.cert_file = ResolvePath(Text(user_body, "client-certificate"), base_dir);
    config.key_file = ResolvePath(Text(user_body, "client-key"), base_dir);
    config.bearer_token = Text(user_body, "token");
    config.bearer_token_file = ResolvePath(Text(user_body, "tokenFile"), base_dir);
    config.username = Text(user_body, "username");
    config.password = Text(user_body, "password");
  }
  return config;
}

errors::Result<std::unique_ptr<RestClient>> NewRestClient(context::Context ctx,
                                                          const RestConfig& config) {
  UrlHandle url;
  if (config.server.empty() ||
      curl_url_set(url.h, CURLUPART_URL, config.server.c_str(), CURLU_NON_SUPPORT_SCHEME) !=
          CURLUE_OK) {
    return errors::Fail(errors::Error(
        gofmt::Sprintf("invalid cluster server URL: parse %q: invalid URI", config.server)));
  }
  return std::make_unique<restClient>(std::move(ctx), config, *url.Get(CURLUPART_URL));
}

std::shared_ptr<RestClientFactory> NewRestClientFactory() {
  return std::make_shared<restClientFactory>();
}

}  // namespace vuvedu::kubeclient
