/*
 * Loads the server's certificate chain and private key into the TLS context and switches TLS on
 * once both are in place and match. Paths arrive as UTF-16, are kept in shared buffers, and are
 * converted to UTF-8 for OpenSSL's file calls. A path that is empty or does not fit ends as length
 * 0, which stops the load.
 */
#include "transport/tls.h"

#include "host/lines.h"

#include <openssl/asn1.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cstdio>
#include <cstring>
#include <cwchar>

wchar_t tls_cer[tls_path_capacity] = L"quorvex.pem";
wchar_t tls_key[tls_path_capacity] = L"quorvex.pem";
char tls_cer_utf8[tls_path_capacity] = "quorvex.pem";
char tls_key_utf8[tls_path_capacity] = "quorvex.pem";

namespace {

constexpr size_t longest_path = tls_path_capacity - 1;

static_assert(sizeof(wchar_t) == 2, "paths are UTF-16");

// Copies `path` with its terminator into `buffer`, or leaves `buffer` empty
// and reports a path that does not fit.
void store_path(wchar_t *buffer, const wchar_t *path, const wchar_t *too_long_format) {
    memset(buffer, 0, tls_path_capacity * sizeof(wchar_t));
    size_t n = wcslen(path);
    if (n <= longest_path) {
        memcpy(buffer, path, (n + 1) * sizeof(wchar_t));
        return;
    }
    line_wprintf(too_long_format, static_cast<unsigned>(n), static_cast<unsigned>(longest_path));
}

size_t utf8_length(uint32_t cp) {
    if (cp < 0x80) return 1;
    if (cp < 0x800) return 2;
    if (cp < 0x10000) return 3;
    return 4;
}

// Fills the bytes from last to first, six bits each, so what remains of cp fits beside the lead
// byte's length mark. U+1F600 with len 4 gives 80, 98 and 9F from the back, then F0.
void put_utf8(char *out, uint32_t cp, size_t len) {
    static const uint8_t lead[5] = {0, 0x00, 0xC0, 0xE0, 0xF0};
    for (size_t i = len - 1; i > 0; --i) {
        out[i] = static_cast<char>(0x80 | (cp & 0x3F));
        cp >>= 6;
    }
    out[0] = static_cast<char>(lead[len] | cp);
}

bool is_high_surrogate(uint32_t u) { return u >= 0xD800 && u <= 0xDBFF; }
bool is_low_surrogate(uint32_t u) { return u >= 0xDC00 && u <= 0xDFFF; }

}  // namespace

// Returns the byte count without the terminator. 0 means null or empty input, nothing left after
// dropping surrogates, or a result too long for the buffer, so callers can treat 0 as failure.
// `out` must hold tls_path_capacity bytes.
size_t utf16_to_utf8(char *out, const wchar_t *in) {
    if (!out || !in) return 0;
    size_t n = 0;  // bytes written; n < tls_path_capacity holds throughout
    for (size_t i = 0;;) {
        uint32_t u = static_cast<uint16_t>(in[i]);
        if (u == 0) break;
        uint32_t cp = u;
        size_t units = 1;
        if (is_low_surrogate(u)) {
            ++i;  // unpaired: dropped
            continue;
        }
        if (is_high_surrogate(u)) {
            // Reading one unit ahead stays inside the string, since in[i] is not the terminator.
            uint32_t next = static_cast<uint16_t>(in[i + 1]);
            if (next == 0) break;  // unpaired at the end: dropped
            // Without a low surrogate it stands as if paired with DC00.
            cp = 0x10000 + ((u - 0xD800) << 10);
            // D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600. Otherwise units stays 1, so the
            // following unit is converted on its own.
            if (is_low_surrogate(next)) {
                cp += next - 0xDC00;
                units = 2;
            }
        }
        size_t len = utf8_length(cp);
        // The extra 1 keeps room for the terminator.
        if (n + len + 1 > tls_path_capacity) {
            out[n] = 0;
            return 0;
        }
        put_utf8(out + n, cp, len);
        n += len;
        i += units;
    }
    out[n] = 0;
    return n;
}

int zr_tls_t::load_cer(const wchar_t *cer_path, const wchar_t *key_path) {
    // A null argument keeps the path already stored. Paths are stored even when there is no
    // context to load them into.
    if (cer_path) store_path(tls_cer, cer_path, L"zr_tls_t::load_cer()  tls_cer too long  %u/%u\n");
    if (key_path) store_path(tls_key, key_path, L"zr_tls_t::load_cer()  tls_key too long  %u/%u\n");
    if (!ctx_server) return -1;
    if (utf16_to_utf8(tls_cer_utf8, tls_cer) == 0) return -1;
    if (utf16_to_utf8(tls_key_utf8, tls_key) == 0) return -1;
    // Each fails silently: without TLS the server still serves plain WebSocket.
    if (SSL_CTX_use_certificate_chain_file(ctx_server, tls_cer_utf8) <= 0) return -1;
    if (SSL_CTX_use_PrivateKey_file(ctx_server, tls_key_utf8, SSL_FILETYPE_PEM) <= 0) return -1;
    // Certificate and key come from separate settings, so each can load and still not belong
    // together.
    if (!SSL_CTX_check_private_key(ctx_server)) return -1;
    tls_enabled = 1;

    // An expired certificate is reported but still served.
    X509 *cert = SSL_CTX_get0_certificate(ctx_server);
    if (!cert) return 0;
    const ASN1_TIME *not_after = X509_get0_notAfter(cert);
    if (!not_after) return 0;
    int days = 0, seconds = 0;
    if (!ASN1_TIME_diff(&days, &seconds, nullptr, not_after)) return 0;
    // The difference runs from now to the expiry, so neither part is positive once that has
    // passed; an expiry less than a day ago prints 0 days.
    if (days <= 0 && seconds <= 0) line_wprintf(L"certificate expired %i days ago\n\n", -days);
    return 0;
}
