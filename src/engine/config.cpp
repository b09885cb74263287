#include "engine/config.h"

#include "engine/records.h"
#include "host/lines.h"
#include "input/commands.h"
#include "transport/tls.h"

#include <openssl/crypto.h>
#include <openssl/ssl.h>

#include <windows.h>

#include <cwchar>

SSL_CTX *ctx_client = nullptr;

namespace {

// Only a 4-byte REG_DWORD counts; anything else keeps the present value.
void read_use_mickeys() {
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_CURRENT_USER, config_registry_key, 0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS) return;
    DWORD type = 0;
    DWORD data = 0;
    DWORD size = 4;
    LSTATUS rc = RegQueryValueExW(key, config_registry_value, nullptr, &type, reinterpret_cast<BYTE *>(&data), &size);
    RegCloseKey(key);
    if (rc == ERROR_SUCCESS && size == 4 && type == REG_DWORD) use_mickeys = data != 0 ? 1 : 0;
}

void print_tls_version() { line_wprintf(L"%hs\n", OpenSSL_version(OPENSSL_VERSION)); }

// The first initialisation decides whether the library frees its state at
// exit. It must not: the readers and writers run on through the exit
// functions, and one inside a TLS call would use that state after it was freed.
void init_tls_library() { (void) OPENSSL_init_ssl(OPENSSL_INIT_NO_ATEXIT, nullptr); }

void create_server_context() {
    print_tls_version();
    init_tls_library();
    ctx_server = SSL_CTX_new(TLS_server_method());
    if (!ctx_server) {
        line_wprintf(L"cannot create server SSL context\n\n");
        return;
    }
    SSL_CTX_set_min_proto_version(ctx_server, TLS1_2_VERSION);
    SSL_CTX_set_cipher_list(ctx_server, "CHACHA20:ECDHE+AESGCM:ECDHE+SHA384:ECDHE+SHA1:!CAMELLIA:!AES128");
    SSL_CTX_set_ciphersuites(ctx_server, "TLS_CHACHA20_POLY1305_SHA256:TLS_AES_256_GCM_SHA384");
    SSL_CTX_set_options(ctx_server, SSL_OP_CIPHER_SERVER_PREFERENCE);
    SSL_CTX_set_security_level(ctx_server, 2);
}

void create_client_context() {
    print_tls_version();
    init_tls_library();
    ctx_client = SSL_CTX_new(TLS_client_method());
    if (!ctx_client) line_wprintf(L"cannot create client SSL context\n\n");
}

void print_dump(const zr_config_t &cfg) {
    line_wprintf(L":: config ::\n");
    line_wprintf(L"  print:%u, print_once:%u, listen:%u, write:%u, connections:%u\n", cfg.print, cfg.print_once,
                 cfg.listen, cfg.write, cfg.connections);
    line_wprintf(L"  verbose:%u, quiet:%u, packet_length_r:%llu\n", cfg.verbose, cfg.log_connections == 0 ? 1u : 0u,
                 static_cast<unsigned long long>(cfg.packet_length_r));
    line_wprintf(L"  so_type:%u, so_protocol:%u\n", static_cast<uint32_t>(cfg.so_type),
                 static_cast<uint32_t>(cfg.so_protocol));
    line_wprintf(L"  addr_local  %hs:%u\n", cfg.ip_local, cfg.port_local);
    line_wprintf(L"  addr_remote %hs:%u\n\n", cfg.ip_remote, cfg.port_remote);
    line_wprintf(L":: ------ ::\n");
}

}  // namespace

int config_apply(zr_config_t &cfg, const zr_config_t &defaults) {
    cfg = defaults;
    read_use_mickeys();

    if (cfg.listen && !tls_enabled) create_server_context();
    if (!cfg.listen && !ctx_client) create_client_context();
    // Without a usable file TLS stays off and only plain WebSocket is served.
    zr_tls_t::load_cer(tls_pem_file, tls_pem_file);

    if (cfg.connections == 0) cfg.connections = cfg.listen ? 32 : 1;
    if (cfg.connections > config_max_connections) {
        cfg.connections = config_max_connections;
        line_wprintf(L"!! ZR_SOCKET::config()  number of connections reduced to: %u\n\n", config_max_connections);
    }
    if (cfg.print_once) cfg.print = 1;
    if (cfg.verbose) print_dump(cfg);

    if (cfg.listen && cfg.port_local != 0) return 0;
    if (cfg.ip_remote[0] != 0 && cfg.port_remote != 0) return 0;
    return -1;
}

int ZR_SOCKET::config() { return config_apply(cfg, config_builtin); }
