// Building the settings record from the settings objects.
#include <charconv>

#include "platform/kube/labels.h"
#include "platform/kube/status.h"
#include "util/gofmt/gofmt.h"
#include "util/log/log.h"
#include "util/settings/internal.h"
#include "util/yaml/yaml.h"

namespace vuvedu::settings {

using nlohmann::json;

namespace {

// Only these suffixes are looked up after "help.download.", so a key such as "help.download.plan9"
// never reaches binary_urls.
constexpr const char* kDownloadPlatforms[] = {"darwin-amd64", "darwin-arm64", "windows-amd64",
                                              "linux-amd64",  "linux-arm64",  "linux-ppc64le",
                                              "linux-s390x"};

// A missing key and a key stored with empty text both come back as "". Code that must tell the two
// apart, for instance to keep a default, uses Find instead.
std::string Get(const std::map<std::string, std::string>& m, const std::string& key) {
  auto it = m.find(key);
  return it == m.end() ? std::string() : it->second;
}

// A whole number and one unit letter: s, m, h or d.
errors::Result<std::chrono::nanoseconds> ParseSessionDuration(const std::string& text) {
  // Two characters are the least that can hold a digit and a unit. The check also keeps `digits`
  // non-empty, which digits.front() below relies on.
  if (text.size() < 2) return errors::Fail("invalid duration {:?}", text);
  char unit = text.back();
  std::string_view digits(text.data(), text.size() - 1);
  int64_t n = 0;
  auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  // from_chars stops at the first character it cannot use, so the end must be reached: "1h30m"
  // leaves "1h30", stops at the h and fails. It does accept a minus, and "-0s" would give n == 0,
  // so the first character has to be a digit as well.
  if (ec != std::errc() || ptr != digits.data() + digits.size() || n < 0 ||
      !std::isdigit(static_cast<unsigned char>(digits.front()))) {
    return errors::Fail("invalid duration {:?}", text);
  }
  using namespace std::chrono;
  // "90m" gives 90 minutes and "7d" gives 24 * 7 = 168 hours. "24" passes the number check as "2"
  // and fails here, because its last character is taken for the unit.
  switch (unit) {
    case 's':
      return duration_cast<nanoseconds>(seconds(n));
    case 'm':
      return duration_cast<nanoseconds>(minutes(n));
    case 'h':
      return duration_cast<nanoseconds>(hours(n));
    case 'd':
      return duration_cast<nanoseconds>(hours(24 * n));
    default:
      return errors::Fail("invalid duration {:?}: unknown unit {:?}", text, std::string(1, unit));
  }
}

// Copies the config map over a record that already holds its defaults. A value that does not read
// is logged and its field keeps what it had, so one bad key does not cost the caller the others. A
// flag is on only for the exact text "true": "True" and "1" leave it off, although ParseBool would
// take them.
void FillFromConfigMap(const ConfigMap& cm, VuveDUSettings& s) {
  const auto& d = cm.data;
  s.dex_config = Get(d, "dex.config");
  s.oidc_config_raw = Get(d, "oidc.config");
  s.kustomize_build_options = Get(d, "kustomize.buildOptions");
  s.status_badge_enabled = Get(d, "statusbadge.enabled") == "true";
  s.status_badge_root_url = Get(d, "statusbadge.url");
  s.anonymous_user_enabled = Get(d, "users.anonymous.enabled") == "true";
  s.ui_css_url = Get(d, "ui.cssurl");
  s.ui_banner_content = Get(d, "ui.bannercontent");
  s.ui_banner_permanent = Get(d, "ui.bannerpermanent") == "true";
  s.ui_banner_position = Get(d, "ui.bannerposition");
  for (const char* platform : kDownloadPlatforms) {
    // A platform without a key gets no entry at all, while a key with empty text gets an empty
    // one.
    if (auto* v = Find(d, std::string("help.download.") + platform)) s.binary_urls[platform] = *v;
  }
  s.url = Get(d, "url");
  // Validation only warns. The text stays in the record as written, so readers of s.url can meet a
  // value without a scheme.
  if (auto st = ValidateExternalURL(s.url); !st) {
    log::Warnf("Failed to validate URL in configmap: %v", st.error().message());
  }
  if (auto st = ValidateExternalURL(Get(d, "ui.bannerurl")); !st) {
    log::Warnf("Failed to validate UI banner URL in configmap: %v", st.error().message());
  }
  if (auto* v = Find(d, "additionalUrls"); v && !v->empty()) {
    auto parsed = yaml::ParseYAML(*v);
    if (!parsed) {
      log::Warnf("Failed to decode all additional URLs in configmap: %v", parsed.error().message());
    } else if (!parsed->is_array()) {
      log::Warnf("Failed to decode all additional URLs in configmap: %v",
                 std::string("expected a list of URLs"));
    } else {
      for (const auto& item : *parsed) {
        if (!item.is_string()) {
          log::Warnf("Failed to decode all additional URLs in configmap: %v",
                     std::string("expected a list of texts"));
          // Entries ahead of the first one that is not text are kept and the rest are dropped: a
          // list of a, 5, b leaves just a. The loop below still validates what was kept.
          break;
        }
        s.additional_urls.push_back(item.get<std::string>());
      }
    }
    for (const auto& u : s.additional_urls) {
      if (auto st = ValidateExternalURL(u); !st) {
        log::Warnf("Failed to validate external URL in configmap: %v", st.error().message());
      }
    }
  }
  s.ui_banner_url = Get(d, "ui.bannerurl");
  // An absent key keeps the 24 hour default silently. A key with empty text is present, so it goes
  // to the parser, fails as too short and is logged before the default is kept.
  if (auto* v = Find(d, "users.session.duration")) {
    auto parsed = ParseSessionDuration(*v);
    if (parsed) {
      s.user_session_duration = *parsed;
    } else {
      log::Warnf("Failed to parse '%s' key: %v", std::string("users.session.duration"),
                 parsed.error().message());
    }
  }
  if (auto* v = Find(d, "passwordPattern"); v && !v->empty()) s.password_pattern = *v;
  if (auto* v = Find(d, "server.maxPodLogsToRender")) {
    auto n = ParseInt64(*v);
    if (n) {
      s.max_pod_logs_to_render = *n;
    } else {
      log::Warnf("Failed to parse '%s' key: %v", std::string("server.maxPodLogsToRender"),
                 n.error().message());
    }
  }
  s.exec_enabled = Get(d, "exec.enabled") == "true";
  if (auto* v = Find(d, "exec.shells"); v && !v->empty()) {
    // A configured list replaces the default shells instead of adding to them, so the defaults
    // have to go first.
    s.exec_shells.clear();
    size_t start = 0;
    while (true) {
      size_t comma = v->find(',', start);
      // The last piece has no comma after it, and substr with npos then takes all that remains.
      // Pieces are not trimmed: "bash, sh" gives "bash" and " sh", and a trailing comma adds an
      // empty entry.
      s.exec_shells.push_back(v->substr(start, comma == std::string::npos ? comma : comma - start));
      if (comma == std::string::npos) break;
      start = comma + 1;
    }
  }
  s.tracking_method = Get(d, "application.resourceTrackingMethod");
  s.oidc_tls_insecure_skip_verify = Get(d, "oidc.tls.insecure.skip.verify") == "true";
  constexpr std::string_view kExtension = "extension.config";
  // The map is sorted, so all keys with this prefix sit together, starting at lower_bound, and the
  // walk can stop at the first key without it. "extension.config" itself is stored under the name
  // "", and "extension.config.metrics" under "metrics".
  for (auto it = d.lower_bound(std::string(kExtension));
       it != d.end() && it->first.starts_with(kExtension); ++it) {
    std::string name = it->first.substr(kExtension.size());
    if (name.starts_with('.')) name.erase(0, 1);
    s.extension_config[name] = it->second;
  }
  s.impersonation_enabled = Get(d, "application.sync.impersonation.enabled") == "true";
  s.require_override_privilege_for_revision_sync =
      Get(d, "application.sync.requireOverridePrivilegeForRevisionSync") == "true";
}

}  // namespace

// The pointer leads into the map itself and holds only while that entry exists, so copy the text
// if it must outlive the map.
const std::string* Find(const std::map<std::string, std::string>& m, const std::string& key) {
  auto it = m.find(key);
  return it == m.end() ? nullptr : &it->second;
}

errors::Error InvalidKey(const ConfigMap& cm, std::string_view key, errors::Error cause) {
  return errors::Error::Wrap(gofmt::Sprintf("config map %q, key %q", cm.name, key),
                             std::move(cause));
}

errors::Error InvalidKey(const Secret& secret, std::string_view key, errors::Error cause) {
  return errors::Error::Wrap(gofmt::Sprintf("secret %q, key %q", secret.name, key),
                             std::move(cause));
}

errors::Result<bool> ParseBool(std::string_view text) {
  // The match is exact, with no trimming or case folding, so "tRUE" and " true" are errors.
  for (std::string_view t : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (text == t) return true;
  }
  for (std::string_view f : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (text == f) return false;
  }
  return errors::Fail(errors::Error(gofmt::Sprintf("%q is neither true nor false", text)));
}

errors::Result<int64_t> ParseInt64(std::string_view text) {
  std::string_view digits = text;
  // from_chars reads a minus but not a plus, so the plus is taken off first. `text` stays whole
  // for the messages and for the sign check below.
  if (digits.starts_with('+')) digits.remove_prefix(1);
  int64_t n = 0;
  auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  // Without the last condition "+-5" would pass, since removing the plus leaves "-5". This test
  // comes before the range test, so an overlong number with letters after it is reported as not
  // whole.
  if (digits.empty() || ec == std::errc::invalid_argument || ptr != digits.data() + digits.size() ||
      (text.starts_with('+') && text.size() > 1 && text[1] == '-')) {
    return errors::Fail(errors::Error(gofmt::Sprintf("%q is not a whole number", text)));
  }
  // On overflow from_chars still moves ptr past all the digits, which is how
  // "99999999999999999999" gets through the test above and is told apart from malformed text.
  if (ec == std::errc::result_out_of_range) {
    return errors::Fail(errors::Error(gofmt::Sprintf("%q is out of range", text)));
  }
  return n;
}

std::string ReplaceStringSecret(const std::string& value,
                                const std::map<std::string, std::string>& secrets) {
  if (value.empty() || !value.starts_with('$')) return value;
  // Everything after the dollar sign is the key, so "$creds:token" looks up "creds:token", the
  // form in which LabelledValues stores its entries.
  auto it = secrets.find(value.substr(1));
  if (it == secrets.end()) {
    log::Warn("secret key does not exist in secret");
    return value;
  }
  std::string_view v = it->second;
  constexpr std::string_view kBlank = " \t\r\n\v\f";
  size_t b = v.find_first_not_of(kBlank);
  // A value of nothing but blanks resolves to "". Returning here also keeps npos out of the length
  // computed below.
  if (b == std::string_view::npos) return "";
  size_t e = v.find_last_not_of(kBlank);
  return std::string(v.substr(b, e - b + 1));
}

// The webhook fields keep the reference as written, and each of these accessors looks it up in the
// record's own `secrets` on every call. A missing key therefore logs its warning at each call, not
// when the record is built.
std::string VuveDUSettings::GetWebhookGitHubSecret() const {
  return ReplaceStringSecret(webhook_github_secret, secrets);
}
std::string VuveDUSettings::GetWebhookGitLabSecret() const {
  return ReplaceStringSecret(webhook_gitlab_secret, secrets);
}
std::string VuveDUSettings::GetWebhookBitbucketUUID() const {
  return ReplaceStringSecret(webhook_bitbucket_uuid, secrets);
}
std::string VuveDUSettings::GetWebhookBitbucketServerSecret() const {
  return ReplaceStringSecret(webhook_bitbucket_server_secret, secrets);
}
std::string VuveDUSettings::GetWebhookGogsSecret() const {
  return ReplaceStringSecret(webhook_gogs_secret, secrets);
}
std::string VuveDUSettings::GetWebhookAzureDevOpsUsername() const {
  return ReplaceStringSecret(webhook_azure_devops_username, secrets);
}
std::string VuveDUSettings::GetWebhookAzureDevOpsPassword() const {
  return ReplaceStringSecret(webhook_azure_devops_password, secrets);
}

// Has two levels of failure. If the config map, the main secret or the synced secrets cannot be
// had, there is no record, just the error. Later problems are collected in `noted` and returned
// beside a filled record, so a caller must not take an error to mean that the settings are null.
SettingsResult SettingsManager::Impl::BuildRecord() {
  auto cm_object = RawConfigMap(kConfigMapName);
  if (!cm_object) return {nullptr, errors::Wrap(cm_object.error(), "error retrieving vorncd-cm")};
  auto secret_object = RawSecret(kSecretName);
  if (!secret_object) {
    return {nullptr, errors::Wrap(secret_object.error(), "error retrieving vorncd-secret")};
  }
  auto g = EnsureSynced(false);
  if (!g) return {nullptr, errors::Wrap(g.error(), "error retrieving vorncd secrets")};
  ConfigMap cm = ConfigMapFromJSON(**cm_object);
  Secret secret = SecretFromJSON(**secret_object);

  auto record = std::make_shared<VuveDUSettings>();
  std::vector<errors::Error> noted;
  if (auto* key = Find(secret.data, "server.secretkey")) {
    record->server_signature = *key;
  } else {
    noted.push_back(IncompleteSettingsError("server.secretkey is missing"));
  }
  auto tls_object = RawSecret(kServerTLSSecretName);
  // A missing server TLS secret is normal and leads to the other branch, where the main secret is
  // tried for a certificate. Other read errors are noted and leave the record without one.
  if (!tls_object && !kube::IsNotFound(tls_object.error())) {
    noted.push_back(
        IncompleteSettingsError(fmt::format("could not read from secret {}/{}: {}", ns,
                                            kServerTLSSecretName, tls_object.error().message())));
  } else {
    std::optional<Secret> server_tls;
    if (tls_object) server_tls = SecretFromJSON(**tls_object);
    if (auto st = LoadTLSCertificate(*record, server_tls ? &*server_tls : nullptr, secret); !st) {
      noted.push_back(st.error());
    }
  }
  // Referable values: "secret:key" of every labelled secret, then "key" of "vuvedu-secret".
  record->secrets = *LabelledValues(*g);
  // The main secret is written last, so its value wins if a key is already there. The labelled
  // values were copied into the record first, which leaves the shared map behind LabelledValues
  // unchanged.
  for (const auto& [k, v] : secret.data) record->secrets[k] = v;
  record->webhook_github_secret = Get(secret.data, "webhook.github.secret");
  record->webhook_gitlab_secret = Get(secret.data, "webhook.gitlab.secret");
  record->webhook_bitbucket_uuid = Get(secret.data, "webhook.bitbucket.uuid");
  record->webhook_bitbucket_server_secret = Get(secret.data, "webhook.bitbucketserver.secret");
  record->webhook_gogs_secret = Get(secret.data, "webhook.gogs.secret");
  record->webhook_azure_devops_username = Get(secret.data, "webhook.azuredevops.username");
  record->webhook_azure_devops_password = Get(secret.data, "webhook.azuredevops.password");

  FillFromConfigMap(cm, *record);

  SettingsResult result{std::move(record), std::nullopt};
  if (!noted.empty()) {
    std::string text;
    bool incomplete = false;
    for (const auto& e : noted) {
      if (!text.empty()) text += "\n";
      text += e.message();
      incomplete = incomplete || IsIncompleteSettingsError(e);
    }
    // A single error is passed on as it is and keeps its kind. Several become one text with a line
    // for each, and the joined error is of the incomplete kind if at least one part was, so
    // IsIncompleteSettingsError still finds a missing server key next to a certificate that does
    // not parse.
    errors::Error joined = noted.size() == 1 ? noted.front() : errors::Error(text);
    if (incomplete && noted.size() > 1) joined = IncompleteSettingsError(text);
    result.err = std::move(joined);
  }
  return result;
}

std::shared_ptr<const std::map<std::string, std::string>> SettingsManager::Impl::LabelledValues(
    const std::shared_ptr<Generation>& g) {
  // The number is read before the secrets are listed. If secret_seq moves on during the listing,
  // the map is filed under the older number and the next call builds it again; reading it
  // afterwards could mark an outdated map as current.
  uint64_t seq;
  {
    std::lock_guard lock(change_mu);
    seq = secret_seq;
  }
  std::lock_guard lock(labelled_mu);
  if (labelled && labelled_seq == seq) return labelled;
  // A rebuild fills a new map and swaps the pointer, so callers still holding the earlier one are
  // not disturbed. labelled_mu stays held meanwhile, and callers arriving together wait for one
  // build instead of each making their own.
  auto values = std::make_shared<std::map<std::string, std::string>>();
  for (const auto& object : g->secrets->GetIndexer()->List()) {
    const json* labels = kube::MetadataField(*object, "labels");
    if (labels == nullptr || !labels->is_object() || kube::NamespaceOf(*object) != ns) continue;
    auto it = labels->find(kPartOfLabel);
    if (it == labels->end() || !it->is_string() || it->get<std::string>() != kPartOfValue) continue;
    Secret s = SecretFromJSON(*object);
    for (auto& [k, v] : s.data) (*values)[s.name + ":" + k] = std::move(v);
  }
  labelled = values;
  labelled_seq = seq;
  return labelled;
}

errors::Status SettingsManager::Impl::LoadTLSCertificate(VuveDUSettings& record,
                                                         const Secret* server_tls,
                                                         const Secret& secret) {
  // Guards the tls_cache fields, which LoadTLSCertificateFromSecret reads and writes without
  // locking. It must be called with this mutex held.
  std::lock_guard lock(tls_mu);
  if (server_tls) {
    auto cert = LoadTLSCertificateFromSecret(*server_tls);
    // A certificate that is present but does not parse ends the load here, with no fallback to the
    // main secret. The fallback is for a server TLS secret that is absent or lacks one of its two
    // entries, which yields a null pair.
    if (!cert) return errors::Fail(cert.error());
    if (*cert) {
      record.certificate = *cert;
      record.certificate_is_external = true;
    }
  }
  if (!record.certificate_is_external) {
    auto cert = LoadTLSCertificateFromSecret(secret);
    if (!cert) return errors::Fail(cert.error());
    if (*cert) {
      record.certificate = *cert;
      record.certificate_is_external = false;
    }
  }
  return {};
}

errors::Result<std::shared_ptr<const tls::KeyPair>>
SettingsManager::Impl::LoadTLSCertificateFromSecret(const Secret& secret) {
  // There is one cached pair, matched by secret name and resource version, so an unchanged secret
  // is not parsed again for each new record.
  if (tls_cache && tls_cache_name == secret.name && tls_cache_version == secret.resource_version) {
    return tls_cache;
  }
  auto crt = secret.data.find("tls.crt");
  auto key = secret.data.find("tls.key");
  // Half a pair counts as none: the result is null without an error, and the cached pair stays as
  // it was.
  if (crt == secret.data.end() || key == secret.data.end()) {
    return std::shared_ptr<const tls::KeyPair>();
  }
  log::Debugf("Loading TLS configuration from secret %s/%s", ns, secret.name);
  auto pair = tls::ParseX509KeyPair(crt->second, key->second);
  if (!pair) return errors::Fail(pair.error());
  // Reached only after a successful parse, so a failure leaves the previous pair under its own
  // name and version. The three fields must change together, or the check at the top would match
  // the wrong secret.
  tls_cache = std::make_shared<const tls::KeyPair>(std::move(*pair));
  tls_cache_name = secret.name;
  tls_cache_version = secret.resource_version;
  return tls_cache;
}

}  // namespace vuvedu::settings
