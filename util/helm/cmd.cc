#include "util/helm/cmd.h"

#include <fcntl.h>
#include <re2/re2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "util/gofmt/gofmt.h"
#include "util/http/http.h"
#include "util/http/url.h"
#include "util/io/io.h"
#include "util/log/log.h"
#include "util/proxy/proxy.h"

namespace vuvedu::helm {
namespace {

namespace fs = std::filesystem;

std::string TempBase() {
  std::error_code ec;
  fs::path dir = fs::temp_directory_path(ec);
  return ec ? std::string("/tmp") : dir.string();
}

// Writes `data` into a new owner-only file named `prefix` plus a random suffix in the system's
// temporary folder. `create_format` and `write_format` wrap the two kinds of failure.
errors::Result<std::string> WriteTempFile(std::string_view prefix, std::string_view data,
                                          std::string_view create_format,
                                          std::string_view write_format) {
  std::string path = TempBase() + "/" + std::string(prefix) + "XXXXXX";
  const int fd = ::mkstemp(path.data());  // mode 0600
  if (fd < 0) {
    return errors::Fail(gofmt::Errorf(create_format, errors::Error(io::ErrnoText(errno))));
  }
  std::string_view rest = data;
  while (!rest.empty()) {
    const ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const int err = errno;
      ::close(fd);
      ::unlink(path.c_str());
      return errors::Fail(gofmt::Errorf(write_format, errors::Error(io::ErrnoText(err))));
    }
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  if (::close(fd) != 0) {
    log::WithFields({{"security", 2}, {"CWE", 775}})
        .Errorf("error closing file %q: %v", path, io::ErrnoText(errno));
  }
  return path;
}

// Files of one operation, removed when it returns.
class OperationFiles {
 public:
  ~OperationFiles() {
    for (const auto& path : paths_) {
      if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
        log::Warnf("Failed to remove %s: %v", path, io::ErrnoText(errno));
      }
    }
  }
  // Adds "--cert-file"/"--key-file" options for the credentials' certificate and key data.
  errors::Status AddCertAndKey(const Creds& creds, std::vector<std::string>& args) {
    if (auto cert = creds.GetCertData(); !cert.empty()) {
      auto path = Write(cert);
      if (!path) {
        return errors::Fail(
            gofmt::Errorf("failed to write certificate data to temporary file: %w", path.error()));
      }
      args.insert(args.end(), {"--cert-file", *path});
    }
    if (auto key = creds.GetKeyData(); !key.empty()) {
      auto path = Write(key);
      if (!path) {
        return errors::Fail(
            gofmt::Errorf("failed to write key data to temporary file: %w", path.error()));
      }
      args.insert(args.end(), {"--key-file", *path});
    }
    return {};
  }

 private:
  errors::Result<std::string> Write(std::string_view data) {
    auto path = WriteTempFile("", data, "failed to create temporary file: %w",
                              "failed to write data to temporary file: %w");
    if (path) paths_.push_back(*path);
    return path;
  }
  std::vector<std::string> paths_;
};

errors::Error Wrap(std::string_view format, const errors::Error& cause) {
  return gofmt::Errorf(format, cause);
}

}  // namespace

std::string RedactHelm(std::string_view text, const std::vector<std::string>& secrets) {
  std::string out(text);
  // Whole secrets first: a password with blanks is hidden entirely, not only its first word.
  for (const auto& secret : secrets) {
    if (secret.empty()) continue;
    std::size_t at = 0;
    while ((at = out.find(secret, at)) != std::string::npos) {
      out.replace(at, secret.size(), "******");
      at += 6;
    }
  }
  static const RE2 kOption("(--username|--password) [^ ]*");
  RE2::GlobalReplace(&out, kOption, "\\1 ******");
  // A repository URL may carry its password: `helm repo add name https://user:password@host`.
  return http::RedactURLs(out);
}

exec::Redactor HelmRedactor(std::vector<std::string> secrets) {
  return
      [secrets = std::move(secrets)](std::string_view text) { return RedactHelm(text, secrets); };
}

std::string CleanSetParameter(std::string_view value) {
  if (value.size() >= 2 && value.front() == '{' && value.back() == '}') {
    return std::string(value);
  }
  std::string out;
  out.reserve(value.size() + 4);
  for (std::size_t i = 0; i < value.size(); ++i) {
    if (value[i] == ',' && (i == 0 || value[i - 1] != '\\')) out.push_back('\\');
    out.push_back(value[i]);
  }
  return out;
}

bool IsHelmOciRepo(std::string_view repo_url) {
  if (repo_url.empty()) return false;
  auto url = http::ParseURL(repo_url);
  return url && url->host.empty();
}

errors::Result<std::string> GetHelmRegistry(std::string_view repo) {
  std::string text =
      repo.find("//") != std::string_view::npos ? std::string(repo) : "//" + std::string(repo);
  auto url = http::ParseURL(text);
  if (!url) return errors::Fail(url.error());
  return url->host;
}

errors::Result<std::unique_ptr<Cmd>> NewCmd(std::string work_dir, std::string_view version,
                                            std::string proxy, std::string no_proxy) {
  if (!version.empty() && version != "v3") {
    return errors::Fail(gofmt::Errorf("helm chart version '%s' is not supported", version));
  }
  return NewCmdWithVersion(std::move(work_dir), false, std::move(proxy), std::move(no_proxy));
}

errors::Result<std::unique_ptr<Cmd>> NewCmdWithVersion(std::string work_dir, bool is_helm_oci,
                                                       std::string proxy, std::string no_proxy) {
  std::string home = TempBase() + "/helmXXXXXX";
  if (::mkdtemp(home.data()) == nullptr) {  // mode 0700
    return errors::Fail(gofmt::Errorf("failed to create temporary directory for helm: %w",
                                      errors::Error(io::ErrnoText(errno))));
  }
  std::unique_ptr<Cmd> cmd(new Cmd());
  cmd->WorkDir = std::move(work_dir);
  cmd->IsHelmOci = is_helm_oci;
  cmd->helm_home_ = std::move(home);
  cmd->proxy_ = std::move(proxy);
  cmd->no_proxy_ = std::move(no_proxy);
  cmd->run_with_redactor_ = [](const exec::Cmd& c, exec::Redactor r) {
    return exec::RunWithRedactor(c, std::move(r));
  };
  return cmd;
}

Cmd::~Cmd() { Close(); }

void Cmd::Close() {
  std::error_code ec;
  if (!helm_home_.empty()) fs::remove_all(helm_home_, ec);
  helm_home_.clear();
  for (const auto& path : repo_add_files_) fs::remove(path, ec);
  repo_add_files_.clear();
}

Cmd::RunResult Cmd::Run(std::vector<std::string> args, std::vector<std::string> secrets,
                        std::string input) {
  exec::Cmd cmd{.program = "helm", .args = std::move(args), .dir = WorkDir};
  cmd.env = exec::Environ();
  if (!IsLocal) {
    cmd.env->push_back(gofmt::Sprintf("XDG_CACHE_HOME=%s/cache", helm_home_));
    cmd.env->push_back(gofmt::Sprintf("XDG_CONFIG_HOME=%s/config", helm_home_));
    cmd.env->push_back(gofmt::Sprintf("XDG_DATA_HOME=%s/data", helm_home_));
    cmd.env->push_back(gofmt::Sprintf("HELM_CONFIG_HOME=%s/config", helm_home_));
  }
  cmd.env = proxy::UpsertEnv(cmd, proxy_, no_proxy_);
  cmd.stdin_data = std::move(input);
  RunResult result{.output = std::string(), .command = exec::GetCommandArgsToLog(cmd)};
  auto out = run_with_redactor_(cmd, HelmRedactor(std::move(secrets)));
  if (!out) {
    result.output = errors::Fail(Wrap("failed running helm: %w", out.error()));
  } else {
    result.output = std::move(*out);
  }
  return result;
}

errors::Result<std::string> Cmd::Template(std::string_view chart_path, const TemplateOpts& opts,
                                          std::string* command) {
  const fs::path lock =
      (fs::path(WorkDir) / fs::path(chart_path)).lexically_normal() / "Chart.lock";
  struct stat st {};
  bool lock_existed = true;
  if (::lstat(lock.c_str(), &st) != 0) {
    if (errno != ENOENT && errno != ENOTDIR) {
      return errors::Fail(
          Wrap("failed to clean up chart lock file: %w",
               Wrap("failed to check lock file status: %w", errors::Error(io::ErrnoText(errno)))));
    }
    lock_existed = false;
  }
  std::vector<std::string> args = {"template", std::string(chart_path), "--name-template",
                                   opts.Name};
  if (!opts.Namespace.empty()) args.insert(args.end(), {"--namespace", opts.Namespace});
  if (!opts.KubeVersion.empty()) args.insert(args.end(), {"--kube-version", opts.KubeVersion});
  for (const auto& [key, value] : opts.Set) {
    args.insert(args.end(), {"--set", key + "=" + CleanSetParameter(value)});
  }
  for (const auto& [key, value] : opts.SetString) {
    args.insert(args.end(), {"--set-string", key + "=" + CleanSetParameter(value)});
  }
  for (const auto& [key, path] : opts.SetFile) {
    args.insert(args.end(), {"--set-file", key + "=" + CleanSetParameter(path)});
  }
  for (const auto& path : opts.Values) args.insert(args.end(), {"--values", path});
  if (!opts.ExtraValues.empty()) args.insert(args.end(), {"--values", opts.ExtraValues});
  for (const auto& version : opts.APIVersions) {
    args.insert(args.end(), {"--api-versions", version});
  }
  if (!opts.SkipCrds) args.push_back("--include-crds");
  if (opts.SkipSchemaValidation) args.push_back("--skip-schema-validation");
  if (opts.SkipTests) args.push_back("--skip-tests");

  RunResult run = Run(std::move(args));
  if (!lock_existed) {
    std::error_code ec;
    fs::remove(lock, ec);
  }
  if (command != nullptr) *command = run.command;
  if (run.output) return std::move(*run.output);
  std::string text = run.output.error().message();
  if (text.find("--api-versions") != std::string::npos) {
    log::Debugf("%s", text);
    static const RE2 kApiVersions("(--api-versions [^ ]+ )+");
    RE2::GlobalReplace(&text, kApiVersions, "<api versions removed> ");
  }
  return errors::Fail(errors::Error(text));
}

errors::Result<std::string> Cmd::DependencyBuild(bool insecure) {
  std::vector<std::string> args = {"dependency", "build"};
  if (insecure) args.push_back("--insecure-skip-tls-verify");
  auto run = Run(std::move(args));
  if (!run.output)
    return errors::Fail(Wrap("failed to build dependencies: %w", run.output.error()));
  return std::move(*run.output);
}

errors::Result<std::string> Cmd::RepoAdd(std::string_view name, std::string_view url,
                                         const Creds& creds, bool pass_credentials) {
  constexpr std::string_view kFormat = "failed to add repository: %w";
  std::vector<std::string> args = {"repo", "add"};
  std::vector<std::string> secrets;
  std::string input;
  if (auto user = creds.GetUsername(); !user.empty()) {
    args.insert(args.end(), {"--username", user});
    secrets.push_back(user);
  }
  auto password = creds.GetPassword();
  if (!password) {
    return errors::Fail(
        Wrap(kFormat, Wrap("failed to get password for helm registry: %w", password.error())));
  }
  if (!password->empty()) {
    args.push_back("--password-stdin");
    secrets.push_back(*password);
    input = *password;
  }
  if (auto ca = creds.GetCAPath(); !ca.empty()) args.insert(args.end(), {"--ca-file", ca});
  if (creds.GetInsecureSkipVerify()) args.push_back("--insecure-skip-tls-verify");
  if (auto cert = creds.GetCertData(); !cert.empty()) {
    auto path = WriteTempFile("helm", cert, "failed to create temporary certificate file: %w",
                              "failed to write certificate data: %w");
    if (!path) return errors::Fail(Wrap(kFormat, path.error()));
    repo_add_files_.push_back(*path);
    args.insert(args.end(), {"--cert-file", *path});
  }
  if (auto key = creds.GetKeyData(); !key.empty()) {
    auto path = WriteTempFile("helm", key, "failed to create temporary key file: %w",
                              "failed to write key data: %w");
    if (!path) return errors::Fail(Wrap(kFormat, path.error()));
    repo_add_files_.push_back(*path);
    args.insert(args.end(), {"--key-file", *path});
  }
  if (pass_credentials) args.push_back("--pass-credentials");
  args.insert(args.end(), {std::string(name), std::string(url)});
  auto run = Run(std::move(args), std::move(secrets), std::move(input));
  if (!run.output) return errors::Fail(Wrap(kFormat, run.output.error()));
  return std::move(*run.output);
}

errors::Result<std::string> Cmd::RegistryLogin(std::string_view repo, const Creds& creds) {
  constexpr std::string_view kFormat = "failed to login to registry: %w";
  auto host = GetHelmRegistry(repo);
  if (!host) {
    return errors::Fail(Wrap(kFormat, Wrap("failed to parse registry URL: %w", host.error())));
  }
  std::vector<std::string> args = {"registry", "login", *host};
  std::vector<std::string> secrets;
  std::string input;
  if (auto user = creds.GetUsername(); !user.empty()) {
    args.insert(args.end(), {"--username", user});
    secrets.push_back(user);
  }
  auto password = creds.GetPassword();
  if (!password) {
    return errors::Fail(
        Wrap(kFormat, Wrap("failed to get password for helm registry: %w", password.error())));
  }
  if (!password->empty()) {
    args.push_back("--password-stdin");
    secrets.push_back(*password);
    input = *password;
  }
  if (auto ca = creds.GetCAPath(); !ca.empty()) args.insert(args.end(), {"--ca-file", ca});
  OperationFiles files;
  if (auto st = files.AddCertAndKey(creds, args); !st) {
    return errors::Fail(Wrap(kFormat, st.error()));
  }
  if (creds.GetInsecureSkipVerify()) args.push_back("--insecure");
  auto run = Run(std::move(args), std::move(secrets), std::move(input));
  if (!run.output) return errors::Fail(Wrap(kFormat, run.output.error()));
  return std::move(*run.output);
}

errors::Result<std::string> Cmd::RegistryLogout(std::string_view repo, const Creds&) {
  constexpr std::string_view kFormat = "failed to logout from registry: %w";
  auto host = GetHelmRegistry(repo);
  if (!host) {
    return errors::Fail(Wrap(kFormat, Wrap("failed to parse registry URL: %w", host.error())));
  }
  auto run = Run({"registry", "logout", *host});
  if (!run.output) return errors::Fail(Wrap(kFormat, run.output.error()));
  return std::move(*run.output);
}

errors::Result<std::string> Cmd::Fetch(std::string_view repo, std::string_view chart_name,
                                       std::string_view version, std::string_view destination,
                                       const Creds& creds, bool pass_credentials) {
  constexpr std::string_view kFormat = "failed to fetch chart: %w";
  std::vector<std::string> args = {"pull", "--destination", std::string(destination)};
  std::vector<std::string> secrets;
  if (!version.empty()) args.insert(args.end(), {"--version", std::string(version)});
  if (auto user = creds.GetUsername(); !user.empty()) {
    args.insert(args.end(), {"--username", user});
    secrets.push_back(user);
  }
  auto password = creds.GetPassword();
  if (!password) {
    return errors::Fail(
        Wrap(kFormat, Wrap("failed to get password for helm registry: %w", password.error())));
  }
  // helm pull reads no password from its input: the runner's redactor masks it.
  if (!password->empty()) {
    args.insert(args.end(), {"--password", *password});
    secrets.push_back(*password);
  }
  if (creds.GetInsecureSkipVerify()) args.push_back("--insecure-skip-tls-verify");
  args.insert(args.end(), {"--repo", std::string(repo), std::string(chart_name)});
  if (auto ca = creds.GetCAPath(); !ca.empty()) args.insert(args.end(), {"--ca-file", ca});
  OperationFiles files;
  if (auto st = files.AddCertAndKey(creds, args); !st) {
    return errors::Fail(Wrap(kFormat, st.error()));
  }
  if (pass_credentials) args.push_back("--pass-credentials");
  auto run = Run(std::move(args), std::move(secrets));
  if (!run.output) return errors::Fail(Wrap(kFormat, run.output.error()));
  return std::move(*run.output);
}

errors::Result<std::string> Cmd::PullOCI(std::string_view repo, std::string_view chart,
                                         std::string_view version, std::string_view destination,
                                         const Creds& creds) {
  constexpr std::string_view kFormat = "failed to pull OCI chart: %w";
  std::vector<std::string> args = {"pull",          gofmt::Sprintf("oci://%s/%s", repo, chart),
                                   "--version",     std::string(version),
                                   "--destination", std::string(destination)};
  if (auto ca = creds.GetCAPath(); !ca.empty()) args.insert(args.end(), {"--ca-file", ca});
  OperationFiles files;
  if (auto st = files.AddCertAndKey(creds, args); !st) {
    return errors::Fail(Wrap(kFormat, st.error()));
  }
  if (creds.GetInsecureSkipVerify()) args.push_back("--insecure-skip-tls-verify");
  auto run = Run(std::move(args));
  if (!run.output) return errors::Fail(Wrap(kFormat, run.output.error()));
  return std::move(*run.output);
}

errors::Result<std::string> Cmd::InspectValues(std::string_view values) {
  auto run = Run({"show", "values", std::string(values)});
  if (!run.output) return errors::Fail(Wrap("failed to inspect values: %w", run.output.error()));
  return std::move(*run.output);
}

errors::Result<std::string> Cmd::InspectChart() {
  auto run = Run({"show", "chart", "."});
  if (!run.output) return errors::Fail(Wrap("failed to inspect chart: %w", run.output.error()));
  return std::move(*run.output);
}

errors::Result<std::string> Cmd::Freestyle(const std::vector<std::string>& args) {
  auto run = Run(args);
  if (!run.output) {
    return errors::Fail(Wrap("failed to execute freestyle helm command: %w", run.output.error()));
  }
  return std::move(*run.output);
}

}  // namespace vuvedu::helm
