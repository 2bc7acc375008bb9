// Reading ASCII-armoured OpenPGP public keys without running `gpg`: enough to count the primary
// keys of a text and to know their fingerprints, so that many stored keys can be checked with
// one `gpg` run instead of several per key.
//
//   auto fps = gpg::PrimaryKeyFingerprints(armoured);   // {"502AAB98...E5798328"}
//   if (fps) id = gpg::KeyID((*fps)[0]);
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "util/errors/errors.h"

namespace vuvedu::gpg {

// The fingerprints (40 upper-case hexadecimal digits) of the primary public keys in the armoured
// blocks of `text`, in order. Fails on anything it does not read with certainty (no armour, bad
// Base64, a malformed or partial packet, a key version other than 4); callers then ask `gpg`.
errors::Result<std::vector<std::string>> PrimaryKeyFingerprints(std::string_view text);

}  // namespace vuvedu::gpg
