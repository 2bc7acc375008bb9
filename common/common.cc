/*
 * Supplies the shared error values and the settings read from the environment. An unset or empty
 * variable gives the default, and a chunk size or keep-alive text that does not parse is logged
 * and replaced by the default. The watch buffer size is fixed at its first use, while the other
 * getters read the environment on each call.
 */
#include "common/common.h"

#include <cstdlib>
#include <limits>

#include "util/duration/duration.h"
#include "util/env/env.h"
#include "util/gofmt/gofmt.h"
#include "util/log/log.h"

namespace vuvedu::common {
namespace {

// Returns a copy, so the result does not depend on the buffer of getenv, which later changes to
// the environment may overwrite.
std::string EnvOr(const char* name, std::string_view fallback) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? std::string(v) : std::string(fallback);
}

}  // namespace

const errors::Error& TokenVerificationError() {
  // One object is built on first use and shared by all callers, so the returned reference stays
  // valid.
  static const errors::Error err = errors::Error::Sentinel("failed to verify the token");
  return err;
}

const errors::Error& PermissionDeniedAPIError() {
  static const errors::Error err =
      errors::Error::Sentinel(errors::Code::kPermissionDenied, "permission denied");
  return err;
}

int64_t WatchAPIBufferSize() {
  static const int64_t size = env::ParseNumFromEnv("VUVEDU_WATCH_API_BUFFER_SIZE", 1000, 0,
                                                   std::numeric_limits<int32_t>::max());
  return size;
}

std::string GetGnuPGHomePath() { return EnvOr("VUVEDU_GNUPGHOME", "/app/config/gpg/keys"); }

std::string GetPluginSockFilePath() {
  return EnvOr("VUVEDU_PLUGINSOCKFILEPATH", "/home/vuvedu/cmp-server/plugins");
}

int64_t GetCMPChunkSize() {
  constexpr int64_t kDefault = 1024;
  constexpr const char* kName = "VUVEDU_CMP_CHUNK_SIZE";
  const char* v = std::getenv(kName);
  if (v == nullptr || *v == '\0') return kDefault;
  auto n = env::Atoi(v);
  if (!n) {
    log::Warn(gofmt::Sprintf(
        "invalid env var value for %s: not a valid int: %s. Default value will be used.", kName,
        n.error()));
    return kDefault;
  }
  return *n;
}

std::chrono::nanoseconds GetGRPCKeepAliveEnforcementMinimum() {
  constexpr std::chrono::nanoseconds kDefault = std::chrono::seconds(10);
  constexpr const char* kName = "VUVEDU_GRPC_KEEP_ALIVE_MIN";
  const char* v = std::getenv(kName);
  if (v == nullptr || *v == '\0') return kDefault;
  auto d = duration::ParseDuration(v);
  if (!d) {
    log::Warn(gofmt::Sprintf(
        "invalid env var value for %s: cannot parse: %s. Default value %s will be used.", kName,
        d.error(), kDefault));
    return kDefault;
  }
  return *d;
}

std::chrono::nanoseconds GetGRPCKeepAliveTime() {
  // gRPC servers may drop a client that pings more often than their enforcement minimum, so the
  // ping interval is kept well above it: a minimum of 30s gives 60s.
  return 2 * GetGRPCKeepAliveEnforcementMinimum();
}

}  // namespace vuvedu::common
