/*
 * Holds a table of settings edits, each with the log message expected for it, and the means to
 * apply them to a control plane. WriteStartingSettings goes through the fake's API directly, while
 * ApplyWithKubectl runs a real patch command, so the edit arrives as a user's would.
 */
#include "test/apiserver/settings_changes.h"

#include <nlohmann/json.hpp>

#include "test/fakekube/kubectl.h"
#include "util/base64/base64.h"

namespace vuvedu::testapiserver {

const std::vector<RestartingChange>& RestartingChanges() {
  // Allocated once and never freed, so references to the rows stay valid until the process ends,
  // even in code that runs during static destruction.
  static const auto* rows = new std::vector<RestartingChange>{
      {"Dex", "vuvedu-cm", "dex.config",
       "connectors:\n- type: github\n  id: github\n  name: GitHub\n  config:\n"
       "    clientID: cd\n",
       "dex config modified. restarting"},
      {"OIDC", "vuvedu-cm", "oidc.config",
       "name: Example\nissuer: https://idp.example.com\nclientID: vorn-cd\n"
       "clientSecret: s3cret\n",
       "oidc config modified. restarting"},
      {"URL", "vuvedu-cm", "url", "https://cd2.example.com", "url modified. restarting"},
      {"AdditionalURLs", "vuvedu-cm", "additionalUrls", "- https://cd.example.net\n",
       "additionalURLs modified. restarting"},
      {"GitHubSecret", "vuvedu-secret", "webhook.github.secret", "gh-secret",
       "github secret modified. restarting"},
      {"GitLabSecret", "vuvedu-secret", "webhook.gitlab.secret", "gl-secret",
       "gitlab secret modified. restarting"},
      {"BitbucketUUID", "vuvedu-secret", "webhook.bitbucket.uuid",
       "b0e6a9a4-0b0e-4b4f-9d8c-3a7f1c2d5e6f", "bitbucket uuid modified. restarting"},
      {"BitbucketServerSecret", "vuvedu-secret", "webhook.bitbucketserver.secret", "bbs-secret",
       "bitbucket server secret modified. restarting"},
      {"GogsSecret", "vuvedu-secret", "webhook.gogs.secret", "gogs-secret",
       "gogs secret modified. restarting"},
  };
  return *rows;
}

void WriteStartingSettings(testcp::ControlPlane& cp) {
  // Reads the whole object and writes it back, so the config map must exist already and its other
  // keys keep their values.
  nlohmann::json cm = cp.api().Get("v1", "ConfigMap", cp.ns(), "vuvedu-cm");
  cm["data"]["url"] = kStartingURL;
  cp.api().Update(cm);
}

errors::Status ApplyWithKubectl(testcp::ControlPlane& cp, const RestartingChange& change) {
  const bool secret = change.object == "vuvedu-secret";
  // A Secret's "data" holds base64 while a ConfigMap's holds plain text: "gh-secret" is sent as
  // "Z2gtc2VjcmV0", but a URL goes as it is. As a merge patch it leaves the object's other keys
  // alone.
  nlohmann::json patch = {
      {"data", {{change.key, secret ? base64::Encode(change.value) : change.value}}}};
  // JSON holds no single quote, so the shell passes it whole.
  auto run = fakekube::RunKubectl(cp.kube(), std::string("patch ") +
                                                 (secret ? "secret " : "configmap ") +
                                                 change.object + " -n " + cp.ns() +
                                                 " --type merge -p '" + patch.dump() + "'");
  if (run.code != 0) return errors::Fail("kubectl patch failed: {}", run.output);
  return {};
}

}  // namespace vuvedu::testapiserver
