#include "transport/tls.h"
#include "transport/services.h"

#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/buffer.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "support/sockets.h"
#include "support/tls_client.h"
#include "tls_fixtures.h"

namespace {

// Every call that may block gives up after this long, so a fault ends the
// case with a failure instead of hanging it.
constexpr DWORD io_timeout_ms = 10000;

// Counts sessions freed, through an ex_data slot whose free callback runs in SSL_free.
std::atomic<int> sessions_freed{0};
int freed_index = -1;

void on_session_free(void *, void *ptr, CRYPTO_EX_DATA *, int, long, void *) {
    if (ptr) sessions_freed.fetch_add(1);
}

void set_timeouts(SOCKET s) {
    DWORD t = io_timeout_ms;
    setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char *>(&t), sizeof(t));
    setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, reinterpret_cast<const char *>(&t), sizeof(t));
}

// A connected pair on 127.0.0.1 whose ends both give up after io_timeout_ms.
struct socket_pair : support::socket_pair {
    socket_pair() {
        set_timeouts(server);
        set_timeouts(client);
    }
};

std::string pattern(size_t n) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 7 + i / 251) & 0xFF);
    return s;
}

// The transport's socket calls, bent by a case: while a function is set, the
// transport's send or receive runs it in place of the real call.
std::function<int(SOCKET, const char *, int)> on_send;
std::function<int(SOCKET, char *, int)> on_recv;

int WSAAPI bent_send(SOCKET s, const char *buf, int len, int flags) {
    return on_send ? on_send(s, buf, len) : transport_services_default.send(s, buf, len, flags);
}

int WSAAPI bent_recv(SOCKET s, char *buf, int len, int flags) {
    return on_recv ? on_recv(s, buf, len) : transport_services_default.recv(s, buf, len, flags);
}

int real_send(SOCKET s, const char *buf, int len) { return transport_services_default.send(s, buf, len, 0); }
int real_recv(SOCKET s, char *buf, int len) { return transport_services_default.recv(s, buf, len, 0); }

// True while the value still names an open socket.
bool socket_open(SOCKET s) {
    int type = 0, len = sizeof(type);
    return getsockopt(s, SOL_SOCKET, SO_TYPE, reinterpret_cast<char *>(&type), &len) == 0;
}

// True when nobody holds the transport's lock: takes it and gives it back.
// Only for cases where no other thread uses the transport.
bool lock_free(zr_tls_t &t) {
    HANDLE h = t.lock.handle.load();
    if (WaitForSingleObject(h, 0) != WAIT_OBJECT_0) return false;
    SetEvent(h);
    return true;
}

// Waits for `flag`, giving up after io_timeout_ms.
bool wait_for(const std::atomic<bool> &flag) {
    for (DWORD i = 0; i < io_timeout_ms && !flag; ++i) Sleep(1);
    return flag;
}

using support::tls_client;

class Transport : public testing::Test {
protected:
    zr_tls_t tls;
    socket_pair pair;
    std::vector<uint8_t> staging;
    fixtures::chain_t chain;

    static void SetUpTestSuite() {
        WSADATA wsa;
        WSAStartup(MAKEWORD(2, 2), &wsa);
        freed_index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, on_session_free);
    }

    void SetUp() override {
        ctx_server = SSL_CTX_new(TLS_server_method());
        ASSERT_NE(ctx_server, nullptr);
        // The settings of the program's own server context.
        SSL_CTX_set_min_proto_version(ctx_server, TLS1_2_VERSION);
        SSL_CTX_set_cipher_list(ctx_server, "CHACHA20:ECDHE+AESGCM:ECDHE+SHA384:ECDHE+SHA1:!CAMELLIA:!AES128");
        SSL_CTX_set_ciphersuites(ctx_server, "TLS_CHACHA20_POLY1305_SHA256:TLS_AES_256_GCM_SHA384");
        SSL_CTX_set_options(ctx_server, SSL_OP_CIPHER_SERVER_PREFERENCE);
        SSL_CTX_set_security_level(ctx_server, 2);
        ASSERT_EQ(SSL_CTX_use_certificate(ctx_server, chain.leaf), 1);
        ASSERT_EQ(SSL_CTX_add1_chain_cert(ctx_server, chain.ca), 1);
        ASSERT_EQ(SSL_CTX_use_PrivateKey(ctx_server, chain.key), 1);
        tls.lock.create(false, true);
        staging.assign(4096, 0);
        tls.p_recv = staging.data();
        tls.p_recv_size = staging.size();
        tls.so = pair.server;
        sessions_freed = 0;
        transport_services.send = bent_send;
        transport_services.recv = bent_recv;
    }

    void TearDown() override {
        transport_services = transport_services_default;
        on_send = nullptr;
        on_recv = nullptr;
        tls.close();
        SSL_CTX_free(ctx_server);
        ctx_server = nullptr;
    }

    // attach_session, marking the session so that its free is counted.
    void attach() {
        ASSERT_EQ(tls.attach_session(), 0);
        SSL_set_ex_data(tls.ssl.load(), freed_index, &tls);
    }
};

TEST_F(Transport, RawConnectionUsesTheSocketOnly) {
    tls.last_tls_error = 77;
    ASSERT_EQ(::send(pair.client, "GET ", 4, 0), 4);
    char buf[16] = {};
    EXPECT_EQ(tls.recv(buf, sizeof(buf)), 4);
    EXPECT_STREQ(buf, "GET ");
    EXPECT_EQ(tls.send("OK\r\n", 4), 4);
    char back[8] = {};
    EXPECT_EQ(::recv(pair.client, back, sizeof(back), 0), 4);
    EXPECT_STREQ(back, "OK\r\n");
    EXPECT_EQ(tls.refs.load(), 0);
    EXPECT_EQ(tls.last_tls_error, 77);

    // The peer's close is a receive of 0.
    shutdown(pair.client, SD_SEND);
    EXPECT_EQ(tls.recv(buf, sizeof(buf)), 0);

    // Dropped: the socket is shut and a late send fails on INVALID_SOCKET.
    tls.drop_session();
    EXPECT_EQ(tls.so.load(), INVALID_SOCKET);
    EXPECT_EQ(::recv(pair.client, back, sizeof(back), 0), 0);
    EXPECT_EQ(tls.send("OK\r\n", 4), -1);
    EXPECT_EQ(tls.last_send_error, WSAENOTSOCK);
    EXPECT_EQ(tls.recv(buf, sizeof(buf)), -1);
    EXPECT_EQ(tls.last_recv_error, WSAENOTSOCK);
    tls.drop_session();  // nothing left to do
    EXPECT_EQ(tls.last_tls_error, 77);
}

TEST_F(Transport, WithoutSessionAcceptFails) {
    EXPECT_EQ(tls.accept_tls(), -1);
    EXPECT_EQ(tls.last_tls_error, -1);
    EXPECT_EQ(tls.refs.load(), 0);
}

TEST_F(Transport, AttachWithoutServerContextLeavesNoSession) {
    SSL_CTX *ctx = ctx_server;
    ctx_server = nullptr;
    EXPECT_EQ(tls.attach_session(), -1);
    ctx_server = ctx;
    EXPECT_EQ(tls.ssl.load(), nullptr);
    EXPECT_EQ(tls.rbio, nullptr);
    EXPECT_EQ(tls.wbio, nullptr);
    EXPECT_EQ(tls.refs.load(), 0);
}

TEST_F(Transport, AcceptWithoutStagingBufferPrintsAndFails) {
    attach();
    tls.p_recv = nullptr;
    int rc = 0;
    EXPECT_EQ(fixtures::captured(stdout, [&] { rc = tls.accept_tls(); }), "p_recv or p_recv_size not set\n");
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(tls.refs.load(), 1);
    tls.drop_session();
    EXPECT_EQ(sessions_freed.load(), 1);
    EXPECT_EQ(tls.refs.load(), 0);
}

struct session_case {
    const char *name;
    int version;         // the one protocol version the client offers
    size_t staging;      // p_recv_size: smaller than the server's flight in all but the first
};

class TlsSession : public Transport, public testing::WithParamInterface<session_case> {};

// The whole exchange of one connection: handshake, request, a send of several
// chunks arriving whole and in order, close_notify, drop.
TEST_P(TlsSession, HandshakeExchangeAndCloseNotify) {
    const session_case &c = GetParam();
    const std::string big = pattern(500000);
    staging.assign(c.staging, 0);
    tls.p_recv = staging.data();
    tls.p_recv_size = staging.size();

    std::atomic<bool> connected{false}, got_all{false}, closed{false};
    std::thread peer([&] {
        tls_client client(pair.client, c.version);
        connected = client.connect();
        if (!connected) return;
        client.write("GET / HTTP/1.1\r\n\r\n");
        got_all = client.read(big.size()) == big;
        closed = SSL_shutdown(client.ssl) >= 0;
    });

    attach();
    EXPECT_EQ(tls.refs.load(), 1);
    EXPECT_EQ(tls.accept_tls(), 0);
    EXPECT_EQ(tls.refs.load(), 1);
    EXPECT_EQ(SSL_version(tls.ssl.load()), c.version);
    // Finished already: no receive, so this returns at once.
    EXPECT_EQ(tls.accept_tls(), -1);

    char buf[4096] = {};
    EXPECT_EQ(tls.recv(buf, sizeof(buf) - 1), 18);
    EXPECT_EQ(std::string(buf, 18), "GET / HTTP/1.1\r\n\r\n");
    EXPECT_EQ(tls.send(big.data(), big.size()), 500000);
    EXPECT_EQ(tls.refs.load(), 1);

    EXPECT_EQ(tls.recv(buf, sizeof(buf)), 0);
    EXPECT_EQ(tls.last_tls_error, SSL_ERROR_ZERO_RETURN);
    peer.join();
    EXPECT_TRUE(connected);
    EXPECT_TRUE(got_all);
    EXPECT_TRUE(closed);

    tls.drop_session();
    EXPECT_EQ(tls.refs.load(), 0);
    EXPECT_EQ(sessions_freed.load(), 1);
    EXPECT_EQ(tls.ssl.load(), nullptr);
    EXPECT_EQ(tls.so.load(), INVALID_SOCKET);
    // After the drop, calls take the raw path on no socket.
    EXPECT_EQ(tls.send("x", 1), -1);
    EXPECT_EQ(tls.last_send_error, WSAENOTSOCK);
}

INSTANTIATE_TEST_SUITE_P(Flights, TlsSession,
                         testing::Values(session_case{"tls13", TLS1_3_VERSION, 4096},
                                         session_case{"tls13_small", TLS1_3_VERSION, 256},
                                         session_case{"tls12", TLS1_2_VERSION, 4096},
                                         session_case{"tls12_small", TLS1_2_VERSION, 256}),
                         [](const testing::TestParamInfo<session_case> &i) { return std::string(i.param.name); });

// The pending ciphertext of the write BIO at each transmission of send:
// send queries the write BIO once per transmission.
std::vector<size_t> transmissions;

long on_wbio(BIO *, int oper, const char *argp, size_t, int cmd, long, int ret, size_t *) {
    if (oper == (BIO_CB_CTRL | BIO_CB_RETURN) && cmd == BIO_C_GET_BUF_MEM_PTR && argp) {
        BUF_MEM *bm = *reinterpret_cast<BUF_MEM *const *>(argp);
        if (bm && bm->length) transmissions.push_back(bm->length);
    }
    return ret;
}

// Each SSL_write takes at most 196,608 bytes and is followed by one transmission.
TEST_F(Transport, SendWritesChunksOfAtMost196608Bytes) {
    struct {
        size_t len;
        size_t transmissions;
    } cases[] = {{1, 1}, {196608, 1}, {196609, 2}, {500000, 3}};
    size_t total = 0;
    for (const auto &c : cases) total += c.len;
    const std::string data = pattern(total);
    std::atomic<bool> got_all{false};
    std::thread peer([&] {
        tls_client client(pair.client, TLS1_3_VERSION);
        got_all = client.connect() && client.read(data.size()) == data;
    });
    attach();
    ASSERT_EQ(tls.accept_tls(), 0);
    BIO_set_callback_ex(tls.wbio, on_wbio);
    size_t off = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.len);
        transmissions.clear();
        EXPECT_EQ(tls.send(data.data() + off, c.len), static_cast<int64_t>(c.len));
        EXPECT_EQ(transmissions.size(), c.transmissions);
        // Records add a few hundred bytes of framing; a whole chunk more means a chunk too large.
        for (size_t n : transmissions) EXPECT_LT(n, tls_write_chunk + 4096);
        off += c.len;
    }
    peer.join();
    EXPECT_TRUE(got_all) << "every byte arrives once and in order";
}

TEST_F(Transport, PeerClosingTcpDuringReceive) {
    std::thread peer([&] {
        tls_client client(pair.client, TLS1_3_VERSION);
        if (client.connect()) shutdown(pair.client, SD_BOTH);
    });
    attach();
    EXPECT_EQ(tls.accept_tls(), 0);
    peer.join();
    char buf[256];
    tls.last_recv_dropped = 1;  // as a drop of an earlier connection left it
    EXPECT_EQ(tls.recv(buf, sizeof(buf)), -1);
    EXPECT_EQ(tls.last_tls_error, 0);
    EXPECT_EQ(tls.last_recv_dropped.load(), 0) << "the peer's close is no drop of ours";
    EXPECT_EQ(tls.refs.load(), 1);
}

TEST_F(Transport, FailedHandshakeSendsNoAlert) {
    // Not TLS at all after a plausible start: the handshake step fails at once.
    std::string junk = std::string("\x16\x03\x01\x00\x05", 5) + "junk!";
    ASSERT_EQ(::send(pair.client, junk.data(), static_cast<int>(junk.size()), 0), static_cast<int>(junk.size()));
    attach();
    EXPECT_EQ(tls.accept_tls(), -1);
    EXPECT_NE(tls.last_tls_error, 0);
    EXPECT_NE(tls.last_tls_error, SSL_ERROR_WANT_READ);
    tls.drop_session();
    char buf[64];
    EXPECT_EQ(::recv(pair.client, buf, sizeof(buf), 0), 0) << "only the TCP end reaches the peer";
}

TEST_F(Transport, CountFoundAtZeroRefusesAndStaysZero) {
    attach();
    tls.refs = 0;
    char buf[16];
    EXPECT_EQ(tls.recv(buf, sizeof(buf)), -1);
    EXPECT_EQ(tls.last_tls_error, -1);
    EXPECT_EQ(tls.refs.load(), 0);
    tls.last_tls_error = 0;
    EXPECT_EQ(tls.send("x", 1), -1);
    EXPECT_EQ(tls.last_tls_error, -1);
    EXPECT_EQ(tls.refs.load(), 0);
    EXPECT_EQ(tls.accept_tls(), -1);
    EXPECT_EQ(tls.refs.load(), 0);
    tls.drop_session();
    EXPECT_EQ(tls.refs.load(), 0);
    EXPECT_EQ(sessions_freed.load(), 0) << "nobody may free a session whose count was lost";
    // The next session starts from a count of 1.
    tls.so = socket_pair().server;
    attach();
    EXPECT_EQ(tls.refs.load(), 1);
}

// One thread is inside an operation on the session when the other drops it:
// the operation fails and records that the drop cut it short, its own
// release frees the session exactly once, and drop_session returns only once
// that release is done.
enum class inside { send, recv };

class DropDuring : public Transport, public testing::WithParamInterface<inside> {};

TEST_P(DropDuring, TheHolderFreesTheSession) {
    // Small buffers so that a large send blocks while the peer does not read.
    int small = 4096;
    setsockopt(pair.server, SOL_SOCKET, SO_SNDBUF, reinterpret_cast<const char *>(&small), sizeof(small));
    setsockopt(pair.client, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char *>(&small), sizeof(small));
    std::atomic<bool> release_peer{false};
    std::thread peer([&] {
        tls_client client(pair.client, TLS1_3_VERSION);
        client.connect();
        for (int i = 0; i < 2000 && !release_peer; ++i) Sleep(10);
    });
    attach();
    EXPECT_EQ(tls.accept_tls(), 0);

    const std::string big = pattern(64 << 20);
    const SOCKET server = pair.server;
    std::atomic<int64_t> result{1};
    std::thread holder([&] {
        char buf[256];
        result = GetParam() == inside::send ? tls.send(big.data(), big.size()) : tls.recv(buf, sizeof(buf));
    });
    for (int i = 0; i < 2000 && tls.refs.load() < 2; ++i) Sleep(1);
    EXPECT_EQ(tls.refs.load(), 2);
    Sleep(100);  // let the holder reach its blocking socket call

    tls.drop_session();
    EXPECT_EQ(tls.refs.load(), 0) << "drop_session waits for the holder's release";
    holder.join();
    EXPECT_EQ(sessions_freed.load(), 1);
    EXPECT_LE(result.load(), 0);
    // The socket timeouts only keep a fault from hanging the case: the holder
    // must have been woken by drop_session, not by its timeout.
    if (GetParam() == inside::send) {
        EXPECT_EQ(result.load(), -1);
        EXPECT_NE(tls.last_send_error, WSAETIMEDOUT);
        EXPECT_EQ(tls.last_send_dropped.load(), 1) << "the drop that cut the send short is recorded";
    } else {
        EXPECT_NE(tls.last_recv_error, WSAETIMEDOUT);
        EXPECT_EQ(tls.last_recv_dropped.load(), 1) << "the drop that cut the receive short is recorded";
    }
    // Closed by the time drop_session returns, after the holder has left.
    int type = 0, type_len = sizeof(type);
    EXPECT_EQ(getsockopt(server, SOL_SOCKET, SO_TYPE, reinterpret_cast<char *>(&type), &type_len), SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), WSAENOTSOCK);
    release_peer = true;
    peer.join();
    EXPECT_EQ(sessions_freed.load(), 1);
}

INSTANTIATE_TEST_SUITE_P(Operations, DropDuring, testing::Values(inside::send, inside::recv),
                         [](const testing::TestParamInfo<inside> &i) {
                             return std::string(i.param == inside::send ? "send" : "recv");
                         });

// The reader's and the writer's ends drop the same transport at once.
TEST_F(Transport, ConcurrentDropsTakeSessionAndSocketOnce) {
    tls.drop_session();
    for (int round = 0; round < 50; ++round) {
        SCOPED_TRACE(round);
        socket_pair p;
        tls.so = p.server;
        attach();
        std::atomic<int> ready{0};
        auto end = [&] {
            ready.fetch_add(1);
            for (int i = 0; i < 100000 && ready.load() < 2; ++i) SwitchToThread();
            tls.drop_session();
        };
        std::thread a(end), b(end);
        a.join();
        b.join();
        EXPECT_EQ(sessions_freed.load(), round + 1);
        EXPECT_EQ(tls.refs.load(), 0);
        EXPECT_EQ(tls.so.load(), INVALID_SOCKET);
        char c;
        EXPECT_EQ(::recv(p.client, &c, 1, 0), 0);
    }
}

// Reader and writer on one session at once while the peer keeps asking for
// key updates: every record must leave once and in order, or the peer's
// decryption fails.
TEST_F(Transport, ReaderAndWriterShareTheSession) {
    constexpr int messages = 1000;
    const std::string big = pattern(3 << 20);
    std::atomic<bool> peer_ok{false};
    std::thread peer([&] {
        tls_client client(pair.client, TLS1_3_VERSION);
        if (!client.connect()) return;
        bool ok = true;
        for (int i = 0; i < messages && ok; ++i) {
            if (i % 2 == 0) SSL_key_update(client.ssl, SSL_KEY_UPDATE_REQUESTED);
            ok = client.write("ping\n");
        }
        peer_ok = ok && client.read(big.size()) == big;
        SSL_shutdown(client.ssl);
    });
    attach();
    EXPECT_EQ(tls.accept_tls(), 0);

    std::atomic<int64_t> sent{0};
    std::thread writer([&] {
        int64_t total = 0;
        for (size_t off = 0; off < big.size(); off += 65536) {
            int64_t n = tls.send(big.data() + off, 65536);
            if (n != 65536) break;
            total += n;
        }
        sent = total;
    });
    size_t received = 0;
    char buf[512];
    for (int64_t n; received < messages * 5u && (n = tls.recv(buf, sizeof(buf))) > 0;) received += static_cast<size_t>(n);
    writer.join();
    EXPECT_EQ(received, messages * 5u);
    EXPECT_EQ(sent.load(), static_cast<int64_t>(big.size()));
    EXPECT_EQ(tls.recv(buf, sizeof(buf)), 0);
    peer.join();
    EXPECT_TRUE(peer_ok);
    EXPECT_EQ(tls.refs.load(), 1);
}

// A transport serves the successive connections of its task, all on one thread.
TEST_F(Transport, SuccessiveSessionsStartAfresh) {
    tls.drop_session();
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        socket_pair p;
        tls.so = p.server;
        std::atomic<bool> ok{false};
        std::thread peer([&] {
            tls_client client(p.client, TLS1_3_VERSION);
            ok = client.connect() && client.write("hi") && client.read(2) == "ok";
        });
        attach();
        EXPECT_EQ(tls.last_tls_error, 0);
        // Stale entries in this thread's error queue, as earlier work on it may
        // leave, must not turn a wait for more data into a failure.
        ERR_raise(ERR_LIB_SSL, SSL_R_SHUTDOWN_WHILE_IN_INIT);
        EXPECT_EQ(tls.accept_tls(), 0);
        ERR_raise(ERR_LIB_SSL, SSL_R_SHUTDOWN_WHILE_IN_INIT);
        char buf[8] = {};
        EXPECT_EQ(tls.recv(buf, sizeof(buf)), 2);
        EXPECT_EQ(tls.send("ok", 2), 2);
        peer.join();
        EXPECT_TRUE(ok);
        tls.drop_session();
        EXPECT_EQ(sessions_freed.load(), round + 1);
    }
}

// Calls that reach the transport while drop_session frees the session, here
// from the close_notify that SSL_shutdown writes into the write BIO.
struct during_drop_probe {
    zr_tls_t *tls = nullptr;
    bool called = false;
    int64_t sent = 0, received = 0;
    int send_error = 0, recv_error = 0;
} probe;

const char plain_ack[] = "plaintext ack of the writer";

long on_close_notify(BIO *, int oper, const char *, size_t, int, long, int ret, size_t *) {
    if (oper == BIO_CB_WRITE && probe.tls && !probe.called && !probe.tls->ssl.load()) {
        probe.called = true;
        probe.sent = probe.tls->send(plain_ack, sizeof(plain_ack) - 1);
        probe.send_error = probe.tls->last_send_error;
        char buf[256];
        probe.received = probe.tls->recv(buf, sizeof(buf));
        probe.recv_error = probe.tls->last_recv_error;
    }
    return ret;
}

// While a TLS connection is dropped, a writer's send and a reader's receive
// must not fall back to the raw socket: no plaintext inside the TLS stream,
// no ciphertext taken for frames.
TEST_F(Transport, CallsDuringTheDropOfATlsConnectionFindNoSocket) {
    std::atomic<bool> wrote{false};
    std::thread peer([&] {
        tls_client client(pair.client, TLS1_3_VERSION);
        wrote = client.connect() && client.write("a frame the reader has not read");
    });
    attach();
    ASSERT_EQ(tls.accept_tls(), 0);
    peer.join();
    ASSERT_TRUE(wrote);
    probe = during_drop_probe{&tls};
    BIO_set_callback_ex(tls.wbio, on_close_notify);

    tls.drop_session();
    ASSERT_TRUE(probe.called) << "SSL_shutdown wrote no close_notify";
    EXPECT_EQ(probe.sent, -1);
    EXPECT_EQ(probe.send_error, WSAENOTSOCK);
    EXPECT_EQ(probe.received, -1);
    EXPECT_EQ(probe.recv_error, WSAENOTSOCK);
    EXPECT_EQ(sessions_freed.load(), 1);
    // Everything the peer gets before the end: the session tickets, never the plaintext.
    std::string wire;
    char buf[4096];
    for (int n; (n = ::recv(pair.client, buf, sizeof(buf), 0)) > 0;) wire.append(buf, static_cast<size_t>(n));
    EXPECT_EQ(wire.find(plain_ack), std::string::npos);
}

enum class raw_call { recv, peek, send };

// A raw call has read the socket's value and is about to use it when the
// other thread drops the connection: the value must still name this
// connection's socket, shut down but open, until the call has left.
TEST_F(Transport, RawCallKeepsItsSocketOpenThroughTheDrop) {
    tls.drop_session();
    tls.holder_wait_ms = 60000;  // far beyond this case: only a fault reaches it
    for (raw_call call : {raw_call::recv, raw_call::peek, raw_call::send}) {
        SCOPED_TRACE(call == raw_call::recv ? "recv" : call == raw_call::peek ? "peek" : "send");
        socket_pair p;
        tls.so = p.server;
        std::atomic<bool> inside{false}, dropped{false}, closed_under_call{false};
        auto hold = [&](SOCKET s) {
            inside = true;
            for (DWORD i = 0; i < io_timeout_ms && tls.so.load() != INVALID_SOCKET; ++i) Sleep(1);
            // A drop that does not wait for this call returns meanwhile.
            for (int i = 0; i < 300 && !dropped; ++i) Sleep(1);
            closed_under_call = dropped || !socket_open(s);
        };
        on_recv = [&](SOCKET s, char *buf, int len) {
            hold(s);
            return real_recv(s, buf, len);
        };
        on_send = [&](SOCKET s, const char *buf, int len) {
            hold(s);
            return real_send(s, buf, len);
        };
        std::atomic<int64_t> result{1};
        std::thread caller([&] {
            char buf[16];
            switch (call) {
            case raw_call::recv: result = tls.recv(buf, sizeof(buf)); break;
            case raw_call::peek: result = tls.peek(buf, sizeof(buf)); break;
            case raw_call::send: result = tls.send("ack!", 4); break;
            }
        });
        EXPECT_TRUE(wait_for(inside));
        std::thread dropper([&] {
            tls.drop_session();
            dropped = true;
        });
        caller.join();
        dropper.join();
        EXPECT_FALSE(closed_under_call);
        EXPECT_LE(result.load(), 0) << "the socket was shut down";
        EXPECT_FALSE(socket_open(p.server)) << "closed once the call had left";
        EXPECT_EQ(tls.so_uses.load(), 0);
        on_recv = nullptr;
        on_send = nullptr;
    }
}

// A holder blocked in a socket receive that neither the shutdown nor the
// cancel ends: drop_session gives up waiting and closes the socket, which
// ends the call.
TEST_F(Transport, DropClosesTheSocketUnderACallThatDoesNotWake) {
    tls.drop_session();
    for (bool over_tls : {false, true}) {
        SCOPED_TRACE(over_tls ? "tls" : "raw");
        socket_pair p;
        tls.so = p.server;
        std::thread peer;
        if (over_tls) {
            peer = std::thread([&] { tls_client(p.client, TLS1_3_VERSION).connect(); });
            attach();
            EXPECT_EQ(tls.accept_tls(), 0);
            peer.join();
        }
        std::atomic<bool> inside{false}, dropped{false}, saw_close{false};
        on_recv = [&](SOCKET s, char *, int) {
            inside = true;
            // The call leaves the socket alone until the drop has returned:
            // under Wine, a call on a socket that another thread closes
            // meanwhile can corrupt the wineserver's memory.
            for (DWORD i = 0; i < io_timeout_ms && !dropped; ++i) Sleep(1);
            saw_close = dropped && !socket_open(s);
            WSASetLastError(WSAENOTSOCK);
            return SOCKET_ERROR;
        };
        std::atomic<int64_t> result{1};
        std::thread reader([&] {
            char buf[64];
            result = tls.recv(buf, sizeof(buf));
        });
        EXPECT_TRUE(wait_for(inside));
        tls.drop_session();
        dropped = true;
        reader.join();
        EXPECT_TRUE(saw_close) << "drop_session waited for the blocked call instead of closing under it";
        EXPECT_EQ(result.load(), -1);
        EXPECT_EQ(tls.last_recv_error, WSAENOTSOCK);
        EXPECT_EQ(tls.refs.load(), 0);
        EXPECT_EQ(sessions_freed.load(), over_tls ? 1 : 0) << "the holder's own release frees the session";
        on_recv = nullptr;
    }
}

// The handshake finishes on the server's side, but the flight that finishes
// it for the peer fails to leave: the peer has no connection, so neither has
// the server.
TEST_F(Transport, AcceptFailsWhenItsLastFlightIsNotSent) {
    tls.drop_session();
    for (int version : {TLS1_2_VERSION, TLS1_3_VERSION}) {
        SCOPED_TRACE(version);
        socket_pair p;
        tls.so = p.server;
        std::thread peer([&] { tls_client(p.client, version).connect(); });
        on_send = [&](SOCKET s, const char *buf, int len) {
            if (SSL_is_init_finished(tls.ssl.load())) {
                WSASetLastError(WSAECONNRESET);
                return SOCKET_ERROR;
            }
            return real_send(s, buf, len);
        };
        attach();
        EXPECT_EQ(tls.accept_tls(), -1);
        EXPECT_EQ(tls.last_tls_error, -1);
        EXPECT_EQ(tls.last_send_error, WSAECONNRESET);
        EXPECT_EQ(tls.refs.load(), 1);
        tls.drop_session();  // ends the peer's wait for the flight
        peer.join();
        on_send = nullptr;
    }
}

// Without a spare buffer the pending records could only be sent from the
// write BIO's own memory with the lock held across the socket send: the send
// fails instead, and never sends under the lock.
TEST_F(Transport, SendFailsWhenNoSpareBufferCanBeHad) {
    std::thread peer([&] { tls_client(pair.client, TLS1_3_VERSION).connect(); });
    attach();
    ASSERT_EQ(tls.accept_tls(), 0);
    peer.join();
    std::atomic<int> sends_under_lock{0};
    on_send = [&](SOCKET s, const char *buf, int len) {
        if (!lock_free(tls)) sends_under_lock.fetch_add(1);
        return real_send(s, buf, len);
    };
    transport_services.buf_mem_new = []() -> BUF_MEM * { return nullptr; };
    EXPECT_EQ(tls.send("ack!", 4), -1);
    EXPECT_EQ(tls.last_tls_error, SSL_ERROR_SSL);
    EXPECT_EQ(sends_under_lock.load(), 0);
    EXPECT_EQ(tls.refs.load(), 1);
    EXPECT_TRUE(lock_free(tls)) << "released at exit";
}

// Sockets that take fewer bytes than asked: the rest must follow from where
// the last send stopped, on the raw path and for every TLS flight and record.
TEST_F(Transport, ShortSocketSendsArriveWholeAndInOrder) {
    tls.drop_session();
    const struct {
        const char *name;
        bool over_tls;
        int most;    // bytes one socket send takes at most
        size_t len;  // the message
    } cases[] = {
        {"raw, 1 byte a send", false, 1, 3000},
        {"raw, 1000 bytes a send", false, 1000, 300000},
        {"tls, 1 byte a send", true, 1, 3000},
        {"tls, 1000 bytes a send, two chunks", true, 1000, 300000},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        socket_pair p;
        tls.so = p.server;
        const std::string data = pattern(c.len);
        std::atomic<int> sends_under_lock{0};
        on_send = [&](SOCKET s, const char *buf, int len) {
            if (!lock_free(tls)) sends_under_lock.fetch_add(1);
            return real_send(s, buf, std::min(len, c.most));
        };
        std::atomic<bool> got_all{false};
        std::thread peer([&] {
            if (c.over_tls) {
                tls_client client(p.client, TLS1_3_VERSION);
                got_all = client.connect() && client.read(data.size()) == data;
                return;
            }
            std::string in;
            char buf[65536];
            for (int n; in.size() < data.size() && (n = ::recv(p.client, buf, sizeof(buf), 0)) > 0;)
                in.append(buf, static_cast<size_t>(n));
            got_all = in == data;
        });
        if (c.over_tls) {
            attach();
            EXPECT_EQ(tls.accept_tls(), 0);
        }
        EXPECT_EQ(tls.send(data.data(), data.size()), static_cast<int64_t>(data.size()));
        peer.join();
        EXPECT_TRUE(got_all);
        EXPECT_EQ(sends_under_lock.load(), 0);
        tls.drop_session();
        on_send = nullptr;
    }
}

}  // namespace
