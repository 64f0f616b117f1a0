// Test-only signing of update packages in the minisign format: a key pair made by
// libsodium for the test run (no private key is ever stored), pre-hashed ("ED")
// signatures with a signed trusted comment, and the public key's forms.
#pragma once

#include <sodium.h>

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace zelvane::testing {

inline std::string to_base64(const void* data, size_t size) {
    std::string out(sodium_base64_ENCODED_LEN(size, sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), static_cast<const unsigned char*>(data), size,
                      sodium_base64_VARIANT_ORIGINAL);
    out.resize(out.size() - 1);  // the terminating zero
    return out;
}

inline std::string sha256_hex(std::string_view bytes) {
    unsigned char digest[crypto_hash_sha256_BYTES];
    crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
    static const char* hex = "0123456789abcdef";
    std::string out;
    for (unsigned char b : digest) out += {hex[b >> 4], hex[b & 15]};
    return out;
}

class TestSigningKey {
public:
    TestSigningKey() {
        if (sodium_init() < 0) std::abort();
        crypto_sign_keypair(public_.data(), secret_.data());
        randombytes_buf(id_.data(), id_.size());
    }
    ~TestSigningKey() { sodium_memzero(secret_.data(), secret_.size()); }

    // The key line of the public key file.
    std::string key_line() const {
        std::string raw = "Ed";
        raw.append(reinterpret_cast<const char*>(id_.data()), id_.size());
        raw.append(reinterpret_cast<const char*>(public_.data()), public_.size());
        return to_base64(raw.data(), raw.size());
    }
    std::string key_file() const {
        std::string hex;
        for (size_t i = id_.size(); i-- > 0;) {
            static const char* digits = "0123456789ABCDEF";
            hex += {digits[id_[i] >> 4], digits[id_[i] & 15]};
        }
        return "untrusted comment: minisign public key " + hex + "\n" + key_line() + "\n";
    }
    // The form built into the program: Base64 of the two-line file (152 characters).
    std::string key_file_base64() const {
        std::string file = key_file();
        return to_base64(file.data(), file.size());
    }

    // The ".minisig" text of a release: `content` is the package of `version` for the
    // `kind` of install, as the trusted comment says (signed with the package).
    std::string sign_release(std::string_view content, std::string_view version, std::string_view kind) const {
        return sign(content, "timestamp:1765600000\tfile:zelvane\tversion:" + std::string(version) +
                                 " kind:" + std::string(kind));
    }

    // The ".minisig" text for `content` with any trusted comment.
    std::string sign(std::string_view content, std::string_view trusted) const {
        unsigned char digest[64];
        crypto_generichash(digest, sizeof digest, reinterpret_cast<const unsigned char*>(content.data()), content.size(),
                           nullptr, 0);
        std::array<unsigned char, 64> sig{};
        crypto_sign_detached(sig.data(), nullptr, digest, sizeof digest, secret_.data());
        std::string line = "ED";
        line.append(reinterpret_cast<const char*>(id_.data()), id_.size());
        line.append(reinterpret_cast<const char*>(sig.data()), sig.size());
        std::string global_input(reinterpret_cast<const char*>(sig.data()), sig.size());
        global_input += trusted;
        std::array<unsigned char, 64> global{};
        crypto_sign_detached(global.data(), nullptr, reinterpret_cast<const unsigned char*>(global_input.data()),
                             global_input.size(), secret_.data());
        return "untrusted comment: signature from minisign secret key\n" + to_base64(line.data(), line.size()) +
               "\ntrusted comment: " + std::string(trusted) + "\n" + to_base64(global.data(), global.size()) + "\n";
    }

private:
    std::array<unsigned char, crypto_sign_PUBLICKEYBYTES> public_{};
    std::array<unsigned char, crypto_sign_SECRETKEYBYTES> secret_{};
    std::array<unsigned char, 8> id_{};
};

}  // namespace zelvane::testing
