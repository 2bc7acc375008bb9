// Local accounts, kept as keys of "vuvedu-cm" and "vuvedu-secret".
#include <nlohmann/json.hpp>
#include <utility>

#include "platform/kube/status.h"
#include "util/duration/rfc3339.h"
#include "util/jsonread/jsonread.h"
#include "util/log/log.h"
#include "util/settings/internal.h"
#include "util/settings/parse.h"
#include "util/settings/settings.h"

namespace vuvedu::settings {

using nlohmann::json;

namespace {

// Translates between flat text keys in a config map and a secret and Account records. Reads go
// through Impl::Accounts, which parses both objects and reuses the result until either one
// changes; GetAccounts and GetAccount return copies from it. Changes never touch that shared
// result: AddAccount and UpdateAccount go through ChangeStoredAccount, which parses the objects
// being written, applies an edit and puts the account's keys back. Parsing and writing must agree
// on key names and defaults, since UpdateKey leaves defaults out and the parser fills them in
// again.
constexpr char kAdmin[] = "admin";
constexpr char kAccountsPrefix[] = "accounts.";

errors::Error DoesNotExist(const std::string& name) {
  return errors::Error(errors::Code::kNotFound, fmt::format("account '{}' does not exist", name));
}

errors::Error AlreadyExists(const std::string& name) {
  return errors::Error(errors::Code::kAlreadyExists,
                       fmt::format("account '{}' already exists", name));
}

// Stops at the first bad token and returns an error. If `partial` is given, it then receives the
// tokens before the bad one; when the text is not JSON or not a list, it is left untouched.
errors::Result<std::vector<Token>> DecodeTokens(const std::string& text,
                                                std::vector<Token>* partial = nullptr) {
  auto parsed = jsonread::Parse(text);
  if (!parsed) return errors::Fail(parsed.error());
  const json& list = *parsed;
  std::vector<Token> out;
  if (list.is_null()) return out;
  if (!list.is_array()) return errors::Fail("expected a list of tokens, got {}", list.type_name());
  // A time that is no whole number or does not fit in 64 signed bits fails the list.
  auto time_or_null = [](const json* v, int64_t& out) {
    if (v == nullptr || v->is_null()) return true;
    // Has to come before the integer test: the JSON library also counts unsigned numbers as
    // integers, and 18446744073709551615 would turn negative when read as int64_t.
    if (v->is_number_unsigned() && v->get<uint64_t>() > uint64_t{INT64_MAX}) return false;
    if (!v->is_number_integer()) return false;
    out = v->get<int64_t>();
    return true;
  };
  for (const auto& item : list) {
    Token t;
    bool ok = item.is_object();
    if (ok) {
      const json* id = jsonread::Find(item, "id");
      // A missing or null id, iat or exp is accepted and leaves the field at its default, so a
      // token without exp has expires_at 0 and never expires.
      ok = (id == nullptr || id->is_string() || id->is_null()) &&
           time_or_null(jsonread::Find(item, "iat"), t.issued_at) &&
           time_or_null(jsonread::Find(item, "exp"), t.expires_at);
      if (ok && id != nullptr) t.id = jsonread::AsString(*id);
    }
    if (!ok) {
      if (partial) *partial = out;
      return errors::Fail("invalid token {}", item.dump());
    }
    out.push_back(std::move(t));
  }
  return out;
}

// An absent list becomes "null" and an empty one "[]", which PutSecretKeys passes to UpdateKey as
// the default and so is not stored.
std::string EncodeTokens(const std::optional<std::vector<Token>>& tokens) {
  if (!tokens) return "null";
  json list = json::array();
  for (const auto& t : *tokens) {
    json item = json::object();
    item["id"] = t.id;
    item["iat"] = t.issued_at;
    // 0 stands for "never", so exp is left out, and DecodeTokens reads the missing field back as
    // 0.
    if (t.expires_at != 0) item["exp"] = t.expires_at;
    list.push_back(std::move(item));
  }
  return list.dump();
}

// The admin account exists even when no key mentions it, enabled and with the login capability. It
// is read more leniently than the others: a malformed password time is skipped and a malformed
// "admin.enabled" only logged, though malformed tokens still fail the read.
errors::Result<Account> ParseAdminAccount(const Secret& secret, const ConfigMap& cm) {
  Account admin{
      .enabled = true, .capabilities = {kAccountCapabilityLogin}, .tokens = std::vector<Token>{}};
  if (auto* v = Find(secret.data, "admin.password")) admin.password_hash = *v;
  if (auto* v = Find(secret.data, "admin.passwordMtime")) {
    if (auto t = duration::ParseRFC3339(*v)) admin.password_mtime = *t;
  }
  if (auto* v = Find(secret.data, "admin.tokens"); v && !v->empty()) {
    auto tokens = DecodeTokens(*v);
    if (!tokens) return errors::Fail(InvalidKey(secret, "admin.tokens", tokens.error()));
    admin.tokens = std::move(*tokens);
  }
  if (auto* v = Find(cm.data, "admin.enabled")) {
    auto enabled = ParseBool(*v);
    if (enabled) {
      admin.enabled = *enabled;
    } else {
      log::Warnf("ConfigMap has invalid key %s: %v", std::string("admin.enabled"),
                 enabled.error().message());
    }
  }
  return admin;
}

errors::Result<std::map<std::string, Account>> ParseAccounts(const Secret& secret,
                                                             const ConfigMap& cm) {
  auto admin = ParseAdminAccount(secret, cm);
  if (!admin) return errors::Fail(admin.error());
  std::map<std::string, Account> accounts;
  accounts.emplace(kAdmin, std::move(*admin));
  // Keys are ordered, so all keys with the prefix follow each other from lower_bound on.
  for (auto it = cm.data.lower_bound(kAccountsPrefix);
       it != cm.data.end() && it->first.starts_with(kAccountsPrefix); ++it) {
    const auto& [key, value] = *it;
    std::vector<std::string> parts;
    size_t start = 0;
    while (true) {
      size_t dot = key.find('.', start);
      parts.push_back(key.substr(start, dot == std::string::npos ? dot : dot - start));
      if (dot == std::string::npos) break;
      start = dot + 1;
    }
    // Two parts are "accounts.<name>", three are "accounts.<name>.<field>". A name can't contain a
    // dot: "accounts.x.y.z" has four parts and is skipped with a warning.
    if (parts.size() != 2 && parts.size() != 3) {
      log::Warnf("Unexpected key %s in ConfigMap '%s'", key, cm.name);
      continue;
    }
    // Whichever key of an account comes first creates it, enabled, and later keys reuse the entry.
    // Even an unknown field such as "accounts.dave.extra" makes the account exist.
    auto [entry, added] = accounts.try_emplace(parts[1], Account{.enabled = true});
    Account& account = entry->second;
    if (parts.size() == 2) {
      size_t s = 0;
      // The <= lets the last item, which has no comma after it, be handled; s then becomes size +
      // 1 and the loop ends. " login , apiKey ,," yields the two capabilities and skips the
      // blanks.
      while (s <= value.size()) {
        size_t comma = value.find(',', s);
        if (comma == std::string::npos) comma = value.size();
        std::string item = value.substr(s, comma - s);
        size_t b = item.find_first_not_of(" \t\r\n");
        size_t e = item.find_last_not_of(" \t\r\n");
        item = b == std::string::npos ? "" : item.substr(b, e - b + 1);
        if (item == kAccountCapabilityLogin || item == kAccountCapabilityAPIKey) {
          account.capabilities.push_back(item);
        } else if (!item.empty()) {
          log::Warnf("not supported account capability '%s' in config map key '%s'", item, key);
        }
        s = comma + 1;
      }
    } else if (parts[2] == "enabled") {
      auto enabled = ParseBool(value);
      // Unlike for admin, a value that is not a bool fails the read of all accounts.
      if (!enabled) return errors::Fail(InvalidKey(cm, key, enabled.error()));
      account.enabled = *enabled;
    }
  }
  // Runs after the config map keys because those decide which accounts exist; secret keys of a
  // name not found there are ignored. Admin is skipped since its secret keys have their own prefix
  // and were read above.
  for (auto& [name, account] : accounts) {
    if (name == kAdmin) continue;
    std::string prefix = std::string(kAccountsPrefix) + name + ".";
    if (auto* v = Find(secret.data, prefix + "password")) account.password_hash = *v;
    if (auto* v = Find(secret.data, prefix + "passwordMtime")) {
      auto t = duration::ParseRFC3339(*v);
      if (!t) return errors::Fail(InvalidKey(secret, prefix + "passwordMtime", t.error()));
      account.password_mtime = *t;
    }
    if (auto* v = Find(secret.data, prefix + "tokens")) {
      // A key that is present, even with an empty value or "null", gives an empty list; without
      // the key the list stays absent.
      account.tokens = std::vector<Token>{};
      if (!v->empty()) {
        std::vector<Token> partial;
        auto tokens = DecodeTokens(*v, &partial);
        if (tokens) {
          account.tokens = std::move(*tokens);
        } else {
          log::Errorf("Account '%s' has invalid token in secret '%s'", name, secret.name);
          // Keeps the tokens that precede the bad one, so one damaged entry neither fails the read
          // nor blocks the other accounts. If the text is no JSON list, nothing is kept.
          account.tokens = std::move(partial);
        }
      }
    }
  }
  return accounts;
}

// Stores `value` under `key` unless it is the stored value already; an empty value or the
// default removes the key, so defaults are never stored.
void UpdateKey(std::map<std::string, std::string>& data, const std::string& key,
               const std::string& value, const std::string& default_value) {
  auto it = data.find(key);
  // Checked before the default, so a default already spelled out in the object, such as
  // "admin.enabled" with "true", is left in place.
  if (it != data.end() && it->second == value) return;
  if (!value.empty() && value != default_value) {
    data[key] = value;
  } else if (it != data.end()) {
    data.erase(it);
  }
}

}  // namespace

std::string Account::FormatPasswordMtime() const {
  return password_mtime ? duration::FormatRFC3339(*password_mtime) : "";
}

std::string Account::FormatCapabilities() const {
  std::string out;
  for (const auto& c : capabilities) {
    if (!out.empty()) out += ",";
    out += c;
  }
  return out;
}

// Gives -1 both for an absent list and for an unknown ID, so test for >= 0 before using the result
// as an index.
int Account::TokenIndex(const std::string& id) const {
  if (!tokens) return -1;
  for (size_t i = 0; i < tokens->size(); ++i) {
    if ((*tokens)[i].id == id) return static_cast<int>(i);
  }
  return -1;
}

bool Account::HasCapability(const std::string& capability) const {
  return std::find(capabilities.begin(), capabilities.end(), capability) != capabilities.end();
}

errors::Result<std::shared_ptr<const std::map<std::string, Account>>>
SettingsManager::Impl::Accounts() {
  // The config map is read first, so its error is the one reported when both objects are missing.
  auto cm = RawConfigMap(kConfigMapName);
  if (!cm) return errors::Fail(cm.error());
  auto secret = RawSecret(kSecretName);
  if (!secret) return errors::Fail(secret.error());
  std::lock_guard lock(accounts_mu);
  // Reuse needs both objects to match the ones the map was parsed from, since a change to either
  // can alter an account. The lock also covers the parsing below, so callers arriving together
  // don't repeat it.
  if (accounts && accounts_cm == *cm && accounts_secret == *secret) return accounts;
  auto parsed = ParseAccounts(SecretFromJSON(**secret), ConfigMapFromJSON(**cm));
  if (!parsed) return errors::Fail(parsed.error());
  // A new map is made instead of changing the old one, because earlier callers may still hold and
  // read it without the lock. After a failed parse the previous map and its sources stay as they
  // were.
  accounts = std::make_shared<const std::map<std::string, Account>>(std::move(*parsed));
  accounts_cm = std::move(*cm);
  accounts_secret = std::move(*secret);
  return accounts;
}

errors::Result<std::map<std::string, Account>> SettingsManager::GetAccounts() {
  auto accounts = impl_->Accounts();
  if (!accounts) return errors::Fail(accounts.error());
  // Returns a copy, so callers may edit it without affecting the shared map; such edits are not
  // stored.
  return **accounts;
}

errors::Result<Account> SettingsManager::GetAccount(const std::string& name) {
  auto accounts = impl_->Accounts();
  if (!accounts) return errors::Fail(accounts.error());
  auto it = (*accounts)->find(name);
  if (it == (*accounts)->end()) return errors::Fail(DoesNotExist(name));
  return it->second;
}

namespace {

// Writes the keys of the account `name`: those of the config map (`cm`) or of the secret.
void PutConfigMapKeys(ConfigMap& cm, const std::string& name, const Account& account) {
  std::string enabled = account.enabled ? "true" : "false";
  // Only the enabled switch is stored for admin. Its capabilities are fixed by ParseAdminAccount,
  // so changes to them are not written.
  if (name == kAdmin) {
    UpdateKey(cm.data, "admin.enabled", enabled, "true");
  } else {
    UpdateKey(cm.data, std::string(kAccountsPrefix) + name + ".enabled", enabled, "true");
    UpdateKey(cm.data, std::string(kAccountsPrefix) + name, account.FormatCapabilities(), "");
  }
}

void PutSecretKeys(Secret& secret, const std::string& name, const Account& account) {
  std::string prefix = name == kAdmin ? "admin." : std::string(kAccountsPrefix) + name + ".";
  UpdateKey(secret.data, prefix + "password", account.password_hash, "");
  UpdateKey(secret.data, prefix + "passwordMtime", account.FormatPasswordMtime(), "");
  // The default must be exactly what EncodeTokens produces for an empty list; otherwise "[]" would
  // be stored.
  UpdateKey(secret.data, prefix + "tokens", EncodeTokens(account.tokens), "[]");
}

// One attempt at changing the stored account `name`: the accounts are parsed from the secret and
// config map that are written, `change` edits them (it leaves the account under `name`), and the
// account's keys are written back under the versions read, the config map first. So a writer
// that came between the read and the write fails with the Conflict error instead of being
// overwritten.
errors::Status ChangeStoredAccount(
    SettingsManager::Impl& impl, ReadFrom from, const std::string& name,
    const std::function<errors::Status(std::map<std::string, Account>&)>& change) {
  const context::Context bg;
  // The secret is written last but read first: a missing one is reported only once the config
  // map was found, as a read of the accounts reports them (a new object has no version yet).
  return impl.UpdateSecret(bg, kSecretName, from, IfMissing::kCreate, [&](Secret& secret) {
    // Carries the edited account out of the config map callback, so that both objects are written
    // from the same edit.
    std::optional<Account> changed;
    auto change_config_map = [&](ConfigMap& cm) -> errors::Status {
      if (secret.resource_version.empty()) {
        return errors::Fail(kube::NewNotFound("secrets", kSecretName));
      }
      auto accounts = ParseAccounts(secret, cm);
      if (!accounts) return errors::Fail(accounts.error());
      if (auto st = change(*accounts); !st) return st;
      // `at` throws if `change` removed the entry, which is why it must leave the account under
      // `name`.
      changed = std::move(accounts->at(name));
      PutConfigMapKeys(cm, name, *changed);
      return {};
    };
    auto st = impl.UpdateConfigMap(bg, kConfigMapName, from, IfMissing::kFail, change_config_map);
    // `changed` has a value only once the inner callback got through, so it may be read only on
    // success. Returning a failed status hands the config map's error to UpdateSecret.
    if (st) PutSecretKeys(secret, name, *changed);
    return st;
  });
}

}  // namespace

// There is no retry here: a write conflict is returned to the caller, unlike in UpdateAccount.
errors::Status SettingsManager::AddAccount(const std::string& name, const Account& account) {
  auto accounts = GetAccounts();
  if (!accounts) return errors::Fail(errors::Wrap(accounts.error(), "error getting accounts"));
  if (accounts->contains(name)) return errors::Fail(AlreadyExists(name));
  // Checked again against what is written: one added meanwhile is not overwritten.
  return ChangeStoredAccount(*impl_, ReadFrom::kCache, name,
                             [&](std::map<std::string, Account>& stored) -> errors::Status {
                               if (!stored.emplace(name, account).second) {
                                 return errors::Fail(AlreadyExists(name));
                               }
                               return {};
                             });
}

errors::Status SettingsManager::UpdateAccount(
    const std::string& name, const std::function<errors::Status(Account&)>& change) {
  // The first attempt starts from the cache; after a conflict the cache may not hold the
  // winner's write yet, so the next ones read the objects from the API server.
  ReadFrom from = ReadFrom::kCache;
  // `change` can run several times, each time on a newly parsed account, so it should compute its
  // edit from the account it is given and tolerate being repeated.
  return RetryOnConflict([&]() -> errors::Status {
    // std::exchange passes on the old value and stores kServer for the next attempt; `from` lives
    // outside the lambda so that this lasts between attempts.
    return ChangeStoredAccount(*impl_, std::exchange(from, ReadFrom::kServer), name,
                               [&](std::map<std::string, Account>& stored) -> errors::Status {
                                 auto it = stored.find(name);
                                 if (it == stored.end()) return errors::Fail(DoesNotExist(name));
                                 return change(it->second);
                               });
  });
}

}  // namespace vuvedu::settings
