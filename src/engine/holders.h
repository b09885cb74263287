// Holders for every Windows event and thread the program owns.
//
// A holder whose creation failed, or that was closed, is inert: set does
// nothing, wait returns wait_invalid at once, close again does nothing.
// All-zero storage is the initial, not valid state.
//
// Handle lifetime: another thread may read `handle` just before a close, and a
// thread may be ended (TerminateThread) inside a call and never return. Each
// call that uses the handle takes a use on `users` (the owner's reference while
// valid, plus one per call in flight; taken only while `users` is above zero),
// then writes its thread's name into a free slot of `named`, and clears the slot
// before it gives the use back. Whoever drops the last use closes the handle:
// exactly once, and never while a live thread is inside a call. Once the holder
// is not valid, every close and every call that leaves also drop the use of
// each named thread that has ended, so threads that no longer exist do not keep
// the handle open. (A call that found no free slot, or whose thread was ended
// between taking its use and naming it, keeps its use: the handle then stays.)
#pragma once

#include <windows.h>

#include <atomic>
#include <cstdint>

// Results of zr_event_t::wait; fixed numbers of this program, not system codes.
constexpr int32_t wait_signalled = 0;
constexpr int32_t wait_timeout = 138;
constexpr int32_t wait_invalid = 111;

// The threads inside calls on one holder: each slot holds a thread id and a
// hash of that thread's creation time, 0 when free. At most two threads of the
// program are inside calls on one holder at a time.
struct zr_named_uses_t {
    static constexpr int slots = 3;
    std::atomic<uint64_t> slot[slots]{};
};

struct zr_event_t {
    std::atomic<HANDLE> handle{nullptr};  // the event; null when none
    std::atomic<uint8_t> valid{0};        // 1 from a successful create until close
    std::atomic<uint32_t> users{0};       // owner's reference + calls in flight
    zr_named_uses_t named;                // the threads of the calls in flight

    zr_event_t() = default;
    zr_event_t(const zr_event_t &) = delete;
    zr_event_t &operator=(const zr_event_t &) = delete;
    ~zr_event_t() { close(); }

    // CreateEventW without a name; on failure the holder stays not valid.
    void create(bool manual_reset, bool initially_set);
    void set();
    // 0 when signalled, 138 on time-out, 111 when not valid before or after the
    // wait, otherwise the system error code.
    int32_t wait(DWORD timeout_ms);
    // Waits without a time-out and ignores the outcome: the lock's acquire.
    void acquire();
    // Marks not valid, then sets the event so that a waiter wakes and sees it.
    // Again on a closed holder: only drops the uses of threads that have ended.
    void close();

private:
    int enter();
    void leave(int slot);
    void close_handle();
    void pass_on_close();
};

struct zr_thread_t {
    uint64_t stack_reserve = 0;                       // passed to CreateThread as a reservation
    uint32_t creation_flags = 0;                      // STACK_SIZE_PARAM_IS_A_RESERVATION after start
    SECURITY_ATTRIBUTES *security_attributes = nullptr;
    std::atomic<HANDLE> handle{nullptr};              // the thread; null when none
    uint32_t thread_id = 0;                           // filled in by CreateThread
    uint8_t no_terminate = 0;                         // destruction closes without ending the thread
    std::atomic<uint8_t> valid{0};                    // 1 from a successful start until close
    std::atomic<uint32_t> users{0};                   // owner's reference + calls in flight
    zr_named_uses_t named;                            // the threads of the calls in flight

    zr_thread_t() = default;
    zr_thread_t(const zr_thread_t &) = delete;
    zr_thread_t &operator=(const zr_thread_t &) = delete;
    // Ends a thread that still runs (exit code 1) unless no_terminate, then closes.
    ~zr_thread_t();

    // 0, or the CreateThread or ResumeThread error code; on an error the holder
    // stays not valid and no thread runs.
    uint32_t start(uint64_t reserve, LPTHREAD_START_ROUTINE routine, void *argument);
    // Returns once the thread has ended; does not close.
    void join();
    // A handle of the caller's own on the thread (to wait on, then close),
    // which outlasts the holder's; null when the holder is not valid.
    HANDLE duplicate();
    // Ends the thread with exit code 1 and returns once it has ended.
    void terminate();
    // Closes the handle and clears the holder (once the last use is dropped).
    // Again on a closed holder: only drops the uses of threads that have ended.
    void close();

private:
    int enter();
    void leave(int slot);
    void close_handle();  // and clears the holder
};
