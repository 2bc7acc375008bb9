// What the AWS clients (codecommit.h) need of AWS itself, written over OpenSSL and libcurl:
// Signature Version 4, the default credential and region chain, STS role assumption, and the
// signed JSON call of AWS's JSON protocol services.
//
//   auto config = scm::LoadDefaultAWSConfig("eu-west-1");        // "" : the environment's region
//   if (!config) ...                                             // bad region, no region
//   config->credentials = scm::AssumeRoleCredentials(*config, "arn:aws:iam::1:role/x");
//   auto answer = scm::CallAWSJSON(*config, ctx, {.endpoint_prefix = "codecommit",
//                                  .target = "CodeCommit_20150413.ListRepositories"}, body);
//   if (!answer && scm::IsAWSError(answer.error(), "RepositoryDoesNotExistException")) ...
//
// Credentials, in order: AWS_ACCESS_KEY_ID and AWS_SECRET_ACCESS_KEY (with AWS_SESSION_TOKEN);
// the shared credentials file (AWS_SHARED_CREDENTIALS_FILE, else ~/.aws/credentials); the shared
// configuration file (AWS_CONFIG_FILE, else ~/.aws/config), both at the profile AWS_PROFILE
// (else "default"). The region: the one given, else AWS_REGION, AWS_DEFAULT_REGION, then the
// profile's "region" in the configuration file. A region must be a region name (letters, digits
// and "-"): it becomes part of the host that signed requests go to.
//
// Tests send every service to one address while the object lives:
//
//   scm::ScopedAWSEndpointOverride fake("http://127.0.0.1:4711");
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "util/context/context.h"
#include "util/errors/errors.h"
#include "util/http/http.h"

namespace vuvedu::platform::scm {

struct AWSCredentials {
  std::string access_key_id;
  std::string secret_access_key;
  std::string session_token;  // empty for long-term keys
  // When temporary credentials end; absent for long-term keys.
  std::optional<std::chrono::system_clock::time_point> expires;
};

class AWSCredentialsProvider {
 public:
  virtual ~AWSCredentialsProvider() = default;
  virtual errors::Result<AWSCredentials> Retrieve(const context::Context& ctx) = 0;
};
using AWSCredentialsProviderPtr = std::shared_ptr<AWSCredentialsProvider>;

// Signs `request` in place for `service` in `region` at `now`: sets "Host", "X-Amz-Date",
// "X-Amz-Security-Token" (for temporary credentials) and "Authorization"; every header the
// request holds is signed. The body, when present, is hashed as sent.
void SignV4(http::Request& request, const AWSCredentials& credentials, std::string_view region,
            std::string_view service, std::chrono::system_clock::time_point now);

// Whether `region` is a region name: non-empty, letters, digits and "-" only.
bool ValidAWSRegion(std::string_view region);

// The credential chain of the environment and the shared files, read at the first request and
// kept. Error: "no AWS credentials found in the environment, <credentials file> or <config
// file> (profile <name>)".
AWSCredentialsProviderPtr DefaultAWSCredentials();

struct AWSConfig {
  std::string region;
  AWSCredentialsProviderPtr credentials;
  http::RoundTripperPtr transport;  // the program's default transport unless a test sets one
};

// The default configuration with `region`, or the environment's when empty. Errors: "invalid
// AWS region %q: only letters, digits and \"-\" are allowed", "no AWS region is set: ...".
errors::Result<AWSConfig> LoadDefaultAWSConfig(std::string_view region);

// Credentials of `role_arn` from STS AssumeRole, asked with `config`'s own credentials and kept
// until five minutes before they end. Errors: "failed to assume role <arn>: %w".
AWSCredentialsProviderPtr AssumeRoleCredentials(const AWSConfig& config, std::string role_arn);

// One operation of a JSON protocol service.
struct AWSOperation {
  std::string endpoint_prefix;  // the host's first label: "codecommit", "tagging"
  std::string signing_name;     // the signature's service; empty: endpoint_prefix
  std::string target;           // "X-Amz-Target": "<service version>.<operation>"
};

// POSTs `body` to the operation signed with the configuration's credentials and decodes the
// answer. A service error is "<target>: <status> <type>: <message>", recognised by IsAWSError;
// the type comes from "__type" (after any "#") or the "X-Amzn-ErrorType" header.
errors::Result<nlohmann::json> CallAWSJSON(const AWSConfig& config, const context::Context& ctx,
                                           const AWSOperation& op, const nlohmann::json& body);

// Whether `err` is (or wraps) the service error of type `type`.
bool IsAWSError(const errors::Error& err, std::string_view type);

// "https://<prefix>.<region>.amazonaws.com", or the test override.
std::string AWSEndpoint(std::string_view endpoint_prefix, std::string_view region);

class ScopedAWSEndpointOverride {
 public:
  explicit ScopedAWSEndpointOverride(std::string url);
  ~ScopedAWSEndpointOverride();
  ScopedAWSEndpointOverride(const ScopedAWSEndpointOverride&) = delete;
  ScopedAWSEndpointOverride& operator=(const ScopedAWSEndpointOverride&) = delete;
};

}  // namespace vuvedu::platform::scm
