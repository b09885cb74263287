#include <winsock2.h>
#include <ws2tcpip.h>

#include <cstdio>
#include <cstring>

#include "engine/loops.h"
#include "engine/records.h"
#include "engine/services.h"
#include "host/errors.h"
#include "host/lines.h"
#include "transport/tls.h"

namespace {

constexpr size_t tls_peek_size = 6;
constexpr size_t get_peek_size = 4;
constexpr uint64_t least_packet_length = 256;
constexpr int handshake_rcvbuf = 64;

// Windows' TCP keep-alive option numbers, which the toolchain's headers lack.
constexpr int tcp_keepidle = 3;    // TCP_KEEPIDLE: seconds idle before the first probe
constexpr int tcp_keepcnt = 16;    // TCP_KEEPCNT: probes before the connection is dropped
constexpr int tcp_keepintvl = 17;  // TCP_KEEPINTVL: seconds between probes

int set_int_option(SOCKET so, int level, int name, int value) {
    return setsockopt(so, level, name, reinterpret_cast<const char *>(&value), sizeof value);
}

// A TLS handshake record (0x16) that carries a ClientHello (0x01); the
// record's version and length are not looked at.
bool is_client_hello(const unsigned char *b, int n) { return n == 6 && b[0] == 0x16 && b[5] == 0x01; }

// Serves the connection attached to the task's transport as far as it gets;
// the caller ends it. `accepted` is the count that its accept made. Every
// call on the socket goes through the transport, so a drop from another
// thread (the writer's end, the task's destruction) never leaves one on a
// socket value that has been closed.
void serve(zr_task_t &t, int32_t accepted) {
    zr_ws_t &ws = t.ws;
    zr_tls_t &tls = ws.tls;

    unsigned char first[tls_peek_size];
    const int peeked = tls.peek(first, static_cast<int>(tls_peek_size));
    if (peeked < 1) tls.last_recv_error = WSAGetLastError();
    if (is_client_hello(first, peeked)) {
        if (!tls_enabled) return;
        if (tls.attach_session() == -1) return;
        if (tls.accept_tls() != 0) return;
    }

    ws.p_send = t.p_send;
    ws.send_size = t.packet_length_r;
    if (!t.pRAM || t.packet_length_r < least_packet_length) return;

    if (!tls.ssl.load()) {
        char get[get_peek_size];
        if (tls.peek(get, static_cast<int>(get_peek_size)) != static_cast<int>(get_peek_size) ||
            memcmp(get, "GET ", get_peek_size) != 0)
            return;
    }

    ws.incomplete = 0;
    ws.more = 0;
    ws.fragmented = 0;
    char c_header_server[ws_reply_size];
    memset(c_header_server, 0, sizeof c_header_server);

    const int64_t n = tls.recv(t.pRAM, static_cast<int>(t.packet_length_r - 1));
    if (n <= 0) {
        // Ended by our own drop (the end of the threads at quit): no news of the peer.
        if (ws.print_handshake && !tls.last_recv_dropped.load()) {
            if (n < 0)
                line_printf("[%i] tls.recv(pRAM, size)\n", WSAGetLastError());
            else
                line_printf("\n[connection closed]");
        }
        return;
    }
    t.pRAM[n] = 0;
    if (ws.print_handshake) print_remote(reinterpret_cast<const char *>(t.pRAM));

    const int64_t c_header_server_size =
        ws.handshake(reinterpret_cast<const char *>(t.pRAM), static_cast<uint64_t>(n), c_header_server);
    if (c_header_server_size <= 0) {
        line_printf("\n\tInvalid or unsupported WebSocket handshake from the client!\n");
        return;
    }
    if (ws.print_handshake) print_remote(c_header_server, ws.version.load() < 13 ? "\n\n" : "");
    if (tls.send(c_header_server, static_cast<size_t>(c_header_server_size)) == -1) {
        line_printf("[%i] tls.send(c_header_server, c_header_server_size)\n", WSAGetLastError());
        return;
    }

    ws.utf8_opcode = 1;
    ws.utf8_need = 3;
    ws.utf8_first = 1;
    ws.open_connection(t.connection_serial.load());
    // Left out when another connection arrived meanwhile and its SYN line came between.
    if (t.log_connections && active_connections.load() == accepted)
        line_wprintf(L"%ls\n", tls.ssl.load() ? L"WSS" : L"WS");

    (void) tls.set_option(SOL_SOCKET, SO_KEEPALIVE, 1);
    (void) tls.set_option(SOL_SOCKET, SO_RCVBUF, handshake_rcvbuf);
    t.ready.store(1);
    t.wake_writer();
    (void) read_loop(t);
}

}  // namespace

void take_connection(zr_task_t &t) {
    AcquireSRWLockExclusive(&t.work_guard);
    // 0 names no connection: a number that wraps to it is skipped.
    if (t.connection_serial.fetch_add(1) + 1 == 0) t.connection_serial.fetch_add(1);
    t.working.store(1);
    ReleaseSRWLockExclusive(&t.work_guard);
}

void end_connection(zr_task_t &t) {
    t.ws.tls.drop_session();
    t.ready.store(0);
    t.working.store(0);
    // After the drop: a send that blocks on the socket has been woken, and
    // the send lock that it holds is free again soon.
    t.ws.close_connection();
}

void close_so_listen() {
    // The exchange gives the socket to one caller only, so it is closed once.
    const SOCKET l = so_listen.exchange(INVALID_SOCKET);
    if (l == INVALID_SOCKET) return;
    ::shutdown(l, SD_BOTH);
    ::closesocket(l);
}

int set_keepalive(SOCKET so) {
    int rc = 0;
    rc |= set_int_option(so, SOL_SOCKET, SO_KEEPALIVE, 1);
    rc |= set_int_option(so, IPPROTO_TCP, tcp_keepidle, 75);
    rc |= set_int_option(so, IPPROTO_TCP, tcp_keepintvl, 75);
    rc |= set_int_option(so, IPPROTO_TCP, tcp_keepcnt, 8);
    return rc == 0 ? 0 : -1;
}

int32_t accept_loop(zr_task_t &t) {
    // Each reader has its own peer address: concurrent accepts never share it.
    sockaddr_in addr_listen{};
    int addr_listen_size = 0;
    for (;;) {
        addr_listen_size = sizeof addr_listen;
        const SOCKET s = engine_services.accept(so_listen.load(), reinterpret_cast<sockaddr *>(&addr_listen), &addr_listen_size);
        if (s == INVALID_SOCKET) {
            const int e = WSAGetLastError();
            // The peer gave up before its connection was taken. Wine reports
            // that as 10057 rather than 10054, and now and then fails a
            // blocking accept with 10035 while many threads wait in it: none
            // of them is a fault of the listening socket.
            if (e == WSAECONNRESET || e == WSAENOTCONN || e == WSAEWOULDBLOCK) continue;
            if (e == WSAEINTR) close_so_listen();
            if (stopping.load()) return -1;
            stopping.store(1);
            t.running.store(0);
            const SOCKET l = so_listen.load();
            if (l != INVALID_SOCKET) {
                line_wprintf(L"!! server %02u  accept(so_listen:%08llx, (sockaddr *) &addr_listen:%08llx, "
                             L"&addr_listen_size:%u)\n",
                             t.task_index, static_cast<unsigned long long>(l),
                             static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(&addr_listen)),
                             static_cast<unsigned>(addr_listen_size));
                print_error(static_cast<uint32_t>(e), nullptr);
            }
            return -1;
        }

        const int32_t n = active_connections.fetch_add(1) + 1;
        take_connection(t);
        if (t.log_connections) {
            const unsigned char *a = reinterpret_cast<const unsigned char *>(&addr_listen.sin_addr);
            line_wprintf(L"\r:: SYN from %u.%u.%u.%u:%u  :: server_%02u.working  active %02u/%02u  \n", a[0], a[1],
                         a[2], a[3], ntohs(addr_listen.sin_port), t.task_index, n, max_connections);
        }
        (void) set_keepalive(s);
        if (t.ws.tls.attach_socket(s)) {
            serve(t, n);
        } else {
            // The task is being destroyed: the connection is not served.
            ::shutdown(s, SD_BOTH);
            ::closesocket(s);
        }

        end_connection(t);
        const int32_t m = active_connections.fetch_sub(1) - 1;
        if (t.log_connections)
            line_wprintf(L":: server_%02u.fin  active %02u/%02u\n", t.task_index, m, max_connections);
    }
}
