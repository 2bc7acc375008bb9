// The template language's own functions (not, len, index, slice, eq, ne, lt, le, gt, ge,
// print, printf, println, html, js, urlquery; and, or and call live in the executor, which
// evaluates them lazily or resolves them against the functions of the run).
#pragma once

#include <string_view>

#include "platform/template/library.h"

namespace vuvedu::tmpl {

using Builtin = Native;

bool IsBuiltin(std::string_view name);
// The built-in of that name, or null. Functions of the template's function set override it.
const Builtin* FindBuiltin(std::string_view name);

}  // namespace vuvedu::tmpl
