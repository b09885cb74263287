#include <winsock2.h>
#include <windows.h>

#include <clocale>
#include <cstdio>
#include <vector>

#include "engine/loops.h"
#include "engine/records.h"
#include "engine/workers.h"
#include "host/console.h"
#include "host/errors.h"
#include "host/lines.h"

std::atomic<SOCKET> so_listen{INVALID_SOCKET};
std::atomic<int32_t> active_connections{0};
std::atomic<uint8_t> stopping{0};

namespace {

[[noreturn]] void fail_thread(uint32_t code, const wchar_t *text) {
    print_error(code, text);
    ExitProcess(code);
}

}  // namespace

ZR_SOCKET::ZR_SOCKET() {
    ram.awe = 0;
    ram.unit = large_page_size(&ram.awe);
    SYSTEM_INFO info{};
    GetSystemInfo(&info);
    ram.granularity = info.dwAllocationGranularity;
    // The tasks were numbered by their constructors, in index order, before this body.

    config_ok = 0;
    if (config() != 0) return;
    config_ok = 1;

    _wsetlocale(LC_ALL, L"bg-BG");

    // The bounded receive size is written back: the socket options read it.
    const zr_division_t division = divide_buffer_memory(cfg.packet_length_r, cfg.so_protocol, cfg.connections, ram.unit);
    cfg.packet_length_r = division.packet_length_r;

    ram.verbose = 1;
    (void) ram.ram_alloc(division.units);
    if (!ram.base) ExitProcess(1);

    listen_mode = cfg.listen;
    stack_size = ram.granularity;
    max_connections = cfg.connections;

    for (uint32_t i = 0; i < cfg.connections; ++i) {
        zr_task_t &t = tasks[i];
        t.log_connections = cfg.log_connections;
        t.print_once = cfg.print_once;
        t.print = cfg.print;
        t.write = cfg.write;
        assign_buffers(t, ram.base, i, division);
        t.running.store(1);
        t.event_r.create(false, false);
        uint32_t code = t.thread_r.start(stack_size, bootstrap_r, &t);
        if (t.write && t.thread_r.valid.load()) {
            t.event_w.create(false, false);
            code = t.thread_w.start(stack_size, bootstrap_w, &t);
        }
        if (!t.thread_r.valid.load() || (t.write && !t.thread_w.valid.load()))
            fail_thread(code, L"CreateThread(NULL, 0, bootstrap_r/w, this, 0, NULL)");
    }
    for (uint32_t i = cfg.connections; i < task_pool_size; ++i) tasks[i].running.store(0);

    event_p.create(false, false);
    const uint32_t code = thread_p.start(stack_size, bootstrap_p, &tasks[0]);
    if (code != 0) fail_thread(code, L"CreateThread(NULL, 0, bootstrap_p, this, 0, NULL)");
}

// A thread of a slot that serves a connection is ended; any other has been
// woken (its events closed, the listening socket closed under a reader
// blocked in accept) and is waited for.
void zr_task_t::stop_thread(zr_thread_t &thread, const wchar_t *terminate_line) {
    if (!thread.valid.load()) return;
    if (working.load()) {
        line_wprintf(terminate_line, task_index);
        thread.terminate();
    } else {
        thread.join();
    }
    thread.close();
}

zr_task_t::~zr_task_t() {
    --task_count;
    running.store(0);
    ready.store(0);
    print = 0;
    write = 0;
    packet_length_r = 0;
    pRAM = nullptr;
    if (task_index == 0) event_p.close();

    // Before `working` is read: with no listening socket and a transport that
    // takes no socket, a reader that was not serving a connection cannot
    // begin one, so the join below waits for no client.
    if (thread_r.valid.load()) close_so_listen();
    ws.tls.retire();
    event_r.close();
    event_w.close();

    stop_thread(thread_r, L":: server_terminate_r(%2u)\n");
    stop_thread(thread_w, L":: server_terminate_w(%2u)\n");
    ws.destroy();
}

// Wine can deadlock ending a process in which a thread was stopped inside a
// socket call (its fd cache lock stays taken), and a reader or writer that
// serves a client is in one most of the time. So before the exit functions
// run, the listening socket and every connection are closed, each slot is
// told to stop, and its threads are waited for: each ends its connection as
// when the peer goes (its fin line is printed), and the process then ends
// with no thread in a socket call.
bool ZR_SOCKET::end_threads() {
    // Handles of its own on the threads: a thread closes its holder just
    // before it returns, and waiting on a closed holder would return early.
    std::vector<HANDLE> threads;
    for (uint32_t i = 0; i < cfg.connections; ++i) {
        for (zr_thread_t *thread : {&tasks[i].thread_r, &tasks[i].thread_w})
            if (HANDLE h = thread->duplicate()) threads.push_back(h);
    }
    close_so_listen();
    for (uint32_t i = 0; i < cfg.connections; ++i) {
        zr_task_t &t = tasks[i];
        t.running.store(0);
        // Retired, not only dropped: a reader that has just taken a
        // connection from accept cannot attach it and wait on its client.
        t.ws.tls.retire();
        t.event_r.close();
        t.event_w.close();
    }
    const ULONGLONG deadline = GetTickCount64() + end_threads_wait_ms;
    bool ended = true;
    for (HANDLE h : threads) {
        const ULONGLONG now = GetTickCount64();
        const DWORD left = now >= deadline ? 0 : static_cast<DWORD>(deadline - now);
        ended = WaitForSingleObject(h, left) == WAIT_OBJECT_0 && ended;
        if (!CloseHandle(h)) (void) GetLastError();
    }
    return ended;
}

int ZR_SOCKET::set_socket_options(SOCKET so) {
    const int v = static_cast<int>(cfg.packet_length_r);
    const int one = 1;
    int rc = 0;
    rc |= setsockopt(so, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char *>(&v), sizeof v);
    rc |= setsockopt(so, SOL_SOCKET, SO_SNDBUF, reinterpret_cast<const char *>(&v), sizeof v);
    rc |= setsockopt(so, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char *>(&one), sizeof one);
    rc |= setsockopt(so, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char *>(&one), sizeof one);
    return rc == 0 ? 0 : -1;
}

int ZR_SOCKET::server() {
    WSADATA wsa_data{};
    const WORD wsa_version_requested = MAKEWORD(2, 2);
    const int started = WSAStartup(wsa_version_requested, &wsa_data);
    if (started != 0) {
        print_error(static_cast<uint32_t>(started), L"WSAStartup(wsa_version_requested, &wsa_data)");
        WSACleanup();
        return started;
    }
    if (wsa_data.wVersion != wsa_version_requested) {
        line_wprintf(L"Version 2.2 of Winsock is required, but not available!\r\n");
        WSACleanup();
        return -1;
    }

    addr_local = sockaddr_in{};
    addr_local.sin_family = AF_INET;
    addr_local.sin_addr.s_addr = cfg.ip_local[0] == 0 ? 0 : inet_addr(cfg.ip_local);
    addr_local.sin_port = htons(cfg.port_local);
    addr_remote = sockaddr_in{};
    addr_remote.sin_family = AF_INET;
    addr_remote.sin_addr.s_addr = inet_addr(cfg.ip_remote);
    addr_remote.sin_port = htons(cfg.port_remote);

    if (!cfg.listen) return client();

    SOCKET so = socket(AF_INET, cfg.so_type, cfg.so_protocol);
    if (so == INVALID_SOCKET) {
        print_error(static_cast<uint32_t>(WSAGetLastError()), L"socket(AF_INET, cso_type, cso_protocol)");
        return -1;
    }
    (void) set_socket_options(so);
    line_wprintf(L":: bind(%hs:%u)  ", cfg.ip_local[0] == 0 ? "0.0.0.0" : cfg.ip_local, cfg.port_local);
    if (bind(so, reinterpret_cast<sockaddr *>(&addr_local), sizeof(addr_local)) == SOCKET_ERROR) {
        print_error(static_cast<uint32_t>(WSAGetLastError()), L"\nbind(so, (sockaddr *) &addr_local, sizeof(addr_local))");
        closesocket(so);
        return -1;
    }
    if (listen(so, cfg.connections) == SOCKET_ERROR) {
        print_error(static_cast<uint32_t>(WSAGetLastError()), L"listen(so, cw_connections)");
        closesocket(so);
        return -1;
    }
    line_wprintf(L"WS%ls  max connections: %u\n:: waiting for client connection...\n\n", tls_enabled ? L" WSS" : L"",
                 cfg.connections);
    so_listen.store(so);
    for (uint32_t i = 0; i < cfg.connections; ++i) tasks[i].event_r.set();
    quit_event.acquire();
    return 0;
}
