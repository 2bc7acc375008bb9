#include "platform/scm/scm.h"

#include <openssl/evp.h>

#include <map>
#include <mutex>
#include <nlohmann/json.hpp>

#include "util/http/url.h"
#include "util/jsonread/jsonread.h"

namespace vuvedu::platform::scm {
namespace {

std::string_view DefaultEndpoint(Service service) {
  switch (service) {
    case Service::kBitbucketCloud:
      return "https://api.bitbucket.org/2.0";
  }
  return "";
}

struct Overrides {
  std::mutex mu;
  std::map<Service, std::string> urls;
};

Overrides& TheOverrides() {
  static auto* overrides = new Overrides();
  return *overrides;
}

std::string EffectivePort(const http::URL& url) {
  std::string port = url.Port();
  if (!port.empty()) return port;
  if (url.scheme == "https") return "443";
  if (url.scheme == "http") return "80";
  return "";
}

std::string Lower(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

std::string Base64(std::string_view data) {
  std::string out(4 * ((data.size() + 2) / 3), '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(data.data()),
                                static_cast<int>(data.size()));
  out.resize(n < 0 ? 0 : static_cast<std::size_t>(n));
  return out;
}

// The service's own error text in an answer: {"error": {"message": ...}} or {"message": ...}.
std::string ServiceMessage(std::string_view body) {
  auto doc = jsonread::Parse(body);
  if (!doc) return "";
  std::string message = jsonread::String(*doc, {"error", "message"});
  if (message.empty()) message = jsonread::String(*doc, "message");
  return message;
}

}  // namespace

std::string PublicEndpoint(Service service) {
  auto& o = TheOverrides();
  std::lock_guard lock(o.mu);
  if (auto it = o.urls.find(service); it != o.urls.end()) return it->second;
  return std::string(DefaultEndpoint(service));
}

bool OnPublicEndpoint(Service service, std::string_view url) {
  auto given = http::ParseURL(url);
  auto want = http::ParseURL(PublicEndpoint(service));
  if (!given || !want || given->scheme.empty() || given->host.empty()) return false;
  return given->scheme == want->scheme && Lower(given->Hostname()) == Lower(want->Hostname()) &&
         EffectivePort(*given) == EffectivePort(*want);
}

ScopedEndpointOverride::ScopedEndpointOverride(Service service, std::string url)
    : service_(service) {
  auto& o = TheOverrides();
  std::lock_guard lock(o.mu);
  o.urls[service] = std::move(url);
}

ScopedEndpointOverride::~ScopedEndpointOverride() {
  auto& o = TheOverrides();
  std::lock_guard lock(o.mu);
  o.urls.erase(service_);
}

void Auth::Apply(http::Header& header) const {
  switch (kind) {
    case Kind::kNone:
      return;
    case Kind::kBasic:
      header["Authorization"] = {"Basic " + Base64(username + ":" + password)};
      return;
    case Kind::kBearer:
      if (!token.empty()) header["Authorization"] = {"Bearer " + token};
      return;
  }
}

http::RoundTripperPtr DefaultTransport() {
  static const auto* transport = new http::RoundTripperPtr(std::make_shared<http::CurlTransport>(
      http::CurlOptions{.connect_timeout = http::kConnectTimeout, .max_idle_connections = 4}));
  return *transport;
}

errors::Result<nlohmann::json> GetJSON(http::RoundTripper& transport, const context::Context& ctx,
                                       const std::string& url, const Auth& auth) {
  http::Request request{.method = "GET", .url = url, .ctx = ctx};
  request.header["Accept"] = {"application/json"};
  auth.Apply(request.header);
  const std::string shown = http::RedactURL(url);
  auto response = transport.RoundTrip(request);
  if (!response) return errors::Fail(errors::Wrap(response.error(), "GET {}", shown));
  if (response->status < 200 || response->status > 299) {
    std::string text =
        fmt::format("GET {}: {} {}", shown, response->status, http::StatusText(response->status));
    if (std::string message = ServiceMessage(response->body); !message.empty()) {
      text += ": " + message;
    }
    if (response->status == 404) return errors::Fail(errors::Error(errors::Code::kNotFound, text));
    return errors::Fail(errors::Error(text));
  }
  auto doc = jsonread::Parse(response->body);
  if (!doc) return errors::Fail("GET {}: invalid JSON answer", shown);
  return std::move(*doc);
}

bool IsNotFound(const errors::Error& err) { return errors::HasCode(err, errors::Code::kNotFound); }

std::string PathEscape(std::string_view segment) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(segment.size());
  for (unsigned char c : segment) {
    const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      c == '-' || c == '.' || c == '_' || c == '~';
    if (keep) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    }
  }
  return out;
}

}  // namespace vuvedu::platform::scm
