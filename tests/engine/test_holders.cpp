#include "engine/holders.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace {

bool all_zero(const zr_thread_t &t) {
    return t.stack_reserve == 0 && t.creation_flags == 0 && t.security_attributes == nullptr &&
           t.handle.load() == nullptr && t.thread_id == 0 && t.no_terminate == 0 && t.valid.load() == 0;
}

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

TEST(EventHolder, CloseWakesAWaiterWithInvalid) {
    zr_event_t e;
    e.create(false, false);
    std::atomic<int32_t> rc{-5};
    std::thread waiter([&] { rc = e.wait(INFINITE); });
    Sleep(50);
    e.close();
    waiter.join();
    EXPECT_EQ(rc.load(), wait_invalid);
    EXPECT_EQ(e.handle.load(), nullptr);
    e.close();  // a second close does nothing
    EXPECT_EQ(e.wait(0), wait_invalid);
}

TEST(EventHolder, HandleOutlivesEveryWaitThatReadIt) {
    // Many rounds of close racing with waits: every wait returns and the
    // handle is closed exactly once (a double close would fail below).
    for (int round = 0; round < 200; ++round) {
        zr_event_t e;
        e.create(false, false);
        std::atomic<int> returned{0};
        std::thread a([&] { e.wait(INFINITE); ++returned; });
        std::thread b([&] { e.wait(INFINITE); ++returned; });
        if (round % 2) Sleep(0);
        e.close();
        a.join();
        b.join();
        EXPECT_EQ(returned.load(), 2);
        EXPECT_EQ(e.handle.load(), nullptr);
        EXPECT_EQ(e.users.load(), 0u);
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
    HANDLE h = nullptr;
    DuplicateHandle(GetCurrentProcess(), t.handle.load(), GetCurrentProcess(), &h, 0, FALSE,
                    DUPLICATE_SAME_ACCESS);
    // Ending a thread that is still starting up can leave the loader lock
    // taken (Wine then hangs at process exit), so end it once it blocks.
    ASSERT_EQ(b.entered.wait(10000), wait_signalled);
    Sleep(20);
    t.~zr_thread_t();  // destruction of a blocked thread ends it with code 1
    new (&t) zr_thread_t;
    WaitForSingleObject(h, 5000);
    DWORD code = 0;
    GetExitCodeThread(h, &code);
    EXPECT_EQ(code, 1u);
    CloseHandle(h);
}

TEST(ThreadHolder, RoutineClosingItsOwnHolderLeavesItAllZero) {
    self_closing s;
    s.go.create(false, false);
    ASSERT_EQ(s.thread.start(65536, close_own_holder, &s), 0u);
    HANDLE h = nullptr;
    DuplicateHandle(GetCurrentProcess(), s.thread.handle.load(), GetCurrentProcess(), &h, 0, FALSE,
                    DUPLICATE_SAME_ACCESS);
    s.go.set();
    WaitForSingleObject(h, 5000);
    CloseHandle(h);
    EXPECT_TRUE(all_zero(s.thread));
    s.thread.join();  // nothing to join
    s.thread.close();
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
