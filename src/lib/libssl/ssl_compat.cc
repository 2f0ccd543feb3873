/*
 * Turns OpenSSL's error queue into text, sets protocol floor, suites and groups on a context, and
 * loads PEM files in two stages: ssl_read_pem_file delivers the raw bytes or a reason, then
 * ssl_parse_pem_certs turns such bytes into owned X509 handles. No state is kept here between
 * calls, but the functions share OpenSSL's per-thread error queue. ssl_error_text drains it and
 * the parser clears it, so the text of a failure must be fetched before anything else is parsed on
 * that thread.
 */
#include "libssl/ssl_compat.h"

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#elif defined(__aarch64__)
#include <asm/hwcap.h>
#include <sys/auxv.h>
#endif

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <algorithm>
#include <vector>

std::string ssl_error_text(const char* fallback) {
    std::vector<std::string> parts;
    const char* data = nullptr;
    int flags = 0;
    // Each call takes the oldest entry off the queue and 0 means empty, so the loop also leaves
    // the queue clean for the next failure.
    while (unsigned long e = ERR_get_error_all(nullptr, nullptr, nullptr, &data, &flags)) {
        std::string part;
        if (const char* reason = ERR_reason_error_string(e)) {
            part = reason;
        } else {
            // System errors have no reason string in OpenSSL 3; the code is then shown in hex,
            // padded to eight digits.
            char code[32];
            std::snprintf(code, sizeof code, "error %08lx", e);
            part = code;
        }
        if (data != nullptr && *data != '\0' && (flags & ERR_TXT_STRING) != 0) part += std::string(" (") + data + ")";
        bool seen = false;
        // A repeated text keeps its first place only: a, b, a becomes "a; b".
        for (const auto& p : parts) seen = seen || p == part;
        if (!seen) parts.push_back(std::move(part));
    }
    if (parts.empty()) return fallback;
    std::string out = parts.front();
    for (size_t i = 1; i < parts.size(); ++i) out += "; " + parts[i];
    return out;
}

bool ssl_cpu_has_aes() {
#if defined(__x86_64__) || defined(__i386__)
    // __get_cpuid gives 0 when the processor lacks leaf 1, which counts as having no AES.
    unsigned a = 0, b = 0, c = 0, d = 0;
    // GCM needs carry-less multiplication as well to be fast.
    return __get_cpuid(1, &a, &b, &c, &d) != 0 && (c & bit_AES) != 0 && (c & bit_PCLMUL) != 0;
#elif defined(__aarch64__)
    const unsigned long caps = getauxval(AT_HWCAP);
    return (caps & HWCAP_AES) != 0 && (caps & HWCAP_PMULL) != 0;
#else
    return false;
#endif
}

namespace {

// ECDHE only (forward secrecy), AEAD only; ECDSA and RSA certificates.
constexpr const char* kSuites12Aes =
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
    "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305:"
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256";
// The same six suites as above with the ChaCha20 pair moved to the front; a suite added to one
// list belongs in the other too.
constexpr const char* kSuites12NoAes =
    "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305:"
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256";
// TLS 1.3 without the CCM suites.
constexpr const char* kSuites13Aes = "TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256:TLS_AES_128_GCM_SHA256";
constexpr const char* kSuites13NoAes = "TLS_CHACHA20_POLY1305_SHA256:TLS_AES_256_GCM_SHA384:TLS_AES_128_GCM_SHA256";
// 256 bits and more; no finite-field groups.
constexpr const char* kGroups = "X25519:P-256:X448:P-521:P-384";

}  // namespace

bool ssl_apply_suite_policy(SSL_CTX* ctx, const char* extra12) {
    const bool aes = ssl_cpu_has_aes();
    std::string suites12 = aes ? kSuites12Aes : kSuites12NoAes;
    if (extra12 != nullptr && *extra12 != '\0') suites12 += std::string(":") + extra12;
    // The cipher list governs TLS 1.2 and the ciphersuites call TLS 1.3, so extra12 cannot affect
    // 1.3. The chain stops at the first refusal and leaves ctx partly set, so a caller that gets
    // false should discard it.
    return SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) == 1 &&
           SSL_CTX_set_cipher_list(ctx, suites12.c_str()) == 1 &&
           SSL_CTX_set_ciphersuites(ctx, aes ? kSuites13Aes : kSuites13NoAes) == 1 &&
           SSL_CTX_set1_groups_list(ctx, kGroups) == 1;
}

bool ssl_read_pem_file(const std::string& path, std::string* data, std::string* why) {
    data->clear();
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        *why = std::strerror(errno);
        return false;
    }
    // Closes fd on every return path below. The errno texts are built before the destructor runs,
    // so close cannot disturb them.
    struct closer {
        int fd;
        ~closer() { ::close(fd); }
    } closer{fd};
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        *why = std::strerror(errno);
        return false;
    }
    if (S_ISDIR(st.st_mode)) {
        *why = "a directory, not a PEM file";
        return false;
    }
    char buf[64 * 1024];
    for (;;) {
        const ssize_t r = ::read(fd, buf, sizeof buf);
        if (r == 0) break;
        if (r < 0) {
            if (errno == EINTR) continue;
            *why = std::strerror(errno);
            return false;
        }
        // Tested before appending: exactly 67108864 bytes pass, one more is refused. After a
        // failure in this loop data still holds what was read so far.
        if (data->size() + static_cast<size_t>(r) > SSL_PEM_FILE_MAX) {
            *why = "larger than " + std::to_string(SSL_PEM_FILE_MAX) + " bytes";
            return false;
        }
        data->append(buf, static_cast<size_t>(r));
    }
    if (data->empty()) {
        *why = "an empty file";
        return false;
    }
    return true;
}

ssl_pem_certs ssl_parse_pem_certs(std::string_view pem) {
    ssl_pem_certs out;
    ERR_clear_error();
    bio_ptr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(std::min<size_t>(pem.size(), INT_MAX))));
    if (!bio) return out;
    for (;;) {
        const size_t before = BIO_ctrl_pending(bio.get());
        // Reads "CERTIFICATE" and "TRUSTED CERTIFICATE" blocks alike.
        if (X509* x = PEM_read_bio_X509_AUX(bio.get(), nullptr, nullptr, nullptr)) {
            out.certs.emplace_back(x);
            continue;
        }
        // Running out of BEGIN lines is the normal end of the text and not a damaged block. Three
        // certificates whose second has broken contents give two handles and skipped = 1.
        const unsigned long e = ERR_peek_last_error();
        ERR_clear_error();
        if (ERR_GET_LIB(e) == ERR_LIB_PEM && ERR_GET_REASON(e) == PEM_R_NO_START_LINE) break;
        // A block that did not parse: counted, and the next one tried.
        ++out.skipped;
        // A failed read that consumed nothing would fail the same way forever, so the loop goes on
        // only after progress and with bytes left.
        if (BIO_ctrl_pending(bio.get()) == before || BIO_ctrl_pending(bio.get()) == 0) break;
    }
    return out;
}

std::string ssl_no_pem_text(std::string_view data, const char* what) {
    // Only the first byte is examined, and 0x30 is also the character '0', hence the question mark
    // in the hint.
    std::string why = std::string("no PEM ") + what + " in it";
    // DER starts with an ASN.1 SEQUENCE.
    if (!data.empty() && static_cast<unsigned char>(data[0]) == 0x30) why += " (DER? PEM is base64 text between -----BEGIN and -----END lines)";
    return why;
}
