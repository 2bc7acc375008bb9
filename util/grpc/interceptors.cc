#include "util/grpc/interceptors.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <sstream>

#include "platform/kube/status.h"
#include "platform/semver/constraint.h"
#include "platform/semver/semver.h"
#include "util/context/context.h"
#include "util/gofmt/gofmt.h"
#include "util/grpc/ascii.h"
#include "util/grpc/client.h"
#include "util/http/http.h"

namespace vuvedu::grpc {

using errors::Code;
using errors::Error;
using errors::Status;

namespace {

bool IsSecretKey(std::string_view key) {
  static constexpr std::array<std::string_view, 11> kWords = {
      "password", "passwd",  "token",  "secret",     "privatekey",
      "keydata",  "certkey", "apikey", "credential", "serviceaccountkey",
      "bearer"};
  std::string k = AsciiLower(key);
  return std::ranges::any_of(kWords, [&](std::string_view w) { return k.find(w) != std::string::npos; });
}

}  // namespace

nlohmann::json MaskSecrets(const nlohmann::json& message) {
  if (message.is_array()) {
    nlohmann::json out = nlohmann::json::array();
    for (const auto& v : message) out.push_back(MaskSecrets(v));
    return out;
  }
  // A URL is no secret field, yet it may hold a password ("https://user:password@host").
  if (message.is_string()) return http::RedactURLs(message.get_ref<const std::string&>());
  if (!message.is_object()) return message;
  nlohmann::json out = nlohmann::json::object();
  for (const auto& [k, v] : message.items()) {
    bool empty = v.is_null() || (v.is_string() && v.get_ref<const std::string&>().empty());
    out[k] = IsSecretKey(k) && !empty && !v.is_boolean() ? nlohmann::json("******") : MaskSecrets(v);
  }
  return out;
}

ServerInterceptor PayloadInterceptor(log::Entry entry, bool log_claims,
                                     std::function<bool(const ServerCall&)> decider) {
  return [entry, log_claims, decider](ServerCall& call, const Next& next) -> Status {
    if (!decider || !decider(call)) return next(call);
    std::string text = gofmt::Sprintf(
        "received %s call %s", call.method().kind == StreamKind::kUnary ? "unary" : "streaming",
        call.method().full_name);
    call.OnReceive([entry, log_claims, text, &call](const MessageView& message) {
      log::Fields fields;
      if (log_claims) {
        std::any value = call.context().Value(std::string(kClaimsKey));
        if (const auto* claims = std::any_cast<nlohmann::json>(&value);
            claims != nullptr && claims->is_object()) {
          nlohmann::json shown = *claims;
          // Group lists can be long and say much about the organisation: debug only.
          bool debug = log::Default().IsLevelEnabled(log::Level::kDebug);
          if (!debug) shown.erase("groups");
          fields["grpc.request.claims"] = shown.dump();
        }
      }
      fields["grpc.request.content"] = MaskSecrets(message.ToJSON()).dump();
      entry.WithFields(fields).Info(text);
    });
    return next(call);
  };
}

// ---------------------------------------------------------------------------------------------
// Client version constraints.

ServerInterceptor UserAgentInterceptor(std::string client_name, std::string constraint_text) {
  auto constraint = semver::ParseConstraint(constraint_text);
  if (!constraint) {
    std::fprintf(stderr, "invalid client version constraint: %s\n", constraint_text.c_str());
    std::abort();
  }
  return [client_name, constraint_text, constraint = *constraint](ServerCall& call,
                                                                   const Next& next) -> Status {
    std::vector<std::string> words;
    if (auto ua = call.MetadataValue("user-agent")) {
      std::stringstream ss(*ua);
      for (std::string w; ss >> w;) words.push_back(w);
    }
    auto refuse = [&](std::string why) {
      return std::unexpected(Error(Code::kFailedPrecondition,
                                   "unsatisfied client version constraint: " + why));
    };
    // Very old clients sent nothing but the gRPC library's default.
    if (words.size() == 1 && (words[0] == "grpc-go/1.15.0" || words[0] == "grpc-go/1.10.0")) {
      return refuse(constraint_text);
    }
    for (const auto& word : words) {
      auto slash = word.find('/');
      if (slash == std::string::npos || word.find('/', slash + 1) != std::string::npos) continue;
      if (word.substr(0, slash) != client_name) continue;
      std::string version = word.substr(slash + 1);
      version = version.substr(0, version.find('-'));
      auto v = semver::Parse(version);
      if (!v) {
        return std::unexpected(
            Error(Code::kInvalidArgument, "could not parse version from user-agent: " + word));
      }
      auto reasons = constraint.Validate(*v);
      if (!reasons.empty()) {
        std::string joined;
        for (const auto& r : reasons) joined += (joined.empty() ? "" : ", ") + r;
        return refuse(joined);
      }
      break;
    }
    return next(call);
  };
}

// ---------------------------------------------------------------------------------------------
// Error mapping.

Error KubeErrToGRPC(const Error& err) {
  struct Rule {
    bool (*test)(const Error&);
    Code code;
  };
  static constexpr std::array<Rule, 13> kRules = {{
      {kube::IsNotFound, Code::kNotFound},
      {kube::IsAlreadyExists, Code::kAlreadyExists},
      {kube::IsInvalid, Code::kInvalidArgument},
      {kube::IsMethodNotSupported, Code::kUnimplemented},
      {[](const Error& e) { return kube::ReasonOf(e) == kube::reason::kServiceUnavailable; },
       Code::kUnavailable},
      {kube::IsBadRequest, Code::kFailedPrecondition},
      {kube::IsUnauthorized, Code::kUnauthenticated},
      {kube::IsForbidden, Code::kPermissionDenied},
      {kube::IsTimeout, Code::kDeadlineExceeded},
      {kube::IsServiceUnavailable, Code::kUnavailable},
      {kube::IsConflict, Code::kAborted},
      {kube::IsTooManyRequests, Code::kResourceExhausted},
      {kube::IsInternalError, Code::kInternal},
  }};
  if (kube::IsAPIError(err)) {
    for (const auto& rule : kRules) {
      if (rule.test(err)) return Error(rule.code, err.message());
    }
    return err;
  }
  // A context's end keeps its whole text, as it has no status of its own to answer.
  if (errors::Is(err, context::Canceled()) || errors::Is(err, context::DeadlineExceeded())) {
    return err;
  }
  // Any other status on the chain answers with its own code and message: the wrapping text is
  // dropped.
  if (err.code()) return err;
  if (auto st = UnwrapGRPCStatus(err)) return Error(st->code, st->message);
  return err;
}

Error GitErrToGRPC(const Error& err) {
  std::string message = err.message();
  if (auto st = UnwrapGRPCStatus(err)) message = st->message;
  if (message == "repository not found") return Error(Code::kNotFound, message);
  return err;
}

ServerInterceptor ErrorCodeK8sInterceptor() {
  return [](ServerCall& call, const Next& next) -> Status {
    auto st = next(call);
    if (!st) return std::unexpected(KubeErrToGRPC(st.error()));
    return st;
  };
}

ServerInterceptor ErrorCodeGitInterceptor() {
  return [](ServerCall& call, const Next& next) -> Status {
    auto st = next(call);
    if (!st) return std::unexpected(GitErrToGRPC(st.error()));
    return st;
  };
}

ServerInterceptor RecoveryInterceptor(log::Entry entry) {
  return [entry](ServerCall& call, const Next& next) -> Status {
    std::string what;
    try {
      return next(call);
    } catch (const std::exception& e) {
      what = e.what();
    } catch (...) {
      what = "unknown exception";
    }
    // The exception's text may hold anything the handler had at hand, so it goes to the log
    // (with the method, never the request) and the caller learns only that the call failed.
    entry.Error(fmt::format("Recovered from panic: {}\n{}", what, call.method().full_name));
    return std::unexpected(Error(Code::kInternal, std::string(kRecoveredPanicMessage)));
  };
}

std::optional<GRPCStatus> UnwrapGRPCStatus(const Error& err) {
  for (const Error* e = &err; e != nullptr; e = e->Unwrap()) {
    if (e->code()) return GRPCStatus{*e->code(), StatusMessage(*e)};
  }
  return std::nullopt;
}

MiddlewareLogger InterceptorLogger(log::Logger& logger) {
  return [&logger](MiddlewareLevel level, std::string_view msg, const log::Fields& fields) {
    log::Level l = log::Level::kInfo;
    switch (level) {
      case MiddlewareLevel::kDebug: l = log::Level::kDebug; break;
      case MiddlewareLevel::kInfo: l = log::Level::kInfo; break;
      case MiddlewareLevel::kWarn: l = log::Level::kWarn; break;
      case MiddlewareLevel::kError: l = log::Level::kError; break;
      default:
        std::fprintf(stderr, "unknown level %d\n", static_cast<int>(level));
        std::abort();
    }
    logger.Log(l, msg, fields);
  };
}

}  // namespace vuvedu::grpc
