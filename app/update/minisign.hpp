// Ed25519 signatures in the minisign format, checked with libsodium.
//
// A public key is the two-line minisign key file ("untrusted comment: ..." and the key
// line), the key line alone, or the Base64 text of the whole file (the form built into the
// program). A signature is the four-line ".minisig" text. Only pre-hashed signatures
// ("ED": Ed25519 over the file's BLAKE2b-512 digest) are accepted, so a package is
// checked while it streams to disk; the trusted comment's global signature is checked too.
//
// Pure functions; any thread.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include <sodium.h>

#include "core/error.hpp"

namespace zelvane::app::update {

struct MinisignKey {
    std::array<uint8_t, 8> key_id{};
    std::array<uint8_t, 32> public_key{};
};

struct MinisignSignature {
    std::array<uint8_t, 8> key_id{};
    std::array<uint8_t, 64> signature{};         // over the BLAKE2b-512 digest of the file
    std::string trusted_comment;                 // the text after "trusted comment: "
    std::array<uint8_t, 64> global_signature{};  // over `signature` + `trusted_comment`
};

Result<MinisignKey> parse_public_key(std::string_view text);
Result<MinisignSignature> parse_signature(std::string_view text);

// The BLAKE2b-512 digest a pre-hashed signature covers, computed piece by piece.
class FileDigest {
public:
    FileDigest();
    void update(std::string_view bytes);
    std::array<uint8_t, 64> finish();

private:
    crypto_generichash_state state_{};
};

// Ok when the trusted comment of `signature` was signed by `key` (what it says can then be
// relied on before the file is there); otherwise an error saying why.
Result<void> verify_trusted_comment(const MinisignKey& key, const MinisignSignature& signature);

// Ok when `signature` was made by `key` over the file whose digest is `digest` (its
// trusted comment included); otherwise
// an error saying why ("signed with another key", "the signature does not match").
Result<void> verify(const MinisignKey& key, const MinisignSignature& signature, const std::array<uint8_t, 64>& digest);

// The key id as minisign prints it (16 upper-case hexadecimal digits, last byte first).
std::string key_id_text(const std::array<uint8_t, 8>& id);

}  // namespace zelvane::app::update
