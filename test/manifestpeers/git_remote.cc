/*
 * Turns a repository record into environment variables for Git and runs Git with them. RunGit
 * makes a scratch folder, CredsEnv writes certificates, keys and known hosts into it and names
 * them in the environment, and the folder lives until Git has returned. Settings without a
 * variable of their own are collected as configuration pairs and passed through Git's numbered
 * GIT_CONFIG variables. LsRemote runs on top of RunGit and sorts the listed references into
 * branches and tags.
 */
#include "test/manifestpeers/git_remote.h"

#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "test/gitserver/gitserver.h"
#include "util/base64/base64.h"

namespace vuvedu::manifestpeers {
namespace {

errors::Result<std::string> WriteFile(const std::string& dir, const std::string& name,
                                      const std::string& text) {
  const std::string path = dir + "/" + name;
  std::ofstream out(path, std::ios::binary);
  out << text;
  // Closing first flushes the buffer, so a full disk shows up in the test below too.
  out.close();
  if (!out) return errors::Fail("cannot write {}", path);
  ::chmod(path.c_str(), 0600);
  return path;
}

// Wraps a word in single quotes for the shell; a quote inside closes the string, adds an escaped
// quote and opens it again: a'b becomes 'a'\''b'.
std::string ShellQuote(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// The environment that hands `repo`'s credentials to Git, with its files in `dir`.
errors::Result<std::vector<std::string>> CredsEnv(const application::v1alpha1::Repository& repo,
                                                  const GitTrust& trust, const std::string& dir) {
  std::vector<std::string> env;
  std::vector<std::pair<std::string, std::string>> config;
  if (repo.IsInsecure()) {
    env.push_back("GIT_SSL_NO_VERIFY=true");
  } else if (!trust.ca_pem.empty()) {
    auto ca = WriteFile(dir, "ca.pem", trust.ca_pem);
    if (!ca) return std::unexpected(ca.error());
    env.push_back("GIT_SSL_CAINFO=" + *ca);
  }
  if (!repo.tls_client_cert_data.empty() && !repo.tls_client_cert_key.empty()) {
    auto cert = WriteFile(dir, "client.crt", repo.tls_client_cert_data);
    if (!cert) return std::unexpected(cert.error());
    auto key = WriteFile(dir, "client.key", repo.tls_client_cert_key);
    if (!key) return std::unexpected(key.error());
    env.insert(env.end(), {"GIT_SSL_CERT=" + *cert, "GIT_SSL_KEY=" + *key});
  }
  // A password wins over a bearer token; a record with both sends only the password.
  if (!repo.password.empty()) {
    if (repo.force_http_basic_auth) {
      config.emplace_back(
          "http.extraHeader",
          "Authorization: Basic " + base64::Encode(repo.username + ":" + repo.password));
    } else {
      // Git runs a helper that starts with ! as a shell command and appends the operation, so this
      // one answers get and ignores store and erase. The text holds only variable names; the
      // values travel in the environment.
      config.emplace_back("credential.helper",
                          "!f() { test \"$1\" = get || exit 0; "
                          "printf 'username=%s\\npassword=%s\\n' \"$PEER_GIT_USERNAME\" "
                          "\"$PEER_GIT_PASSWORD\"; }; f");
      env.insert(env.end(),
                 {"PEER_GIT_USERNAME=" + repo.username, "PEER_GIT_PASSWORD=" + repo.password});
    }
  } else if (!repo.bearer_token.empty()) {
    config.emplace_back("http.extraHeader", "Authorization: Bearer " + repo.bearer_token);
  }
  if (!repo.ssh_private_key.empty()) {
    std::string key_text = repo.ssh_private_key;
    // OpenSSH may refuse a private key whose last line has no line end.
    if (!key_text.ends_with("\n")) key_text += "\n";
    auto key = WriteFile(dir, "id_key", key_text);
    if (!key) return std::unexpected(key.error());
    std::string known = "/dev/null";
    if (!repo.IsInsecure()) {
      auto hosts = WriteFile(dir, "known_hosts", trust.known_hosts);
      if (!hosts) return std::unexpected(hosts.error());
      known = *hosts;
    }
    // Git passes this command to a shell, hence the quoting. BatchMode makes ssh fail instead of
    // waiting for a passphrase or password nobody can type.
    env.push_back("GIT_SSH_COMMAND=ssh -i " + ShellQuote(*key) +
                  " -o IdentitiesOnly=yes -o BatchMode=yes -o StrictHostKeyChecking=" +
                  (repo.IsInsecure() ? "no" : "yes") +
                  " -o UserKnownHostsFile=" + ShellQuote(known));
  }
  env.push_back("GIT_CONFIG_COUNT=" + std::to_string(config.size()));
  for (size_t i = 0; i < config.size(); ++i) {
    env.push_back("GIT_CONFIG_KEY_" + std::to_string(i) + "=" + config[i].first);
    env.push_back("GIT_CONFIG_VALUE_" + std::to_string(i) + "=" + config[i].second);
  }
  return env;
}

}  // namespace

errors::Result<std::string> RunGit(const application::v1alpha1::Repository& repo,
                                   const GitTrust& trust, const std::string& cwd,
                                   std::vector<std::string> args) {
  auto dir = testgit::ScratchDir::Make();
  if (!dir) return std::unexpected(dir.error());
  auto env = CredsEnv(repo, trust, (*dir)->path());
  if (!env) return std::unexpected(env.error());
  return testgit::Git(cwd, std::move(args), *env);
}

errors::Result<reposerver::apiclient::Refs> LsRemote(const application::v1alpha1::Repository& repo,
                                                     const GitTrust& trust) {
  auto dir = testgit::ScratchDir::Make();
  if (!dir) return std::unexpected(dir.error());
  auto out = RunGit(repo, trust, (*dir)->path(), {"ls-remote", repo.repo});
  if (!out) return std::unexpected(out.error());
  reposerver::apiclient::Refs refs;
  std::istringstream lines(*out);
  std::string line;
  while (std::getline(lines, line)) {
    const auto tab = line.find('\t');
    // The output includes standard error, so lines without a tab, such as warnings, are no
    // references.
    if (tab == std::string::npos) continue;
    const std::string ref = line.substr(tab + 1);
    // An annotated tag is listed a second time with ^{} for the object it points to; keeping both
    // would double the tag.
    if (ref.ends_with("^{}")) continue;
    if (ref.starts_with("refs/heads/")) {
      // The prefix refs/heads/ is 11 characters long: refs/heads/team/fix gives team/fix.
      refs.branches.push_back(ref.substr(11));
    } else if (ref.starts_with("refs/tags/")) {
      refs.tags.push_back(ref.substr(10));
    }
  }
  return refs;
}

}  // namespace vuvedu::manifestpeers
