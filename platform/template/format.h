// Printing template values the way the language's formatting package prints them: what an
// action writes, what print, println and printf make, and the number and text forms the
// function library builds on.
//
//   Sprintf("%-5s|%05.1f|%v", args);   // "ab   |003.1|[1 a]"
//   ValueText(Value::Float(1e6));       // "1e+06"
//   ActionText(Value());                // "<no value>"
//
// Verbs: v (with + and #), T, t, b, c, d, o, O, q, x, X, U, e, E, f, F, g, G, s, p and %%; flags
// + - # 0 and space; width and precision, also from arguments ("*"); explicit argument indexes
// ("%[2]d"). A verb that does not suit its value prints "%!d(string=a)"; a missing argument
// "%!d(MISSING)"; unused arguments "%!(EXTRA int=1, string=a)". Lists and maps apply the verb
// to each element. Widths and precisions count characters, not bytes.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "platform/template/value.h"

namespace vuvedu::tmpl {

// fmt's Sprint: spaces between operands when neither is a string.
std::string Sprint(std::span<const Value> args);
// fmt's Sprintln: spaces between all operands and a final line break.
std::string Sprintln(std::span<const Value> args);
// fmt's Sprintf.
std::string Sprintf(std::string_view format, std::span<const Value> args);

// The "%v" form of a value.
std::string ValueText(const Value& v);
// What an action prints for its value: the "%v" form, "<no value>" for nothing or nil.
std::string ActionText(const Value& v);

// A float in the shortest form that reads back, laid out as "%v" lays it out ("1.5", "1e+06",
// "1e-05"), and as the JSON encoder does ("1000000", "1e-7", "1e+21").
std::string FloatText(double d);
std::string FloatJSON(double d);

}  // namespace vuvedu::tmpl
