// The peer of the client-mode tests: a listener on 127.0.0.1 at the remote
// port that the test program's compiled-in configuration names, and the run
// of the engine's server (which, not listening, runs client mode).
#pragma once

#include <gtest/gtest.h>
#include <winsock2.h>
#include <windows.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "engine/records.h"
#include "engine_support.h"
#include "support/capture.h"

namespace engine_test {

struct peer_t {
    SOCKET listener = INVALID_SOCKET;
    int error = 0;  // of the step that failed

    explicit peer_t(uint16_t port) {
        listener = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
        const int one = 1;
        setsockopt(listener, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char *>(&one), sizeof one);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(port);
        if (bind(listener, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 || listen(listener, 8) != 0) {
            error = WSAGetLastError();
            closesocket(listener);
            listener = INVALID_SOCKET;
        }
    }
    ~peer_t() {
        if (listener != INVALID_SOCKET) closesocket(listener);
    }

    // The next connection, or INVALID_SOCKET when none comes within `ms`.
    SOCKET accept_one(DWORD ms = bound_ms) {
        fd_set r;
        FD_ZERO(&r);
        FD_SET(listener, &r);
        timeval tv{static_cast<long>(ms / 1000), static_cast<long>(ms % 1000) * 1000};
        if (select(0, &r, nullptr, nullptr, &tv) != 1) return INVALID_SOCKET;
        SOCKET s = accept(listener, nullptr, nullptr);
        DWORD t = ms;
        setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char *>(&t), sizeof t);
        return s;
    }
};

// The local port of the engine's end of an accepted connection.
inline uint16_t remote_port(SOCKET s) {
    sockaddr_in a{};
    int size = sizeof a;
    if (getpeername(s, reinterpret_cast<sockaddr *>(&a), &size) != 0) return 0;
    return ntohs(a.sin_port);
}

// True when the connection has ended on the engine's side (the peer reads its end).
inline bool ended(SOCKET s) {
    char c;
    return recv(s, &c, 1, 0) == 0;
}

// True when nothing, not even the end of the connection, is waiting to be read.
inline bool quiet(SOCKET s) {
    fd_set r;
    FD_ZERO(&r);
    FD_SET(s, &r);
    timeval tv{0, 0};
    return select(0, &r, nullptr, nullptr, &tv) == 0;
}

// The server run of a constructed engine while the peer acts on a thread of
// its own. Heap state: a run that hangs leaves it, and the engine, in place.
struct client_run_t {
    ZR_SOCKET *engine;
    std::function<void()> peer;
    client_run_t(ZR_SOCKET *e, std::function<void()> p) : engine(e), peer(std::move(p)) {}
    std::function<void()> at_return;  // when set, runs on the server run's thread as soon as it returns
    int result = 99;
    std::wstring out;                 // line ends as "\n"; ASCII only
    std::vector<std::string> writes;  // each write to standard output, as it reached the file
    bool returned = false;
    bool peer_done = false;

    // Runs both; false when either hangs.
    bool run() {
        writes = support::written(stdout, [this] {
            HANDLE p = CreateThread(
                nullptr, 0,
                [](LPVOID self) -> DWORD {
                    static_cast<client_run_t *>(self)->peer();
                    return 0;
                },
                this, 0, nullptr);
            returned = run_bounded([this] {
                result = engine->server();
                if (at_return) at_return();
            });
            peer_done = p && WaitForSingleObject(p, bound_ms) == WAIT_OBJECT_0;
            if (p) CloseHandle(p);
        });
        std::string bytes;
        for (const std::string &w : writes) bytes += w;
        bytes = support::without_cr(bytes);
        out.assign(bytes.begin(), bytes.end());
        return returned && peer_done;
    }
};

inline std::vector<std::wstring> lines_of(const std::wstring &text) {
    std::vector<std::wstring> lines;
    size_t start = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == L'\n') {
            lines.push_back(text.substr(start, i - start));
            start = i + 1;
        }
    }
    if (start < text.size()) lines.push_back(text.substr(start));
    return lines;
}

}  // namespace engine_test
