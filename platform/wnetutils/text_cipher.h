// Authenticated encryption of short texts (credentials, resume-file texts) with AES-256-GCM.
//
// The key is a text of the caller's (a per-install random key, never one written in the code);
// the AES key is the SHA-256 of a fixed label followed by that text. Every encryption draws a new
// random 12-byte nonce, so equal texts give different ciphertexts. The ciphertext travels as
// base64 text of: version byte 1, nonce, encrypted bytes, 16-byte tag. Decryption refuses a
// malformed text, another version, a wrong key or any change to the bytes.
//
// The associated-data form binds bytes that travel in the clear beside the text (a file's header
// and records): they are authenticated with the text but not enciphered, and decryption refuses
// the text unless it is given the very same bytes. No associated data and empty associated data
// are the same thing.
//
// The "local key" is a random 32-byte key of this installation, kept in the file
// "text_cipher.key" (mode 0600) in the settings source's data folder "wnetutils" and created on
// first use; it protects secrets at rest that have no key of their own.
//
// Thread-safe.
#pragma once

#include <string>
#include <string_view>

namespace wnetutils {

// False (and `ciphertext` empty) when the key is empty or OpenSSL fails.
bool EncryptText(std::string_view plaintext, std::string_view key, std::string& ciphertext);
// False (and `plaintext` empty) when the key is empty or the text does not decrypt with it.
bool DecryptText(std::string_view ciphertext, std::string_view key, std::string& plaintext);
// The same with `associated` bound to the text.
bool EncryptText(std::string_view plaintext, std::string_view key, std::string_view associated,
                 std::string& ciphertext);
bool DecryptText(std::string_view ciphertext, std::string_view key, std::string_view associated,
                 std::string& plaintext);
// The length of EncryptText's answer for a plaintext of `plaintext_length` bytes (it depends on
// nothing else).
size_t EncryptedTextLength(size_t plaintext_length);

// The same with the installation's local key; false when the key file can be neither read nor
// created.
bool EncryptTextWithLocalKey(std::string_view plaintext, std::string& ciphertext);
bool DecryptTextWithLocalKey(std::string_view ciphertext, std::string& plaintext);

// The path of the local key file (for tests and diagnostics).
std::string LocalKeyPath();

}  // namespace wnetutils
