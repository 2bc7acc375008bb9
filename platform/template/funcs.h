// Building blocks of the general function library, split by family.
#pragma once

#include <nlohmann/json.hpp>
#include <span>
#include <string>

#include "platform/template/template.h"

namespace vuvedu::tmpl {

using Args = std::span<const nlohmann::json>;

// Fails with "wrong number of args: want N got M" unless `min` <= size <= `max`.
errors::Status Arity(Args args, std::size_t min, std::size_t max);

// The text form of a value as the string functions see it (nil: "").
std::string Str(const nlohmann::json& value);

// A list out of a list value; anything else is an error naming `fn`.
errors::Result<nlohmann::json> AsList(const nlohmann::json& value, std::string_view fn);

// The largest list or text a library function makes, so that "repeat", "until" and friends
// cannot exhaust memory.
inline constexpr std::size_t kMaxGenerated = 1u << 20;

void AddStringFunctions(FuncMap& funcs);
void AddListFunctions(FuncMap& funcs);
void AddMiscFunctions(FuncMap& funcs);
void AddCryptoFunctions(FuncMap& funcs);
void AddDateFunctions(FuncMap& funcs);

}  // namespace vuvedu::tmpl
