// The version service: the server's build and tool versions, open to every caller.
//
//   version::Server service;
//   service.Register(registry);      // "/version.VersionService/Version"
#pragma once

#include "pkg/apiclient/version/version.h"
#include "util/context/context.h"
#include "util/errors/errors.h"
#include "util/grpc/server.h"

namespace vuvedu::server::version {

namespace versionpkg = ::vuvedu::apiclient::version;

class Server {
 public:
  // Answers the build's version record: version text, build date, commit, tag, tree state,
  // toolchain, compiler, platform, kubectl version and extra build information.
  errors::Result<versionpkg::VersionMessage> Version(const context::Context& ctx) const;

  void Register(grpc::Registry& registry) const;
};

}  // namespace vuvedu::server::version
