// The rows and tables of `instance list` and `instance versions`.
#pragma once

#include <nlohmann/json.hpp>
#include <ostream>
#include <string>
#include <vector>

#include "pkg/instance/instance.h"

namespace vuvedu::plugin::instance {

// One row of `instance list`.
struct VuveDUForList {
  std::string name;
  std::string project_name;
  std::string namespace_;
  std::string version;
  std::string server;
  std::string status;
  std::string created_at;
};
// The row's JSON form, keys in field order, all written.
nlohmann::ordered_json ToJSON(const VuveDUForList& row);

// Rows from inventory records, in order. CREATED_AT is the local time in RFC 3339; SERVER the
// URL and, when different, "https://" and the external IP, joined by ", ".
std::vector<VuveDUForList> GetVuveDUForList(
    const std::vector<pkg::instance::InventoryVuveDU>& records);

// Tables aligned with two blanks of padding; an empty list prints the header alone.
void PrintInstanceTable(const std::vector<VuveDUForList>& rows, std::ostream& out);
void PrintInstVersionTable(const std::vector<pkg::instance::InstanceVersion>& versions,
                           std::ostream& out);

}  // namespace vuvedu::plugin::instance
