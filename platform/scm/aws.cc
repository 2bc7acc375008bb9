/*
 * Calls AWS services over HTTP with requests signed by Signature Version 4. A configuration holds
 * the region, a credentials provider and the transport; a call asks the provider for credentials,
 * builds the request, signs it as the last step before sending, and turns a non-2xx answer into an
 * error whose kind is the service's error code. Credentials come from the environment or the AWS
 * files, or from an STS AssumeRole call signed with another provider's credentials. Providers keep
 * what they found under a mutex, signing keys are cached per thread, and a process-wide override
 * can redirect the endpoints.
 */
#include "platform/scm/aws.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <iomanip>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <vector>

#include "platform/scm/scm.h"
#include "util/http/url.h"

namespace vuvedu::platform::scm {
namespace {

using Clock = std::chrono::system_clock;

constexpr char kHex[] = "0123456789abcdef";

// Two lower-case digits per byte, high half first: 0xAF becomes "af". The signature and the
// digests need lower case, unlike the escapes in URIEncode.
std::string HexOf(const unsigned char* data, size_t size) {
  std::string out(size * 2, '0');
  for (size_t i = 0; i < size; ++i) {
    out[2 * i] = kHex[data[i] >> 4];
    out[2 * i + 1] = kHex[data[i] & 0xf];
  }
  return out;
}

// The algorithms are fetched once: fetching them on every call costs more than the hashing.
const EVP_MD* Sha256() {
  static const EVP_MD* md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  return md;
}

// An empty text still has a digest, so a request without a body is signed with the hash of "".
std::string DigestHex(std::string_view text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(text.data(), text.size(), digest, &size, Sha256(), nullptr);
  return HexOf(digest, size);
}

// Returns the 32 raw bytes, not hex, because SigningKey feeds each result in as the key of the
// next step. The fetched algorithm is shared between calls, while the context belongs to one call
// and is freed here.
std::string HmacSha256(std::string_view key, std::string_view data) {
  static EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  // The parameter constructor takes a non-const char*, hence an array; the length 0 passed with it
  // makes OpenSSL measure the string.
  static char digest_name[] = "SHA256";
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string("digest", digest_name, 0),
                         OSSL_PARAM_construct_end()};
  EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(mac);
  unsigned char out[EVP_MAX_MD_SIZE];
  size_t size = 0;
  EVP_MAC_init(ctx, reinterpret_cast<const unsigned char*>(key.data()), key.size(), params);
  EVP_MAC_update(ctx, reinterpret_cast<const unsigned char*>(data.data()), data.size());
  EVP_MAC_final(ctx, out, &size, sizeof out);
  EVP_MAC_CTX_free(ctx);
  return std::string(reinterpret_cast<char*>(out), size);
}

// The signing key of a secret for one day, region and service; kept per thread, since the
// clients sign many requests with the same one.
const std::string& SigningKey(const std::string& secret, std::string_view date,
                              std::string_view region, std::string_view service) {
  struct Cached {
    std::string secret, date, region, service, key;
  };
  // One entry per thread, so no lock is needed. The returned reference stays good until the same
  // thread asks for a key with other inputs, which overwrites the entry.
  thread_local Cached cached;
  if (cached.key.empty() || cached.secret != secret || cached.date != date ||
      cached.region != region || cached.service != service) {
    // Each step's output keys the next: secret, then date, region, service and the fixed
    // "aws4_request". The date is part of the comparison above, so the key is derived anew when
    // the UTC day changes.
    std::string key = HmacSha256("AWS4" + secret, date);
    key = HmacSha256(key, region);
    key = HmacSha256(key, service);
    cached = {secret, std::string(date), std::string(region), std::string(service),
              HmacSha256(key, "aws4_request")};
  }
  return cached.key;
}

// RFC 3986 escaping as the signature wants it: unreserved bytes stay, "/" stays when asked.
std::string URIEncode(std::string_view text, bool keep_slash) {
  std::string out;
  out.reserve(text.size());
  // The unsigned type keeps bytes above 0x7f from becoming negative, which isalnum does not accept
  // and which would index outside kHex. A two-byte UTF-8 character such as C3 A9 becomes "%C3%A9".
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~' ||
        (keep_slash && c == '/')) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += static_cast<char>(std::toupper(kHex[c >> 4]));
      out += static_cast<char>(std::toupper(kHex[c & 0xf]));
    }
  }
  return out;
}

std::string TrimSpaces(std::string_view v) {
  // Spaces and tabs count alike: " a \t b " gives "a b", and a text of nothing else gives "".
  const auto first = v.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  const auto last = v.find_last_not_of(" \t");
  std::string out;
  bool space = false;
  for (char c : v.substr(first, last - first + 1)) {  // inner runs of spaces become one
    if (c == ' ' || c == '\t') {
      space = true;
      continue;
    }
    if (space) out += ' ';
    space = false;
    out += c;
  }
  return out;
}

std::string LowerCase(std::string_view v) {
  std::string out(v);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// "k=v&k2" sorted by escaped name, then value.
std::string CanonicalQuery(std::string_view raw) {
  std::vector<std::pair<std::string, std::string>> pairs;
  size_t at = 0;
  // at may equal the size after a trailing "&"; substr then yields an empty part, which is skipped
  // like the one in "a&&b".
  while (at <= raw.size() && !raw.empty()) {
    size_t amp = raw.find('&', at);
    std::string_view part = raw.substr(at, amp == std::string_view::npos ? raw.npos : amp - at);
    if (!part.empty()) {
      size_t eq = part.find('=');
      // Decoding before escaping gives one spelling to values that were escaped differently, such
      // as "~" and "%7E". Without "=", eq is npos, so the whole part is the name and the value is
      // empty.
      std::string k = http::QueryUnescape(part.substr(0, eq));
      std::string v = eq == part.npos ? "" : http::QueryUnescape(part.substr(eq + 1));
      pairs.emplace_back(URIEncode(k, false), URIEncode(v, false));
    }
    if (amp == std::string_view::npos) break;
    at = amp + 1;
  }
  // Sorting happens after escaping, since the order is defined on the escaped bytes. "b=2&a&a=1"
  // ends as "a=&a=1&b=2".
  std::sort(pairs.begin(), pairs.end());
  std::string out;
  for (auto& [k, v] : pairs) {
    if (!out.empty()) out += '&';
    out += k + "=" + v;
  }
  return out;
}

// The endpoint that replaces the AWS ones for the whole process while url is not empty; mu guards
// url.
struct AWSOverride {
  std::mutex mu;
  std::string url;
};
AWSOverride& TheAWSOverride() {
  // Allocated once and not destroyed, so it can still be used while other static objects are torn
  // down at exit.
  static auto* o = new AWSOverride();
  return *o;
}

// An unset variable and one set to "" look the same to callers, which treat both as absent.
std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// The variable named by env gives the complete path of the file; without it the path is name
// inside .aws under HOME.
std::string HomeFile(const char* env, const char* name) {
  if (auto v = Env(env); !v.empty()) return v;
  return Env("HOME") + "/.aws/" + name;
}

std::string Profile() {
  auto p = Env("AWS_PROFILE");
  return p.empty() ? "default" : p;
}

// The keys of `section` in an INI file ("[section]", "key = value", "#" and ";" comments).
std::map<std::string, std::string> ReadSection(const std::string& path, std::string_view section) {
  std::map<std::string, std::string> out;
  // A file that cannot be opened makes the first getline fail, so it reads as an empty section,
  // not as an error.
  std::ifstream in(path);
  std::string line;
  bool inside = false;
  while (std::getline(in, line)) {
    std::string t = TrimSpaces(line);
    if (t.empty() || t[0] == '#' || t[0] == ';') continue;
    if (t.front() == '[') {
      // The check for "]" comes first so that a lone "[" does not reach substr with a length of 1
      // - 2. A header of another section ends the current one, and a section that appears twice is
      // merged.
      inside =
          t.back() == ']' && TrimSpaces(std::string_view(t).substr(1, t.size() - 2)) == section;
      continue;
    }
    if (!inside) continue;
    auto eq = t.find('=');
    if (eq == std::string::npos) continue;
    // The first "=" splits the line, so a value may contain more of them. Names are lower-cased
    // for the lookups, and a repeated name keeps its last value.
    out[LowerCase(TrimSpaces(std::string_view(t).substr(0, eq)))] =
        TrimSpaces(std::string_view(t).substr(eq + 1));
  }
  return out;
}

// The configuration file names a profile "[profile <name>]", its default "[default]".
std::map<std::string, std::string> ConfigSection(const std::string& profile) {
  const std::string path = HomeFile("AWS_CONFIG_FILE", "config");
  if (profile == "default") {
    // For the default profile "[default]" wins; "[profile default]" is read when that section is
    // absent or empty.
    auto plain = ReadSection(path, "default");
    if (!plain.empty()) return plain;
  }
  return ReadSection(path, "profile " + profile);
}

std::optional<AWSCredentials> FromKeys(const std::map<std::string, std::string>& keys) {
  auto id = keys.find("aws_access_key_id");
  auto secret = keys.find("aws_secret_access_key");
  // An id without a secret, or either of them empty, counts as no credentials, so the caller moves
  // on to its next source. The session token is optional.
  if (id == keys.end() || secret == keys.end() || id->second.empty() || secret->second.empty()) {
    return std::nullopt;
  }
  AWSCredentials c{.access_key_id = id->second, .secret_access_key = secret->second};
  if (auto token = keys.find("aws_session_token"); token != keys.end()) {
    c.session_token = token->second;
  }
  return c;
}

// Looks in the environment, then the credentials file, then the configuration file, and keeps the
// first complete pair for the provider's lifetime. A failed search is not kept, so a later call
// looks again. Changes to the variables or files after a success are not noticed.
class DefaultChain final : public AWSCredentialsProvider {
 public:
  errors::Result<AWSCredentials> Retrieve(const context::Context&) override {
    std::lock_guard lock(mu_);
    if (found_) return *found_;
    // Both variables must be set; an id alone falls through to the files, and a pair from there
    // does not pick up the environment's session token.
    if (auto id = Env("AWS_ACCESS_KEY_ID"), secret = Env("AWS_SECRET_ACCESS_KEY");
        !id.empty() && !secret.empty()) {
      found_ = AWSCredentials{.access_key_id = id,
                              .secret_access_key = secret,
                              .session_token = Env("AWS_SESSION_TOKEN")};
      return *found_;
    }
    const std::string profile = Profile();
    const std::string credentials_file = HomeFile("AWS_SHARED_CREDENTIALS_FILE", "credentials");
    if (auto c = FromKeys(ReadSection(credentials_file, profile))) {
      found_ = *c;
      return *found_;
    }
    if (auto c = FromKeys(ConfigSection(profile))) {
      found_ = *c;
      return *found_;
    }
    return errors::Fail("no AWS credentials found in the environment, {} or {} (profile {})",
                        credentials_file, HomeFile("AWS_CONFIG_FILE", "config"), profile);
  }

 private:
  std::mutex mu_;
  std::optional<AWSCredentials> found_;
};

// The text of the first <tag>...</tag> in `xml`, or "".
std::string XMLText(std::string_view xml, std::string_view tag) {
  const std::string open = "<" + std::string(tag) + ">";
  const std::string close = "</" + std::string(tag) + ">";
  // A plain text search that takes tags without attributes and ignores nesting, which is enough
  // for the few fields read from an STS answer.
  auto a = xml.find(open);
  if (a == xml.npos) return {};
  a += open.size();
  auto b = xml.find(close, a);
  if (b == xml.npos) return {};
  std::string out(xml.substr(a, b - a));
  // The few entities an STS answer may carry.
  for (auto [from, to] :
       {std::pair{"&lt;", "<"}, {"&gt;", ">"}, {"&quot;", "\""}, {"&apos;", "'"}, {"&amp;", "&"}}) {
    // The search resumes after the inserted character, and "&amp;" is handled last, so text is
    // decoded once: "&amp;lt;" becomes "&lt;" and not "<".
    for (size_t at = out.find(from); at != out.npos; at = out.find(from, at + 1)) {
      out.replace(at, std::string_view(from).size(), to);
    }
  }
  return out;
}

// Reads a UTC time such as "2030-01-02T03:04:05Z". Parsing stops after the seconds, leaving the
// "Z" unread; timegm keeps the local time zone out of the result. Empty or malformed text gives
// nullopt.
std::optional<Clock::time_point> ParseISOTime(const std::string& text) {
  std::tm tm{};
  std::istringstream in(text);
  in >> std::get_time(&tm, "%Y-%m-%dT%H:%M:%S");
  if (in.fail()) return std::nullopt;
  return Clock::from_time_t(timegm(&tm));
}

// Trades the credentials of config_ for temporary ones of role_ and reuses them until shortly
// before they expire. The mutex is held during the STS call, so threads that arrive together wait
// for one request and then share its result.
class AssumeRole final : public AWSCredentialsProvider {
 public:
  AssumeRole(AWSConfig config, std::string role)
      : config_(std::move(config)), role_(std::move(role)) {}

  errors::Result<AWSCredentials> Retrieve(const context::Context& ctx) override {
    std::lock_guard lock(mu_);
    // Credentials with five minutes or less left are replaced early, so that requests signed with
    // them do not expire on the way. With the 15-minute fallback set in Ask, they are reused for
    // about ten minutes.
    if (cached_ && cached_->expires && *cached_->expires - std::chrono::minutes(5) > Clock::now()) {
      return *cached_;
    }
    auto got = Ask(ctx);
    // On failure cached_ stays as it was, and the next call asks STS again.
    if (!got) return errors::Fail(errors::Wrap(got.error(), "failed to assume role {}", role_));
    cached_ = *got;
    return *cached_;
  }

 private:
  errors::Result<AWSCredentials> Ask(const context::Context& ctx) {
    auto own = config_.credentials->Retrieve(ctx);
    if (!own) return std::unexpected(own.error());
    // The one reading of the clock serves the session name, the signature and the fallback expiry.
    const auto now = Clock::now();
    const std::string session =
        "vuvedu-" +
        std::to_string(
            std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count());
    http::Request request{
        .method = "POST",
        .url = AWSEndpoint("sts", config_.region) + "/",
        .body = "Action=AssumeRole&Version=2011-06-15&RoleArn=" + http::QueryEscape(role_) +
                "&RoleSessionName=" + http::QueryEscape(session),
        .ctx = ctx};
    request.header["Content-Type"] = {"application/x-www-form-urlencoded; charset=utf-8"};
    // Set before signing, because SignV4 covers the headers present when it runs.
    request.header["Content-Length"] = {std::to_string(request.body->size())};
    SignV4(request, *own, config_.region, "sts", now);
    auto answer = config_.transport->RoundTrip(request);
    if (!answer) return errors::Fail(errors::Wrap(answer.error(), "STS AssumeRole"));
    if (answer->status / 100 != 2) {
      const std::string code = XMLText(answer->body, "Code");
      // STS answers in XML, so code and message are cut from the tags. The code also becomes the
      // error's kind, which is what IsAWSError compares.
      return errors::Fail(errors::Error(fmt::format("STS AssumeRole: {} {}: {}", answer->status,
                                                    code, XMLText(answer->body, "Message")))
                              .AsKind(ServiceErrorKind(code)));
    }
    AWSCredentials c{.access_key_id = XMLText(answer->body, "AccessKeyId"),
                     .secret_access_key = XMLText(answer->body, "SecretAccessKey"),
                     .session_token = XMLText(answer->body, "SessionToken"),
                     .expires = ParseISOTime(XMLText(answer->body, "Expiration"))};
    if (c.access_key_id.empty() || c.secret_access_key.empty()) {
      return errors::Fail("STS AssumeRole: the answer carries no credentials");
    }
    // A missing or unreadable expiry would keep the cache check in Retrieve from succeeding, so
    // each call would go to STS; 15 minutes from the request stands in for it.
    if (!c.expires) c.expires = now + std::chrono::minutes(15);
    return c;
  }

  AWSConfig config_;
  std::string role_;
  std::mutex mu_;
  std::optional<AWSCredentials> cached_;
};

}  // namespace

// Adds the date, host, token and Authorization headers to the request in place. The signature
// covers the method, path, query, headers and body, so nothing among these may change afterwards.
// Calling it again on the same request replaces the earlier signature.
void SignV4(http::Request& request, const AWSCredentials& credentials, std::string_view region,
            std::string_view service, Clock::time_point now) {
  const std::time_t t = Clock::to_time_t(now);
  std::tm tm{};
  gmtime_r(&t, &tm);
  // Sixteen characters, as in "20300102T030405Z", and the terminating zero; the first eight are
  // the date used in the scope and the signing key.
  char stamp[17];
  std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &tm);
  const std::string amz_date = stamp;
  const std::string date = amz_date.substr(0, 8);

  auto url = http::ParseURL(request.url);
  std::string path = "/", query;
  if (url) {
    request.header["Host"] = {url->host};
    path = url->EscapedPath();
    if (path.empty()) path = "/";
    query = CanonicalQuery(url->raw_query);
  }
  // Removed before the headers are collected, since a signature left from an earlier call must not
  // become part of the new one. The token header is likewise replaced or removed to match the
  // credentials in use.
  request.header.erase("Authorization");
  request.header["X-Amz-Date"] = {amz_date};
  if (!credentials.session_token.empty()) {
    request.header["X-Amz-Security-Token"] = {credentials.session_token};
  } else {
    request.header.erase("X-Amz-Security-Token");
  }

  std::vector<std::pair<std::string, std::string>> headers;
  headers.reserve(request.header.size());
  for (const auto& [name, values] : request.header) {
    std::string joined;
    for (const auto& v : values) {
      if (!joined.empty()) joined += ',';
      joined += TrimSpaces(v);
    }
    headers.emplace_back(LowerCase(name), std::move(joined));
  }
  // Sorted after lower-casing, because the order of the original names may differ. The same sorted
  // list yields both the header block and the list of signed names, which must agree.
  std::sort(headers.begin(), headers.end());
  std::string canonical_headers, signed_headers;
  for (const auto& [name, value] : headers) {
    canonical_headers += name + ":" + value + "\n";
    if (!signed_headers.empty()) signed_headers += ';';
    signed_headers += name;
  }

  std::string canonical;
  canonical.reserve(256 + canonical_headers.size());
  canonical += request.method;
  canonical += '\n';
  canonical += URIEncode(path, true);  // services other than S3 escape the escaped path again
  canonical += '\n';
  canonical += query;
  canonical += '\n';
  canonical += canonical_headers;
  canonical += '\n';
  canonical += signed_headers;
  canonical += '\n';
  // A missing body is hashed as the empty string.
  canonical += DigestHex(request.body.value_or(""));

  // The scope names the day, region and service the key was derived for; it appears both in the
  // signed text and in the Authorization header, and the two must match.
  const std::string scope =
      date + "/" + std::string(region) + "/" + std::string(service) + "/aws4_request";
  const std::string to_sign =
      "AWS4-HMAC-SHA256\n" + amz_date + "\n" + scope + "\n" + DigestHex(canonical);
  const std::string signature =
      HmacSha256(SigningKey(credentials.secret_access_key, date, region, service), to_sign);
  request.header["Authorization"] = {
      "AWS4-HMAC-SHA256 Credential=" + credentials.access_key_id + "/" + scope +
      ", SignedHeaders=" + signed_headers + ", Signature=" +
      HexOf(reinterpret_cast<const unsigned char*>(signature.data()), signature.size())};
}

// The region becomes part of a host name in AWSEndpoint, where a "." or "/" would change the host
// or path being addressed. An empty region is refused too.
bool ValidAWSRegion(std::string_view region) {
  return !region.empty() && std::all_of(region.begin(), region.end(), [](unsigned char c) {
    return std::isalnum(c) || c == '-';
  });
}

AWSCredentialsProviderPtr DefaultAWSCredentials() { return std::make_shared<DefaultChain>(); }

errors::Result<AWSConfig> LoadDefaultAWSConfig(std::string_view region) {
  // The first non-empty source wins: the argument, AWS_REGION, AWS_DEFAULT_REGION, then the region
  // of the active profile. The result is checked wherever it came from.
  std::string chosen(region);
  if (chosen.empty()) chosen = Env("AWS_REGION");
  if (chosen.empty()) chosen = Env("AWS_DEFAULT_REGION");
  if (chosen.empty()) {
    auto section = ConfigSection(Profile());
    if (auto it = section.find("region"); it != section.end()) chosen = it->second;
  }
  if (chosen.empty()) {
    return errors::Fail(
        "no AWS region is set: give the section's region, or set AWS_REGION or the profile's "
        "region");
  }
  if (!ValidAWSRegion(chosen)) {
    return errors::Fail("invalid AWS region {:?}: only letters, digits and \"-\" are allowed",
                        chosen);
  }
  // Credentials are not looked up here; a lack of them shows at the first Retrieve.
  return AWSConfig{
      .region = chosen, .credentials = DefaultAWSCredentials(), .transport = DefaultTransport()};
}

AWSCredentialsProviderPtr AssumeRoleCredentials(const AWSConfig& config, std::string role_arn) {
  // The new provider holds its own copy of config, whose credentials sign the STS request, and
  // lets it be used in turn as the credentials of another configuration.
  return std::make_shared<AssumeRole>(config, std::move(role_arn));
}

errors::Result<nlohmann::json> CallAWSJSON(const AWSConfig& config, const context::Context& ctx,
                                           const AWSOperation& op, const nlohmann::json& body) {
  auto credentials = config.credentials->Retrieve(ctx);
  if (!credentials) return std::unexpected(credentials.error());
  http::Request request{.method = "POST",
                        .url = AWSEndpoint(op.endpoint_prefix, config.region) + "/",
                        .body = body.dump(),
                        .ctx = ctx};
  request.header["Content-Type"] = {"application/x-amz-json-1.1"};
  request.header["X-Amz-Target"] = {op.target};
  request.header["Content-Length"] = {std::to_string(request.body->size())};
  // The name in the signature's scope can differ from the host prefix; an empty signing_name means
  // they are the same.
  SignV4(request, *credentials, config.region,
         op.signing_name.empty() ? op.endpoint_prefix : op.signing_name, Clock::now());
  auto answer = config.transport->RoundTrip(request);
  if (!answer) return errors::Fail(errors::Wrap(answer.error(), "{}", op.target));
  // Parsing without exceptions marks bad JSON as discarded. The status is looked at first, so an
  // error answer with an unreadable body is still reported with its status and the type from the
  // header.
  auto decoded = nlohmann::json::parse(answer->body, nullptr, false);
  if (answer->status / 100 != 2) {
    std::string type = http::HeaderGet(answer->header, "X-Amzn-ErrorType");
    std::string message;
    if (decoded.is_object()) {
      // A type in the body takes precedence over the one from the header.
      if (auto t = decoded.find("__type"); t != decoded.end() && t->is_string()) type = *t;
      for (const char* key : {"message", "Message"}) {
        if (auto m = decoded.find(key); m != decoded.end() && m->is_string()) message = *m;
      }
    }
    // Reduces the type to its bare name, which ServiceErrorKind gets: "some.prefix#NotFound" loses
    // the part up to "#", and "NotFound:detail" loses the part from ":".
    if (auto hash = type.rfind('#'); hash != std::string::npos) type.erase(0, hash + 1);
    if (auto colon = type.find(':'); colon != std::string::npos) type.erase(colon);
    return errors::Fail(
        errors::Error(fmt::format("{}: {} {}: {}", op.target, answer->status, type, message))
            .AsKind(ServiceErrorKind(type)));
  }
  // A successful answer must be JSON; an empty body does not parse and ends here as well.
  if (decoded.is_discarded()) return errors::Fail("{}: invalid JSON answer", op.target);
  return decoded;
}

bool IsAWSError(const errors::Error& err, std::string_view type) {
  return errors::Is(err, ServiceErrorKind(type));
}

std::string AWSEndpoint(std::string_view endpoint_prefix, std::string_view region) {
  auto& o = TheAWSOverride();
  {
    std::lock_guard lock(o.mu);
    if (!o.url.empty()) return o.url;
  }
  return "https://" + std::string(endpoint_prefix) + "." + std::string(region) + ".amazonaws.com";
}

// Affects every thread of the process, from the next AWSEndpoint call on; requests already built
// keep their address.
ScopedAWSEndpointOverride::ScopedAWSEndpointOverride(std::string url) {
  auto& o = TheAWSOverride();
  std::lock_guard lock(o.mu);
  o.url = std::move(url);
}

// Empties the URL, after which AWSEndpoint builds the regular AWS addresses again.
ScopedAWSEndpointOverride::~ScopedAWSEndpointOverride() {
  auto& o = TheAWSOverride();
  std::lock_guard lock(o.mu);
  o.url.clear();
}

}  // namespace vuvedu::platform::scm
