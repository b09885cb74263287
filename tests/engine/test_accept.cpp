// The accept loop of one or two tasks on a listening socket of the test's
// own: how it takes the failures of accept, which first bytes make a
// connection TLS, and the options of each accepted socket.
#include "engine/loops.h"

#include <gtest/gtest.h>
#include <winsock2.h>
#include <windows.h>

#include <openssl/ssl.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "engine/records.h"
#include "engine/services.h"
#include "engine_support.h"
#include "host/errors.h"
#include "support/capture.h"
#include "support/certs.h"
#include "support/imports.h"
#include "support/sockets.h"
#include "support/tls_client.h"
#include "transport/services.h"
#include "transport/tls.h"

namespace {

using namespace engine_test;
using support::captured;

constexpr uint64_t packet = 4096;
const std::string request =
    "GET / HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
    "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
const std::string reply =
    "HTTP/1.1 101 Switching Protocols\r\nUpgrade: WebSocket\r\nConnection: Upgrade\r\n"
    "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n";
const std::string ack("\x81\x04OK\r\n", 6);

// A reader: accept_loop of one task on a thread of its own, whose accept
// calls follow a script.
struct reader_t {
    zr_task_t &task;
    std::vector<int> errors;  // call k fails with errors[k]; 0, and every call past the end, is the real accept
    std::atomic<size_t> calls{0};
    sockaddr *addr = nullptr;  // the peer address that the last call was given
    HANDLE at_real_accept = CreateEventW(nullptr, FALSE, FALSE, nullptr);  // set as each real call begins
    std::atomic<int32_t> result{99};
    HANDLE thread = nullptr;

    reader_t(zr_task_t &t, std::vector<int> e) : task(t), errors(std::move(e)) {}
    void start();
    // True once the script has come to a real accept, which the reader is in or about to enter.
    bool in_real_accept() { return WaitForSingleObject(at_real_accept, bound_ms) == WAIT_OBJECT_0; }
    bool returned() { return thread && WaitForSingleObject(thread, bound_ms) == WAIT_OBJECT_0; }
    ~reader_t() {
        // A case that failed may leave the reader in accept: closing the socket lets it go.
        if (thread && WaitForSingleObject(thread, 0) != WAIT_OBJECT_0) {
            close_so_listen();
            (void) returned();
        }
        if (thread) CloseHandle(thread);
        CloseHandle(at_real_accept);
    }
};

thread_local reader_t *current_reader = nullptr;

SOCKET WSAAPI scripted_accept(SOCKET s, sockaddr *addr, int *size) {
    reader_t *r = current_reader;
    const size_t k = r->calls++;
    r->addr = addr;
    if (k < r->errors.size() && r->errors[k] != 0) {
        WSASetLastError(r->errors[k]);
        return INVALID_SOCKET;
    }
    SetEvent(r->at_real_accept);
    return engine_services_default.accept(s, addr, size);
}

void reader_t::start() {
    thread = CreateThread(
        nullptr, 0,
        [](LPVOID p) -> DWORD {
            auto *r = static_cast<reader_t *>(p);
            current_reader = r;
            r->result = accept_loop(r->task);
            return 0;
        },
        this, 0, nullptr);
}

// A listening socket of the test's own on 127.0.0.1 in so_listen, and the
// other process-wide state that the accept loop reads, as at the start of a run.
struct listening_t {
    winsock_t winsock;
    SOCKET listener = INVALID_SOCKET;
    uint16_t port = 0;

    listening_t() {
        engine_services.accept = scripted_accept;
        stopping.store(0);
        active_connections.store(0);
        max_connections = 32;
        listener = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        int size = sizeof a;
        if (bind(listener, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 && listen(listener, 8) == 0 &&
            getsockname(listener, reinterpret_cast<sockaddr *>(&a), &size) == 0)
            port = ntohs(a.sin_port);
        so_listen.store(listener);
    }
    ~listening_t() {
        close_so_listen();
        stopping.store(0);
        engine_services = engine_services_default;
    }
};

// A task as the engine hands it to its reader: its buffers, its writer's
// event (no writer waits on it here) and its flags.
struct slot_t {
    zr_task_t task;
    std::vector<uint8_t> ram = std::vector<uint8_t>(2 * packet);

    explicit slot_t(uint32_t index) {
        task.task_index = index;  // not 0: destroying task 0 would close the idle thread's event
        task.pRAM = ram.data();
        task.p_send = ram.data() + packet;
        task.packet_length_r = packet;
        task.ws.tls.p_recv = task.pRAM;
        task.ws.tls.p_recv_size = packet;
        task.log_connections = 1;
        task.running.store(1);
        task.event_w.create(false, false);
    }
};

// A client connection whose receives give up after bound_ms; 0 as its port when it failed.
SOCKET connect_to(uint16_t port, uint16_t &local) {
    SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    DWORD t = bound_ms;
    setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char *>(&t), sizeof t);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    local = 0;
    if (connect(s, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) return s;
    int size = sizeof a;
    if (getsockname(s, reinterpret_cast<sockaddr *>(&a), &size) == 0) local = ntohs(a.sin_port);
    return s;
}

bool send_all(SOCKET s, const std::string &bytes) {
    return send(s, bytes.data(), static_cast<int>(bytes.size()), 0) == static_cast<int>(bytes.size());
}

// True when the server ends the connection (a reset counts: it closes without
// reading what it only peeked at); false when it stays open for bound_ms.
bool ended_by_server(SOCKET s) {
    char buf[256];
    for (;;) {
        const int n = recv(s, buf, sizeof buf, 0);
        if (n == 0) return true;
        if (n < 0) return WSAGetLastError() != WSAETIMEDOUT;
    }
}

std::string receive(SOCKET s, size_t n) {
    std::string out;
    char buf[256];
    while (out.size() < n) {
        const int got = recv(s, buf, static_cast<int>(std::min(sizeof buf, n - out.size())), 0);
        if (got <= 0) break;
        out.append(buf, static_cast<size_t>(got));
    }
    return out;
}

// One connection that sends `bytes`, ends its sending, and waits for the server's end.
bool served_once(uint16_t port, const std::string &bytes, uint16_t &local) {
    SOCKET s = connect_to(port, local);
    const bool ended = local != 0 && send_all(s, bytes) && shutdown(s, SD_SEND) == 0 && ended_by_server(s);
    closesocket(s);
    return ended;
}

std::string syn_line(uint16_t port, uint32_t task, int active) {
    return captured(stdout, [&] {
        wprintf(L"\r:: SYN from 127.0.0.1:%u  :: server_%02u.working  active %02u/%02u  ", port, task, active, 32);
        wprintf(L"\n");
    });
}

std::string fin_line(uint32_t task, int active) {
    return captured(stdout, [&] { wprintf(L":: server_%02u.fin  active %02u/%02u\n", task, active, 32); });
}

bool socket_open(SOCKET s) {
    int type = 0, size = sizeof type;
    return getsockopt(s, SOL_SOCKET, SO_TYPE, reinterpret_cast<char *>(&type), &size) == 0;
}

// The errors by which a peer that gave up shows (Wine reports 10057 for it,
// and now and then 10035 while many threads wait in accept) are retried
// without a word, and the reader goes on to serve the next connection.
TEST(AcceptLoop, RetriesQuietlyWhenThePeerGaveUp) {
    for (int error : {WSAECONNRESET, WSAENOTCONN, WSAEWOULDBLOCK}) {
        SCOPED_TRACE(error);
        listening_t l;
        ASSERT_NE(l.port, 0);
        slot_t a(3);
        reader_t r(a.task, {error});
        bool retried = false, served = false;
        uint16_t port = 0;
        uint8_t stopped = 1, running = 0;
        const std::string out = captured(stdout, [&] {
            r.start();
            retried = r.in_real_accept();
            served = served_once(l.port, "x", port) && eventually([&] { return active_connections.load() == 0; });
            stopped = stopping.load();
            running = a.task.running.load();
            close_so_listen();
            (void) r.returned();
        });
        EXPECT_TRUE(retried);
        EXPECT_TRUE(served);
        EXPECT_EQ(stopped, 0);
        EXPECT_EQ(running, 1);
        EXPECT_EQ(out, syn_line(port, 3, 1) + fin_line(3, 0));
    }
}

// Any other failure ends the reader that meets it. The first one reports it
// once, the listening socket stays open and the other readers go on, and a
// later failure of another reader is silent; 10004 closes the listening
// socket instead, so that every reader ends, and nobody reports anything.
TEST(AcceptLoop, OtherFailuresEndTheReader) {
    struct {
        const char *name;
        int error;
        bool closes;  // the listening socket: 10004 only
    } cases[] = {
        {"too many sockets", WSAEMFILE, false},
        {"no buffer space", WSAENOBUFS, false},
        {"an invalid argument", WSAEINVAL, false},
        {"interrupted", WSAEINTR, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        listening_t l;
        ASSERT_NE(l.port, 0);
        slot_t a(3), b(5);
        reader_t ra(a.task, {c.error});
        // The other reader serves one connection, then fails likewise.
        reader_t rb(b.task, {0, c.error});
        bool b_waits = false, a_returned = false, b_served = false, b_returned = false, open = false;
        SOCKET listening = INVALID_SOCKET;
        uint16_t port = 0;
        const std::string out = captured(stdout, [&] {
            rb.start();
            b_waits = rb.in_real_accept();
            ra.start();
            a_returned = ra.returned();
            listening = so_listen.load();
            open = socket_open(l.listener);
            if (!c.closes) b_served = served_once(l.port, "x", port);
            b_returned = rb.returned();
        });
        ASSERT_TRUE(b_waits);
        ASSERT_TRUE(a_returned);
        ASSERT_TRUE(b_returned) << "the other reader still waits in accept";
        EXPECT_EQ(ra.result.load(), -1);
        EXPECT_EQ(rb.result.load(), -1);
        EXPECT_EQ(stopping.load(), 1);
        EXPECT_EQ(open, !c.closes);
        EXPECT_EQ(listening, c.closes ? INVALID_SOCKET : l.listener);
        if (c.closes) {
            // Either reader may come first to stopping; only the first clears its running.
            EXPECT_EQ(out, "");
            continue;
        }
        EXPECT_EQ(a.task.running.load(), 0);
        EXPECT_TRUE(b_served) << "the other reader goes on accepting";
        const std::string report = captured(stdout, [&] {
            wprintf(L"!! server %02u  accept(so_listen:%08llx, (sockaddr *) &addr_listen:%08llx, "
                    L"&addr_listen_size:%u)\n",
                    3u, static_cast<unsigned long long>(l.listener),
                    static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(ra.addr)), 16u);
            print_error(static_cast<uint32_t>(c.error), nullptr);
        });
        EXPECT_EQ(out, report + syn_line(port, 5, 1) + fin_line(5, 0));
    }
}

// A slot's connection numbers wrap, and 0 names no connection: the number
// after UINT32_MAX is 1, and that connection's handshake is acknowledged as
// any other's. The reader and the writer serve three connections in turn,
// the first numbered just below the wrap.
TEST(AcceptLoop, ConnectionNumbersSkip0AsTheyWrap) {
    listening_t l;
    ASSERT_NE(l.port, 0);
    auto a = std::make_unique<slot_t>(3);
    a->task.connection_serial.store(UINT32_MAX - 1);
    reader_t r(a->task, {});
    auto writer = std::make_unique<worker_thread_t>(a->task);
    std::vector<uint32_t> numbers;
    std::vector<std::string> answers;
    bool stopped = false;
    (void) captured(stdout, [&] {
        r.start();
        for (int i = 0; i < 3; ++i) {
            uint16_t port = 0;
            SOCKET c = connect_to(l.port, port);
            answers.push_back(port != 0 && send_all(c, request) ? receive(c, reply.size() + ack.size()) : "");
            numbers.push_back(a->task.connection_serial.load());
            closesocket(c);
            (void) eventually([&] { return active_connections.load() == 0; });
        }
        close_so_listen();
        (void) r.returned();
        stopped = writer->stopped();
    });
    if (!stopped) return leak(writer, a);
    EXPECT_EQ(numbers, (std::vector<uint32_t>{UINT32_MAX, 1, 2}));
    EXPECT_EQ(answers, std::vector<std::string>(3, reply + ack)) << "each handshake is answered and acknowledged";
}

// The transport's receives made while the loop serves, peeks aside; the TLS
// handshake is the only part of the loop that takes bytes through the
// transport before the upgrade request.
std::atomic<int> transport_receives{0};

int WSAAPI counted_recv(SOCKET s, char *buf, int len, int flags) {
    if (!(flags & MSG_PEEK)) ++transport_receives;
    return transport_services_default.recv(s, buf, len, flags);
}

// Only a handshake record (0x16) whose sixth byte is a ClientHello (0x01)
// starts the TLS handshake; every other start is served plain, and so fails
// the "GET " test and is closed.
TEST(AcceptLoop, OnlyAClientHelloStartsTls) {
    struct {
        const char *name;
        std::string bytes;
        bool tls;
    } cases[] = {
        {"a ClientHello", std::string("\x16\x03\x01\x00\x05\x01\x00\x00\x01\x03", 10), true},
        {"a handshake record that is no ClientHello", std::string("\x16\x03\x01\x00\x05\x02", 6), false},
        {"a ServerHello record with its body", std::string("\x16\x03\x03\x00\x04\x02\x00\x00\x00", 9), false},
        {"a handshake record cut after five bytes", std::string("\x16\x03\x01\x00\x05", 5), false},
        {"the handshake byte alone", "\x16", false},
        {"a ClientHello type in an alert record", std::string("\x15\x03\x01\x00\x02\x01", 6), false},
    };
    SSL_CTX *ctx = SSL_CTX_new(TLS_server_method());
    ASSERT_NE(ctx, nullptr);
    ctx_server = ctx;
    tls_enabled = 1;
    transport_services.recv = counted_recv;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        listening_t l;
        ASSERT_NE(l.port, 0);
        slot_t a(3);
        reader_t r(a.task, {});
        transport_receives = 0;
        bool ended = false;
        uint16_t port = 0;
        const std::string out = captured(stdout, [&] {
            r.start();
            ended = served_once(l.port, c.bytes, port) && eventually([&] { return active_connections.load() == 0; });
            close_so_listen();
            (void) r.returned();
        });
        EXPECT_TRUE(ended);
        EXPECT_EQ(transport_receives.load() > 0, c.tls);
        EXPECT_EQ(out, syn_line(port, 3, 1) + fin_line(3, 0));
    }
    transport_services = transport_services_default;
    tls_enabled = 0;
    ctx_server = nullptr;
    SSL_CTX_free(ctx);
}

// The keep-alive values, which Wine can neither set nor report: the calls
// that the loop makes, with their values, per socket.
struct option_call_t {
    SOCKET so;
    int level, name, value;
};
SRWLOCK option_calls_guard = SRWLOCK_INIT;
std::vector<option_call_t> option_calls;
decltype(&setsockopt) real_setsockopt = nullptr;

int WSAAPI recorded_setsockopt(SOCKET s, int level, int name, const char *value, int size) {
    int v = 0;
    if (size == static_cast<int>(sizeof v)) memcpy(&v, value, sizeof v);
    AcquireSRWLockExclusive(&option_calls_guard);
    option_calls.push_back({s, level, name, v});
    ReleaseSRWLockExclusive(&option_calls_guard);
    return real_setsockopt(s, level, name, value, size);
}

int option(SOCKET s, int level, int name) {
    int v = 0, size = sizeof v;  // Wine writes one byte for the flags
    return getsockopt(s, level, name, reinterpret_cast<char *>(&v), &size) == 0 ? v : -1;
}

// The accepted socket of the first option call at IPPROTO_TCP level with
// this name (the test sets none there), or INVALID_SOCKET.
SOCKET set_at_tcp_level(int name) {
    SOCKET so = INVALID_SOCKET;
    AcquireSRWLockExclusive(&option_calls_guard);
    for (const option_call_t &o : option_calls)
        if (o.level == IPPROTO_TCP && o.name == name && so == INVALID_SOCKET) so = o.so;
    ReleaseSRWLockExclusive(&option_calls_guard);
    return so;
}

// What the README's promises stand on: a client that vanishes, even one that
// has sent nothing yet, is dropped by keep-alive after 75 s and 8 probes 75 s
// apart; once the upgrade request has been read, the receive buffer shrinks
// to 64 bytes.
TEST(AcceptLoop, AcceptedSocketKeepsAliveAndReceivesLittleAfterTheHandshake) {
    support::import_hook<decltype(&setsockopt)> hook("setsockopt", recorded_setsockopt, &real_setsockopt);
    ASSERT_TRUE(hook.installed());
    option_calls.clear();
    listening_t l;
    ASSERT_NE(l.port, 0);
    slot_t a(3);
    reader_t r(a.task, {});
    uint16_t port = 0;
    std::string got;
    bool ready = false;
    SOCKET so = INVALID_SOCKET, served = INVALID_SOCKET;
    int keepalive_before = -1, rcvbuf_before = -1, keepalive_after = -1, rcvbuf_after = -1;
    std::vector<std::pair<int, int>> tcp;  // IPPROTO_TCP options set on the accepted socket, in order
    (void) captured(stdout, [&] {
        r.start();
        SOCKET c = connect_to(l.port, port);
        // The keep-alive count is the last of the keep-alive options; the
        // request is not sent yet, so the reader waits for its first bytes.
        (void) eventually([&] { return set_at_tcp_level(16) != INVALID_SOCKET; });
        so = set_at_tcp_level(16);
        keepalive_before = option(so, SOL_SOCKET, SO_KEEPALIVE);
        rcvbuf_before = option(so, SOL_SOCKET, SO_RCVBUF);
        if (port != 0 && send_all(c, request)) got = receive(c, reply.size());
        // ready is set after the options: from then on they hold.
        ready = eventually([&] { return a.task.ready.load() == 1; });
        served = a.task.ws.tls.so.load();
        keepalive_after = option(so, SOL_SOCKET, SO_KEEPALIVE);
        rcvbuf_after = option(so, SOL_SOCKET, SO_RCVBUF);
        AcquireSRWLockExclusive(&option_calls_guard);
        for (const option_call_t &o : option_calls)
            if (o.so == so && o.level == IPPROTO_TCP) tcp.emplace_back(o.name, o.value);
        ReleaseSRWLockExclusive(&option_calls_guard);
        closesocket(c);
        (void) eventually([&] { return active_connections.load() == 0; });
        close_so_listen();
        (void) r.returned();
    });
    ASSERT_NE(so, INVALID_SOCKET) << "no keep-alive count was set";
    EXPECT_EQ(so, served) << "the options went to the socket that the task serves";
    EXPECT_EQ(keepalive_before, 1) << "keep-alive is on from the accept";
    EXPECT_NE(rcvbuf_before, 64) << "the request is read with the full buffer";
    ASSERT_EQ(got, reply);
    ASSERT_TRUE(ready);
    EXPECT_EQ(keepalive_after, 1);
    EXPECT_EQ(rcvbuf_after, 64);
    // TCP_KEEPIDLE (3), TCP_KEEPINTVL (17), TCP_KEEPCNT (16).
    EXPECT_EQ(tcp, (std::vector<std::pair<int, int>>{{3, 75}, {17, 75}, {16, 8}}));
}

// The receive of the upgrade request, once the slot's TLS handshake is done:
// a stand-in for the blocking receive that sets `request_awaited` when it
// waits for the peer, or a receive that fails on its own with `failing`.
zr_task_t *watched_slot = nullptr;
HANDLE request_awaited = nullptr;
int failing = 0;

int WSAAPI upgrade_recv(SOCKET s, char *buf, int len, int flags) {
    SSL *ssl = watched_slot->ws.tls.ssl.load();  // this thread's own session, in use
    if (flags != 0 || !ssl || !SSL_is_init_finished(ssl)) return transport_services_default.recv(s, buf, len, flags);
    if (failing == 0) return support::blocking_call(s, buf, len, true, request_awaited);
    WSASetLastError(failing);
    return SOCKET_ERROR;
}

// A wss client that has finished TLS and sends nothing: the receive of its
// upgrade request fails. Cut short by the end of the threads at quit, which
// stops the slot and retires its transport while the reader waits in it, it
// ends the connection without a word, between its SYN and fin lines; failing
// on its own, it is reported.
TEST(AcceptLoop, AFailedReceiveOfTheUpgradeRequestIsReportedUnlessTheEndCutItShort) {
    struct {
        const char *name;
        int error;  // of the receive that fails on its own; 0: cut short
        const char *line;
    } cases[] = {
        {"cut short by the end of the threads", 0, ""},
        {"timed out", WSAETIMEDOUT, "[10060] tls.recv(pRAM, size)\n"},
    };
    EVP_PKEY *key = support::new_key();
    X509 *cert = support::new_cert(key, "localhost", -support::hour, support::day);
    SSL_CTX *ctx = SSL_CTX_new(TLS_server_method());
    ASSERT_NE(ctx, nullptr);
    ASSERT_EQ(SSL_CTX_use_certificate(ctx, cert), 1);
    ASSERT_EQ(SSL_CTX_use_PrivateKey(ctx, key), 1);
    ctx_server = ctx;
    tls_enabled = 1;
    request_awaited = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    transport_services.recv = upgrade_recv;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ResetEvent(request_awaited);
        failing = c.error;
        listening_t l;
        ASSERT_NE(l.port, 0);
        slot_t a(3);
        watched_slot = &a.task;
        reader_t r(a.task, {});
        uint16_t port = 0;
        bool connected = false, awaited = false, ended = false;
        const std::string out = captured(stdout, [&] {
            r.start();
            SOCKET so = connect_to(l.port, port);
            {
                support::tls_client client(so, 0);
                connected = port != 0 && client.connect();
                if (c.error == 0) {
                    awaited = connected && WaitForSingleObject(request_awaited, bound_ms) == WAIT_OBJECT_0;
                    // As the end of the threads does to every slot.
                    a.task.running.store(0);
                    a.task.ws.tls.retire();
                }
                ended = eventually([&] { return active_connections.load() == 0; });
            }
            closesocket(so);
            close_so_listen();
            (void) r.returned();
        });
        EXPECT_TRUE(connected);
        EXPECT_TRUE(awaited || c.error != 0);
        EXPECT_TRUE(ended);
        EXPECT_EQ(out, syn_line(port, 3, 1) + captured(stdout, [&] { printf("%s", c.line); }) + fin_line(3, 0));
    }
    transport_services = transport_services_default;
    watched_slot = nullptr;
    CloseHandle(request_awaited);
    tls_enabled = 0;
    ctx_server = nullptr;
    SSL_CTX_free(ctx);
    X509_free(cert);
    EVP_PKEY_free(key);
}

}  // namespace
