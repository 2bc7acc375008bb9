// The forms of GnuPG key IDs.
//
//   gpg::IsLongKeyID("4AEE18F83AFDEB23...")   // 40 hexadecimal digits: a full fingerprint
//   gpg::KeyID(fingerprint)                   // its last 16 digits, the normal form
#pragma once

#include <string>
#include <string_view>

namespace vuvedu::gpg {

// Exactly 40 hexadecimal digits (either letter case).
bool IsLongKeyID(std::string_view id);
// Exactly 16 hexadecimal digits (either letter case).
bool IsShortKeyID(std::string_view id);
// The normal form: the last 16 characters of a long ID, a short ID unchanged, anything else
// empty. Letter case is kept.
std::string KeyID(std::string_view id);

}  // namespace vuvedu::gpg
