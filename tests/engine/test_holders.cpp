#include "engine/holders.h"
#include "support/imports.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace {

// Bound on anything that must happen; reached only when the code is wrong.
constexpr DWORD must_happen_ms = 10000;

bool all_zero(const zr_thread_t &t) {
    return t.stack_reserve == 0 && t.creation_flags == 0 && t.security_attributes == nullptr &&
           t.handle.load() == nullptr && t.thread_id == 0 && t.no_terminate == 0 && t.valid.load() == 0;
}

HANDLE duplicate(HANDLE h) {
    HANDLE copy = nullptr;
    DuplicateHandle(GetCurrentProcess(), h, GetCurrentProcess(), &copy, 0, FALSE, DUPLICATE_SAME_ACCESS);
    return copy;
}

// What the holders do with one watched handle, seen through this executable's
// imports of the platform calls they make.
struct probe_state {
    std::atomic<HANDLE> watched{nullptr};
    std::atomic<int> closes{0};           // CloseHandle calls on it
    std::atomic<int> inside{0};           // threads now inside a wait on it
    std::atomic<int> inside_at_close{-1}; // threads inside a wait on it when it was first closed
    HANDLE wait_began = nullptr;          // semaphore: one count per wait on it that begins
    HANDLE never = nullptr;               // an event nobody sets
    std::atomic<bool> park{false};        // a wait on it that returns stays in the holder's call
    std::atomic<bool> fail_resume{false}; // ResumeThread fails with resume_error
    std::atomic<bool> run_first{false};   // a thread not created suspended runs to its end inside CreateThread
    // While run_first or fail_resume: the handle CreateThread returned is the one
    // watched, and a duplicate of it.
    std::atomic<HANDLE> created{nullptr};
} probe;

constexpr DWORD resume_error = ERROR_NOT_ENOUGH_QUOTA;

decltype(&WaitForSingleObject) real_wait;
decltype(&CloseHandle) real_close;
decltype(&CreateThread) real_create;
decltype(&ResumeThread) real_resume;

DWORD WINAPI probed_wait(HANDLE h, DWORD ms) {
    // Once closed, the value may name some other object.
    if (h == nullptr || h != probe.watched.load() || probe.closes.load() != 0) return real_wait(h, ms);
    ++probe.inside;
    ReleaseSemaphore(probe.wait_began, 1, nullptr);
    const DWORD rc = real_wait(h, ms);
    --probe.inside;
    if (probe.park.load()) real_wait(probe.never, INFINITE);
    return rc;
}

BOOL WINAPI probed_close(HANDLE h) {
    if (h != nullptr && h == probe.watched.load() && probe.closes++ == 0) probe.inside_at_close = probe.inside.load();
    return real_close(h);
}

HANDLE WINAPI probed_create(SECURITY_ATTRIBUTES *sa, SIZE_T stack, LPTHREAD_START_ROUTINE routine, void *arg,
                            DWORD flags, DWORD *id) {
    HANDLE h = real_create(sa, stack, routine, arg, flags, id);
    if (!h || !(probe.run_first.load() || probe.fail_resume.load())) return h;
    probe.watched = h;
    HANDLE copy = duplicate(h);
    if (HANDLE old = probe.created.exchange(copy)) real_close(old);
    // The latest start can be: the routine has run to its end before
    // CreateThread returns.
    if (probe.run_first.load() && !(flags & CREATE_SUSPENDED)) real_wait(copy, must_happen_ms);
    return h;
}

DWORD WINAPI probed_resume(HANDLE h) {
    if (!probe.fail_resume.load()) return real_resume(h);
    SetLastError(resume_error);
    return static_cast<DWORD>(-1);
}

class Probed : public ::testing::Test {
protected:
    support::import_hook<decltype(&WaitForSingleObject)> wait_hook{"WaitForSingleObject", probed_wait, &real_wait};
    support::import_hook<decltype(&CloseHandle)> close_hook{"CloseHandle", probed_close, &real_close};
    support::import_hook<decltype(&CreateThread)> create_hook{"CreateThread", probed_create, &real_create};
    support::import_hook<decltype(&ResumeThread)> resume_hook{"ResumeThread", probed_resume, &real_resume};

    void SetUp() override {
        ASSERT_TRUE(wait_hook.installed() && close_hook.installed() && create_hook.installed() &&
                    resume_hook.installed());
        probe.wait_began = CreateSemaphoreW(nullptr, 0, 100, nullptr);
        probe.never = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    }
    void TearDown() override {
        watch(nullptr);
        probe.park = false;
        probe.fail_resume = false;
        probe.run_first = false;
        if (HANDLE old = probe.created.exchange(nullptr)) real_close(old);
        real_close(probe.wait_began);
        real_close(probe.never);
    }

    static void watch(HANDLE h) {
        probe.watched = nullptr;
        probe.closes = 0;
        probe.inside = 0;
        probe.inside_at_close = -1;
        while (real_wait(probe.wait_began, 0) == WAIT_OBJECT_0) {
        }
        probe.watched = h;
    }
    // True once `n` more waits on the watched handle have begun.
    static bool waits_begin(int n) {
        for (int i = 0; i < n; ++i) {
            if (real_wait(probe.wait_began, must_happen_ms) != WAIT_OBJECT_0) return false;
        }
        return true;
    }
};

class EventHolderProbed : public Probed {};
class ThreadHolderProbed : public Probed {};

TEST(EventHolder, NeverCreatedIsInert) {
    zr_event_t e;
    EXPECT_EQ(e.wait(INFINITE), wait_invalid);
    e.set();
    e.acquire();
    e.close();
    EXPECT_EQ(e.valid.load(), 0);
    EXPECT_EQ(e.handle.load(), nullptr);
}

TEST(EventHolder, TimeoutAndSignal) {
    zr_event_t e;
    e.create(false, false);
    ASSERT_EQ(e.valid.load(), 1);
    EXPECT_EQ(e.wait(4), wait_timeout);
    e.set();
    EXPECT_EQ(e.wait(0), wait_signalled);
}

TEST(EventHolder, AutoResetSetTwiceWakesOneWait) {
    zr_event_t e;
    e.create(false, false);
    e.set();
    e.set();
    EXPECT_EQ(e.wait(0), wait_signalled);
    EXPECT_EQ(e.wait(20), wait_timeout);
}

TEST(EventHolder, ManualResetStaysSet) {
    zr_event_t e;
    e.create(true, false);
    e.set();
    EXPECT_EQ(e.wait(0), wait_signalled);
    EXPECT_EQ(e.wait(0), wait_signalled);
}

TEST_F(EventHolderProbed, CloseWakesAWaiterWithInvalidAndASecondCloseDoesNothing) {
    zr_event_t e;
    e.create(false, false);
    watch(e.handle.load());
    std::atomic<int32_t> rc{-5};
    std::thread waiter([&] { rc = e.wait(INFINITE); });
    ASSERT_TRUE(waits_begin(1));
    e.close();
    waiter.join();
    EXPECT_EQ(rc.load(), wait_invalid);
    EXPECT_EQ(e.handle.load(), nullptr);
    e.close();
    EXPECT_EQ(probe.closes.load(), 1);
    EXPECT_EQ(e.wait(0), wait_invalid);
}

struct waiter {
    zr_event_t *event = nullptr;
    bool lock = false;
    std::atomic<int32_t> rc{-5};

    static DWORD WINAPI run(void *arg) {
        auto *w = static_cast<waiter *>(arg);
        if (w->lock) {
            w->event->acquire();
            w->rc = 0;
        } else {
            w->rc = w->event->wait(INFINITE);
        }
        return 0;
    }
};

// Two threads that wait on (or acquire) `e`, and what they need to end.
struct two_waiters {
    waiter w[2];
    HANDLE threads[2] = {nullptr, nullptr};
    HANDLE rescue;  // the same event, still open after any close

    two_waiters(zr_event_t &e, bool lock) : rescue(duplicate(e.handle.load())) {
        for (int i = 0; i < 2; ++i) {
            w[i].event = &e;
            w[i].lock = lock;
            threads[i] = CreateThread(nullptr, 0, waiter::run, &w[i], 0, nullptr);
        }
    }
    // True when both end in time; one left blocked is then set free, so that
    // the test goes on.
    bool both_end() {
        const bool ended = WaitForMultipleObjects(2, threads, TRUE, must_happen_ms) == WAIT_OBJECT_0;
        while (WaitForMultipleObjects(2, threads, TRUE, 10) == WAIT_TIMEOUT) SetEvent(rescue);
        return ended;
    }
    ~two_waiters() {
        for (HANDLE t : threads) CloseHandle(t);
        CloseHandle(rescue);
    }
};

// A close while two threads are blocked on the holder releases both, and the
// handle is closed once, after both waits have returned. For the lock these are
// a task's reader and writer, blocked while someone else holds it.
TEST_F(EventHolderProbed, CloseUnderTwoBlockedWaitersReleasesBothAndClosesOnceAfterThem) {
    const struct {
        const char *what;
        bool lock;
    } rows[] = {
        {"wait on an event nobody sets", false},
        {"acquire of a lock someone holds", true},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.what);
        zr_event_t e;
        e.create(false, row.lock);
        if (row.lock) e.acquire();
        watch(e.handle.load());
        two_waiters waiters(e, row.lock);
        EXPECT_TRUE(waits_begin(2));
        // Neither can return before the close; meanwhile both reach the system's wait.
        EXPECT_EQ(WaitForMultipleObjects(2, waiters.threads, FALSE, 50), static_cast<DWORD>(WAIT_TIMEOUT));

        e.close();
        EXPECT_TRUE(waiters.both_end()) << "a waiter was still blocked after the close";
        EXPECT_EQ(probe.closes.load(), 1) << "the handle must be closed exactly once";
        EXPECT_EQ(probe.inside_at_close.load(), 0) << "closed while a wait was using it";
        EXPECT_EQ(e.handle.load(), nullptr);
        EXPECT_EQ(e.users.load(), 0u);
        if (!row.lock) {
            EXPECT_EQ(waiters.w[0].rc.load(), wait_invalid);
            EXPECT_EQ(waiters.w[1].rc.load(), wait_invalid);
        }
        watch(nullptr);
    }
}

TEST_F(EventHolderProbed, HandleOutlivesEveryWaitThatReadIt) {
    // Closes racing with waits that may or may not have begun: every wait
    // returns 111, and the handle is closed once, with no wait inside.
    for (int round = 0; round < 200; ++round) {
        SCOPED_TRACE(testing::Message() << "round " << round);
        zr_event_t e;
        e.create(false, false);
        watch(e.handle.load());
        two_waiters waiters(e, false);
        if (round % 2) Sleep(0);
        e.close();
        ASSERT_TRUE(waiters.both_end()) << "a waiter was still blocked after the close";
        ASSERT_EQ(probe.closes.load(), 1);
        ASSERT_EQ(probe.inside_at_close.load(), 0);
        ASSERT_EQ(e.handle.load(), nullptr);
        ASSERT_EQ(e.users.load(), 0u);
        ASSERT_EQ(waiters.w[0].rc.load(), wait_invalid);
        ASSERT_EQ(waiters.w[1].rc.load(), wait_invalid);
        watch(nullptr);
    }
}

TEST(EventHolder, BinaryLock) {
    zr_event_t lock;
    lock.create(false, true);
    lock.acquire();  // free: returns at once
    std::atomic<bool> got{false};
    std::thread other([&] { lock.acquire(); got = true; });
    Sleep(50);
    EXPECT_FALSE(got.load());
    lock.set();
    other.join();
    EXPECT_TRUE(got.load());
    lock.close();
    lock.acquire();  // not valid: excludes nothing
    lock.acquire();
}

enum class holder_call { wait, acquire, join };

struct inside_call {
    holder_call call;
    zr_event_t *event;
    zr_thread_t *thread;
};

DWORD WINAPI make_the_call(void *arg) {
    auto *c = static_cast<inside_call *>(arg);
    switch (c->call) {
    case holder_call::wait: c->event->wait(INFINITE); break;
    case holder_call::acquire: c->event->acquire(); break;
    case holder_call::join: c->thread->join(); break;
    }
    return 0;
}

DWORD WINAPI runs_until_set(void *arg) {
    WaitForSingleObject(static_cast<HANDLE>(arg), INFINITE);
    return 0;
}

// A thread ended inside a call never returns from it; its use must not keep
// the handle open. As at exit (the idle thread's holder destroyed while the
// thread waits, then its event closed) and in task destruction (events closed,
// then the threads that were woken ended before they returned, then the
// holders destroyed).
TEST_F(ThreadHolderProbed, ThreadEndedInsideACallDoesNotKeepTheHandleOpen) {
    const struct {
        const char *what;
        holder_call call;
        bool close_first;
    } rows[] = {
        {"ended in wait, then closed", holder_call::wait, false},
        {"ended in acquire, then closed", holder_call::acquire, false},
        {"ended in join, then closed", holder_call::join, false},
        {"closed, ended before wait returned, closed again", holder_call::wait, true},
        {"closed, ended before acquire returned, closed again", holder_call::acquire, true},
        {"closed, ended in join, closed again", holder_call::join, true},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.what);
        const bool join = row.call == holder_call::join;
        zr_event_t event;  // nobody sets it: for acquire, a lock someone holds
        event.create(false, false);
        const HANDLE release = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        zr_thread_t joined;  // runs until released
        if (join) {
            ASSERT_EQ(joined.start(65536, runs_until_set, release), 0u);
        }
        const HANDLE joined_copy = join ? duplicate(joined.handle.load()) : nullptr;
        watch(join ? joined.handle.load() : event.handle.load());
        probe.park = true;  // a woken waiter stays inside its call until it is ended

        inside_call c{row.call, &event, &joined};
        zr_thread_t caller;
        ASSERT_EQ(caller.start(65536, make_the_call, &c), 0u);
        ASSERT_TRUE(waits_begin(1));
        auto close_target = [&] { join ? joined.close() : event.close(); };

        if (row.close_first) {
            close_target();
            caller.terminate();
        } else {
            caller.terminate();
            caller.close();  // as at exit: the thread's holder goes first
        }
        close_target();
        EXPECT_EQ(probe.closes.load(), 1) << "the handle must be closed exactly once";
        EXPECT_EQ(join ? joined.handle.load() : event.handle.load(), nullptr);
        EXPECT_EQ(join ? joined.users.load() : event.users.load(), 0u);

        probe.park = false;
        watch(nullptr);
        caller.close();
        SetEvent(release);
        if (join) {
            EXPECT_EQ(WaitForSingleObject(joined_copy, must_happen_ms), WAIT_OBJECT_0);
            CloseHandle(joined_copy);
        }
        CloseHandle(release);
    }
}

// The last live caller to leave a closed holder drops the use of a caller that
// was ended inside its call: no second close is needed.
TEST_F(EventHolderProbed, LastCallerToLeaveDropsTheUseOfAnEndedOne) {
    zr_event_t event;
    event.create(true, false);  // manual reset: the close wakes both callers
    watch(event.handle.load());
    probe.park = true;
    inside_call c{holder_call::wait, &event, nullptr};
    zr_thread_t callers[2];
    for (zr_thread_t &t : callers) ASSERT_EQ(t.start(65536, make_the_call, &c), 0u);
    ASSERT_TRUE(waits_begin(2));
    const HANDLE survivor = duplicate(callers[0].handle.load());

    event.close();
    callers[1].terminate();
    EXPECT_EQ(probe.closes.load(), 0) << "closed while a live caller was inside";
    probe.park = false;
    SetEvent(probe.never);
    ASSERT_EQ(WaitForSingleObject(survivor, must_happen_ms), WAIT_OBJECT_0);
    EXPECT_EQ(probe.closes.load(), 1) << "the handle must be closed exactly once";
    EXPECT_EQ(event.handle.load(), nullptr);
    EXPECT_EQ(event.users.load(), 0u);
    CloseHandle(survivor);
}

struct blocker {
    zr_event_t entered;  // set once the routine is in its own code
    zr_event_t never;
};

DWORD WINAPI block_forever(void *arg) {
    auto *b = static_cast<blocker *>(arg);
    b->entered.set();
    b->never.wait(INFINITE);
    return 0;
}

struct self_closing {
    zr_thread_t thread;
    zr_event_t go;
};

DWORD WINAPI close_own_holder(void *arg) {
    auto *s = static_cast<self_closing *>(arg);
    s->go.wait(INFINITE);
    s->thread.close();
    return 0;
}

DWORD WINAPI close_own_holder_at_once(void *arg) {
    static_cast<zr_thread_t *>(arg)->close();
    return 0;
}

DWORD WINAPI mark_ran(void *arg) {
    static_cast<std::atomic<bool> *>(arg)->store(true);
    return 0;
}

TEST(ThreadHolder, StartSetsTheReservationFlag) {
    blocker b;
    b.entered.create(false, false);
    b.never.create(false, false);
    zr_thread_t t;
    ASSERT_EQ(t.start(65536, block_forever, &b), 0u);
    EXPECT_EQ(t.creation_flags, static_cast<uint32_t>(STACK_SIZE_PARAM_IS_A_RESERVATION));
    EXPECT_EQ(t.stack_reserve, 65536u);
    EXPECT_NE(t.thread_id, 0u);
    EXPECT_EQ(t.valid.load(), 1);
    HANDLE h = duplicate(t.handle.load());
    // Ending a thread that is still starting up can leave the loader lock
    // taken (Wine then hangs at process exit), so end it once it blocks.
    ASSERT_EQ(b.entered.wait(must_happen_ms), wait_signalled);
    Sleep(20);
    t.~zr_thread_t();  // destruction of a blocked thread ends it with code 1
    new (&t) zr_thread_t;
    WaitForSingleObject(h, must_happen_ms);
    DWORD code = 0;
    GetExitCodeThread(h, &code);
    EXPECT_EQ(code, 1u);
    CloseHandle(h);
}

// No gate holds the routine back: it closes its holder as soon as it runs,
// here even before CreateThread has returned to start.
TEST_F(ThreadHolderProbed, RoutineClosingItsOwnHolderAtOnceLeavesItAllZero) {
    probe.run_first = true;
    zr_thread_t t;
    ASSERT_EQ(t.start(65536, close_own_holder_at_once, &t), 0u);
    ASSERT_NE(probe.created.load(), nullptr);
    ASSERT_EQ(WaitForSingleObject(probe.created.load(), must_happen_ms), WAIT_OBJECT_0);
    EXPECT_TRUE(all_zero(t));
    EXPECT_EQ(probe.closes.load(), 1) << "the handle must be closed exactly once";
    t.close();
    EXPECT_EQ(probe.closes.load(), 1);
}

TEST_F(ThreadHolderProbed, ThreadThatCannotBeResumedIsNotStarted) {
    probe.fail_resume = true;
    std::atomic<bool> ran{false};
    zr_thread_t t;
    EXPECT_EQ(t.start(65536, mark_ran, &ran), resume_error);
    EXPECT_EQ(t.valid.load(), 0);
    EXPECT_EQ(t.handle.load(), nullptr);
    EXPECT_EQ(t.thread_id, 0u);
    EXPECT_EQ(t.users.load(), 0u);
    ASSERT_NE(probe.created.load(), nullptr);
    EXPECT_EQ(WaitForSingleObject(probe.created.load(), must_happen_ms), WAIT_OBJECT_0) << "the thread was left";
    EXPECT_EQ(probe.closes.load(), 1) << "its handle must be closed once";
    EXPECT_FALSE(ran.load());
    t.close();
    EXPECT_EQ(probe.closes.load(), 1);
}

TEST(ThreadHolder, FailedStartReturnsTheCodeAndStaysNotValid) {
    zr_thread_t t;
    blocker never;
    // No address space can hold this stack.
    uint32_t code = t.start(uint64_t{1} << 50, block_forever, &never);
    EXPECT_NE(code, 0u);
    EXPECT_EQ(t.valid.load(), 0);
    EXPECT_EQ(t.handle.load(), nullptr);
    EXPECT_EQ(t.creation_flags, static_cast<uint32_t>(STACK_SIZE_PARAM_IS_A_RESERVATION));
    t.join();  // inert
    t.close();
}

TEST(ThreadHolder, JoinWhileTheThreadClosesItsOwnHolder) {
    for (int round = 0; round < 100; ++round) {
        self_closing s;
        s.go.create(false, false);
        ASSERT_EQ(s.thread.start(65536, close_own_holder, &s), 0u);
        std::thread joiner([&] { s.thread.join(); });
        if (round % 2) Sleep(1);
        s.go.set();
        joiner.join();
        // The joiner may have taken the last use; either way the holder ends clear.
        EXPECT_TRUE(all_zero(s.thread));
        EXPECT_EQ(s.thread.users.load(), 0u);
    }
}

TEST(ThreadHolder, NotValidHolderIsInert) {
    zr_thread_t t;
    t.join();
    t.terminate();
    t.close();
    EXPECT_TRUE(all_zero(t));
}

}  // namespace
