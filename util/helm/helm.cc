/*
 * Drives the helm command line for one chart: it renders templates, fetches dependencies and
 * collects the chart's parameters. HelmApp wraps a Cmd that runs the commands and adds context to
 * its errors. A caller usually tries Template first, and if IsMissingDependencyErr accepts the
 * error, runs DependencyBuild and renders again. DependencyBuild uses up the repository list once
 * all entries are registered, while GetParameters flattens several values documents into one map
 * in which later ones win. Dispose closes the underlying Cmd.
 */
#include "util/helm/helm.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "util/app/path/resolve.h"
#include "util/gofmt/gofmt.h"
#include "util/http/http.h"
#include "util/http/url.h"
#include "util/io/io.h"
#include "util/log/log.h"
#include "util/yaml/yaml.h"

namespace vuvedu::helm {
namespace {

using nlohmann::json;

std::string TrimSpace(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r\n\v\f");
  // Empty or all-blank text has no first character to keep; returning here also means `last` below
  // is always a valid index.
  if (first == std::string_view::npos) return "";
  const auto last = text.find_last_not_of(" \t\r\n\v\f");
  return std::string(text.substr(first, last - first + 1));
}

// Walks the value depth first, with `parts` as the path to the current node. Each branch leaves
// `parts` as it found it, so siblings do not see each other's names. Only scalars are written: an
// empty object or array leaves no entry.
void FlatValsUnder(const json& value, std::vector<std::string>& parts,
                   std::map<std::string, std::string>& out) {
  if (value.is_object()) {
    for (const auto& [key, child] : value.items()) {
      parts.push_back(key);
      FlatValsUnder(child, parts, out);
      parts.pop_back();
    }
    return;
  }
  if (value.is_array()) {
    // An index is attached to the last path element instead of becoming one of its own. For
    // {"a":[{"b":1}]} the path "a" turns into "a[0]", then "b" is pushed, giving "a[0].b" = "1".
    // Nested arrays stack up as "a[0][1]".
    const std::string last = parts.empty() ? "" : parts.back();
    // An array at the top has no name to extend, so an empty element stands in and the names
    // become "[0]", "[1]" and so on.
    if (parts.empty()) parts.emplace_back();
    for (std::size_t i = 0; i < value.size(); ++i) {
      parts.back() = gofmt::Sprintf("%s[%v]", last, i);
      FlatValsUnder(value[i], parts, out);
    }
    parts.back() = last;
    return;
  }
  std::string name;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) name.push_back('.');
    name += parts[i];
  }
  std::string text;
  if (value.is_string()) {
    text = value.get<std::string>();
  } else if (value.is_boolean()) {
    text = value.get<bool>() ? "true" : "false";
  } else if (value.is_null()) {
    text = "<nil>";
  } else if (value.is_number()) {
    // Values pass through their JSON form, where every number is a double.
    text = gofmt::Sprintf("%v", value.get<double>());
  } else {
    text = value.dump();
  }
  // Overwrites an existing entry of the same name; this is what lets later documents override
  // earlier ones in GetParameters.
  out[std::move(name)] = std::move(text);
}

// Owns the Cmd for its whole life, and the repository list until the first DependencyBuild that
// gets through all of them.
class HelmApp final : public Helm {
 public:
  HelmApp(std::unique_ptr<Cmd> cmd, std::vector<HelmRepository> repos, bool pass_credentials,
          bool insecure)
      : cmd_(std::move(cmd)),
        repos_(std::move(repos)),
        pass_credentials_(pass_credentials),
        insecure_(insecure) {}

  errors::Result<std::string> Template(const TemplateOpts& opts, std::string* command) override {
    auto out = cmd_->Template(".", opts, command);
    if (!out) {
      return errors::Fail(
          gofmt::Errorf("failed to execute helm template command: %w", out.error()));
    }
    return out;
  }

  errors::Status DependencyBuild() override {
    // IsHelmOci is switched on for the build if a repository needs it, and Restore puts this value
    // back afterwards.
    const bool was_oci = cmd_->IsHelmOci;
    // Takes the repositories once they are all registered; lives past the logouts below.
    std::vector<HelmRepository> consumed;
    // Logged-in registries, logged out last-first however this returns.
    std::vector<const HelmRepository*> logins;
    // Its destructor does the cleanup on every return path. It is declared after `consumed` and
    // `logins`, so it is destroyed before them and the pointers it follows are still valid. Logout
    // results are dropped, as the outcome of the build is already decided.
    struct Restore {
      HelmApp* self;
      bool was_oci;
      std::vector<const HelmRepository*>* logins;
      ~Restore() {
        for (auto it = logins->rbegin(); it != logins->rend(); ++it) {
          (void)self->cmd_->RegistryLogout((*it)->Repo, *(*it)->creds);
        }
        self->cmd_->IsHelmOci = was_oci;
      }
    } restore{this, was_oci, &logins};

    for (const auto& repo : repos_) {
      // Stands in for a repository without credentials, so the code below needs no null checks.
      static const HelmCreds kNone;
      const Creds& creds = repo.creds ? *repo.creds : kNone;
      if (repo.EnableOci) {
        cmd_->IsHelmOci = true;
        // May do network work and fail, for instance with workload identity credentials, so it is
        // asked for before the login is attempted.
        auto password = creds.GetPassword();
        if (!password) {
          return errors::Fail(
              gofmt::Errorf("failed to get password for helm registry: %w", password.error()));
        }
        // Without both a user name and a password there is no login, and the registry is used
        // anonymously.
        if (!creds.GetUsername().empty() && !password->empty()) {
          // Points into `repos_`. Moving the vector into `consumed` later hands over its storage
          // without relocating the elements, so the pointer remains usable for the logout.
          logins.push_back(&repo);  // logged out even when the login fails
          auto login = cmd_->RegistryLogin(repo.Repo, creds);
          if (!login) {
            return errors::Fail(
                gofmt::Errorf("failed to login to registry %s: %w", repo.Repo, login.error()));
          }
        }
        continue;
      }
      auto added = cmd_->RepoAdd(repo.Name, repo.Repo, creds, pass_credentials_);
      if (!added) {
        return errors::Fail(
            gofmt::Errorf("failed to add helm repository %s: %w", repo.Repo, added.error()));
      }
    }
    // Registered and logged in: later builds of this object only build.
    consumed = std::move(repos_);
    // The list is emptied only after each entry has succeeded. An earlier failure returns with it
    // intact, so the next call starts over from the first repository.
    repos_.clear();
    auto built = cmd_->DependencyBuild(insecure_);
    if (!built) {
      return errors::Fail(gofmt::Errorf("failed to build helm dependencies: %w", built.error()));
    }
    return {};
  }

  // Gathers all texts first, the chart's own values and then `values_files` in the given order,
  // and merges them at the end. The order matters: with replicas: 1 in the chart and replicas: 2
  // in a file, the result is "2".
  errors::Result<std::map<std::string, std::string>> GetParameters(
      const std::vector<std::string>& values_files, std::string_view app_path,
      std::string_view repo_root) override {
    std::vector<std::string> texts;
    // Checks that the chart's values.yaml resolves to an allowed path under the repository root. A
    // refusal is only logged: the chart's defaults are left out and the listed files are still
    // read.
    auto own = app::path::ResolveValueFilePathOrUrl(app_path, repo_root, "values.yaml", {});
    if (!own) {
      log::Warnf("Values file %s is not allowed: %v",
                 (std::filesystem::path(app_path) / "values.yaml").string(), own.error().message());
    } else {
      auto out = cmd_->InspectValues(".");
      if (!out) {
        return errors::Fail(
            gofmt::Errorf("failed to execute helm inspect values command: %w", out.error()));
      }
      texts.push_back(std::move(*out));
    }
    for (const auto& file : values_files) {
      auto url = http::ParseURL(file);
      // A plain path can also parse as a URL, so only http or https with a host is fetched;
      // everything else is treated as a local file.
      if (url && (url->scheme == "http" || url->scheme == "https") && !url->host.empty()) {
        auto body = ReadRemoteValuesFile(file);
        if (!body) {
          return errors::Fail(
              gofmt::Errorf("failed to read value file %s: %w", file, body.error()));
        }
        texts.push_back(std::move(*body));
        continue;
      }
      struct stat st {};
      // Missing or unreadable files are skipped with a debug message. Other stat or access
      // failures fall through to the open below.
      if (::stat(file.c_str(), &st) != 0 && errno == ENOENT) {
        log::Debugf("File not found %s", file);
        continue;
      }
      if (::access(file.c_str(), R_OK) != 0 && errno == EACCES) {
        log::Debugf("File does not have permissions %s", file);
        continue;
      }
      std::ifstream in(file, std::ios::binary);
      std::ostringstream text;
      text << in.rdbuf();
      // A failed open sets the fail bit without end of file and is reported as an error, unlike
      // the skipped cases above.
      if (!in.good() && !in.eof()) {
        return errors::Fail(gofmt::Errorf("failed to read value file %s: %w", file,
                                          errors::Error(io::ErrnoText(errno))));
      }
      texts.push_back(text.str());
    }
    std::map<std::string, std::string> out;
    for (const auto& text : texts) {
      auto values = yaml::ParseYAML(text);
      if (!values) return errors::Fail(gofmt::Errorf("failed to parse values: %w", values.error()));
      // An empty document or one with only comments parses to null and adds nothing; a list or
      // scalar at the top is an error.
      if (values->is_null()) continue;
      if (!values->is_object()) {
        return errors::Fail(
            gofmt::Errorf("failed to parse values: %w", errors::Error("values are not a mapping")));
      }
      FlatVals(*values, out);
    }
    return out;
  }

  void Dispose() override { cmd_->Close(); }
  Cmd& command() override { return *cmd_; }

 private:
  std::unique_ptr<Cmd> cmd_;
  std::vector<HelmRepository> repos_;
  bool pass_credentials_;
  bool insecure_;
};

}  // namespace

errors::Result<std::unique_ptr<Helm>> NewHelmApp(std::string work_dir,
                                                 std::vector<HelmRepository> repos, bool is_local,
                                                 std::string_view version, bool pass_credentials,
                                                 std::string proxy, std::string no_proxy,
                                                 bool insecure) {
  auto cmd = NewCmd(std::move(work_dir), version, std::move(proxy), std::move(no_proxy));
  if (!cmd)
    return errors::Fail(gofmt::Errorf("failed to create new helm command: %w", cmd.error()));
  (*cmd)->IsLocal = is_local;
  return std::unique_ptr<Helm>(
      new HelmApp(std::move(*cmd), std::move(repos), pass_credentials, insecure));
}

// Recognises helm's message by its text, in the wording for requirements.yaml and the one for
// Chart.yaml. Searching for a substring means the prefixes added by wrapping do not get in the
// way.
bool IsMissingDependencyErr(const errors::Error& err) {
  const std::string text = err.message();
  return text.find("found in requirements.yaml, but missing in charts") != std::string::npos ||
         text.find("found in Chart.yaml, but missing in charts/ directory") != std::string::npos;
}

errors::Result<std::string> Version() {
  exec::Cmd cmd{.program = "helm", .args = {"version", "--short"}};
  auto out = exec::RunWithRedactor(cmd, HelmRedactor());
  if (!out) return errors::Fail(gofmt::Errorf("could not get helm version: %w", out.error()));
  return TrimSpace(*out);
}

// `out` is not cleared, so repeated calls accumulate. A bare scalar has no name to be stored under
// and is ignored.
void FlatVals(const json& value, std::map<std::string, std::string>& out) {
  std::vector<std::string> parts;
  if (value.is_object() || value.is_array()) FlatValsUnder(value, parts, out);
}

errors::Result<std::string> ReadRemoteValuesFile(const std::string& url) {
  http::CurlOptions options;
  options.timeout = std::chrono::seconds(30);
  options.follow_redirects = true;
  http::CurlTransport transport(std::move(options));
  http::Request request{.method = "GET", .url = url};
  auto response = transport.RoundTrip(request);
  if (!response) return errors::Fail(response.error());
  // Any 2xx status is accepted. The error shows the URL in redacted form, as it may carry
  // credentials.
  if (response->status < 200 || response->status > 299) {
    return errors::Fail(
        errors::Error(gofmt::Sprintf("%s answered %d %s", http::RedactURL(url), response->status,
                                     http::StatusText(response->status))));
  }
  // The explicit move is needed because `body` is a member of a local, which the language would
  // otherwise copy.
  return std::move(response->body);
}

}  // namespace vuvedu::helm
