// Local accounts: password hash, password time, enabled switch, capabilities and API tokens,
// kept as keys of "vuvedu-cm" and "vuvedu-secret" (see SettingsManager::GetAccounts).
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vuvedu::settings {

inline constexpr char kAccountCapabilityLogin[] = "login";
inline constexpr char kAccountCapabilityAPIKey[] = "apiKey";

struct Token {
  std::string id;
  int64_t issued_at = 0;   // Unix seconds
  int64_t expires_at = 0;  // Unix seconds; 0 = never
  bool operator==(const Token&) const = default;
};

struct Account {
  std::string password_hash;  // bcrypt; empty = no password
  std::optional<std::chrono::system_clock::time_point> password_mtime;
  bool enabled = true;
  std::vector<std::string> capabilities;  // "login", "apiKey"
  // Absent (stored as "null") differs from empty ("[]").
  std::optional<std::vector<Token>> tokens;

  // RFC 3339, "" when absent.
  std::string FormatPasswordMtime() const;
  // Joined by ",".
  std::string FormatCapabilities() const;
  // Position of the first token with the ID, -1 when none.
  int TokenIndex(const std::string& id) const;
  bool HasCapability(const std::string& capability) const;
  bool operator==(const Account&) const = default;
};

}  // namespace vuvedu::settings
