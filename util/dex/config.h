// The configuration of Dex, generated from the service's settings: the "dex.config" text with
// the keys the API server owns set or amended (issuer, storage, listeners, logger, the approval
// screen, the three built-in clients, and the callback of every connector that needs one),
// secret references resolved, written as YAML with sorted keys. The same settings always give
// the same bytes, so that the settings watch can restart the server exactly when the text
// changed.
//
//   auto yaml = dex::GenerateDexConfigYAML(settings, /*disable_tls=*/false);
//   if (!yaml) return yaml.error();       // e.g. "malformed Dex configuration found"
//   if (yaml->empty()) ...                // Dex is not configured
#pragma once

#include <string>
#include <string_view>

#include "util/errors/errors.h"

namespace vuvedu::settings {
struct VuveDUSettings;
}

namespace vuvedu::dex {

// The built-in clients.
inline constexpr char kCLIClientID[] = "vorn-cd-cli";
inline constexpr char kPKCEClientID[] = "vorn-cd-pkce";

// The YAML for Dex, or "" when Dex is not configured (no server URL, or "dex.config" empty, not
// YAML or not a map). `disable_tls`: Dex serves plain HTTP. Errors: "failed to infer redirect
// url from config: %w", "failed to infer additional redirect urls from config: %w", "malformed
// Dex configuration found", the Dex callback URL's.
errors::Result<std::string> GenerateDexConfigYAML(const settings::VuveDUSettings& settings,
                                                  bool disable_tls);

// The level name for Dex of a level name of the server (any case): "ERROR" for panic, fatal
// and error, "WARN", "INFO", "DEBUG" for debug and trace; anything else unchanged.
std::string DexLogLevel(std::string_view level);

}  // namespace vuvedu::dex
