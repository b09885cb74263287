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

}  // namespace support
