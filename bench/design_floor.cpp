// The design floor: the echo floor plus the system calls that quorvex's
// design makes for every message, and nothing else, so that the load
// client's figures split into what the design costs and what quorvex adds.
//
//   design_floor [--port N] [--lifetime S]
//
// Like quorvex, a fixed set of slots, each with a reader thread and a writer
// thread started at start-up, the readers all accepting on the one listening
// socket. A reader answers the upgrade request with the echo floor's fixed
// 101 reply, then for every receive makes the input calls of one absolute
// "touchmove 1,1" (the six metrics, the cursor position, mouse_event), sets
// its writer's auto-reset event and empties its thread's message queue. The
// writer waits on that event, takes the send lock (an auto-reset event,
// signalled when free), sends the frame "OK\r\n" and gives the lock back.
// Frames are not decoded: that costs no system call. It listens on 127.0.0.1
// only and ends by itself after `lifetime` seconds (default 300).
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <atomic>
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
constexpr int receive_size = 4096;             // the same receive size as quorvex's default
constexpr uint64_t message_cap = 100'000'000;  // count bound beside the lifetime
constexpr int dx = 1, dy = 1;                  // the load client's "touchmove 1,1"
constexpr int wrap_margin = 100;

constexpr int slots = 32;  // quorvex's default number of connections

struct slot_t {
    SOCKET listener = INVALID_SOCKET;
    std::atomic<SOCKET> so{INVALID_SOCKET};  // the connection's socket once its 101 reply has gone out
    HANDLE event_w = nullptr;                // auto-reset: set by the reader once per receive
    HANDLE send_lock = nullptr;              // auto-reset, signalled when free
};
slot_t slot[slots];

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

int wrap(int v, int first, int past_last) {
    if (v < first - wrap_margin) v = past_last;
    if (v > past_last + wrap_margin) v = first;
    return v;
}

// The calls of one absolute move by (dx, dy), in quorvex's order.
void touchmove() {
    const int x0 = GetSystemMetrics(SM_XVIRTUALSCREEN);
    const int y0 = GetSystemMetrics(SM_YVIRTUALSCREEN);
    const int right = x0 + GetSystemMetrics(SM_CXVIRTUALSCREEN);
    const int bottom = y0 + GetSystemMetrics(SM_CYVIRTUALSCREEN);
    POINT cursor = {0, 0};
    GetCursorPos(&cursor);
    const int nx = wrap(cursor.x + dx, x0, right);
    const int ny = wrap(cursor.y + dy, y0, bottom);
    const int ax = MulDiv(65536, nx, GetSystemMetrics(SM_CXSCREEN));
    const int ay = MulDiv(65536, ny, GetSystemMetrics(SM_CYSCREEN));
    mouse_event(MOUSEEVENTF_MOVE | MOUSEEVENTF_ABSOLUTE, static_cast<DWORD>(ax), static_cast<DWORD>(ay), 0, 0);
}

// As quorvex's readers, after each receive's wake-up: under Wine the
// pointer's X events queue for a thread that injects input until it reads
// its messages.
void drain_messages() {
    MSG m;
    while (PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE)) {
    }
}

// A wake-up left over from a connection that has ended sends one "OK" on the
// slot's next connection, after its 101 reply; the load client drops it.
DWORD WINAPI write_acks(LPVOID arg) {
    slot_t &c = *static_cast<slot_t *>(arg);
    for (uint64_t i = 0; i < message_cap; ++i) {
        if (WaitForSingleObject(c.event_w, INFINITE) != WAIT_OBJECT_0) break;
        WaitForSingleObject(c.send_lock, INFINITE);
        const SOCKET so = c.so.load();
        if (so != INVALID_SOCKET) (void) send_all(so, ack, sizeof ack);
        SetEvent(c.send_lock);
    }
    return 0;
}

bool read_request(SOCKET so) {
    // The request ends with its blank line; the reply does not depend on it.
    size_t got = 0;
    char request[2048];
    while (got < sizeof request - 1) {
        int n = recv(so, request + got, static_cast<int>(sizeof request - 1 - got), 0);
        if (n <= 0) return false;
        got += static_cast<size_t>(n);
        request[got] = 0;
        if (strstr(request, "\r\n\r\n")) return true;
    }
    return false;
}

DWORD WINAPI read_messages(LPVOID arg) {
    slot_t &c = *static_cast<slot_t *>(arg);
    const int one = 1;
    char buf[receive_size];
    for (;;) {
        const SOCKET s = accept(c.listener, nullptr, nullptr);
        if (s == INVALID_SOCKET) {
            Sleep(10);  // a listener that fails for good keeps failing: no spin
            continue;
        }
        setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char *>(&one), sizeof one);
        if (read_request(s) && send_all(s, reply_101, sizeof reply_101 - 1)) {
            c.so.store(s);
            for (uint64_t i = 0; i < message_cap; ++i) {
                if (recv(s, buf, sizeof buf, 0) <= 0) break;
                touchmove();
                SetEvent(c.event_w);
                drain_messages();
            }
        }
        // Under the send lock, so that the writer never sends on a socket
        // that is being closed or, once its number is reused, on another.
        WaitForSingleObject(c.send_lock, INFINITE);
        c.so.store(INVALID_SOCKET);
        SetEvent(c.send_lock);
        shutdown(s, SD_BOTH);
        closesocket(s);
    }
}

bool start(LPTHREAD_START_ROUTINE routine, slot_t &c) {
    HANDLE t = CreateThread(nullptr, 0, routine, &c, 0, nullptr);
    if (!t) return false;
    CloseHandle(t);
    return true;
}

}  // namespace

int main(int argc, char **argv) {
    uint16_t port = 8182;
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
        fprintf(stderr, "design_floor: cannot listen on 127.0.0.1:%u (%d)\n", port, WSAGetLastError());
        return 1;
    }
    for (slot_t &c : slot) {
        c.listener = l;
        c.event_w = CreateEventW(nullptr, FALSE, FALSE, nullptr);
        c.send_lock = CreateEventW(nullptr, FALSE, TRUE, nullptr);
        if (!c.event_w || !c.send_lock || !start(write_acks, c) || !start(read_messages, c)) {
            fprintf(stderr, "design_floor: cannot start the slots (%lu)\n", GetLastError());
            return 1;
        }
    }
    printf("design_floor: listening on 127.0.0.1:%u\n", port);
    fflush(stdout);
    Sleep(static_cast<DWORD>(lifetime * 1000));
    // The slots' threads end with the process.
    return 0;
}
