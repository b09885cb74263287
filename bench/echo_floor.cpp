// The floor: the least a server can do per message on this platform, so that
// the load client's figures for quorvex have something to be held against.
//
//   echo_floor [--port N] [--lifetime S]
//
// Thread per connection; the client's upgrade request is answered with one
// fixed 101 reply, then every receive is answered with the frame "OK\r\n".
// It listens on 127.0.0.1 only and ends by itself after `lifetime` seconds
// (default 300).
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

constexpr char reply_101[] =
    "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
    "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n";
constexpr uint8_t ack[6] = {0x81, 0x04, 'O', 'K', '\r', '\n'};
constexpr int receive_size = 4096;  // the same receive size as quorvex's default
constexpr uint64_t message_cap = 100'000'000;  // count bound beside the lifetime

bool send_all(SOCKET so, const void *data, int len) {
    const char *p = static_cast<const char *>(data);
    while (len > 0) {
        int n = send(so, p, len, 0);
        if (n <= 0) return false;
        p += n;
        len -= n;
    }
    return true;
}

DWORD WINAPI serve(LPVOID arg) {
    SOCKET so = reinterpret_cast<SOCKET>(arg);
    char buf[receive_size];
    // The request ends with its blank line; the reply does not depend on it.
    size_t got = 0;
    char request[2048];
    bool whole = false;
    while (!whole && got < sizeof request - 1) {
        int n = recv(so, request + got, static_cast<int>(sizeof request - 1 - got), 0);
        if (n <= 0) break;
        got += static_cast<size_t>(n);
        request[got] = 0;
        whole = strstr(request, "\r\n\r\n") != nullptr;
    }
    if (whole && send_all(so, reply_101, sizeof reply_101 - 1)) {
        for (uint64_t i = 0; i < message_cap; ++i) {
            if (recv(so, buf, sizeof buf, 0) <= 0) break;
            if (!send_all(so, ack, sizeof ack)) break;
        }
    }
    shutdown(so, SD_BOTH);
    closesocket(so);
    return 0;
}

}  // namespace

int main(int argc, char **argv) {
    uint16_t port = 8181;
    double lifetime = 300;
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string a = argv[i];
        if (a == "--port") port = static_cast<uint16_t>(atoi(argv[i + 1]));
        else if (a == "--lifetime") lifetime = atof(argv[i + 1]);
    }
    WSADATA wsa;
    if (WSAStartup(MAKEWORD(2, 2), &wsa) != 0) return 1;
    SOCKET l = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    const int one = 1;
    setsockopt(l, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char *>(&one), sizeof one);
    setsockopt(l, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char *>(&one), sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(l, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || listen(l, SOMAXCONN) != 0) {
        fprintf(stderr, "echo_floor: cannot listen on 127.0.0.1:%u (%d)\n", port, WSAGetLastError());
        return 1;
    }
    printf("echo_floor: listening on 127.0.0.1:%u\n", port);
    fflush(stdout);
    const ULONGLONG end = GetTickCount64() + static_cast<ULONGLONG>(lifetime * 1000);
    while (GetTickCount64() < end) {
        fd_set set;
        FD_ZERO(&set);
        FD_SET(l, &set);
        timeval tv{0, 200000};
        if (select(0, &set, nullptr, nullptr, &tv) != 1) continue;
        SOCKET s = accept(l, nullptr, nullptr);
        if (s == INVALID_SOCKET) continue;
        setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char *>(&one), sizeof one);
        HANDLE t = CreateThread(nullptr, 0, serve, reinterpret_cast<LPVOID>(s), 0, nullptr);
        if (t) CloseHandle(t);
        else closesocket(s);
    }
    closesocket(l);
    // Connection threads still running end with the process.
    return 0;
}
