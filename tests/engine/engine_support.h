// Helpers of the engine tests: an engine in zeroed storage as main builds
// it, waits that end instead of hanging, checks on thread holders, and a
// task's writer on a thread of the test's.
#pragma once

#include <gtest/gtest.h>
#include <winsock2.h>
#include <windows.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <new>
#include <utility>
#include <vector>

#include "engine/records.h"
#include "engine/workers.h"

namespace engine_test {

// Longest a step of a test may take before it counts as hung.
constexpr DWORD bound_ms = 20000;

// Runs `fn` on a thread of its own. False when it has not returned within
// `ms`: the thread is then left running, so whatever it uses must be leaked.
inline bool run_bounded(std::function<void()> fn, DWORD ms = bound_ms) {
    auto *f = new std::function<void()>(std::move(fn));
    HANDLE h = CreateThread(
        nullptr, 0,
        [](LPVOID p) -> DWORD {
            auto *g = static_cast<std::function<void()> *>(p);
            (*g)();
            delete g;
            return 0;
        },
        f, 0, nullptr);
    if (!h) {
        delete f;
        return false;
    }
    const bool done = WaitForSingleObject(h, ms) == WAIT_OBJECT_0;
    CloseHandle(h);
    return done;
}

// Polls `ready` until it holds or `ms` have passed; the result of the last poll.
template <typename F>
bool eventually(F ready, DWORD ms = bound_ms) {
    const ULONGLONG start = GetTickCount64();
    while (!ready()) {
        if (GetTickCount64() - start > ms) return ready();
        Sleep(1);
    }
    return true;
}

// An own handle on a holder's thread, which stays usable after the holder closed its own.
inline HANDLE own_handle(const zr_thread_t &t) {
    HANDLE h = nullptr;
    HANDLE src = t.handle.load();
    if (!src || !DuplicateHandle(GetCurrentProcess(), src, GetCurrentProcess(), &h, 0, FALSE, DUPLICATE_SAME_ACCESS))
        return nullptr;
    return h;
}

// Own handles on every thread that an engine started, by engine. A thread's
// last act is its own holder's close, which clears `valid` first: a join, the
// destruction's too, returns while the thread still writes into its holder,
// in the engine's storage (the idle thread: in the holder the next engine uses).
inline std::map<const ZR_SOCKET *, std::vector<HANDLE>> &engine_threads() {
    static std::map<const ZR_SOCKET *, std::vector<HANDLE>> threads;
    return threads;
}

// The engine on zero-filled storage, as main builds it. The storage outlives
// the engine, so that the holders can be looked at after the destruction.
inline ZR_SOCKET *construct_engine() {
    void *raw = _aligned_malloc(sizeof(ZR_SOCKET), alignof(ZR_SOCKET));
    memset(raw, 0, sizeof(ZR_SOCKET));
    ZR_SOCKET *engine = new (raw) ZR_SOCKET;
    // Every started thread waits for its first event now, so its handle is still open.
    std::vector<HANDLE> &threads = engine_threads()[engine];
    for (const zr_task_t &t : engine->tasks) {
        if (HANDLE h = own_handle(t.thread_r)) threads.push_back(h);
        if (HANDLE h = own_handle(t.thread_w)) threads.push_back(h);
    }
    if (HANDLE h = own_handle(thread_p)) threads.push_back(h);
    return engine;
}

// Destroys the engine in place on another thread: false when that hangs
// (the storage must then be leaked).
inline bool destroy_engine(ZR_SOCKET *engine, DWORD ms = bound_ms) {
    return run_bounded([engine] { engine->~ZR_SOCKET(); }, ms);
}

// Frees the storage once every thread that the engine started has ended. One
// still running after `ms` fails the test, and the storage is then leaked.
inline void free_storage(ZR_SOCKET *engine, DWORD ms = bound_ms) {
    bool ended = true;
    const auto found = engine_threads().find(engine);
    if (found != engine_threads().end()) {
        const ULONGLONG start = GetTickCount64();
        for (HANDLE h : found->second) {
            const ULONGLONG spent = GetTickCount64() - start;
            const DWORD left = spent >= ms ? 0 : static_cast<DWORD>(ms - spent);
            ended = WaitForSingleObject(h, left) == WAIT_OBJECT_0 && ended;
            CloseHandle(h);
        }
        engine_threads().erase(found);
    }
    if (!ended) {
        ADD_FAILURE() << "a thread of the engine still runs after its destruction; its storage is leaked";
        return;
    }
    _aligned_free(engine);
}

// True when the thread has ended with exit code 0, that is returned from its
// routine rather than being terminated (which gives 1).
inline bool ended_by_itself(HANDLE h, DWORD ms = bound_ms) {
    if (!h || WaitForSingleObject(h, ms) != WAIT_OBJECT_0) return false;
    DWORD code = 99;
    return GetExitCodeThread(h, &code) && code == 0;
}

inline bool running_now(const zr_thread_t &t) {
    HANDLE h = t.handle.load();
    return t.valid.load() == 1 && h && WaitForSingleObject(h, 0) == WAIT_TIMEOUT;
}

inline void expect_all_zero(const zr_thread_t &t, const char *what, uint32_t i) {
    EXPECT_EQ(t.stack_reserve, 0u) << what << " " << i;
    EXPECT_EQ(t.creation_flags, 0u) << what << " " << i;
    EXPECT_EQ(t.handle.load(), nullptr) << what << " " << i;
    EXPECT_EQ(t.thread_id, 0u) << what << " " << i;
    EXPECT_EQ(t.valid.load(), 0) << what << " " << i;
}

// A thread that the engine started: a reservation of the allocation granularity.
inline void expect_started(const zr_thread_t &t, const char *what, uint32_t i) {
    EXPECT_TRUE(running_now(t)) << what << " " << i;
    EXPECT_EQ(t.stack_reserve, stack_size) << what << " " << i;
    EXPECT_NE(t.creation_flags & STACK_SIZE_PARAM_IS_A_RESERVATION, 0u) << what << " " << i;
}

// True while thread `id` is inside a call on the holder whose uses are
// `named`: a wait or an acquire that has not returned.
inline bool inside(const zr_named_uses_t &named, DWORD id) {
    for (const auto &slot : named.slot)
        if (static_cast<DWORD>(slot.load()) == id) return true;
    return false;
}

// The writer's worker loop of `task` on a thread of its own.
struct worker_thread_t {
    zr_task_t &task;
    std::atomic<int32_t> result{99};
    HANDLE thread = nullptr;
    DWORD id = 0;
    explicit worker_thread_t(zr_task_t &t) : task(t) {
        thread = CreateThread(
            nullptr, 0,
            [](LPVOID p) -> DWORD {
                auto *w = static_cast<worker_thread_t *>(p);
                w->result = worker_loop(w->task, w->task.event_w, zr_role::writer);
                return 0;
            },
            this, 0, &id);
    }
    // Waiting on its event, in the worker loop or in the write loop.
    bool waiting() {
        return eventually([&] { return inside(task.event_w.named, id); });
    }
    // Stops the loop as the reader's end does, and waits for it.
    bool stopped() {
        task.running.store(0);
        task.ws.connected.store(0);
        task.event_w.close();
        return thread && WaitForSingleObject(thread, bound_ms) == WAIT_OBJECT_0;
    }
    ~worker_thread_t() {
        if (thread) CloseHandle(thread);
    }
};

// A worker loop that does not end still uses its harness and any holds on
// its calls: all are left in place, and the test fails.
template <typename... Used>
void leak(std::unique_ptr<worker_thread_t> &worker, std::unique_ptr<Used> &...used) {
    (void) worker.release();
    ((void) used.release(), ...);
    FAIL() << "the worker loop does not end";
}

// Winsock for the test's own sockets, started before and cleaned up after.
struct winsock_t {
    winsock_t() {
        WSADATA d;
        ok = WSAStartup(MAKEWORD(2, 2), &d) == 0;
    }
    ~winsock_t() { WSACleanup(); }
    bool ok = false;
};

}  // namespace engine_test
