/*
 * Feeds config_apply changed copies of config_builtin and compares the text it prints, its result
 * and the settings it fills in. It then runs real TLS handshakes against the server context that
 * the call leaves in ctx_server. The contexts and use_mickeys are process-wide, so tests save,
 * clear or restore them where their checks depend on it. The client context outlives the test that
 * first makes it, and what a client-mode run prints depends on whether it exists already.
 */
#include "engine/config.h"
#include "engine/records.h"
#include "engine_support.h"
#include "input/commands.h"
#include "support/capture.h"
#include "support/certs.h"
#include "support/imports.h"
#include "support/sockets.h"
#include "transport/tls.h"

#include <gtest/gtest.h>
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

namespace {

using support::format;

// What `run` writes to standard output, line ends as "\n"; config writes ASCII only.
template <typename F>
std::wstring stdout_of(F run) {
    return support::captured_ascii(stdout, run);
}

// Taken from the linked library at run time, so the expected text follows whichever OpenSSL the
// test is built with.
std::wstring version_line() { return format(L"%hs\n", OpenSSL_version(OPENSSL_VERSION)); }

// The seven dump lines for the values they show.
struct shown_t {
    // The cases fill this by position, so the field order matters: {1, 0, 1, 1, 32, 1, 0, 4096, 1,
    // 6, "", 81, "", 0} reads print 1, print_once 0, listen 1, write 1, connections 32, verbose 1,
    // quiet 0 and so on. quiet is the inverse of log_connections.
    unsigned print, print_once, listen, write, connections, verbose, quiet;
    unsigned long long packet_length_r;
    unsigned so_type, so_protocol;
    const char *ip_local;
    unsigned port_local;
    const char *ip_remote;
    unsigned port_remote;
};

// An empty address leaves just its column blank: ip_local "" with port 81 gives "  addr_local
// :81".
std::wstring dump(const shown_t &v) {
    return L":: config ::\n" +
           format(L"  print:%u, print_once:%u, listen:%u, write:%u, connections:%u\n", v.print, v.print_once,
                  v.listen, v.write, v.connections) +
           format(L"  verbose:%u, quiet:%u, packet_length_r:%llu\n", v.verbose, v.quiet, v.packet_length_r) +
           format(L"  so_type:%u, so_protocol:%u\n", v.so_type, v.so_protocol) +
           format(L"  addr_local  %hs:%u\n", v.ip_local, v.port_local) +
           format(L"  addr_remote %hs:%u\n\n", v.ip_remote, v.port_remote) + L":: ------ ::\n";
}

// use_mickeys is a global that config_apply may change from the registry, so each test starts with
// it at 1 and puts the earlier value back.
class Config : public ::testing::Test {
protected:
    void SetUp() override {
        saved_mickeys = use_mickeys;
        use_mickeys = 1;
    }
    void TearDown() override { use_mickeys = saved_mickeys; }

    // Runs config over `defaults`; returns what it printed.
    std::wstring run(const zr_config_t &defaults, int *result = nullptr) {
        // Starts at 1, which no test here expects as a result (they expect 0 or -1), so a call
        // that assigned nothing would show.
        int rc = 1;
        std::wstring out = stdout_of([&] { rc = config_apply(cfg, defaults); });
        if (result) *result = rc;
        return out;
    }

    uint8_t saved_mickeys = 1;
    // Kept in the fixture so that a test can look at the filled-in settings after run has
    // returned.
    zr_config_t cfg{};
};

// The expected text is spelled out here instead of built with dump, so a mistake in that helper
// cannot hide behind itself.
TEST_F(Config, BuiltInConfigurationPrintsVersionThenDump) {
    // The built-in values themselves, independent of how the dump shows them.
    EXPECT_EQ(config_builtin.log_connections, 1);
    EXPECT_EQ(config_builtin.listen, 1);
    EXPECT_EQ(config_builtin.print_once, 0);
    EXPECT_EQ(config_builtin.print, 1);
    EXPECT_EQ(config_builtin.verbose, 1);
    EXPECT_EQ(config_builtin.write, 1);
    // The explicit length compares all 64 bytes; a string built from the pointer alone would stop
    // at the first zero and miss bytes behind it.
    EXPECT_EQ(std::string(config_builtin.ip_local, 64), std::string(64, '\0'));
    EXPECT_EQ(std::string(config_builtin.ip_remote, 64), std::string(64, '\0'));
    EXPECT_EQ(config_builtin.port_local, 81);
    EXPECT_EQ(config_builtin.port_remote, 0);
    EXPECT_EQ(config_builtin.connections, 32);
    EXPECT_EQ(config_builtin.packet_length_r, 4096u);
    EXPECT_EQ(config_builtin.so_type, 1);
    EXPECT_EQ(config_builtin.so_protocol, 6);

    // Fills the target with a non-zero pattern first, so address bytes that config_apply leaves
    // untouched show up as 0x5A in the comparisons below.
    memset(&cfg, 0x5A, sizeof cfg);
    int rc = 1;
    std::wstring out = run(config_builtin, &rc);
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(out, version_line() +
                       L":: config ::\n"
                       L"  print:1, print_once:0, listen:1, write:1, connections:32\n"
                       L"  verbose:1, quiet:0, packet_length_r:4096\n"
                       L"  so_type:1, so_protocol:6\n"
                       L"  addr_local  :81\n"
                       L"  addr_remote :0\n\n"
                       L":: ------ ::\n");
    EXPECT_EQ(std::string(cfg.ip_local, 64), std::string(64, '\0'));
    EXPECT_EQ(std::string(cfg.ip_remote, 64), std::string(64, '\0'));
    EXPECT_NE(ctx_server, nullptr);
}

// The TLS library frees its state at exit only when it registered an exit
// function of its own at its first initialisation; the readers and writers
// run on through exit, and one inside a TLS call would use freed state.
_onexit_t(__cdecl *real_onexit)(_onexit_t) = nullptr;
int exit_functions_registered = 0;
// Counts and then passes the call on through real_onexit, so exit functions are still registered
// while the hook is active.
_onexit_t __cdecl counting_onexit(_onexit_t f) {
    ++exit_functions_registered;
    return real_onexit(f);
}

// Registration would happen once, at the library's first initialisation in the process, so the
// hook has to be in place before that. The check on ctx_server keeps a count of zero from merely
// meaning that TLS was not set up.
TEST_F(Config, TlsLibraryRegistersNoExitFunction) {
    support::import_hook<decltype(real_onexit)> hook("_onexit", counting_onexit, &real_onexit);
    ASSERT_TRUE(hook.installed());
    int rc = 1;
    (void) run(config_builtin, &rc);
    EXPECT_EQ(rc, 0);
    ASSERT_NE(ctx_server, nullptr) << "the library was initialised";
    EXPECT_EQ(exit_functions_registered, 0);
}

TEST_F(Config, EngineConfigUsesTheBuiltInConfiguration) {
    ZR_SOCKET *engine = engine_test::construct_engine();
    int rc = 1;
    // Captures this call alone; whatever the construction printed stays out of the comparison.
    std::wstring s = stdout_of([&] { rc = engine->config(); });
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(engine->cfg.connections, 32);
    EXPECT_EQ(engine->cfg.port_local, 81);
    EXPECT_EQ(s, version_line() + dump({1, 0, 1, 1, 32, 1, 0, 4096, 1, 6, "", 81, "", 0}));
    // The storage is freed only after the destruction has succeeded. If it fails, the assertion
    // leaves the test first and the memory stays allocated for threads that may still use it.
    ASSERT_TRUE(engine_test::destroy_engine(engine));
    engine_test::free_storage(engine);
}

// Tries both sides of the connection limit: 1024 passes silently, while 1025 and 65535 become 1024
// with a message. While listening, 0 means 32 and gives no message.
TEST_F(Config, OtherDefaultsAreBoundedAndShown) {
    const wchar_t *reduced = L"!! ZR_SOCKET::config()  number of connections reduced to: 1024\n\n";
    struct {
        const char *name;
        // A lambda without captures converts to this plain function pointer; it edits a new copy
        // of config_builtin, so no case sees another's changes.
        void (*change)(zr_config_t &);
        const wchar_t *before_dump;
        shown_t shown;
    } cases[] = {
        {"connections 0 while listening", [](zr_config_t &c) { c.connections = 0; }, L"",
         {1, 0, 1, 1, 32, 1, 0, 4096, 1, 6, "", 81, "", 0}},
        {"connections 1024", [](zr_config_t &c) { c.connections = 1024; }, L"",
         {1, 0, 1, 1, 1024, 1, 0, 4096, 1, 6, "", 81, "", 0}},
        {"connections 1025", [](zr_config_t &c) { c.connections = 1025; }, reduced,
         {1, 0, 1, 1, 1024, 1, 0, 4096, 1, 6, "", 81, "", 0}},
        {"connections 65535", [](zr_config_t &c) { c.connections = 65535; }, reduced,
         {1, 0, 1, 1, 1024, 1, 0, 4096, 1, 6, "", 81, "", 0}},
        {"print_once sets print",
         [](zr_config_t &c) {
             // print is cleared on purpose: the dump must still show print:1, because print_once
             // switches it on.
             c.print_once = 1;
             c.print = 0;
         },
         L"", {1, 1, 1, 1, 32, 1, 0, 4096, 1, 6, "", 81, "", 0}},
        {"quiet", [](zr_config_t &c) { c.log_connections = 0; }, L"",
         {1, 0, 1, 1, 32, 1, 1, 4096, 1, 6, "", 81, "", 0}},
        {"local address and other values",
         [](zr_config_t &c) {
             strcpy(c.ip_local, "192.168.10.20");
             c.port_local = 65535;
             c.write = 0;
             c.packet_length_r = 3000000;
             c.so_type = 2;
             c.so_protocol = 17;
         },
         L"", {1, 0, 1, 0, 32, 1, 0, 3000000, 2, 17, "192.168.10.20", 65535, "", 0}},
        {"longest address text the field holds",
         [](zr_config_t &c) {
             // Leaves the last byte of each field at the zero copied from config_builtin, so the
             // text stays terminated while using all the room there is.
             memset(c.ip_local, '7', sizeof c.ip_local - 1);
             memset(c.ip_remote, '8', sizeof c.ip_remote - 1);
             c.port_remote = 9;
         },
         L"", {1, 0, 1, 1, 32, 1, 0, 4096, 1, 6,
               "777777777777777777777777777777777777777777777777777777777777777", 81,
               "888888888888888888888888888888888888888888888888888888888888888", 9}},
    };
    for (const auto &c : cases) {
        zr_config_t defaults = config_builtin;
        c.change(defaults);
        int rc = 1;
        std::wstring out = run(defaults, &rc);
        // The order is part of the check: version line, then the reduction message if there is
        // one, then the dump.
        EXPECT_EQ(out, version_line() + c.before_dump + dump(c.shown)) << c.name;
        EXPECT_EQ(rc, 0) << c.name;
        EXPECT_EQ(cfg.connections, c.shown.connections) << c.name;
        EXPECT_EQ(cfg.print, c.shown.print) << c.name;
        EXPECT_EQ(cfg.packet_length_r, c.shown.packet_length_r) << c.name;  // left to the construction
    }
}

// 2000 is above the limit of 1024, so the reduction message must appear even though verbose 0
// suppresses the dump.
TEST_F(Config, WithoutVerboseOnlyTheVersionLine) {
    zr_config_t defaults = config_builtin;
    defaults.verbose = 0;
    defaults.connections = 2000;
    EXPECT_EQ(run(defaults), version_line() + L"!! ZR_SOCKET::config()  number of connections reduced to: 1024\n\n");
    EXPECT_EQ(cfg.connections, 1024);
}

// The result is 0 when listening with a non-zero local port, or when both the remote address and
// the remote port are set; otherwise it is -1. In client mode the local port does not count: 81
// with no remote port still gives -1.
TEST_F(Config, ResultTellsWhetherThereIsAnEndpoint) {
    SSL_CTX *server_before = ctx_server;
    struct {
        const char *name;
        uint8_t listen;
        uint16_t port_local;
        const char *ip_remote;
        uint16_t port_remote;
        int result;
    } cases[] = {
        {"listening on port 0", 1, 0, "", 0, -1},
        {"listening on port 0 with a remote endpoint", 1, 0, "10.1.2.3", 80, 0},
        {"client mode with a remote endpoint", 0, 81, "10.1.2.3", 80, 0},
        {"client mode without a remote port", 0, 81, "10.1.2.3", 0, -1},
        {"client mode without a remote address", 0, 81, "", 80, -1},
    };
    for (const auto &c : cases) {
        zr_config_t defaults = config_builtin;
        defaults.verbose = 0;
        defaults.listen = c.listen;
        defaults.port_local = c.port_local;
        strcpy(defaults.ip_remote, c.ip_remote);
        defaults.port_remote = c.port_remote;
        // Cleared before each run, so that a non-null pointer afterwards proves that this run made
        // the context. The earlier pointer is put back after the loop.
        ctx_server = nullptr;
        int rc = 1;
        std::wstring out = run(defaults, &rc);
        EXPECT_EQ(rc, c.result) << c.name;
        // A client context is made once per process; a server context only when listening.
        EXPECT_EQ(ctx_server != nullptr, c.listen == 1) << c.name;
        // In client mode the text depends on whether the process already has its client context,
        // so only the listening cases have fixed output.
        if (c.listen) {
            EXPECT_EQ(out, version_line()) << c.name;
        }
    }
    EXPECT_NE(ctx_client, nullptr);
    ctx_server = server_before;
}

// With connections 0, client mode settles on 1 where listening mode settles on 32.
TEST_F(Config, ClientModeCountsOneConnectionByDefault) {
    zr_config_t defaults = config_builtin;
    defaults.listen = 0;
    defaults.connections = 0;
    strcpy(defaults.ip_remote, "127.0.0.1");
    defaults.port_remote = 8080;
    int rc = 1;
    std::wstring out = run(defaults, &rc);
    EXPECT_EQ(rc, 0);
    std::wstring tail = dump({1, 0, 0, 1, 1, 1, 0, 4096, 1, 6, "", 81, "127.0.0.1", 8080});
    // Without this check a shorter output would make the unsigned subtraction below wrap around,
    // and substr would throw.
    ASSERT_GE(out.size(), tail.size());
    EXPECT_EQ(out.substr(out.size() - tail.size()), tail);
    // The client context exists from now on and is never made again.
    SSL_CTX *client = ctx_client;
    ASSERT_NE(client, nullptr);
    // The second run prints the dump alone, without even the version line, because the client
    // context already exists.
    EXPECT_EQ(run(defaults), tail);
    EXPECT_EQ(ctx_client, client);
}

// All registry cases in one test: parallel test processes share one registry.
TEST_F(Config, UseMickeysComesOnlyFromAFourByteDword) {
    HKEY parent = nullptr;
    // Deletes from the innermost key outwards, since RegDeleteKeyW refuses a key that still has
    // subkeys. Results are ignored, so keys that do not exist do no harm.
    auto remove_key = [] {
        RegDeleteKeyW(HKEY_CURRENT_USER, L"SOFTWARE\\tarnwick\\brimlode\\pen");
        RegDeleteKeyW(HKEY_CURRENT_USER, L"SOFTWARE\\tarnwick\\brimlode");
        RegDeleteKeyW(HKEY_CURRENT_USER, L"SOFTWARE\\tarnwick");
    };
    zr_config_t defaults = config_builtin;
    defaults.verbose = 0;
    // Client mode with a remote endpoint, so that repeated runs need no new context and, with
    // verbose off, print nothing.
    defaults.listen = 0;
    strcpy(defaults.ip_remote, "127.0.0.1");
    defaults.port_remote = 1;

    // Clears what a run that stopped at a failed assertion may have left behind.
    remove_key();
    // Both starting values are needed: with one alone, a config that always set that value would
    // look like one that leaves the flag unchanged.
    for (uint8_t before : {0, 1}) {
        use_mickeys = before;
        run(defaults);
        EXPECT_EQ(use_mickeys, before) << "no key";
    }

    // Creates the whole path and opens it for writing values only, which is all the test does
    // through this handle.
    ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, config_registry_key, 0, nullptr, 0, KEY_SET_VALUE, nullptr, &parent,
                              nullptr),
              ERROR_SUCCESS);
    for (uint8_t before : {0, 1}) {
        use_mickeys = before;
        run(defaults);
        EXPECT_EQ(use_mickeys, before) << "no value";
    }

    // The starting value is chosen so that a wrong reading shows. The zero-filled rows of another
    // type or size start at 1, so taking them for a DWORD would give 0. 0x80000000 is stored as 00
    // 00 00 80, so a test of the low byte alone would read it as 0. The explicit string lengths
    // keep the embedded zeros.
    struct {
        const char *name;
        DWORD type;
        std::string data;
        uint8_t before, after;
    } cases[] = {
        {"REG_DWORD 0", REG_DWORD, std::string(4, '\0'), 1, 0},
        {"REG_DWORD 7", REG_DWORD, std::string("\x07\0\0\0", 4), 0, 1},
        {"REG_DWORD 0x80000000", REG_DWORD, std::string("\0\0\0\x80", 4), 0, 1},
        {"REG_QWORD 0", REG_QWORD, std::string(8, '\0'), 1, 1},
        {"REG_BINARY of 4 zeros", REG_BINARY, std::string(4, '\0'), 1, 1},
        {"REG_SZ \"0\"", REG_SZ, std::string("0\0\0\0", 4), 1, 1},
        {"REG_DWORD_BIG_ENDIAN 0", REG_DWORD_BIG_ENDIAN, std::string(4, '\0'), 1, 1},
        {"REG_DWORD of 3 bytes", REG_DWORD, std::string(3, '\0'), 1, 1},
    };
    for (const auto &c : cases) {
        // Replaces the data and the type of the same value each time, so nothing of the previous
        // row remains.
        ASSERT_EQ(RegSetValueExW(parent, config_registry_value, 0, c.type,
                                 reinterpret_cast<const BYTE *>(c.data.data()), static_cast<DWORD>(c.data.size())),
                  ERROR_SUCCESS)
            << c.name;
        use_mickeys = c.before;
        // The runs above have already made the client context, so a client-mode run without
        // verbose prints nothing.
        EXPECT_EQ(run(defaults), L"") << c.name;
        EXPECT_EQ(use_mickeys, c.after) << c.name;
    }
    // Closed before the removal, because Windows keeps a deleted key until its last handle is
    // closed.
    RegCloseKey(parent);
    remove_key();
}

// ---- The server context enforces its protocol, cipher and security settings.

struct ssl_deleter {
    // One deleter with an overload for each type lets a single alias own them all; unique_ptr does
    // not call it for a null pointer.
    void operator()(SSL_CTX *c) const { SSL_CTX_free(c); }
    void operator()(SSL *s) const { SSL_free(s); }
    void operator()(EVP_PKEY *k) const { EVP_PKEY_free(k); }
    void operator()(X509 *x) const { X509_free(x); }
};
template <typename T>
using owned = std::unique_ptr<T, ssl_deleter>;

// The caller owns the returned certificate and keeps ownership of the key.
owned<X509> self_signed(EVP_PKEY *key) {
    return owned<X509>(support::new_cert(key, "127.0.0.1", -support::hour, support::day));
}

// cipher stays empty unless the client's side of the handshake completes, so refused cases expect
// "".
struct outcome_t {
    bool accepted = false;
    std::string cipher;
};

// One handshake of a client made by `setup` against `server_ctx`.
outcome_t handshake(SSL_CTX *server_ctx, void (*setup)(SSL_CTX *)) {
    outcome_t result;
    // An OpenSSL client context does not verify the peer by default, so the self-signed
    // certificate is no reason for a refusal.
    owned<SSL_CTX> client_ctx(SSL_CTX_new(TLS_client_method()));
    setup(client_ctx.get());
    support::socket_pair pair;  // closes the client end on return
    EXPECT_TRUE(pair.ok);
    const SOCKET s = pair.server, c = pair.client;
    // A broken handshake must end the test, not hang it.
    DWORD timeout_ms = 20000;
    for (SOCKET end : {s, c})
        setsockopt(end, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char *>(&timeout_ms), sizeof timeout_ms);
    int server_rc = 0;
    // The server end needs its own thread because SSL_accept and SSL_connect each block until the
    // other side answers.
    std::thread server([&] {
        owned<SSL> ssl(SSL_new(server_ctx));
        SSL_set_fd(ssl.get(), static_cast<int>(s));
        server_rc = SSL_accept(ssl.get());
        if (server_rc == 1) SSL_shutdown(ssl.get());
        // SSL_set_fd leaves the socket open when the SSL object is freed, so this end is closed
        // explicitly.
        closesocket(s);
    });
    owned<SSL> ssl(SSL_new(client_ctx.get()));
    SSL_set_fd(ssl.get(), static_cast<int>(c));
    int client_rc = SSL_connect(ssl.get());
    if (client_rc == 1) result.cipher = SSL_get_cipher_name(ssl.get());
    else shutdown(c, SD_BOTH);  // a server still waiting for data sees the end
    // Has to come before server_rc is read: the join makes the thread's write visible without a
    // lock, and ends its use of the locals captured by reference.
    server.join();
    // Both sides must agree: a TLS 1.3 client can finish its part before the server has checked
    // the client's last message.
    result.accepted = client_rc == 1 && server_rc == 1;
    return result;
}

// Each test gets a new key and certificate installed in the context that config_apply made from
// the built-in configuration. A failed assertion in SetUp keeps the test body from running.
class ServerContext : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        WSADATA wsa;
        WSAStartup(MAKEWORD(2, 2), &wsa);
    }
    static void TearDownTestSuite() { WSACleanup(); }

    void SetUp() override {
        zr_config_t defaults = config_builtin;
        defaults.verbose = 0;
        zr_config_t cfg{};
        int rc = 1;
        stdout_of([&] { rc = config_apply(cfg, defaults); });
        ASSERT_EQ(rc, 0);
        ASSERT_NE(ctx_server, nullptr);
        key.reset(support::new_key());
        ASSERT_NE(key, nullptr);
        cert = self_signed(key.get());
        // The certificate goes in before the key: SSL_CTX_use_PrivateKey refuses a key that does
        // not match the certificate already set, so this order also checks the pair. The context
        // holds its own references to both.
        ASSERT_EQ(SSL_CTX_use_certificate(ctx_server, cert.get()), 1);
        ASSERT_EQ(SSL_CTX_use_PrivateKey(ctx_server, key.get()), 1);
    }

    owned<EVP_PKEY> key;
    owned<X509> cert;
};

// The ECDHE-ECDSA rows need a certificate with an elliptic curve key, so support::new_key has to
// supply one.
TEST_F(ServerContext, ProtocolsAndCiphersAreThoseConfigured) {
    struct {
        const char *name;
        void (*setup)(SSL_CTX *);
        bool accepted;
        const char *cipher;
    } cases[] = {
        {"TLS 1.1 only",
         [](SSL_CTX *c) {
             // Without level 0 OpenSSL 3 would stop the client from offering TLS 1.1 at all, and
             // the failure would say nothing about the server.
             SSL_CTX_set_security_level(c, 0);
             SSL_CTX_set_cipher_list(c, "ALL:@SECLEVEL=0");
             SSL_CTX_set_min_proto_version(c, TLS1_1_VERSION);
             SSL_CTX_set_max_proto_version(c, TLS1_1_VERSION);
         },
         false, ""},
        {"TLS 1.2 ECDHE AES-256-GCM",
         [](SSL_CTX *c) {
             // The cipher list governs TLS 1.2 and below only, so the version is capped; otherwise
             // both sides could settle on TLS 1.3 and ignore it.
             SSL_CTX_set_max_proto_version(c, TLS1_2_VERSION);
             SSL_CTX_set_cipher_list(c, "ECDHE-ECDSA-AES256-GCM-SHA384");
         },
         true, "ECDHE-ECDSA-AES256-GCM-SHA384"},
        {"TLS 1.2 ECDHE AES-128-GCM only",
         [](SSL_CTX *c) {
             SSL_CTX_set_max_proto_version(c, TLS1_2_VERSION);
             SSL_CTX_set_cipher_list(c, "ECDHE-ECDSA-AES128-GCM-SHA256");
         },
         false, ""},
        {"TLS 1.2, client prefers AES: the server's order picks CHACHA20",
         [](SSL_CTX *c) {
             SSL_CTX_set_max_proto_version(c, TLS1_2_VERSION);
             // AES stands first here and the server accepts it when offered alone, as an earlier
             // row shows. Getting CHACHA20 therefore means the client's order was overridden.
             SSL_CTX_set_cipher_list(c, "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-ECDSA-CHACHA20-POLY1305");
         },
         true, "ECDHE-ECDSA-CHACHA20-POLY1305"},
        {"TLS 1.3 AES-256-GCM",
         [](SSL_CTX *c) {
             // TLS 1.3 suites are set by a separate call from the older cipher list, and the
             // minimum version rules out a fallback to TLS 1.2.
             SSL_CTX_set_min_proto_version(c, TLS1_3_VERSION);
             SSL_CTX_set_ciphersuites(c, "TLS_AES_256_GCM_SHA384");
         },
         true, "TLS_AES_256_GCM_SHA384"},
        {"TLS 1.3 AES-128-GCM only",
         [](SSL_CTX *c) {
             SSL_CTX_set_min_proto_version(c, TLS1_3_VERSION);
             SSL_CTX_set_ciphersuites(c, "TLS_AES_128_GCM_SHA256");
         },
         false, ""},
        {"TLS 1.3, client prefers AES: the server's order picks CHACHA20",
         [](SSL_CTX *c) {
             SSL_CTX_set_min_proto_version(c, TLS1_3_VERSION);
             SSL_CTX_set_ciphersuites(c, "TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256");
         },
         true, "TLS_CHACHA20_POLY1305_SHA256"},
    };
    for (const auto &c : cases) {
        outcome_t got = handshake(ctx_server, c.setup);
        EXPECT_EQ(got.accepted, c.accepted) << c.name;
        EXPECT_EQ(got.cipher, c.cipher) << c.name;
    }
}

// The refusals above come from the configured context: a context without
// those settings, with the same certificate, accepts the same clients.
TEST_F(ServerContext, RefusedClientsWorkAgainstAnUnrestrictedContext) {
    owned<SSL_CTX> open_ctx(SSL_CTX_new(TLS_server_method()));
    SSL_CTX_set_security_level(open_ctx.get(), 0);
    SSL_CTX_set_cipher_list(open_ctx.get(), "ALL:@SECLEVEL=0");
    // Includes the AES-128 suite that the configured context refuses.
    SSL_CTX_set_ciphersuites(open_ctx.get(), "TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384");
    SSL_CTX_set_min_proto_version(open_ctx.get(), TLS1_VERSION);
    ASSERT_EQ(SSL_CTX_use_certificate(open_ctx.get(), cert.get()), 1);
    ASSERT_EQ(SSL_CTX_use_PrivateKey(open_ctx.get(), key.get()), 1);
    // These three clients repeat the setups of the refused rows in the test above; a change to one
    // belongs in the other too, or the comparison proves nothing.
    EXPECT_TRUE(handshake(open_ctx.get(), [](SSL_CTX *c) {
                    SSL_CTX_set_security_level(c, 0);
                    SSL_CTX_set_cipher_list(c, "ALL:@SECLEVEL=0");
                    SSL_CTX_set_min_proto_version(c, TLS1_1_VERSION);
                    SSL_CTX_set_max_proto_version(c, TLS1_1_VERSION);
                }).accepted);
    EXPECT_TRUE(handshake(open_ctx.get(), [](SSL_CTX *c) {
                    SSL_CTX_set_min_proto_version(c, TLS1_3_VERSION);
                    SSL_CTX_set_ciphersuites(c, "TLS_AES_128_GCM_SHA256");
                }).accepted);
    EXPECT_TRUE(handshake(open_ctx.get(), [](SSL_CTX *c) {
                    SSL_CTX_set_max_proto_version(c, TLS1_2_VERSION);
                    SSL_CTX_set_cipher_list(c, "ECDHE-ECDSA-AES128-GCM-SHA256");
                }).accepted);
}

// Level 2 alone already refuses TLS 1.1 in OpenSSL 3, so the handshakes
// cannot show the minimum version; it is read back instead.
TEST_F(ServerContext, MinimumVersionIsTls12) {
    EXPECT_EQ(SSL_CTX_get_min_proto_version(ctx_server), TLS1_2_VERSION);
}

// OpenSSL rates a 1024-bit RSA key at 80 bits of security; level 2 asks for 112 and level 1 for
// 80. The same certificate is therefore refused by ctx_server and accepted at level 1, which shows
// that the level is what decides.
TEST_F(ServerContext, SecurityLevelTwoRefusesA1024BitKey) {
    owned<EVP_PKEY> weak(EVP_RSA_gen(1024));
    ASSERT_NE(weak, nullptr);
    owned<X509> weak_cert = self_signed(weak.get());
    EXPECT_EQ(SSL_CTX_get_security_level(ctx_server), 2);
    EXPECT_NE(SSL_CTX_use_certificate(ctx_server, weak_cert.get()), 1);
    owned<SSL_CTX> level_one(SSL_CTX_new(TLS_server_method()));
    SSL_CTX_set_security_level(level_one.get(), 1);
    EXPECT_EQ(SSL_CTX_use_certificate(level_one.get(), weak_cert.get()), 1);
}

}  // namespace
