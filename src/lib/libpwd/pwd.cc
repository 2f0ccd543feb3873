/*
 * Both public functions feed text through bytes() into a fresh pl_sha1 and differ in how they
 * write the digest out: b64 for one, a hex loop for the other.
 */
#include "libpwd/pwd.h"

#include <array>
#include <cstdint>

#include "libpal/hash/sha1.h"

namespace {

// The span borrows the memory behind s, so it is valid only while that text lives.
std::span<const uint8_t> bytes(std::string_view s) {
    return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

std::string b64(std::span<const uint8_t> in) {
    static constexpr char kAlpha[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    // A 20-byte digest takes seven rounds; the last has two bytes left, giving 28 characters with
    // one "=".
    for (size_t i = 0; i < in.size(); i += 3) {
        uint32_t v = uint32_t{in[i]} << 16;
        if (i + 1 < in.size()) v |= uint32_t{in[i + 1]} << 8;
        if (i + 2 < in.size()) v |= in[i + 2];
        out += kAlpha[(v >> 18) & 63];
        out += kAlpha[(v >> 12) & 63];
        out += i + 1 < in.size() ? kAlpha[(v >> 6) & 63] : '=';
        out += i + 2 < in.size() ? kAlpha[v & 63] : '=';
    }
    return out;
}

}  // namespace

std::string pwd_sha_digest(std::string_view password) {
    if (password.empty()) return {};
    pl_sha1 h;
    h.update(bytes(password));
    auto d = h.final();
    return "{SHA}" + b64(d);
}

std::string pwd_login_key(std::string_view user, std::string_view password, std::string_view challenge) {
    pl_sha1 h;
    // The order of these updates shapes the key, so client and server must keep it identical.
    h.update(bytes(kLoginSalt));
    h.update(bytes(user));
    h.update(bytes(password));
    h.update(bytes(challenge));
    auto d = h.final();
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    for (uint8_t b : d) {
        // High nibble first: 0x3A becomes "3a".
        out += kHex[b >> 4];
        out += kHex[b & 15];
    }
    return out;
}
