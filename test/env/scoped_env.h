// Sets or unsets an environment variable for the life of the guard, then restores it.
//
//   testenv::ScopedEnv proxy("HTTPS_PROXY", "http://127.0.0.1:3128");
//   testenv::ScopedEnv no_token("VUVEDU_AUTH_TOKEN", nullptr);   // unset while it lives
#pragma once

#include <cstdlib>
#include <optional>
#include <string>

namespace vuvedu::testenv {

class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  ScopedEnv(const char* name, const std::string& value) : ScopedEnv(name, value.c_str()) {}
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

}  // namespace vuvedu::testenv
