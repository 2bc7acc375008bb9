// Symmetric encryption of short values with a key derived from a passphrase.
//
//   auto key = crypto::KeyFromPassphrase(server_secret);          // 32 bytes, scrypt
//   auto sealed = crypto::Encrypt("state", *key);                 // nonce + cipher text + tag
//   auto plain = crypto::Decrypt(*sealed, *key);                  // fails when tampered with
//
// AES-GCM with a fresh 12-byte nonce per value and a 16-byte tag; no additional data. Every
// function is pure (apart from the random nonce) and safe to call from any thread.
#pragma once

#include <string>
#include <string_view>

#include "util/errors/errors.h"

namespace vuvedu::crypto {

// A 32-byte key: scrypt(passphrase, salt = SHA-256(passphrase), N=16384, r=8, p=1).
errors::Result<std::string> KeyFromPassphrase(std::string_view passphrase);

// The nonce followed by the sealed data. The key must be 16, 24 or 32 bytes long.
errors::Result<std::string> Encrypt(std::string_view data, std::string_view key);

// The plain text of a value made by Encrypt. Errors: a bad key length, "data length is less
// than nonce size", and "cipher: message authentication failed" for a wrong key or changed data.
errors::Result<std::string> Decrypt(std::string_view data, std::string_view key);

}  // namespace vuvedu::crypto
