// The colour decision and the text routines of the plugin's help output.
//
//   std::cout << component::Bold("Usage:") << "\n";   // plain when colour is off
#pragma once

#include <string>
#include <string_view>

namespace vuvedu::component {

// Colour is off when QMV_CLI_NO_COLOR or NO_COLOR is set to a non-empty value, when TERM is
// "dumb", or when standard output is not a terminal; otherwise on. Evaluated at every call.
bool IsTTYEnabled();

// The decision IsTTYEnabled made the first time this is called (at start-up); Bold and
// Underline use it.
bool ColorEnabled();

// With colour on, `text` between the ANSI sequences for bold (code 1) or underline (code 4)
// and a reset (code 0); with colour off, `text` unchanged.
std::string Bold(std::string_view text);
std::string Underline(std::string_view text);

// `text` left-aligned in a field of `width` characters (code points), blanks on the right; a
// longer text is returned whole.
std::string Rpad(std::string_view text, int width);

// `text` without trailing white space (Unicode white space).
std::string TrimRightSpace(std::string_view text);

// Number of code points in UTF-8 text.
int RuneCount(std::string_view text);

bool BeginsWith(std::string_view text, std::string_view prefix);

}  // namespace vuvedu::component
