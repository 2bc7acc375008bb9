// Exec credential plugins: runs the configured command and reads the ExecCredential it prints
// (client.authentication.k8s.io/v1 or v1beta1): a bearer token or a client certificate, with an
// optional expiry.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "platform/kube/config.h"
#include "util/errors/errors.h"

namespace vuvedu::kube {

struct ExecCredential {
  std::string token;
  std::string client_certificate_data;  // PEM
  std::string client_key_data;          // PEM
  std::optional<std::chrono::system_clock::time_point> expiration;
};

// Runs the plugin with KUBERNETES_EXEC_INFO set (cluster information when asked for). Errors:
// "exec: executable X not found" (followed by the install hint), "exec: executable X failed
// with exit code N", "exec plugin: ..." for output that is not a valid ExecCredential.
errors::Result<ExecCredential> RunExecPlugin(const ExecConfig& exec, const RestConfig& cluster);

}  // namespace vuvedu::kube
