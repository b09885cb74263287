// The peer of a TLS connection: an OpenSSL client over a connected socket.
#pragma once

#include <winsock2.h>

#include <openssl/ssl.h>

#include <algorithm>
#include <string>

namespace support {

struct tls_client {
    SSL_CTX *ctx = SSL_CTX_new(TLS_client_method());
    SSL *ssl = nullptr;

    // Speaks only `version` (TLS1_2_VERSION, TLS1_3_VERSION), or any when 0.
    tls_client(SOCKET s, int version) {
        SSL_CTX_set_min_proto_version(ctx, version);
        SSL_CTX_set_max_proto_version(ctx, version);
        ssl = SSL_new(ctx);
        SSL_set_fd(ssl, static_cast<int>(s));
    }
    ~tls_client() {
        SSL_free(ssl);
        SSL_CTX_free(ctx);
    }
    tls_client(const tls_client &) = delete;
    tls_client &operator=(const tls_client &) = delete;

    bool connect() { return SSL_connect(ssl) == 1; }
    bool write(const std::string &s) {
        return SSL_write(ssl, s.data(), static_cast<int>(s.size())) == static_cast<int>(s.size());
    }
    // Reads exactly n bytes, or fewer when the connection fails.
    std::string read(size_t n) {
        std::string out;
        char buf[16384];
        while (out.size() < n) {
            int want = static_cast<int>(std::min(sizeof(buf), n - out.size()));
            int got = SSL_read(ssl, buf, want);
            if (got <= 0) break;
            out.append(buf, static_cast<size_t>(got));
        }
        return out;
    }
};

}  // namespace support
