// A real TCP connection on the loopback, for tests that need a peer socket.
// Winsock must already be started by the test (WSAStartup).
#pragma once

#include <winsock2.h>
#include <windows.h>

namespace support {

// Both ends of one TCP connection on 127.0.0.1, at a port the system picks.
// `server` is usually handed to the code under test, which closes it; the
// destructor closes `client` only.
struct socket_pair {
    SOCKET server = INVALID_SOCKET;  // the accepted end
    SOCKET client = INVALID_SOCKET;  // the end that connected
    bool ok = false;                 // both ends are connected
    int error = 0;                   // WSAGetLastError of the step that failed

    socket_pair() {
        SOCKET listener = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = 0;
        int size = sizeof addr;
        if (bind(listener, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 || listen(listener, 1) != 0 ||
            getsockname(listener, reinterpret_cast<sockaddr *>(&addr), &size) != 0) {
            error = WSAGetLastError();
            closesocket(listener);
            return;
        }
        client = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
        if (connect(client, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
            error = WSAGetLastError();
            closesocket(listener);
            return;
        }
        server = accept(listener, nullptr, nullptr);
        if (server == INVALID_SOCKET) error = WSAGetLastError();
        closesocket(listener);
        ok = server != INVALID_SOCKET;
    }
    ~socket_pair() {
        if (client != INVALID_SOCKET) closesocket(client);
    }
    socket_pair(const socket_pair &) = delete;
    socket_pair &operator=(const socket_pair &) = delete;
};

// One blocking send (`receive` false) or receive on `s` as Wine makes it: an
// overlapped call and a wait for its end. `queued` is set once the call
// waits in the system for the peer, so that a test knows it blocks there;
// cancelled then by another thread (CancelIoEx), it fails with 995 as the
// blocking call does. The result and last error are those of send or recv.
inline int blocking_call(SOCKET s, char *buf, int len, bool receive, HANDLE queued) {
    WSABUF b{static_cast<ULONG>(len), buf};
    WSAOVERLAPPED ov{};
    ov.hEvent = WSACreateEvent();
    DWORD done = 0, flags = 0;
    int rc = receive ? WSARecv(s, &b, 1, &done, &flags, &ov, nullptr) : WSASend(s, &b, 1, &done, 0, &ov, nullptr);
    int e = rc == SOCKET_ERROR ? WSAGetLastError() : 0;
    if (e == WSA_IO_PENDING) {
        SetEvent(queued);
        e = WSAGetOverlappedResult(s, &ov, &done, TRUE, &flags) ? 0 : WSAGetLastError();
    }
    WSACloseEvent(ov.hEvent);
    if (e != 0) {
        WSASetLastError(e);
        return SOCKET_ERROR;
    }
    return static_cast<int>(done);
}

// Sends from `s` until the system takes no more; true when it is full, so
// that the next send on it blocks until the peer reads.
inline bool fill_send_buffer(SOCKET s) {
    u_long on = 1, off = 0;
    if (ioctlsocket(s, FIONBIO, &on) != 0) return false;
    static const char chunk[65536] = {};
    bool full = false;
    for (int i = 0; i < 4096; ++i) {
        if (send(s, chunk, sizeof chunk, 0) == SOCKET_ERROR) {
            full = WSAGetLastError() == WSAEWOULDBLOCK;
            break;
        }
    }
    return ioctlsocket(s, FIONBIO, &off) == 0 && full;
}

}  // namespace support
