// UTF-8 encoding of single code points, as Go's unicode/utf8 package writes them.
//
//   std::string out;
//   gofmt::AppendRune(out, 0x1F600);   // "\xF0\x9F\x98\x80"
#pragma once

#include <string>

namespace vuvedu::gofmt {

// Appends the UTF-8 encoding of the code point `cp` to `out`.
void AppendRune(std::string& out, char32_t cp);

}  // namespace vuvedu::gofmt
