// A credential store for tests: records what it is asked and hands out one entry per identifier.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "util/git/creds.h"

namespace vuvedu::git {

class RecordingStore final : public CredsStore {
 public:
  std::string Add(std::string_view username, std::string_view password) override {
    added.emplace_back(std::string(username) + ":" + std::string(password));
    return "id" + std::to_string(added.size());
  }
  std::vector<std::string> Environ(std::string_view id) override {
    return {"STORE_ID=" + std::string(id)};
  }
  void Remove(std::string_view id) override { removed.emplace_back(id); }
  std::vector<std::string> added;
  std::vector<std::string> removed;
};

}  // namespace vuvedu::git
