// Helpers shared by the script lookups and runs (internal to util/lua).
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "util/errors/errors.h"
#include "util/lua/lua.h"

namespace vuvedu::lua {

using Json = nlohmann::json;

// The override key of an object.
std::string KeyOf(const Json& obj);

// The built-in script at `path`; ErrScriptDoesNotExist when there is none.
errors::Result<std::string> BuiltIn(const std::string& path);

// "expect table output from Lua script, not <type>".
std::string ExpectTable(const std::string& type);

// Decodes a JSON list of impacted resources.
errors::Result<std::vector<ImpactedResource>> DecodeImpacted(const Json& list);

}  // namespace vuvedu::lua
