// Kubernetes API errors as error values.
//
// The API server answers a failed request with a `Status` body ({"kind": "Status", "code": 404,
// "reason": "NotFound", "message": "pods \"x\" not found", "details": {...}}). `ErrorFromStatus`
// turns such a body into an `errors::Error` whose message is the server's message and whose
// code is the gRPC code that stands for the reason, so that the classifiers below (and the
// gRPC layer, through `errors::CodeOf`) can tell the failures apart:
//
//   auto obj = client.Resource(kSecrets).Namespace("ns").Get(ctx, "x");
//   if (!obj && kube::IsNotFound(obj.error())) ...
//
// The classifiers walk the cause chain, so a wrapped API error still classifies.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

#include "util/errors/errors.h"

namespace vuvedu::kube {

// Reasons of the `Status` body (metav1.StatusReason).
namespace reason {
inline constexpr std::string_view kUnknown = "";
inline constexpr std::string_view kUnauthorized = "Unauthorized";
inline constexpr std::string_view kForbidden = "Forbidden";
inline constexpr std::string_view kNotFound = "NotFound";
inline constexpr std::string_view kAlreadyExists = "AlreadyExists";
inline constexpr std::string_view kConflict = "Conflict";
inline constexpr std::string_view kGone = "Gone";
inline constexpr std::string_view kInvalid = "Invalid";
inline constexpr std::string_view kServerTimeout = "ServerTimeout";
inline constexpr std::string_view kTimeout = "Timeout";
inline constexpr std::string_view kTooManyRequests = "TooManyRequests";
inline constexpr std::string_view kBadRequest = "BadRequest";
inline constexpr std::string_view kMethodNotAllowed = "MethodNotAllowed";
inline constexpr std::string_view kNotAcceptable = "NotAcceptable";
inline constexpr std::string_view kRequestEntityTooLarge = "RequestEntityTooLarge";
inline constexpr std::string_view kUnsupportedMediaType = "UnsupportedMediaType";
inline constexpr std::string_view kInternalError = "InternalError";
inline constexpr std::string_view kExpired = "Expired";
inline constexpr std::string_view kServiceUnavailable = "ServiceUnavailable";
}  // namespace reason

// The gRPC code that carries a reason on an error (NotFound -> kNotFound, Conflict -> kAborted,
// Forbidden -> kPermissionDenied, Invalid -> kInvalidArgument, Gone and Expired -> kOutOfRange,
// BadRequest -> kFailedPrecondition, ...).
errors::Code CodeForReason(std::string_view reason);
// The reason a code stands for ("" for codes no reason maps to).
std::string_view ReasonForCode(errors::Code code);
// The reason the server gives by default for an HTTP status code ("" when there is none).
std::string_view ReasonForHTTPStatus(int http_status);
// The HTTP status code that goes with a reason (500 for unknown reasons).
int HTTPStatusForReason(std::string_view reason);

// An error for a `Status` body. When the body carries no reason, the HTTP status decides it.
errors::Error ErrorFromStatus(const nlohmann::json& status, int http_status);

// An error for a response that is not a `Status` body: the server's text is kept short, and the
// reason follows the HTTP status as the Kubernetes client does ("the server could not find the
// requested resource" for 404 and so on).
errors::Error ErrorFromResponse(int http_status, std::string_view body, std::string_view method);

// Status bodies as the API server writes them. `resource` is "pods" or "deployments.apps".
nlohmann::json StatusBody(int code, std::string_view reason, std::string message,
                          const nlohmann::json* details = nullptr);
nlohmann::json NotFoundStatus(std::string_view resource, std::string_view name);
nlohmann::json AlreadyExistsStatus(std::string_view resource, std::string_view name);
nlohmann::json ConflictStatus(std::string_view resource, std::string_view name,
                              std::string_view why);
nlohmann::json InvalidStatus(std::string_view kind, std::string_view name, std::string_view why);
nlohmann::json BadRequestStatus(std::string message);
nlohmann::json GoneStatus(std::string message);
nlohmann::json MethodNotSupportedStatus(std::string_view resource, std::string_view verb);

// The same as errors (what the client sees for such an answer).
errors::Error NewNotFound(std::string_view resource, std::string_view name);
errors::Error NewAlreadyExists(std::string_view resource, std::string_view name);
errors::Error NewConflict(std::string_view resource, std::string_view name, std::string_view why);
errors::Error NewMethodNotSupported(std::string_view resource, std::string_view verb);

// Whether the first error on the chain that carries a gRPC code is an answer of the API server
// (made by ErrorFromStatus or ErrorFromResponse, or the New... functions above), as opposed to
// a gRPC status of some other origin that happens to carry the same code.
bool IsAPIError(const errors::Error& err);

// The reason an error carries (from its code); "" when none.
std::string_view ReasonOf(const errors::Error& err);

bool IsNotFound(const errors::Error& err);
bool IsAlreadyExists(const errors::Error& err);
bool IsConflict(const errors::Error& err);
bool IsForbidden(const errors::Error& err);
bool IsUnauthorized(const errors::Error& err);
bool IsInvalid(const errors::Error& err);
// True for Gone and Expired (a resource version that is too old).
bool IsGone(const errors::Error& err);
bool IsResourceExpired(const errors::Error& err);
bool IsBadRequest(const errors::Error& err);
bool IsMethodNotSupported(const errors::Error& err);
bool IsTimeout(const errors::Error& err);
bool IsTooManyRequests(const errors::Error& err);
bool IsInternalError(const errors::Error& err);
// True for ServiceUnavailable and ServerTimeout.
bool IsServiceUnavailable(const errors::Error& err);

}  // namespace vuvedu::kube
