// The engine's configuration: compiled-in defaults, one registry value and
// the TLS contexts. There is no command line and no configuration file.
#pragma once

#include <openssl/types.h>

#include <cstdint>

struct zr_config_t {
    uint8_t log_connections;   // print the connection lines; shown inverted as "quiet"
    uint8_t listen;            // 1: accept clients on the local endpoint; 0: client mode
    uint8_t print_once;        // print only each task's first message; also sets print
    uint8_t print;             // the command executor's message-printing switch
    uint8_t verbose;           // print the configuration dump
    uint8_t write;             // every active task gets a writer that acknowledges
    char ip_local[64];         // dotted IPv4 text, NUL-terminated; empty: all local addresses
    char ip_remote[64];        // dotted IPv4 text of the peer in client mode
    uint16_t port_local;       // local TCP port
    uint16_t port_remote;      // remote port in client mode
    uint16_t connections;      // tasks that get threads, and the listen backlog; 1 to 1024 after config
    uint64_t packet_length_r;  // bytes per receive and socket buffer size; bounded by the construction
    int32_t so_type;           // socket type (1: stream)
    int32_t so_protocol;       // socket protocol (6: TCP); others also change the buffer sizing
};

// The compiled-in configuration: the values that config writes first.
extern const zr_config_t config_builtin;

// Most tasks the engine has; also the bound of `connections`.
constexpr uint16_t config_max_connections = 1024;

// Where use_mickeys is read: a REG_DWORD of exactly 4 bytes under HKEY_CURRENT_USER.
constexpr wchar_t config_registry_key[] = L"SOFTWARE\\tarnwick\\brimlode\\pen";
constexpr wchar_t config_registry_value[] = L"use_mickeys";

// Client context, created at most once, and only when the engine does not listen.
extern SSL_CTX *ctx_client;

// Writes `defaults` into `cfg`, reads use_mickeys, creates the TLS context
// and loads the certificate file, bounds the connection count and prints the
// dump: what ZR_SOCKET::config does with config_builtin.
// 0 when the configuration names an endpoint to serve, -1 otherwise.
int config_apply(zr_config_t &cfg, const zr_config_t &defaults);
