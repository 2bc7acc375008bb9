// Reading the QMV host tool's configuration file.
//
// The host keeps its configuration in one YAML file: `QMV_CONFIG` when that variable is set
// (even to the empty text), else ~/.config/qmv/config.yaml. This program only reads it, and
// every read holds the host family's lock file (".qmv.lock" beside the configuration) for the
// duration of the read, so it never sees a half-written file:
//
//   auto ctx = config::GetActiveContext(types::kContextTypeQuorvane);
//   if (!ctx) return ctx.error();   // e.g. `no current context set for type "quorvane"`
//
// Nothing is cached: each call reads the file again.
#pragma once

#include <string>
#include <string_view>

#include "runtime/config/types/client_config.h"
#include "util/errors/errors.h"

namespace vuvedu::runtime::config {

// The configuration file's path. Fails with "could not locate local qmv dir: ..." when the
// home directory cannot be determined.
errors::Result<std::string> ClientConfigPath();
// The host's local directory (~/.config/qmv).
errors::Result<std::string> LocalDir();

// Reads and decodes the whole file under the lock. A missing, unreadable or empty file (or one
// holding only comments) is the empty configuration. Fails with "failed getting client config
// path: ...", "failed to construct struct from config data: ..." (not YAML) or "failed to
// convert node to ClientConfig: ..." (YAML of the wrong shape).
errors::Result<types::ClientConfig> GetClientConfig();

// The first context named `name` ("context name cannot be empty", "context <name> not found").
errors::Result<types::Context> GetContext(std::string_view name);

// The current context of `type` (see types::ClientConfig::GetActiveContext for its errors).
errors::Result<types::Context> GetActiveContext(std::string_view type);

}  // namespace vuvedu::runtime::config
