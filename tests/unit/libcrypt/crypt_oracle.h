// Test helpers: an XTS-AES-256 built from openssl's AES-256-ECB, following
// IEEE 1619 step by step, as an independent reference for the library.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include <unistd.h>

namespace crypt_test {

using bytes = std::vector<uint8_t>;

inline bytes random_bytes(std::size_t n, uint32_t seed) {
    std::mt19937 gen(seed);
    bytes b(n);
    for (auto& v : b) v = static_cast<uint8_t>(gen());
    return b;
}

inline std::string to_hex(const bytes& b) {
    static const char* d = "0123456789abcdef";
    std::string s;
    for (uint8_t v : b) {
        s += d[v >> 4];
        s += d[v & 15];
    }
    return s;
}

inline bytes from_hex(const std::string& s) {
    bytes b;
    for (std::size_t i = 0; i + 1 < s.size(); i += 2) b.push_back(static_cast<uint8_t>(std::stoi(s.substr(i, 2), nullptr, 16)));
    return b;
}

inline bool have_openssl() { return std::system("openssl version >/dev/null 2>&1") == 0; }

// AES-256-ECB over whole blocks by the openssl command; empty on failure.
inline bytes openssl_ecb(const bytes& key, const bytes& in, bool encrypt) {
    char dir[] = "/tmp/crypt_oracle_XXXXXX";
    if (!mkdtemp(dir)) return {};
    const std::string fin = std::string(dir) + "/in", fout = std::string(dir) + "/out";
    std::ofstream(fin, std::ios::binary).write(reinterpret_cast<const char*>(in.data()),
                                               static_cast<std::streamsize>(in.size()));
    const std::string cmd = "openssl enc -aes-256-ecb -nopad " + std::string(encrypt ? "-e" : "-d") + " -K " +
                            to_hex(key) + " -in " + fin + " -out " + fout + " 2>/dev/null";
    bytes out;
    if (std::system(cmd.c_str()) == 0) {
        std::ifstream f(fout, std::ios::binary);
        out.assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
    }
    std::remove(fin.c_str());
    std::remove(fout.c_str());
    rmdir(dir);
    return out;
}

// Multiplication by alpha as IEEE 1619 writes it, byte by byte.
inline void mul_alpha(uint8_t t[16]) {
    uint8_t cin = 0;
    for (int j = 0; j < 16; ++j) {
        const uint8_t cout = t[j] >> 7;
        t[j] = static_cast<uint8_t>((t[j] << 1) | cin);
        cin = cout;
    }
    if (cin) t[0] ^= 0x87;
}

// XTS with data key k1 and tweak key k2 over data that starts at data unit
// `sector`; 512-byte units; bytes after the last whole block unchanged.
inline bytes oracle_xts(const bytes& k1, const bytes& k2, uint64_t sector, const bytes& data, bool encrypt) {
    const std::size_t blocks = data.size() / 16;
    if (blocks == 0) return data;
    const std::size_t units = (blocks + 31) / 32;
    bytes tin(units * 16, 0);
    for (std::size_t u = 0; u < units; ++u)
        for (int i = 0; i < 8; ++i) tin[u * 16 + i] = static_cast<uint8_t>((sector + u) >> (8 * i));
    const bytes tenc = openssl_ecb(k2, tin, true);
    if (tenc.size() != tin.size()) return {};
    bytes tw(blocks * 16), x(blocks * 16);
    for (std::size_t b = 0; b < blocks; ++b) {
        uint8_t* t = &tw[b * 16];
        if (b % 32 == 0)
            std::copy_n(&tenc[(b / 32) * 16], 16, t);
        else {
            std::copy_n(t - 16, 16, t);
            mul_alpha(t);
        }
        for (int i = 0; i < 16; ++i) x[b * 16 + i] = data[b * 16 + i] ^ t[i];
    }
    const bytes y = openssl_ecb(k1, x, encrypt);
    if (y.size() != x.size()) return {};
    bytes out = data;
    for (std::size_t i = 0; i < y.size(); ++i) out[i] = y[i] ^ tw[i];
    return out;
}

}  // namespace crypt_test
