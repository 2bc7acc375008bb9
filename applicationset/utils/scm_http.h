// Connection settings the clients of Git hosting services share: TLS with extra trusted
// authorities, the HTTP transport a provider uses when none is given, and Bitbucket Server's
// REST base path.
//
//   http::CurlOptions options;
//   http::ApplyTLSConfig(utils::GetTlsConfig(scm_root_ca_path, insecure, ca_from_config_map),
//                        options);
//   auto transport = utils::GetOptionalHTTPClient({metrics_transport});   // or a plain one
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

#include "util/http/http.h"
#include "util/tls/tls.h"

namespace vuvedu::applicationset::utils {

// TLS client settings: the certificates of the file at `scm_root_ca_path` (when given) and of
// `ca_data` as the only trusted authorities, and no verification at all when `insecure`. Never
// fails: a root CA file that does not exist or cannot be read is logged at error level
// ("scmRootCAPath '%s' specified does not exist: %s", "error reading certificate from file
// '%s', proceeding without custom rootCA : %s") and then no custom authority is used, `ca_data`
// included; PEM data without a certificate is logged ("failed to append certificates from PEM:
// proceeding without custom rootCA") and the system's authorities stay.
tls::ClientConfig GetTlsConfig(const std::string& scm_root_ca_path, bool insecure,
                               std::string_view ca_data);

// The first transport given when there is one and it is set, else the shared hosting-service
// transport (scm::DefaultTransport: the program's connect, silence and body-size limits, kept
// connections, no time-out on the whole request).
http::RoundTripperPtr GetOptionalHTTPClient(
    std::initializer_list<http::RoundTripperPtr> clients = {});

// A Bitbucket Server base URL ending in "/rest": one ending in "/rest/" loses the "/", one ending
// in "/rest" stays, any other gets "/rest" appended.
std::string NormalizeBitbucketBasePath(std::string_view base_path);

}  // namespace vuvedu::applicationset::utils
