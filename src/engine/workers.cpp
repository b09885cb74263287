#include "engine/workers.h"

#include <cstdio>
#include <cstdlib>

#include "engine/loops.h"
#include "engine/records.h"
#include "engine/services.h"
#include "engine/statics.h"
#include "host/lines.h"

namespace {
// Destroyed by the exit functions that register_idle_destructors registers.
zr_static_t<zr_event_t> event_p_store;
zr_static_t<zr_thread_t> thread_p_store;
}  // namespace
zr_event_t &event_p = event_p_store.value;
zr_thread_t &thread_p = thread_p_store.value;

namespace {

// The holders' own destructors: the event is closed; the idle thread is
// ended (exit code 1) if it still runs, then its handle closed.
void destroy_event_p() { event_p.~zr_event_t(); }
void destroy_thread_p() { thread_p.~zr_thread_t(); }

}  // namespace

void register_idle_destructors() {
    atexit(destroy_event_p);
    atexit(destroy_thread_p);
}

DWORD WINAPI bootstrap_r(LPVOID argument) {
    zr_task_t &t = *static_cast<zr_task_t *>(argument);
    if (t.event_r.wait(INFINITE) == wait_signalled) {
        if (listen_mode)
            (void) accept_loop(t);
        else
            (void) worker_loop(t, t.event_r, zr_role::reader);
    }
    t.running.store(0);
    t.event_w.close();
    t.ws.tls.drop_session();
    t.thread_w.join();
    t.thread_r.close();
    return 0;
}

DWORD WINAPI bootstrap_w(LPVOID argument) {
    zr_task_t &t = *static_cast<zr_task_t *>(argument);
    if (listen_mode || t.event_w.wait(INFINITE) == wait_signalled) (void) worker_loop(t, t.event_w, zr_role::writer);
    t.running.store(0);
    t.event_r.close();
    t.ws.tls.drop_session();
    t.thread_w.close();
    return 0;
}

DWORD WINAPI bootstrap_p(LPVOID argument) {
    zr_task_t &t = *static_cast<zr_task_t *>(argument);
    while (event_p.wait(INFINITE) == wait_signalled && t.running.load()) {
    }
    thread_p.close();
    return 0;
}

int32_t worker_loop(zr_task_t &task, zr_event_t &event, zr_role role) {
    // A wake-up taken by this loop's wait is answered by the write loop's
    // first send: it may carry a batch that came in with the handshake's, and
    // a write loop that waited for the next one would leave that batch
    // unacknowledged. So every connection gets one acknowledgement right
    // after its handshake, the first of a task too.
    bool woken = false;
    while (task.running.load()) {
        const bool answer = woken;
        woken = false;
        if (task.working.load() && task.ws.tls.so.load() != INVALID_SOCKET) {
            if (role == zr_role::writer) {
                (void) write_loop(task, answer);
                // Only a connection whose send was really attempted while it
                // was connected is given up: a send refused because the
                // connection had ended, or because the next one was not yet
                // connected, gives up none, and the next one is served.
                AcquireSRWLockExclusive(&task.work_guard);
                const bool attempted_current = task.connection_serial.load() == task.ws.attempted;
                engine_pauses.giving_up(task);
                if (attempted_current) task.working.store(0);
                ReleaseSRWLockExclusive(&task.work_guard);
            } else {
                const int32_t n = active_connections.fetch_add(1) + 1;
                if (task.log_connections)
                    line_wprintf(L":: client_%02u.working  active %02u  %ls\n", task.task_index, n,
                                 task.ws.tls.ssl.load() ? L"TLS" : L"RAW");
                (void) read_loop(task);
                task.ws.tls.drop_session();
                const int32_t m = active_connections.fetch_sub(1) - 1;
                if (task.log_connections) line_wprintf(L":: client_%02u.fin  active %02u\n", task.task_index, m);
                task.working.store(0);
            }
            if (stopping.load()) return 0;
            continue;
        }
        if (event.wait(INFINITE) != wait_signalled) return -1;
        woken = true;
    }
    return 0;
}
