/*
 * Answers account requests over gRPC on top of the settings and session managers. The methods that
 * touch an account settle permission first: a local session acting on its own name passes, while
 * other callers go to the RBAC enforcer. Reads then turn stored accounts into API objects, and
 * changes run as callbacks inside the settings manager's `UpdateAccount`, where returning an error
 * abandons the change. `CanI` stands apart: it touches no account and only puts a question to the
 * same enforcer. Failures are wrapped on the way up, so a message reads from the outer operation
 * to the inner cause.
 */
#include "server/account/account.h"

#include <algorithm>

#include "util/log/log.h"
#include "util/password/password.h"
#include "util/rbac/claims.h"
#include "util/rbac/enforcer.h"
#include "util/rbac/rbac.h"
#include "util/regex/regex.h"
#include "util/security/security.h"
#include "util/session/session.h"
#include "util/settings/settings.h"

namespace vuvedu::server::account {
namespace {

namespace sess = ::vuvedu::session;

// Copies id and times of the tokens but leaves the password hash behind, so the hash does not
// reach API callers. An account whose optional token list is unset gives an empty list.
accountpkg::Account ToAPIAccount(const std::string& name, const settings::Account& a) {
  accountpkg::Account out{.name = name, .enabled = a.enabled, .capabilities = a.capabilities};
  if (a.tokens) {
    for (const auto& t : *a.tokens) {
      out.tokens.push_back({.id = t.id, .issued_at = t.issued_at, .expires_at = t.expires_at});
    }
  }
  // Newest first: tokens issued at 100 and 500 come out as 500, 100. The stable sort keeps the
  // stored order for tokens issued in the same second.
  std::stable_sort(out.tokens.begin(), out.tokens.end(),
                   [](const auto& l, const auto& r) { return l.issued_at > r.issued_at; });
  return out;
}

// Builds a space-separated list in brackets for error messages, so the items "get" and "create"
// give "[get create]".
template <size_t N>
std::string ListText(const std::array<std::string_view, N>& items) {
  std::string out = "[";
  for (size_t i = 0; i < N; ++i) {
    if (i > 0) out += " ";
    out += items[i];
  }
  return out + "]";
}

// Tells sessions issued by this server's own session manager from single sign-on ones. A user name
// alone proves nothing about a local account, because an external issuer may use the same name.
bool IsLocal(const context::Context& ctx) {
  return sess::Iss(ctx) == sess::kSessionManagerClaimsIssuer;
}

}  // namespace

// The manager pointers are kept as given and not owned, so both managers must outlive the server.
Server::Server(sess::SessionManager* session_mgr, ::vuvedu::settings::SettingsManager* settings_mgr,
               const rbac::Enforcer* enf, std::string namespace_, bool disable_auth)
    : session_mgr_(session_mgr),
      settings_mgr_(settings_mgr),
      rbac_(enf),
      namespace_(std::move(namespace_)),
      disable_auth_(disable_auth) {}

errors::Status Server::EnsureHasAccountPermission(const context::Context& ctx,
                                                  const std::string& action,
                                                  const std::string& account) const {
  // Both halves are needed. With the name check alone, a single sign-on user called "alice" would
  // gain control of the local account "alice".
  if (sess::GetUserIdentifier(ctx) == account && IsLocal(ctx)) return {};
  if (auto st = rbac_.EnforceErr(ctx, rbac::kResourceAccounts, action, account); !st) {
    return std::unexpected(errors::Wrap(
        st.error(), "permission denied for account {} with action {}", account, action));
  }
  return {};
}

// Runs in a fixed order: the right on the account, proof of the caller's identity, the password
// pattern, the hash, then the write. A failure at one step returns before the account is changed.
errors::Result<accountpkg::UpdatePasswordResponse> Server::UpdatePassword(
    const context::Context& ctx, const accountpkg::UpdatePasswordRequest& req) {
  const std::string username = sess::GetUserIdentifier(ctx);
  const bool local = IsLocal(ctx);
  // An empty name means the caller's own account.
  const std::string target = req.name.empty() ? username : req.name;
  if (!(target == username && local)) {
    if (auto st = rbac_.EnforceErr(ctx, rbac::kResourceAccounts, rbac::kActionUpdate, req.name);
        !st) {
      return std::unexpected(errors::Wrap(st.error(), "permission denied"));
    }
  }
  if (disable_auth_) {
    // No session, so no current password or token age to check: the caller reached this
    // server with the cluster's own credentials, which can write the accounts directly.
  } else if (local) {
    // Without a name the username itself is the target, so a project subject is turned away here,
    // before a password is checked for it.
    if (req.name.empty() && rbac::IsProjectSubject(username)) {
      return errors::Fail(errors::Error(
          errors::Code::kInvalidArgument,
          fmt::format("password can only be changed for local users, not user \"{}\"", username)));
    }
    // Checks the caller's own password, not the target's. When bob changes alice's password he
    // proves that he is bob, and the right checked above covers the rest.
    if (!session_mgr_->VerifyUsernamePassword(username, req.current_password)) {
      return errors::Fail(
          errors::Error(errors::Code::kInvalidArgument, "current password does not match"));
    }
  } else {
    // A single sign-on caller has no password here to verify, so a recent login stands in for it.
    // A token without a readable issue time is refused, as its age can't be judged.
    auto iat = sess::Iat(ctx);
    if (!iat) return std::unexpected(errors::Wrap(iat.error(), "failed to get issue time"));
    // The limit is exclusive: a token issued 301 seconds ago is refused, one issued 10 seconds ago
    // passes.
    if (std::chrono::system_clock::now() - *iat > std::chrono::minutes(5)) {
      return errors::Fail("SSO token is too old. Please use 'vorncd relogin' to get a new token");
    }
  }
  // The pattern applies to every way in, including servers with authentication disabled.
  auto pattern = settings_mgr_->GetPasswordPattern();
  if (!pattern)
    return std::unexpected(errors::Wrap(pattern.error(), "failed to get password pattern"));
  // The outer result tells whether the pattern could be used, the inner one whether the password
  // matched. A broken pattern in the settings is therefore reported as such and not as a bad
  // password.
  auto matched = regex::MatchWithError(*pattern, req.new_password);
  if (!matched)
    return std::unexpected(errors::Wrap(matched.error(), "failed to compile password regex"));
  if (!*matched) {
    return errors::Fail("new password does not match the following expression: {}", *pattern);
  }
  // Hashing comes before the update, so a hashing failure leaves the account as it was and the
  // callback has nothing left that can fail.
  auto hash = password::HashPassword(req.new_password);
  if (!hash) return std::unexpected(errors::Wrap(hash.error(), "failed to hash password"));
  auto st = settings_mgr_->UpdateAccount(target, [&](settings::Account& a) -> errors::Status {
    // Hash and modification time are set in the same update, so the stored time belongs to the
    // stored password.
    a.password_hash = *hash;
    a.password_mtime = std::chrono::system_clock::now();
    return {};
  });
  if (!st) return std::unexpected(errors::Wrap(st.error(), "failed to update account password"));
  if (target == username) {
    log::Infof("user '%s' updated password", username);
  } else {
    log::Infof("user '%s' updated password of user '%s'", username, target);
  }
  return accountpkg::UpdatePasswordResponse{};
}

errors::Result<accountpkg::CanIResponse> Server::CanI(const context::Context& ctx,
                                                      const accountpkg::CanIRequest& req) {
  // An unknown action or resource is an invalid argument, not a "no", so a misspelled question
  // can't pass for a denied right.
  if (std::find(rbac::kActions.begin(), rbac::kActions.end(), req.action) == rbac::kActions.end()) {
    return errors::Fail(
        errors::Error(errors::Code::kInvalidArgument,
                      fmt::format("{} does not contain {}", ListText(rbac::kActions), req.action)));
  }
  if (std::find(rbac::kResources.begin(), rbac::kResources.end(), req.resource) ==
      rbac::kResources.end()) {
    return errors::Fail(errors::Error(
        errors::Code::kInvalidArgument,
        fmt::format("{} does not contain {}", ListText(rbac::kResources), req.resource)));
  }
  std::string object = req.subresource;
  // Turns project/namespace/name into the form RBAC objects use. For "default/vorncd/app" the loop
  // cuts at 7 and 14 and yields "default", "vorncd" and "app". Other part counts, such as
  // "default/app", go to the enforcer unchanged.
  if (rbac::ProjectScopedResources().contains(req.resource) && !namespace_.empty() &&
      !object.empty()) {
    std::vector<std::string> parts;
    size_t start = 0;
    while (true) {
      const size_t slash = object.find('/', start);
      // On the last part `slash` is npos, which as a length makes `substr` take the rest of the
      // text. An object ending in a slash thus adds an empty part.
      parts.push_back(object.substr(start, slash == std::string::npos ? slash : slash - start));
      if (slash == std::string::npos) break;
      start = slash + 1;
    }
    if (parts.size() == 3) object = security::RBACName(namespace_, parts[0], parts[1], parts[2]);
  }
  return accountpkg::CanIResponse{
      .value = rbac_.Enforce(ctx, req.resource, req.action, object) ? "yes" : "no"};
}

errors::Result<accountpkg::AccountsList> Server::ListAccounts(const context::Context& ctx) {
  auto accounts = settings_mgr_->GetAccounts();
  if (!accounts) return std::unexpected(errors::Wrap(accounts.error(), "failed to get accounts"));
  accountpkg::AccountsList out;
  for (const auto& [name, a] : *accounts) {  // the map keeps the names sorted
    // Accounts the caller may not read are left out silently, so a caller without rights gets a
    // shorter or empty list instead of an error.
    if (EnsureHasAccountPermission(ctx, rbac::kActionGet, name))
      out.items.push_back(ToAPIAccount(name, a));
  }
  return out;
}

errors::Result<accountpkg::Account> Server::GetAccount(const context::Context& ctx,
                                                       const accountpkg::GetAccountRequest& req) {
  // Permission comes before the lookup, so a caller without the right gets the same denial whether
  // or not the account exists.
  if (auto st = EnsureHasAccountPermission(ctx, rbac::kActionGet, req.name); !st) {
    return std::unexpected(
        errors::Wrap(st.error(), "permission denied to get account {}", req.name));
  }
  auto a = settings_mgr_->GetAccount(req.name);
  if (!a) return std::unexpected(errors::Wrap(a.error(), "failed to get account {}", req.name));
  return ToAPIAccount(req.name, *a);
}

errors::Result<accountpkg::CreateTokenResponse> Server::CreateToken(
    const context::Context& ctx, const accountpkg::CreateTokenRequest& req) {
  if (auto st = EnsureHasAccountPermission(ctx, rbac::kActionUpdate, req.name); !st) {
    return std::unexpected(
        errors::Wrap(st.error(), "permission denied to create token for account {}", req.name));
  }
  std::string id = req.id;
  // A caller may choose the id; otherwise a UUID is made before the update starts, so its failure
  // leaves the account alone.
  if (id.empty()) {
    auto uuid = sess::NewUUID();
    if (!uuid) return std::unexpected(errors::Wrap(uuid.error(), "failed to generate unique ID"));
    id = *uuid;
  }
  std::string token;
  auto st = settings_mgr_->UpdateAccount(req.name, [&](settings::Account& a) -> errors::Status {
    // Both checks come before a token is created: ids must be unique within the account, as
    // `DeleteToken` finds tokens by id, and the account needs the API key capability.
    if (a.TokenIndex(id) >= 0) return errors::Fail("account already has token with id '{}'", id);
    if (!a.HasCapability(settings::kAccountCapabilityAPIKey)) {
      return errors::Fail("account '{}' does not have {} capability", req.name,
                          settings::kAccountCapabilityAPIKey);
    }
    const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
    auto issued = session_mgr_->Create(req.name + ":" + settings::kAccountCapabilityAPIKey,
                                       req.expires_in, id);
    if (!issued) return std::unexpected(issued.error());
    // Handed out through the captured variable. The account stores only id and times, so the
    // response is where the caller receives the token text.
    token = std::move(*issued);
    if (!a.tokens) a.tokens.emplace();
    // An `expires_at` of 0 means no expiry. Issued at 1000 with `expires_in` 3600 the entry stores
    // 4600; with 0 it stores 0.
    a.tokens->push_back(
        {.id = id, .issued_at = now, .expires_at = req.expires_in > 0 ? now + req.expires_in : 0});
    return {};
  });
  if (!st)
    return std::unexpected(errors::Wrap(st.error(), "failed to update account with new token"));
  return accountpkg::CreateTokenResponse{.token = std::move(token)};
}

errors::Result<accountpkg::EmptyResponse> Server::DeleteToken(
    const context::Context& ctx, const accountpkg::DeleteTokenRequest& req) {
  if (auto st = EnsureHasAccountPermission(ctx, rbac::kActionUpdate, req.name); !st) {
    return std::unexpected(
        errors::Wrap(st.error(), "permission denied to delete account {}", req.name));
  }
  auto st = settings_mgr_->UpdateAccount(req.name, [&](settings::Account& a) -> errors::Status {
    // The index is looked up inside the callback, on the same copy of the account that is then
    // changed. A negative index must return first, since the erase dereferences the optional list.
    const int index = a.TokenIndex(req.id);
    if (index < 0) {
      return errors::Fail(errors::Error(errors::Code::kNotFound,
                                        fmt::format("token with id '{}' does not exist", req.id)));
    }
    a.tokens->erase(a.tokens->begin() + index);
    return {};
  });
  if (!st)
    return std::unexpected(errors::Wrap(st.error(), "failed to delete account {}", req.name));
  return accountpkg::EmptyResponse{};
}

// The handlers capture `this`, so the server must outlive the registry's use of them. Each one
// unpacks the call's context, which carries the session claims the methods read.
void Server::Register(grpc::Registry& registry) {
  registry.Unary(accountpkg::kCanI,
                 [this](grpc::ServerCall& call, const accountpkg::CanIRequest& r) {
                   return CanI(call.context(), r);
                 });
  registry.Unary(accountpkg::kUpdatePassword,
                 [this](grpc::ServerCall& call, const accountpkg::UpdatePasswordRequest& r) {
                   return UpdatePassword(call.context(), r);
                 });
  registry.Unary(accountpkg::kListAccounts,
                 [this](grpc::ServerCall& call, const accountpkg::ListAccountRequest&) {
                   return ListAccounts(call.context());
                 });
  registry.Unary(accountpkg::kGetAccount,
                 [this](grpc::ServerCall& call, const accountpkg::GetAccountRequest& r) {
                   return GetAccount(call.context(), r);
                 });
  registry.Unary(accountpkg::kCreateToken,
                 [this](grpc::ServerCall& call, const accountpkg::CreateTokenRequest& r) {
                   return CreateToken(call.context(), r);
                 });
  registry.Unary(accountpkg::kDeleteToken,
                 [this](grpc::ServerCall& call, const accountpkg::DeleteTokenRequest& r) {
                   return DeleteToken(call.context(), r);
                 });
}

}  // namespace vuvedu::server::account
