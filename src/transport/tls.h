// One connection's transport: a connected socket used raw, or through a
// server-side TLS session whose ciphertext passes through two memory BIOs so
// that every byte on the wire is moved by this transport's own Winsock calls.
//
// Two threads use one transport at once (the task's reader and writer). The
// reference count keeps the session alive while either is inside an
// operation, and the socket uses keep the socket open under them; the lock
// keeps their calls into the session apart and is never held across a
// blocking socket call.
#pragma once

#include <winsock2.h>
#include <windows.h>

#include <openssl/types.h>

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "engine/holders.h"

// The PEM file, resolved against the working directory, that holds the
// server's certificate chain (server certificate first) and its private key.
constexpr wchar_t tls_pem_file[] = L"quorvex.pem";

// Capacity of each path buffer, terminator included.
constexpr size_t tls_path_capacity = 65536;

extern SSL_CTX *ctx_server;  // the server context every session is made from; null until configured
extern uint8_t tls_enabled;  // 1 once a chain and a matching key are installed; never cleared

extern wchar_t tls_cer[tls_path_capacity];   // certificate chain path given to load_cer
extern wchar_t tls_key[tls_path_capacity];   // private key path given to load_cer
extern char tls_cer_utf8[tls_path_capacity]; // UTF-8 form of tls_cer, for OpenSSL
extern char tls_key_utf8[tls_path_capacity]; // UTF-8 form of tls_key, for OpenSSL

// Largest plaintext handed to one SSL_write; each is followed by one transmission.
constexpr size_t tls_write_chunk = 0x30000;

// How long drop_session waits for the other operations on the connection to
// leave before it closes the socket under them.
constexpr DWORD tls_holder_wait_ms = 2000;

struct zr_tls_t {
    std::atomic<SSL *> ssl{nullptr};        // the TLS session; null for a raw connection and between connections
    std::atomic<int32_t> refs{0};           // 1 for the connection + 1 per operation using the session
    zr_event_t lock;                        // auto-reset, created signalled by the task; signalled = free
    BIO *rbio = nullptr;                    // read memory BIO: ciphertext from the socket; owned by the session
    BIO *wbio = nullptr;                    // write memory BIO: ciphertext for the socket; owned by the session
    std::atomic<SOCKET> so{INVALID_SOCKET}; // the connected socket
    int32_t last_recv_error = 0;            // WSAGetLastError after the last failed socket receive
    int32_t last_send_error = 0;            // WSAGetLastError after the last failed socket send
    int32_t last_tls_error = 0;             // last failed TLS step: SSL_get_error code, 0 socket, -1 no session
    // The last failed receive or send failed because the connection was not
    // there for it: it found none, or drop_session took it out while the
    // call ran (Wine ends a blocked call so with 995). That is the end of
    // the connection, not a fault of it.
    std::atomic<uint8_t> last_recv_dropped{0};
    std::atomic<uint8_t> last_send_dropped{0};
    uint8_t *p_recv = nullptr;              // handshake staging buffer: the task's receive half, not owned
    size_t p_recv_size = 0;                 // size of p_recv

    SRWLOCK guard = SRWLOCK_INIT;              // makes reading ssl and so and taking their uses one step
    bool retired = false;                      // no socket is attached any more; under guard
    std::atomic<BUF_MEM *> spare{nullptr};     // empty buffer swapped into wbio while the other one is transmitted
    std::atomic<int32_t> so_uses{0};           // operations using a socket value they read from so
    DWORD holder_wait_ms = tls_holder_wait_ms; // drop_session's bound on waiting for them

    zr_tls_t() = default;
    zr_tls_t(const zr_tls_t &) = delete;
    zr_tls_t &operator=(const zr_tls_t &) = delete;
    ~zr_tls_t() { close(); }

    // Makes `s` the connection's socket. False once the transport is retired:
    // `s` is then left to the caller.
    bool attach_socket(SOCKET s);
    // 0 when a session is ready on `so`; -1 on failure, with no session left.
    int attach_session();
    // 0 when the server handshake finished, else -1.
    int accept_tls();
    // Above 0: bytes placed in buf (plaintext over TLS); 0 or less: closed or failed.
    int64_t recv(void *buf, int size);
    // Raw: the send result. TLS: len when all was written and transmitted; the
    // failing SSL_write or socket send value (0 or less); -1 without a session;
    // the last SSL_write count when the write BIO yielded no buffer.
    int64_t send(const void *data, size_t len);
    // The result of one Winsock send on `so`: a byte count, or SOCKET_ERROR.
    int64_t send_raw(const void *data, int len);
    // One receive on `so` with MSG_PEEK: the bytes copied, 0 when the peer
    // closed, or SOCKET_ERROR (the thread's last error tells why).
    int peek(void *buf, int size);
    // setsockopt of a 4-byte integer on `so`: 0, or SOCKET_ERROR.
    int set_option(int level, int name, int value);
    // Takes the session and the socket out in one step (each exactly once
    // across threads), releases the session and shuts the socket down. Closes
    // the socket once every other operation on the session or the socket has
    // left, or after holder_wait_ms, and returns then.
    void drop_session();
    // drop_session, after which attach_socket refuses every socket: a
    // connection that the reader accepted meanwhile is never served.
    void retire();
    // Closes the lock (a waiter goes on without it), then drop_session.
    void close();

    // 0 when TLS is enabled (perhaps after an expiry warning), -1 on failure.
    // A null path keeps what its buffer holds.
    static int load_cer(const wchar_t *cer_path, const wchar_t *key_path);
};

// UTF-16 to UTF-8 into `out`, tls_path_capacity bytes, always terminated.
// The number of bytes before the terminator; 0 on failure or for empty text.
size_t utf16_to_utf8(char *out, const wchar_t *in);
