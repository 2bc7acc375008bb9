/*
 * Turns policy texts into policy engines and answers permission checks with them. Setters that
 * affect an engine change their field under lock_ and clear the cached instances; the default role
 * and claims function are published separately, so changing them keeps the instances. A check
 * opens a ReadScope and looks for its instance without lock_; only a miss takes the lock, where
 * InstanceLocked builds the global engine and extends it with the project's text. The decision
 * then asks the default role first and the text subject or the claims function after it.
 */
#include "util/rbac/enforcer.h"

#include <nlohmann/json.hpp>

#include "platform/policy/csv.h"
#include "platform/policy/regex.h"
#include "util/duration/rfc3339.h"
#include "util/glob/glob.h"
#include "util/jwt/jwt.h"
#include "util/log/log.h"
#include "util/rbac/builtin.h"
#include "util/rbac/rbac.h"

namespace vuvedu::rbac {
namespace {

// Must be spelled as in the match expression of ModelConf, since the function is registered with
// the engine under this name.
constexpr char kMatchFunctionName[] = "globOrRegexMatch";

std::string_view TrimLine(std::string_view s) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

// Calls `visit` with every line of a policy text that holds a rule (trimmed).
template <typename Visit>
errors::Status ForEachRuleLine(std::string_view text, Visit visit) {
  size_t start = 0;
  // The last line sets start to size + 1, which ends the loop. For "a\nb" the lines start at 0 and
  // 2, and the next start, 4, exceeds the size 3. A text ending in a newline yields one more empty
  // line, which is skipped.
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = TrimLine(text.substr(start, end - start));
    start = end + 1;
    if (line.empty() || line.front() == '#') continue;
    // The first failure ends the walk, so later lines are not visited.
    if (auto visited = visit(line); !visited) return visited;
  }
  return {};
}

// Glob patterns without separators: "*" crosses "/".
policy::Function GlobFunction() {
  policy::Function function;
  // The engine passes the value first, while glob::Match wants the pattern first.
  function.call = [](std::string_view value, std::string_view pattern) -> errors::Result<bool> {
    return glob::Match(pattern, value);
  };
  // Compiles the pattern once, so that the returned predicate can test many values without parsing
  // it again.
  function.bind = [](std::string_view pattern) -> policy::Predicate {
    auto compiled = glob::Glob::Compile(pattern);
    if (!compiled) {
      // Matching again logs the compile failure each time the rule is reached.
      return [pattern = std::string(pattern)](std::string_view value) -> errors::Result<bool> {
        return glob::Match(pattern, value);
      };
    }
    return [glob = *compiled](std::string_view value) -> errors::Result<bool> {
      return glob->Matches(value);
    };
  };
  return function;
}

const policy::Function& MatchFunction(bool regex) {
  // Never destroyed, as the model (see BuiltinModel).
  static const auto* glob_function = new policy::Function(GlobFunction());
  static const auto* regex_function = new policy::Function(policy::RegexMatch());
  return regex ? *regex_function : *glob_function;
}

void LogDecision(std::span<const std::string_view> request, bool allowed) {
  std::string text;
  for (size_t i = 0; i < request.size(); ++i) {
    if (i > 0) text += ", ";
    text += request[i];
  }
  log::WithField("request", text).WithField("allowed", allowed).Info("RBAC decision");
}

}  // namespace

std::string Value::String() const {
  switch (kind_) {
    case Kind::kText:
      return std::string(text_);
    case Kind::kClaims:
      return claims_->dump();
    case Kind::kNone:
      break;
  }
  return "<nil>";
}

// The first field of a line is the rule type, such as p or g, and is taken off before the
// remaining fields go to the sink. A record that cannot be read or a rule the sink refuses fails
// the load.
errors::Status LoadPolicyText(std::string_view text, policy::RuleSink& sink) {
  return ForEachRuleLine(text, [&](std::string_view line) -> errors::Status {
    auto fields = policy::ReadRecord(line);
    if (!fields) return std::unexpected(fields.error());
    std::string type = std::move(fields->front());
    fields->erase(fields->begin());
    if (!sink.AddRule(type, std::move(*fields))) {
      return errors::Fail("invalid RBAC policy: {}", line);
    }
    return {};
  });
}

errors::Status PolicyAdapter::LoadPolicy(policy::RuleSink& sink) const {
  // Built-in rules are added first, then the user's, then the runtime ones; a text that fails
  // keeps the later ones from being read.
  for (const std::string* text : {&builtin_policy, &user_defined_policy, &runtime_policy}) {
    if (auto loaded = LoadPolicyText(*text, sink); !loaded) return loaded;
  }
  return {};
}

Enforcer::Enforcer(std::shared_ptr<kube::DynamicClient> clientset, std::string namespace_,
                   std::string configmap, ClaimsEnforcerFunc claims_enforcer)
    : clientset_(std::move(clientset)),
      namespace_(std::move(namespace_)),
      configmap_(std::move(configmap)),
      clock_([] { return Clock::now(); }),
      instances_(std::make_shared<const InstanceMap>()),
      check_settings_(std::make_shared<const CheckSettings>(
          CheckSettings{.claims = std::move(claims_enforcer)})) {
  BuiltinModel();  // a model that does not parse stops the program here, not at a check
  next_sweep_ = clock_() + kInstanceExpiry;
}

Enforcer::~Enforcer() = default;

std::shared_ptr<Enforcer> NewEnforcer(std::shared_ptr<kube::DynamicClient> clientset,
                                      std::string namespace_, std::string configmap,
                                      ClaimsEnforcerFunc claims_enforcer) {
  return std::make_shared<Enforcer>(std::move(clientset), std::move(namespace_),
                                    std::move(configmap), std::move(claims_enforcer));
}

// The caller holds lock_. An empty map is published instead of erasing entries in place, because
// checks may still be reading the old one. Dropping load_error_ gives a policy that failed before
// another chance to load.
void Enforcer::ClearCacheLocked() const {
  instances_.Store(std::make_shared<const InstanceMap>());
  load_error_.reset();
}

// The logging hook is fixed when an engine is built, so the cached engines have to go for the
// switch to take effect. The same holds for the enforcement switch and the match mode.
void Enforcer::EnableLog(bool on) {
  std::lock_guard lock(lock_);
  enable_log_ = on;
  ClearCacheLocked();
}

void Enforcer::EnableEnforce(bool on) {
  std::lock_guard lock(lock_);
  enabled_ = on;
  ClearCacheLocked();
}

void Enforcer::SetMatchMode(std::string_view mode) {
  std::lock_guard lock(lock_);
  // A mode other than kRegexMatchMode selects glob matching; an unknown name is not reported.
  match_mode_ = mode == kRegexMatchMode ? kRegexMatchMode : kGlobMatchMode;
  ClearCacheLocked();
}

errors::Status Enforcer::SetBuiltinPolicy(std::string policy) {
  return SetPolicy(std::move(policy), true);
}

errors::Status Enforcer::SetUserPolicy(std::string policy) {
  return SetPolicy(std::move(policy), false);
}

// The new text stays in place even if it does not load: the error is returned here, and checks
// that need the policy are denied until a setting changes. With enforcement off a bad text reports
// success, because InstanceLocked falls back to an engine without rules.
errors::Status Enforcer::SetPolicy(std::string policy, bool builtin) {
  std::lock_guard lock(lock_);
  (builtin ? adapter_.builtin_policy : adapter_.user_defined_policy) = std::move(policy);
  ClearCacheLocked();
  // Building at once reports a bad policy to the caller that set it, not at a later check.
  auto global = InstanceLocked("", "");
  if (!global) return std::unexpected(global.error());
  return {};
}

// Copies the settings, changes the copy and publishes it, so a running check sees either the old
// or the new set. The mutex keeps this setter and SetClaimsEnforcerFunc from overwriting each
// other's change. Engines do not hold the default role, so the cache stays.
void Enforcer::SetDefaultRole(std::string role) {
  std::lock_guard lock(check_settings_mu_);
  auto next = std::make_shared<CheckSettings>(*check_settings_.Load());
  next->default_role = std::move(role);
  check_settings_.Store(std::move(next));
}

void Enforcer::SetClaimsEnforcerFunc(ClaimsEnforcerFunc func) {
  std::lock_guard lock(check_settings_mu_);
  auto next = std::make_shared<CheckSettings>(*check_settings_.Load());
  next->claims = std::move(func);
  check_settings_.Store(std::move(next));
}

void Enforcer::SetClockForTesting(std::function<Clock::time_point()> clock) {
  std::lock_guard lock(lock_);
  clock_ = std::move(clock);
  // The old sweep time was read from the previous clock and means nothing on the new one.
  next_sweep_ = clock_() + kInstanceExpiry;
  ClearCacheLocked();
}

void Enforcer::SetResyncForTesting(std::chrono::nanoseconds resync) {
  std::lock_guard lock(lock_);
  resync_ = resync;
}

// Does nothing while a global instance is cached and current; after a failed load it returns the
// remembered error without parsing again.
errors::Status Enforcer::LoadPolicy() const {
  std::lock_guard lock(lock_);
  auto global = InstanceLocked("", "");
  if (!global) return std::unexpected(global.error());
  return {};
}

// Builds an engine from the adapter's texts with the current match mode, enforcement switch and
// logging hook. The caller holds lock_, which guards those settings. Exceptions become error
// results, so callers have one failure path to handle.
errors::Result<std::shared_ptr<const policy::Engine>> Enforcer::BuildLocked(
    const PolicyAdapter& adapter) const {
  const bool regex = match_mode_ == kRegexMatchMode;
  policy::Options options;
  options.functions[kMatchFunctionName] = MatchFunction(regex);
  options.enabled = enabled_;
  if (enable_log_) options.on_decision = LogDecision;
  std::shared_ptr<const policy::Engine> engine;
  try {
    auto built = policy::Engine::New(BuiltinModel(), adapter, std::move(options));
    if (!built) return std::unexpected(built.error());
    engine = std::move(*built);
  } catch (const std::exception& e) {
    return errors::Fail("failed to build the RBAC policy: {}", e.what());
  }
  if (regex) {
    WarnUnanchoredLocked("the built-in RBAC policy", adapter.builtin_policy);
    WarnUnanchoredLocked("the user-defined RBAC policy", adapter.user_defined_policy);
  }
  return engine;
}

// The adapter carries only the project's text and leaves the other two empty, since their rules
// are already in the global engine being extended.
errors::Result<std::shared_ptr<const policy::Engine>> Enforcer::ExtendLocked(
    std::shared_ptr<const policy::Engine> global, std::string_view policy,
    std::string_view project) const {
  PolicyAdapter adapter;
  adapter.runtime_policy = policy;
  std::shared_ptr<const policy::Engine> engine;
  try {
    auto built = policy::Engine::Extend(std::move(global), adapter);
    if (!built) return std::unexpected(built.error());
    engine = std::move(*built);
  } catch (const std::exception& e) {
    return errors::Fail("failed to build the RBAC policy: {}", e.what());
  }
  if (match_mode_ == kRegexMatchMode) {
    WarnUnanchoredLocked(fmt::format("the RBAC policy of project '{}'", project),
                         adapter.runtime_policy);
  }
  return engine;
}

// Logs once per label and text: the hash in warned_ outlives cache clearing, so rebuilding an
// unchanged policy does not repeat the warning.
void Enforcer::WarnUnanchoredLocked(std::string_view label, const std::string& text) const {
  if (text.empty()) return;
  const size_t key = std::hash<std::string>{}(std::string(label) + '\n' + text);
  if (!warned_.insert(key).second) return;
  std::vector<std::string> unanchored;
  ForEachRuleLine(text, [&](std::string_view line) -> errors::Status {
    auto fields = policy::ReadRecord(line);
    // A permission rule has six fields: type, subject, resource, action, object and effect. The
    // patterns are therefore at indexes 2 to 4; role bindings and unreadable lines are passed
    // over.
    if (!fields || fields->size() != 6 || !fields->front().starts_with("p")) return {};
    for (size_t i = 2; i <= 4; ++i) {
      const std::string& pattern = (*fields)[i];
      // Patterns that do not compile deny the requests that reach them; they widen nothing.
      if (policy::IsAnchored(pattern) || !MatchFunction(true).call("", pattern)) continue;
      if (std::find(unanchored.begin(), unanchored.end(), pattern) == unanchored.end()) {
        unanchored.push_back(pattern);
      }
    }
    return {};
  });
  if (unanchored.empty()) return;
  std::string list;
  for (const auto& pattern : unanchored) list += (list.empty() ? "" : ", ") + pattern;
  log::Warnf(
      "%s is matched in regex mode and holds patterns without both anchors (^ and $), which "
      "match anywhere in a value: %s",
      label, list);
}

// Finds or builds the engine for a project and its policy text; the caller holds lock_. It tries
// the cached pair first, then gets or builds the global engine, extends it if there is project
// text, and stores the result. It fails only when the global engine cannot be built.
errors::Result<std::shared_ptr<const policy::Engine>> Enforcer::InstanceLocked(
    std::string_view project, std::string_view policy,
    const std::shared_ptr<const std::string>& source) const {
  // Read once, so that lookup, sweep and new expiry times agree within the call.
  const auto now = clock_();
  const CachedEnforcer* entry = nullptr;
  // A hit needs the same name, the same text and an unexpired entry. It also sets entry, which
  // points into the published map and stays valid because the map is replaced only under lock_.
  auto cached = [&](std::string_view name,
                    std::string_view text) -> std::shared_ptr<const policy::Engine> {
    auto current = instances_.Load();
    auto it = current->find(name);
    if (it != current->end() && it->second.policy == text && now < it->second.expires) {
      entry = &it->second;
      return it->second.enforcer;
    }
    return nullptr;
  };
  // Copies the map, puts the new entry in the copy and publishes it, so readers of the previous
  // map are not disturbed.
  auto store = [&](std::string_view name, std::string_view text,
                   std::shared_ptr<const policy::Engine> instance, Clock::time_point expires,
                   std::shared_ptr<const std::string> from) {
    auto current = instances_.Load();
    auto next = std::make_shared<InstanceMap>();
    // Expired entries already count as misses; the occasional sweep only frees those no longer
    // asked for, such as removed projects.
    const bool sweep = now >= next_sweep_;
    for (const auto& [key, entry] : *current) {
      if (!sweep || now < entry.expires) next->emplace(key, entry);
    }
    if (sweep) next_sweep_ = now + kInstanceExpiry;
    (*next)[std::string(name)] = {std::move(instance), std::string(text), expires, std::move(from)};
    instances_.Store(std::move(next));
  };

  if (auto hit = cached(project, policy)) {
    // The same text in a new object (the project was written again): remember the new one.
    if (source && entry->source != source) store(project, policy, hit, entry->expires, source);
    return hit;
  }
  // Project instances extend the global one: only the project's lines are new.
  auto global = cached("", "");
  if (!global) {
    // A stored policy that does not load is not parsed again at every check: it fails until a
    // setting changes.
    if (load_error_) return std::unexpected(*load_error_);
    auto built = BuildLocked(adapter_);
    if (!built && !enabled_) {
      // With enforcement off the policy decides nothing: an instance without rules allows
      // every request just the same.
      built = BuildLocked(PolicyAdapter{});
    }
    if (!built) {
      load_error_ = built.error();
      return std::unexpected(built.error());
    }
    global = std::move(*built);
    // The global entry is filed under an empty text, so the comparison in cached cannot notice a
    // changed adapter_. The setters must clear the map for that.
    store("", "", global, now + kInstanceExpiry, nullptr);
  }
  // A project without roles does not stop here: it gets an entry of its own that points at the
  // global engine, so its next check is answered from the cache.
  if (project.empty() && policy.empty()) return global;
  std::shared_ptr<const policy::Engine> instance = global;
  if (!policy.empty()) {
    auto extended = ExtendLocked(global, policy, project);
    if (extended) {
      instance = std::move(*extended);
    } else {
      // A project text that does not load costs only that project's roles: the global engine is
      // stored in its place and the load is not retried until the entry expires, the text changes
      // or the cache is cleared.
      log::WithError(extended.error()).Errorf("Failed to load project '%s' policy", project);
    }
  }
  store(project, policy, instance, now + kInstanceExpiry, source);
  return instance;
}

// The caller must hold a ReadScope for as long as it uses the returned pointer. The first lookup
// works on the published map without lock_; a miss locks and looks again inside InstanceLocked,
// since another thread may have built the instance meanwhile. Null means that the global policy
// did not load.
const policy::Engine* Enforcer::Instance(std::string_view project, std::string_view policy) const {
  const InstanceMap& cached = instances_.Get();
  auto it = cached.find(project);
  if (it != cached.end() && it->second.policy == policy && clock_() < it->second.expires) {
    return it->second.enforcer.get();
  }
  std::shared_ptr<const policy::Engine> instance;
  {
    std::lock_guard lock(lock_);
    instance = InstanceLocked(project, policy).value_or(nullptr);
  }
  const policy::Engine* raw = instance.get();
  internal::Retire(std::move(instance));  // alive until the caller's scope closes
  return raw;
}

// Compares the text object's address, not the text, which keeps the check cheap for long policies.
// A new object with equal text misses here, but InstanceLocked finds the entry by text and records
// the new address. The policy pointer must not be null, as a miss dereferences it.
const policy::Engine* Enforcer::Instance(std::string_view project,
                                         const std::shared_ptr<const std::string>& policy) const {
  const InstanceMap& cached = instances_.Get();
  auto it = cached.find(project);
  if (it != cached.end() && it->second.source == policy && clock_() < it->second.expires) {
    return it->second.enforcer.get();
  }
  std::shared_ptr<const policy::Engine> instance;
  {
    std::lock_guard lock(lock_);
    instance = InstanceLocked(project, *policy, policy).value_or(nullptr);
  }
  const policy::Engine* raw = instance.get();
  internal::Retire(std::move(instance));  // alive until the caller's scope closes
  return raw;
}

// Returns a shared owner, so the engine can be kept without a ReadScope.
std::shared_ptr<const policy::Engine> Enforcer::CreateEnforcerWithRuntimePolicy(
    std::string_view project, std::string_view policy) const {
  std::lock_guard lock(lock_);
  return InstanceLocked(project, policy).value_or(nullptr);
}

bool Enforcer::Ask(const policy::Engine& instance, std::string_view subject,
                   std::span<const Value> rest) const {
  // A usual request of subject, resource, action and object needs four slots, so the heap is used
  // only for more than eight values.
  constexpr size_t kInline = 8;
  std::string_view inline_values[kInline];
  std::vector<std::string_view> heap_values;
  std::string_view* values = inline_values;
  if (rest.size() + 1 > kInline) {
    heap_values.resize(rest.size() + 1);
    values = heap_values.data();
  }
  values[0] = subject;
  for (size_t i = 0; i < rest.size(); ++i) {
    if (!rest[i].IsText()) return false;  // the engine compares texts only
    values[i + 1] = rest[i].text();
  }
  auto allowed = instance.Enforce(std::span<const std::string_view>(values, rest.size() + 1));
  // An engine error counts as a denial.
  return allowed && *allowed;
}

bool Enforcer::EnforceSubject(const policy::Engine& instance, std::string_view subject,
                              std::span<const Value> rest) const {
  ReadScope scope;
  const CheckSettings& settings = check_settings_.Get();
  if (!settings.default_role.empty() && Ask(instance, settings.default_role, rest)) return true;
  return Ask(instance, subject, rest);
}

// The instance must be usable for the whole call; null denies before the default role is asked.
bool Enforcer::EnforceWithCustomEnforcer(const policy::Engine* instance,
                                         std::span<const Value> values) const {
  if (instance == nullptr) return false;
  ReadScope scope;
  const CheckSettings& settings = check_settings_.Get();
  // With fewer than two values there is nothing beyond the subject to ask the default role about.
  if (!settings.default_role.empty() && values.size() >= 2 &&
      Ask(*instance, settings.default_role, values.subspan(1))) {
    return true;
  }
  if (values.empty()) return false;
  const Value& subject = values[0];
  if (subject.IsText()) return Ask(*instance, subject.text(), values.subspan(1));
  // The claims function receives the values with the claims still in front and chooses its own
  // instance, which may be a project's and not the one passed here.
  if (subject.IsClaims() && settings.claims && settings.claims(*subject.claims(), values)) {
    return true;
  }
  // Refused claims and values that are neither text nor claims are asked about under an empty
  // subject. The engine thus still has its say, which lets the request through when enforcement is
  // off.
  return Ask(*instance, "", values.subspan(1));
}

bool Enforcer::Enforce(std::span<const Value> values) const {
  // Opened before Instance is called, so that the raw pointer lasts until the decision is made.
  ReadScope scope;
  return EnforceWithCustomEnforcer(Instance("", ""), values);
}

bool Enforcer::EnforceRuntimePolicy(std::string_view project, std::string_view policy,
                                    std::span<const Value> values) const {
  ReadScope scope;
  return EnforceWithCustomEnforcer(Instance(project, policy), values);
}

errors::Status Enforcer::EnforceErr(std::span<const Value> values) const {
  if (Enforce(values)) return {};
  if (values.empty()) {
    return std::unexpected(errors::Error(errors::Code::kPermissionDenied, "permission denied"));
  }
  std::string message = "permission denied: ";
  bool first = true;
  auto append = [&](std::string_view part) {
    if (!first) message += ", ";
    message += part;
    first = false;
  };
  // The first value is left out, so a text subject is not named. Claims add their identifier and
  // issue time instead, as in "permission denied: clusters, get, c, sub: alice, iat: ...".
  for (const Value& value : values.subspan(1)) append(value.String());
  if (values[0].IsClaims() && values[0].claims()->is_object()) {
    const nlohmann::json& claims = *values[0].claims();
    if (std::string sub = jwt::GetUserIdentifier(claims); !sub.empty()) append("sub: " + sub);
    if (auto iat = claims.find("iat"); iat != claims.end() && iat->is_number()) {
      if (auto issued = jwt::IssuedAtTime(claims)) {
        append("iat: " +
               duration::FormatLayout(*issued, duration::kRFC3339, duration::Zone::kLocal));
      }
    }
  }
  return std::unexpected(errors::Error(errors::Code::kPermissionDenied, std::move(message)));
}

// Puts policy.csv first and appends the other keys of the form policy.<name>.csv in the map's
// sorted order: policy.a.csv comes before policy.b.csv, and policy.default is ignored. The newline
// keeps the last rule of one text from running into the first of the next.
std::string PolicyCSV(const std::map<std::string, std::string>& data) {
  std::string policy;
  if (auto main = data.find("policy.csv"); main != data.end()) policy = main->second;
  for (const auto& [key, value] : data) {
    if (key != "policy.csv" && key.starts_with("policy.") && key.ends_with(".csv")) {
      policy += "\n";
      policy += value;
    }
  }
  return policy;
}

// Loads the text alone, without the built-in policy, and matches by glob whatever mode an enforcer
// uses. Only a text that does not load is an error; roles without permissions are merely logged.
errors::Status ValidatePolicy(std::string_view policy) {
  PolicyAdapter adapter;
  adapter.runtime_policy = policy;
  policy::Options options;
  options.functions[kMatchFunctionName] = MatchFunction(false);
  auto instance = policy::Engine::New(BuiltinModel(), adapter, std::move(options));
  if (!instance) {
    return errors::Fail(
        errors::Error::WithCause(fmt::format("policy syntax error: {}", policy), instance.error()));
  }
  if (auto integrity = CheckUserDefinedRoleReferentialIntegrity(**instance); !integrity) {
    log::Warn(integrity.error().message());
  }
  return {};
}

// Collects the roles for which the engine finds no permission, direct or inherited, and names them
// in one error separated by commas, such as "role:a,role:b".
errors::Status CheckUserDefinedRoleReferentialIntegrity(const policy::Engine& instance) {
  std::string missing;
  for (const auto& role : instance.GetAllRoles()) {
    if (!instance.HasImplicitPermissionsForUser(role)) {
      missing += (missing.empty() ? "" : ",") + role;
    }
  }
  if (missing.empty()) return {};
  return errors::Fail("user defined roles not found in policies: {}", missing);
}

}  // namespace vuvedu::rbac
