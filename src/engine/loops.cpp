#include "engine/loops.h"

#include <cstdio>
#include <cstring>

#include "engine/records.h"
#include "host/errors.h"
#include "host/lines.h"
#include "input/commands.h"

const uint8_t msg_empy_line[5] = {'O', 'K', '\r', '\n', 0};

namespace {

constexpr size_t ack_length = sizeof(msg_empy_line) - 1;
constexpr uint32_t fast_waits = 500;  // waits that may be shortened after a failed one
constexpr DWORD fast_wait_ms = 4;

}  // namespace

uint32_t read_loop(zr_task_t &t) {
    zr_ws_t &ws = t.ws;
    uint8_t *const base = t.pRAM;
    // One byte stays free after the data for the NUL that decrypt writes.
    const size_t room = static_cast<size_t>(t.packet_length_r) - 1;
    size_t kept = 0;
    int64_t n = 0;
    for (;;) {
        if (kept >= room) {
            n = 0;
            break;
        }
        n = ws.tls.recv(base + kept, static_cast<int>(room - kept));
        if (n <= 0) break;
        size_t total = kept + static_cast<size_t>(n);
        uint8_t *p = base;
        for (;;) {
            // A draft-76 frame is its payload and terminator (the result)
            // plus a start byte; an RFC 6455 frame has a header of 2 or more.
            const int64_t framing = ws.version.load() < 13 ? 1 : 2;
            uint8_t *payload = nullptr;
            const int64_t result = ws.decrypt(p, total, payload);
            if (ws.incomplete) {
                if (p != base) memmove(base, p, total);
                kept = total;
                break;
            }
            if (framing + result > static_cast<int64_t>(total)) {
                line_wprintf(L"ws.decrypt returned size beyond msg_size_read  2 + %llu > %llu\n",
                             static_cast<unsigned long long>(result), static_cast<unsigned long long>(total));
                return 0;
            }
            if (result <= 0) return 0;
            (void) t.exec_msg(reinterpret_cast<char *>(payload), static_cast<uint64_t>(result));
            if (!ws.more) {
                t.wake_writer();
                // After the wake-up, so that the acknowledgement does not wait for it.
                drain_messages();
                kept = 0;
                break;
            }
            line_wprintf(L"^");
            uint8_t *next = payload + result;
            total -= static_cast<size_t>(next - p);
            p = next;
        }
    }

    uint32_t e = static_cast<uint32_t>(WSAGetLastError());
    if (e == 0) e = static_cast<uint32_t>(ws.tls.last_recv_error);
    if (n == 0) return 0;
    if (!t.running.load()) return 0;
    if (e == WSAECONNABORTED || e == WSAECONNRESET) return 0;
    if (e != 0) {
        line_wprintf(L"\n!! recv(%u)\n", t.task_index);
        print_error(e, L"");
        return e;
    }
    if (ws.tls.last_tls_error != 0) line_wprintf(L"\n!! recv(%u)  TLS error %i\n", t.task_index, ws.tls.last_tls_error);
    return 0;
}

uint32_t write_loop(zr_task_t &t, bool woken) {
    uint32_t k = 0;
    for (;;) {
        bool signalled = woken;
        if (!woken) {
            DWORD timeout = INFINITE;
            if (k > 0 && t.ready.load()) {
                --k;
                timeout = fast_wait_ms;
            }
            signalled = t.event_w.wait(timeout) == wait_signalled;
            if (!signalled) k = fast_waits;
        }
        woken = false;
        // Each wake-up is answered once, and only on the connection it was
        // set for: a pass woken by a set whose wake-up an earlier pass took
        // has nothing to answer. A pass without a wake-up names no connection.
        uint32_t answering = 0;
        if (signalled) {
            answering = t.take_wake_up();
            if (answering == 0) continue;
        }
        t.ws.answering = answering;
        if (t.ws.send_msg(msg_empy_line, ack_length) == -1) break;
    }

    uint32_t e = static_cast<uint32_t>(WSAGetLastError());
    if (e == 0) e = static_cast<uint32_t>(t.ws.tls.last_send_error);
    // As the read loop: a task being stopped has its socket closed under it.
    if (!t.running.load()) return 0;
    // The reader ended the connection under a send that the peer did not take.
    if (t.ws.tls.last_send_dropped.load()) return 0;
    // The socket was let go by the reader (shut down, closed, never
    // connected) or reset by the peer.
    switch (e) {
    case WSAEINTR:
    case WSAENOTSOCK:
    case WSAECONNRESET:
    case WSAENOTCONN:
    case WSAESHUTDOWN: return 0;
    case 0:
        if (t.ws.tls.last_tls_error != 0)
            line_wprintf(L"\n!! send(%u)  TLS error %i\n", t.task_index, t.ws.tls.last_tls_error);
        return 0;
    default: return print_error(e, L"ws.send_msg(msg_empy_line, sizeof(msg_empy_line) - 1)");
    }
}
