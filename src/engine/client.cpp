#include <winsock2.h>

#include <cstdio>

#include "engine/loops.h"
#include "engine/records.h"
#include "host/errors.h"
#include "host/lines.h"

namespace {

// Stops every task from `first` on: its reader wakes, finds `running` clear
// and ends without serving.
void stop_from(ZR_SOCKET &engine, uint32_t first) {
    for (uint32_t j = first; j < engine.cfg.connections; ++j) {
        engine.tasks[j].running.store(0);
        engine.tasks[j].event_r.set();
    }
}

}  // namespace

int ZR_SOCKET::client() {
    line_wprintf(L":: connecting to server (%hs:%u)\n", cfg.ip_remote, cfg.port_remote);
    stopping.store(1);

    for (uint32_t i = 0; i < cfg.connections; ++i) {
        SOCKET so = socket(AF_INET, cfg.so_type, cfg.so_protocol);
        if (so == INVALID_SOCKET) {
            print_error(static_cast<uint32_t>(WSAGetLastError()), L"socket(AF_INET, cso_type, cso_protocol)");
            return -1;
        }
        (void) set_socket_options(so);
        (void) set_keepalive(so);
        // A 16-bit port: past 65535 it wraps to 0, and 0 stays 0 (the system chooses).
        addr_local.sin_port = htons(cfg.port_local);
        if (cfg.port_local != 0) ++cfg.port_local;
        if (bind(so, reinterpret_cast<sockaddr *>(&addr_local), sizeof(addr_local)) == SOCKET_ERROR) {
            print_error(static_cast<uint32_t>(WSAGetLastError()),
                        L"\nbind(tasks[i]->so, (sockaddr *) &addr_local, sizeof(addr_local))");
            closesocket(so);
            return -1;
        }
        tasks[i].ws.tls.so.store(so);
    }

    uint32_t stop_at = cfg.connections;
    for (uint32_t i = 0; i < cfg.connections; ++i) {
        zr_task_t &t = tasks[i];
        const int addr_remote_size = sizeof(addr_remote);
        if (connect(t.ws.tls.so.load(), reinterpret_cast<sockaddr *>(&addr_remote), addr_remote_size) == 0) {
            t.working.store(1);
            t.event_r.set();
            continue;
        }
        const int e = WSAGetLastError();
        t.ws.tls.drop_session();
        if (e == 0) {
            line_wprintf(L":: new_client(%u)  failed  %i\n\n", t.task_index, t.ws.tls.last_tls_error);
            stop_at = i;
            break;
        }
        // Without connection lines the task is named at the head of the
        // call text's line, which then goes out in one write with it.
        const wchar_t *const connect_text = L"connect(tasks[i]->so, (sockaddr *) &addr_remote, addr_remote_size)";
        wchar_t quiet_text[96];
        if (!cfg.log_connections)
            swprintf(quiet_text, sizeof quiet_text / sizeof quiet_text[0], L":: connect(%u) %ls", t.task_index,
                     connect_text);
        print_error(static_cast<uint32_t>(e), cfg.log_connections ? connect_text : quiet_text);
        if (e == WSAECONNABORTED) {
            t.running.store(0);
            t.event_r.set();
            continue;
        }
        if (e == WSAECONNREFUSED) {
            stop_at = i;
            break;
        }
        return e;
    }
    stop_from(*this, stop_at);

    for (uint32_t i = 0; i < cfg.connections; ++i) tasks[i].event_w.set();
    for (uint32_t i = 0; i < cfg.connections; ++i) tasks[i].thread_r.join();
    return 0;
}
