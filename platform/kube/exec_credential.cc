/*
 * Turns an exec plugin configuration into a credential by running the command as a child process
 * and decoding the JSON it prints. The request goes in through an environment variable, the answer
 * comes back through a pipe on the child's stdout, and stderr is left as inherited. The steps
 * depend on their order: read the pipe to its end, reap the child, look at the exit status, and
 * only then parse. The call blocks until the plugin has closed its stdout and exited.
 */
#include "platform/kube/exec_credential.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>
#include <vector>

#include "util/base64/base64.h"
#include "util/duration/rfc3339.h"
#include "util/jsonread/jsonread.h"

// POSIX leaves the declaration of this variable to the program.
extern char** environ;

namespace vuvedu::kube {

errors::Result<ExecCredential> RunExecPlugin(const ExecConfig& exec, const RestConfig& cluster) {
  // The version settled here is sent to the plugin and later compared with the version in its
  // answer, so both sides must use the same one.
  std::string api_version =
      exec.api_version.empty() ? "client.authentication.k8s.io/v1" : exec.api_version;
  if (api_version != "client.authentication.k8s.io/v1" &&
      api_version != "client.authentication.k8s.io/v1beta1") {
    return errors::Fail("exec plugin: invalid apiVersion {:?}", api_version);
  }
  nlohmann::json spec = {{"interactive", false}};
  if (exec.provide_cluster_info) {
    nlohmann::json c = {{"server", cluster.host}};
    // Optional fields are left out when unset instead of being sent empty or false.
    if (!cluster.tls.server_name.empty()) c["tls-server-name"] = cluster.tls.server_name;
    if (cluster.tls.insecure) c["insecure-skip-tls-verify"] = true;
    if (!cluster.tls.ca_data.empty())
      c["certificate-authority-data"] = base64::Encode(cluster.tls.ca_data);
    spec["cluster"] = c;
  }
  nlohmann::json info = {{"kind", "ExecCredential"}, {"apiVersion", api_version}, {"spec", spec}};

  std::vector<std::string> env_strings;
  for (char** e = environ; *e; ++e) env_strings.emplace_back(*e);
  for (const auto& [k, v] : exec.env) env_strings.push_back(k + "=" + v);
  env_strings.push_back("KUBERNETES_EXEC_INFO=" + info.dump());
  // The pointers are taken only after the last string is added: a growing vector moves its
  // strings, and the characters of a short string move with it.
  std::vector<char*> envp;
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);
  // By convention the first argument is the command itself; the configured arguments follow it.
  std::vector<std::string> arg_strings = {exec.command};
  arg_strings.insert(arg_strings.end(), exec.args.begin(), exec.args.end());
  std::vector<char*> argv;
  for (auto& s : arg_strings) argv.push_back(s.data());
  argv.push_back(nullptr);

  auto not_found = [&] {
    std::string msg = fmt::format("exec: executable {} not found", exec.command);
    if (!exec.install_hint.empty()) msg += "\n\n" + exec.install_hint;
    return errors::Fail(errors::Error(msg));
  };
  int out[2];
  if (::pipe(out) != 0) return errors::Fail("exec: pipe: {}", std::strerror(errno));
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // These actions run in the child: stdout becomes the pipe, the read end is closed, and stdin
  // reads from /dev/null, so a plugin that prompts gets end of file at once.
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  pid_t pid;
  // The spawn call returns the error number instead of setting errno, so rc is what gets tested
  // and printed. A command without a slash is looked up in PATH.
  int rc = ::posix_spawnp(&pid, exec.command.c_str(), &actions, nullptr, argv.data(), envp.data());
  // The parent's write end must be closed before the read loop, or the pipe would keep a writer
  // and the loop would never see end of file.
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  if (rc != 0) {
    ::close(out[0]);
    if (rc == ENOENT || rc == EACCES) return not_found();
    return errors::Fail("exec: executable {} failed to start: {}", exec.command, std::strerror(rc));
  }
  std::string output;
  char buf[4096];
  ssize_t n;
  // Reading comes before waitpid because a plugin that fills the pipe blocks until someone drains
  // it; waiting for its exit first would hang both sides. A read interrupted by a signal is
  // repeated.
  while ((n = ::read(out[0], buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR)) {
    if (n > 0) output.append(buf, n);
  }
  ::close(out[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A failed exec may show up only as exit code 127 in the child. With output present, the code
  // came from a program that did run, and it is reported as an ordinary failure.
  if (WIFEXITED(status) && WEXITSTATUS(status) == 127 && output.empty()) return not_found();
  // A child ended by a signal has no exit code and is reported as -1.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return errors::Fail("exec: executable {} failed with exit code {}", exec.command,
                        WIFEXITED(status) ? WEXITSTATUS(status) : -1);
  }
  // The plugin's output is outside data: every read below checks its type rather than trust it.
  auto cred = jsonread::Parse(output);
  if (!cred || !cred->is_object()) {
    return errors::Fail("exec plugin: decoding stdout: output is not a JSON object");
  }
  auto field_error = [](const errors::Error& e) {
    return errors::Fail(errors::Wrap(e, "exec plugin: decoding stdout"));
  };
  auto kind = jsonread::StringMember(*cred, "kind");
  if (!kind) return field_error(kind.error());
  auto version = jsonread::StringMember(*cred, "apiVersion");
  if (!version) return field_error(version.error());
  // The version must be the one asked for: a v1beta1 answer to a v1 request is refused although
  // both versions are supported.
  if (*kind != "ExecCredential" || *version != api_version) {
    return errors::Fail("exec plugin: output is not an ExecCredential of {}", api_version);
  }
  auto status_member = jsonread::ObjectMember(*cred, "status");
  if (!status_member) return field_error(status_member.error());
  // Stands in for a null status, so the loop below reads from an object either way. It must
  // outlive the reference to it.
  const nlohmann::json empty = nlohmann::json::object();
  const nlohmann::json& st = *status_member != nullptr ? **status_member : empty;
  ExecCredential result;
  std::string exp;
  for (auto [key, slot] : {std::pair{"token", &result.token},
                           std::pair{"clientCertificateData", &result.client_certificate_data},
                           std::pair{"clientKeyData", &result.client_key_data},
                           std::pair{"expirationTimestamp", &exp}}) {
    auto value = jsonread::StringMember(st, key);
    if (!value) return field_error(errors::Error::Wrap("status", value.error()));
    *slot = std::move(*value);
  }
  // A token is enough by itself, while a certificate counts only with its key: a certificate alone
  // ends here.
  if (result.token.empty() &&
      (result.client_certificate_data.empty() || result.client_key_data.empty())) {
    return errors::Fail("exec plugin: no token or client certificate/key pair in the credential");
  }
  if (!exp.empty()) {
    auto t = duration::ParseRFC3339(exp);
    // The match on the message ties this to the wording of the parser's error. The comparison is
    // on text: "0001-01-01T00:00:00Z" sorts before "1970" and counts as expired, while
    // "9999-12-31T23:59:59Z" does not and leaves the expiration unset.
    if (t) {
      result.expiration = *t;
    } else if (t.error().message().ends_with("year out of range")) {
      // Beyond what the clock holds (1678 to 2262): far in the past has expired, far in the
      // future does not expire.
      if (exp < "1970") result.expiration = std::chrono::system_clock::time_point::min();
    } else {
      return errors::Fail(errors::Wrap(t.error(), "exec plugin: bad expirationTimestamp"));
    }
  }
  return result;
}

}  // namespace vuvedu::kube
