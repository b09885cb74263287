// Holds one engine thread at a system call that it makes, so that a test can
// run another thread's steps at exactly that point: each hold replaces the
// test program's import of the call for its lifetime and acts only on the
// thread and the object it is told, passing every other call through.
//
// A hold must outlive every thread that it may hold: a test stops those
// threads before it destroys the hold, or leaks both.
#pragma once

#include <windows.h>

#include <atomic>

#include "engine_support.h"
#include "support/imports.h"

namespace engine_test {

// Where a held thread and the test meet: the thread comes to `stop_here`
// and stays until the test lets it go, or until bound_ms have passed.
struct gate_t {
    HANDLE arrived = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    HANDLE release = CreateEventW(nullptr, TRUE, FALSE, nullptr);

    gate_t() = default;
    gate_t(const gate_t &) = delete;
    gate_t &operator=(const gate_t &) = delete;
    ~gate_t() {
        let_go();
        CloseHandle(arrived);
        CloseHandle(release);
    }
    // On the held thread.
    void stop_here() {
        SetEvent(arrived);
        WaitForSingleObject(release, bound_ms);
    }
    // True once the thread is held.
    bool held() { return WaitForSingleObject(arrived, bound_ms) == WAIT_OBJECT_0; }
    void let_go() { SetEvent(release); }
};

// The waits on one event (WaitForSingleObject), which one thread alone waits
// on: each call is counted as it begins, so the hold is made before that
// thread starts, to count them all. Once armed, the thread is held right
// after the next wait that the event satisfied: the wake-up is taken, and
// nothing after the wait has run yet. With `hold_before` set to n instead,
// it is held as its n-th call begins, before it waits.
struct held_wait_t : gate_t {
    using wait_fn = DWORD(WINAPI *)(HANDLE, DWORD);
    static inline std::atomic<held_wait_t *> current{nullptr};
    static inline wait_fn real = nullptr;

    const HANDLE event;
    std::atomic<int> calls{0};
    std::atomic<bool> armed{false};
    std::atomic<int> hold_before{0};
    support::import_hook<wait_fn> hook;

    explicit held_wait_t(HANDLE e) : event(e), hook("WaitForSingleObject", &wait, &real) { current.store(this); }
    ~held_wait_t() { current.store(nullptr); }
    bool installed() const { return hook.installed(); }
    // True once the thread has begun its n-th call.
    bool began(int n) {
        return eventually([&] { return calls.load() >= n; });
    }

private:
    static DWORD WINAPI wait(HANDLE h, DWORD ms) {
        held_wait_t *c = current.load();
        const bool watched = c && h == c->event;
        if (watched && ++c->calls == c->hold_before.load()) c->stop_here();
        const DWORD r = real(h, ms);
        if (watched && r == WAIT_OBJECT_0 && c->armed.exchange(false)) c->stop_here();
        return r;
    }
};

// The sets of one event (SetEvent) by one thread: that thread is held right
// after its first set of the event, until let go. The thread names itself
// (`waker`) as it starts, before it sets anything.
struct held_set_t : gate_t {
    using set_fn = BOOL(WINAPI *)(HANDLE);
    static inline std::atomic<held_set_t *> current{nullptr};
    static inline set_fn real = nullptr;

    const HANDLE event;
    std::atomic<DWORD> waker{0};
    std::atomic<bool> armed{true};
    support::import_hook<set_fn> hook;

    explicit held_set_t(HANDLE e) : event(e), hook("SetEvent", &set, &real) { current.store(this); }
    ~held_set_t() { current.store(nullptr); }
    bool installed() const { return hook.installed(); }

private:
    static BOOL WINAPI set(HANDLE h) {
        const BOOL r = real(h);
        held_set_t *c = current.load();
        if (c && h == c->event && GetCurrentThreadId() == c->waker.load() && c->armed.exchange(false)) c->stop_here();
        return r;
    }
};

// Takes of one slim lock (AcquireSRWLockExclusive): the thread `held_thread`
// is held before its next take of `held_lock`, until let go; the thread
// `probe_thread` sets `blocked` when it comes to take `probe_lock` while
// another thread holds it (it then waits for it as usual).
struct held_take_t : gate_t {
    using take_fn = void(WINAPI *)(PSRWLOCK);
    static inline std::atomic<held_take_t *> current{nullptr};
    static inline take_fn real = nullptr;

    std::atomic<DWORD> held_thread{0};
    std::atomic<SRWLOCK *> held_lock{nullptr};
    std::atomic<DWORD> probe_thread{0};
    std::atomic<SRWLOCK *> probe_lock{nullptr};
    HANDLE blocked = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    support::import_hook<take_fn> hook;

    held_take_t() : hook("AcquireSRWLockExclusive", &take, &real) { current.store(this); }
    ~held_take_t() {
        current.store(nullptr);
        CloseHandle(blocked);
    }
    bool installed() const { return hook.installed(); }

private:
    static void WINAPI take(PSRWLOCK l) {
        held_take_t *c = current.load();
        const DWORD me = GetCurrentThreadId();
        if (c && l == c->held_lock.load() && me == c->held_thread.load()) {
            c->held_lock.store(nullptr);
            c->stop_here();
        }
        if (c && l == c->probe_lock.load() && me == c->probe_thread.load()) {
            if (TryAcquireSRWLockExclusive(l)) return;
            SetEvent(c->blocked);
        }
        real(l);
    }
};

}  // namespace engine_test
