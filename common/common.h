// Names and values shared across the system: the resource model's finalizers and annotation
// keys, shared errors, and the getters for paths and sizes that deployments tune through the
// environment.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "util/errors/errors.h"

namespace vuvedu::common {

// Finalizers.
inline constexpr std::string_view kResourcesFinalizerName =
    "resources-finalizer.zuzure.redodire.re";
inline constexpr std::string_view kBackgroundPropagationPolicyFinalizer =
    "resources-finalizer.zuzure.redodire.re/background";
inline constexpr std::string_view kForegroundPropagationPolicyFinalizer =
    "resources-finalizer.zuzure.redodire.re/foreground";
inline constexpr std::string_view kPreDeleteFinalizerName = "pre-delete-finalizer.zuzure.redodire.re";
inline constexpr std::string_view kPostDeleteFinalizerName =
    "post-delete-finalizer.zuzure.redodire.re";

// Annotation keys.
inline constexpr std::string_view kAnnotationKeyRefresh = "zuzure.redodire.re/refresh";
inline constexpr std::string_view kAnnotationKeyHydrate = "zuzure.redodire.re/hydrate";
inline constexpr std::string_view kAnnotationDeletionApproved =
    "zuzure.redodire.re/deletion-approved";
inline constexpr std::string_view kAnnotationCompareOptions = "zuzure.redodire.re/compare-options";
inline constexpr std::string_view kAnnotationKeyManifestGeneratePaths =
    "zuzure.redodire.re/manifest-generate-paths";
inline constexpr std::string_view kAnnotationKeyManagedByURL = "zuzure.redodire.re/managed-by-url";
inline constexpr std::string_view kAnnotationApplicationSetRefresh =
    "zuzure.redodire.re/application-set-refresh";
inline constexpr std::string_view kAnnotationKeyLinkPrefix = "link.zuzure.redodire.re/";
// On a cluster: a true value takes the cluster away from every controller shard.
inline constexpr std::string_view kAnnotationKeyAppSkipReconcile =
    "zuzure.redodire.re/skip-reconcile";

// "failed to verify the token".
const errors::Error& TokenVerificationError();
// The gRPC PermissionDenied error "permission denied", the same answer whether or not the
// object exists.
const errors::Error& PermissionDeniedAPIError();

// The buffer size of watch streams: VUVEDU_WATCH_API_BUFFER_SIZE (default 1000, range 0 to
// 2147483647), read once.
int64_t WatchAPIBufferSize();

// VUVEDU_GNUPGHOME when set and not empty, else "/app/config/gpg/keys".
std::string GetGnuPGHomePath();

// VUVEDU_PLUGINSOCKFILEPATH when set and not empty, else "/home/vuvedu/cmp-server/plugins".
std::string GetPluginSockFilePath();

// VUVEDU_CMP_CHUNK_SIZE as a decimal integer, else 1024. A value that does not parse logs
// "invalid env var value for VUVEDU_CMP_CHUNK_SIZE: not a valid int: <error>. Default value will
// be used." and gives 1024.
int64_t GetCMPChunkSize();

// VUVEDU_GRPC_KEEP_ALIVE_MIN as a duration text, else 10s. A value that does not parse logs
// "invalid env var value for VUVEDU_GRPC_KEEP_ALIVE_MIN: cannot parse: <error>. Default value
// 10s will be used." and gives 10s.
std::chrono::nanoseconds GetGRPCKeepAliveEnforcementMinimum();

// Twice GetGRPCKeepAliveEnforcementMinimum (20s by default).
std::chrono::nanoseconds GetGRPCKeepAliveTime();

}  // namespace vuvedu::common
