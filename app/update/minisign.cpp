/*
 * Parses minisign public keys and signatures, and uses libsodium to check a downloaded file's
 * signature against a key. The file is hashed in pieces with FileDigest into a 64-byte
 * generic-hash digest. verify then checks the key id and the trusted comment's global signature,
 * and finally the signature over that digest. libsodium is started once, on first use, through
 * sodium_ready.
 */
#include "app/update/minisign.hpp"

#include <cstring>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "platform/text.hpp"

namespace zelvane::app::update {
namespace {

using platform::text::trim_space;

// The static is initialized only once, even across threads. sodium_init returns 0 or 1 on success
// and -1 on failure, so a failed start is remembered and reported to every caller.
bool sodium_ready() {
    static const bool ready = sodium_init() >= 0;
    return ready;
}

// Splits at newlines and drops one trailing carriage return from each line. A final line break
// adds no empty line, but empty lines in between are kept: "a\r\n\nb\n" gives "a", "", "b".
std::vector<std::string_view> lines_of(std::string_view text) {
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.push_back(line);
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
    return lines;
}

std::optional<std::vector<uint8_t>> base64(std::string_view text) {
    // An empty vector has no buffer, and libsodium wants one even for no bytes.
    if (text.empty() || !sodium_ready()) return std::nullopt;
    // Decoded bytes never outnumber the text's characters, so this buffer is large enough; it is
    // cut to the decoded length afterwards.
    std::vector<uint8_t> out(text.size());
    size_t length = 0;
    const char* end = nullptr;
    // Because `end` is passed, the decoder may stop at the first character it cannot use;
    // requiring `end` to be the text's end refuses any such leftover text.
    if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &length, &end,
                          sodium_base64_VARIANT_ORIGINAL) != 0 ||
        end != text.data() + text.size())
        return std::nullopt;
    out.resize(length);
    return out;
}

constexpr std::string_view kUntrusted = "untrusted comment:";
constexpr std::string_view kTrusted = "trusted comment: ";

// A key line decodes to exactly 42 bytes: the two algorithm bytes "Ed", then an 8-byte key id and
// a 32-byte Ed25519 public key, copied from offsets 2 and 10.
Result<MinisignKey> key_from_line(std::string_view line) {
    auto bytes = base64(trim_space(line));
    if (!bytes || bytes->size() != 42 || (*bytes)[0] != 'E' || (*bytes)[1] != 'd')
        return fail("the update public key is not a minisign Ed25519 public key");
    MinisignKey key;
    std::memcpy(key.key_id.data(), bytes->data() + 2, 8);
    std::memcpy(key.public_key.data(), bytes->data() + 10, 32);
    return key;
}

}  // namespace

// Three forms are tried, in this order: a key file whose first line is the untrusted comment, with
// the key on its second line; a bare key line; and the Base64 text of a whole key file.
Result<MinisignKey> parse_public_key(std::string_view text) {
    text = trim_space(text);
    if (text.starts_with(kUntrusted)) {
        auto lines = lines_of(text);
        if (lines.size() < 2) return fail("the update public key has no key line");
        return key_from_line(lines[1]);
    }
    if (auto key = key_from_line(text)) return key;
    // The Base64 text of the whole key file.
    auto file = base64(text);
    if (!file) return fail("the update public key is neither a minisign key nor its Base64 text");
    // The decoded bytes are read as text, and only text that starts with the untrusted comment is
    // treated as a key file.
    std::string_view inner(reinterpret_cast<const char*>(file->data()), file->size());
    if (!trim_space(inner).starts_with(kUntrusted)) return fail("the update public key is not a minisign key file");
    auto lines = lines_of(trim_space(inner));
    if (lines.size() < 2) return fail("the update public key has no key line");
    return key_from_line(lines[1]);
}

// Expects four lines in order: untrusted comment, signature line, trusted comment and global
// signature line; any further lines are ignored.
Result<MinisignSignature> parse_signature(std::string_view text) {
    auto lines = lines_of(trim_space(text));
    if (lines.size() < 4 || !lines[0].starts_with(kUntrusted) || !lines[2].starts_with(kTrusted))
        return fail("the update signature is not a minisign signature");
    auto sig = base64(trim_space(lines[1]));
    // 74 bytes: two algorithm bytes, the 8-byte key id at offset 2 and the 64-byte signature at
    // offset 10. "ED" marks the pre-hashed form, the only one accepted.
    if (!sig || sig->size() != 74) return fail("the update signature is not a minisign signature");
    if ((*sig)[0] != 'E' || (*sig)[1] != 'D')
        return fail("the update signature is not a pre-hashed Ed25519 signature (minisign -H)");
    auto global = base64(trim_space(lines[3]));
    if (!global || global->size() != 64) return fail("the update signature's trusted comment is not signed");
    MinisignSignature out;
    std::memcpy(out.key_id.data(), sig->data() + 2, 8);
    std::memcpy(out.signature.data(), sig->data() + 10, 64);
    // The trusted comment is the rest of its line after the prefix, whose trailing space is
    // dropped too; this exact text is what the global signature must cover.
    out.trusted_comment = std::string(lines[2].substr(kTrusted.size()));
    std::memcpy(out.global_signature.data(), global->data(), 64);
    return out;
}

FileDigest::FileDigest() {
    (void)sodium_ready();
    // An unkeyed generic hash with 64 bytes of output, the digest size verify takes; update may be
    // called any number of times before finish.
    crypto_generichash_init(&state_, nullptr, 0, 64);
}

void FileDigest::update(std::string_view bytes) {
    crypto_generichash_update(&state_, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
}

std::array<uint8_t, 64> FileDigest::finish() {
    std::array<uint8_t, 64> out{};
    crypto_generichash_final(&state_, out.data(), out.size());
    return out;
}

Result<void> verify_trusted_comment(const MinisignKey& key, const MinisignSignature& signature) {
    if (!sodium_ready()) return fail("libsodium could not start");
    // The key ids are compared first, so a file signed with another key gets a message naming both
    // ids instead of a bare mismatch.
    if (signature.key_id != key.key_id)
        return fail(fmt::format("the update is signed with another key ({}, expected {})", key_id_text(signature.key_id),
                                key_id_text(key.key_id)));
    // The global signature covers the 64 signature bytes followed by the trusted comment's bytes,
    // so a changed comment, or a signature paired with another comment, fails.
    std::vector<uint8_t> global(signature.signature.begin(), signature.signature.end());
    global.insert(global.end(), signature.trusted_comment.begin(), signature.trusted_comment.end());
    if (crypto_sign_verify_detached(signature.global_signature.data(), global.data(), global.size(),
                                    key.public_key.data()) != 0)
        return fail("the update signature's trusted comment does not match its signature");
    return {};
}

Result<void> verify(const MinisignKey& key, const MinisignSignature& signature, const std::array<uint8_t, 64>& digest) {
    // The key id and trusted comment are checked before the file, so a wrong key is reported as
    // such rather than as a file mismatch.
    if (auto comment = verify_trusted_comment(key, signature); !comment) return comment;
    // The file signature covers the 64-byte digest, not the file itself, so `digest` must come
    // from FileDigest::finish over the same bytes.
    if (crypto_sign_verify_detached(signature.signature.data(), digest.data(), digest.size(), key.public_key.data()) != 0)
        return fail("the update's signature does not match the downloaded file");
    return {};
}

std::string key_id_text(const std::array<uint8_t, 8>& id) {
    std::string out;
    // Bytes are written last first, in upper-case hex: an id of 0x01, 0x02, …, 0x08 gives
    // "0807060504030201".
    for (size_t i = id.size(); i-- > 0;) out += fmt::format("{:02X}", id[i]);
    return out;
}

}  // namespace zelvane::app::update
