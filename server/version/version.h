// The version service: the server's build and tool versions. Open to every caller; the full
// record only to logged-in callers, or to all when the full-information test says so
// (authentication off, or anonymous access enabled).
//
//   version::Server service({.kustomize_version = kustomize::Version,
//                            .helm_version = helm_version,
//                            .jsonnet_version = jsonnet_version,
//                            .full_info = [&] { return disable_auth || anonymous(); },
//                            .logged_in = logged_in});
//   service.Register(registry);      // "/version.VersionService/Version"
#pragma once

#include <functional>
#include <mutex>
#include <string>

#include "pkg/apiclient/version/version.h"
#include "util/context/context.h"
#include "util/errors/errors.h"
#include "util/grpc/server.h"

namespace vuvedu::server::version {

namespace versionpkg = ::vuvedu::apiclient::version;

struct Options {
  // The versions the tools report; an error's text takes the version's place. Unset: the
  // version is left empty.
  std::function<errors::Result<std::string>()> kustomize_version;
  std::function<errors::Result<std::string>()> helm_version;
  std::function<std::string()> jsonnet_version;
  // Whether every caller gets the full record; its error is the call's answer. Unset: no.
  std::function<errors::Result<bool>()> full_info;
  // Whether the call's caller is logged in. Unset: nobody is.
  std::function<bool(const context::Context&)> logged_in;
};

// The server's own authentication check for a call (see the settings service).
using AuthenticateFunc = std::function<errors::Status(grpc::ServerCall&)>;

class Server {
 public:
  explicit Server(Options options) : options_(std::move(options)) {}

  // The version text alone, or, for a logged-in caller or when the full-information test
  // answers true, the whole build record with the Kustomize, Helm and Jsonnet versions. The
  // two tool versions are asked for once and kept for the server's life, an error text
  // included; the Jsonnet version is read on every full answer.
  errors::Result<versionpkg::VersionMessage> Version(const context::Context& ctx) const;

  // Runs `authenticate` (when there is one) for the context it leaves, and drops its failure:
  // the service is open to every caller.
  errors::Status AuthFuncOverride(grpc::ServerCall& call,
                                  const AuthenticateFunc& authenticate) const;

  void Register(grpc::Registry& registry) const;

 private:
  Options options_;
  // The tool versions, filled on first use under the lock (one caller asks the tools, others
  // wait for its answer).
  mutable std::mutex mu_;
  mutable bool tools_filled_ = false;
  mutable std::string kustomize_version_;
  mutable std::string helm_version_;
};

}  // namespace vuvedu::server::version
