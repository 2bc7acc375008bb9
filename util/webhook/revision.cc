// Matching a push against a source: its revision and its repository URL.
#include <re2/re2.h>

#include "platform/semver/constraint.h"
#include "platform/semver/semver.h"
#include "util/gofmt/gofmt.h"
#include "util/http/url.h"
#include "util/log/log.h"
#include "util/settings/settings.h"
#include "util/webhook/webhook.h"

namespace vuvedu::webhook {
namespace {

// Equal texts, or a semantic version within the wanted constraint.
bool CompareRevisions(std::string_view revision, std::string_view wanted) {
  // Equality comes first because a branch name such as main need not parse as a constraint. After
  // that, a text that does not parse on either side means no match, not an error: wanted >=1.0.0
  // accepts 1.2.0 but not main.
  if (revision == wanted) return true;
  auto constraint = semver::ParseConstraint(wanted);
  if (!constraint) return false;
  auto version = semver::Parse(revision);
  if (!version) return false;
  return constraint->Check(*version);
}

class ManagerSource final : public SettingsSource {
 public:
  explicit ManagerSource(settings::SettingsManager& manager) : manager_(manager) {}
  errors::Result<std::string> GetAppInstanceLabelKey() override {
    return manager_.GetAppInstanceLabelKey();
  }
  errors::Result<std::string> GetInstallationID() override { return manager_.GetInstallationID(); }
  errors::Result<std::string> GetTrackingMethod() override { return manager_.GetTrackingMethod(); }

 private:
  // Held by reference, so the manager has to outlive every holder of the source that
  // SettingsSourceOf returns.
  settings::SettingsManager& manager_;
};

}  // namespace

std::shared_ptr<SettingsSource> SettingsSourceOf(settings::SettingsManager& manager) {
  return std::make_shared<ManagerSource>(manager);
}

// Drops up to two leading parts. In refs/heads/feature/x the slashes found are at 4 and 10, and
// the rest from 11 on is feature/x. A text with one slash loses the part before it, and one
// without a slash is returned whole.
std::string ParseRevision(std::string_view ref) {
  // At most three parts: the third keeps any further slashes.
  std::size_t first = ref.find('/');
  if (first == std::string_view::npos) return std::string(ref);
  std::size_t second = ref.find('/', first + 1);
  if (second == std::string_view::npos) return std::string(ref.substr(first + 1));
  return std::string(ref.substr(second + 1));
}

bool SourceRevisionHasChanged(const v1alpha1::ApplicationSource& source, std::string_view revision,
                              bool touched_head) {
  const std::string target = ParseRevision(source.target_revision);
  // A source that names no revision follows HEAD, so the pushed revision is not compared and
  // touched_head decides.
  if (target == "HEAD" || target.empty()) return touched_head;
  const std::string_view full = source.target_revision;
  if (full.starts_with("refs/heads/") || full.starts_with("refs/tags/")) {
    return CompareRevisions(revision, target);
  }
  // Without a refs prefix the full text is compared. For a branch named feature/x the parsed
  // target would be just x, and a push to a branch x would match it.
  return CompareRevisions(revision, full);
}

WebURLRegex::WebURLRegex(std::unique_ptr<re2::RE2> re) : re_(std::move(re)) {}
WebURLRegex::~WebURLRegex() = default;
WebURLRegex::WebURLRegex(WebURLRegex&&) noexcept = default;
WebURLRegex& WebURLRegex::operator=(WebURLRegex&&) noexcept = default;

bool WebURLRegex::Matches(std::string_view repo_url) const {
  // PartialMatch still has to cover the whole URL, because GetWebURLRegex anchors its pattern at
  // both ends.
  return re2::RE2::PartialMatch(re2::StringPiece(repo_url.data(), repo_url.size()), *re_);
}

const std::string& WebURLRegex::String() const { return re_->pattern(); }

errors::Result<WebURLRegex> GetWebURLRegex(std::string_view web_url) {
  auto url = http::ParseURL(web_url);
  if (!url) return errors::Fail("failed to parse URL '{}'", web_url);
  std::string path = url->EscapedPath();
  // The pattern has its own separator, a colon or a slash, in front of the path.
  if (path.starts_with('/')) path.erase(0, 1);
  // Allows user names of 1 to 32 characters.
  constexpr std::string_view kUser = R"([\w\.][\w\.-]{0,30}[\w\.\$-]?)";
  std::string pattern =
      fmt::format(R"((?i)^((https?|ssh)://)?({}@)?((alt)?ssh\.)?{}(:\d+)?[:/]{}(\.git)?$)", kUser,
                  re2::RE2::QuoteMeta(url->Hostname()), re2::RE2::QuoteMeta(path));
  auto re = std::make_unique<re2::RE2>(pattern, re2::RE2::Quiet);
  if (!re->ok()) return errors::Fail("failed to compile regexp for URL '{}'", web_url);
  return WebURLRegex(std::move(re));
}

bool SourceUsesURL(const v1alpha1::ApplicationSource& source, std::string_view web_url,
                   const WebURLRegex& regex) {
  if (regex.Matches(source.repo_url)) {
    log::Debugf("%s uses repoURL %s", source.repo_url, web_url);
    return true;
  }
  log::Debugf("%s does not match %s", source.repo_url, regex.String());
  return false;
}

}  // namespace vuvedu::webhook
