// The engine's thread routines, in the shipped configuration (32 tasks that
// listen, with writers), when a task's writer event cannot be made.
#include "engine/workers.h"

#include <gtest/gtest.h>
#include <winsock2.h>
#include <windows.h>

#include <vector>

#include "engine/records.h"
#include "engine_support.h"
#include "support/capture.h"
#include "support/imports.h"

namespace {

using namespace engine_test;

constexpr uint32_t active = 32;

// During the construction, on the constructing thread: the second event made
// automatic-reset and not signalled fails. The first is task 0's event_r,
// the second its event_w (the locks of the tasks are made signalled).
DWORD constructing_thread = 0;
int plain_events = 0;
decltype(&CreateEventW) real_create_event = nullptr;

HANDLE WINAPI failing_create_event(LPSECURITY_ATTRIBUTES sa, BOOL manual, BOOL initial, LPCWSTR name) {
    if (GetCurrentThreadId() == constructing_thread && !manual && !initial && ++plain_events == 2) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    return real_create_event(sa, manual, initial, name);
}

// Every thread that the construction starts, an own handle each, so that
// none can end and close its holder before the test holds on to it.
struct started_t {
    LPTHREAD_START_ROUTINE routine;
    void *argument;
    HANDLE handle;
};
std::vector<started_t> started;
decltype(&CreateThread) real_create_thread = nullptr;

HANDLE WINAPI recorded_create_thread(LPSECURITY_ATTRIBUTES sa, SIZE_T stack, LPTHREAD_START_ROUTINE routine,
                                     LPVOID argument, DWORD flags, LPDWORD id) {
    HANDLE h = real_create_thread(sa, stack, routine, argument, flags, id);
    HANDLE own = nullptr;
    if (h) DuplicateHandle(GetCurrentProcess(), h, GetCurrentProcess(), &own, 0, FALSE, DUPLICATE_SAME_ACCESS);
    if (GetCurrentThreadId() == constructing_thread) started.push_back({routine, argument, own});
    return h;
}

HANDLE thread_of(LPTHREAD_START_ROUTINE routine, const zr_task_t &t) {
    for (const started_t &s : started)
        if (s.routine == routine && s.argument == &t) return s.handle;
    return nullptr;
}

// A writer that has no event ends at once, and its end closes its reader's
// start event: the reader ends too, before the server run could release it,
// so that the task never accepts connections that nobody would acknowledge.
TEST(WorkerThreads, WriterWithoutItsEventEndsItsTaskBeforeItServes) {
    ZR_SOCKET *engine = nullptr;
    plain_events = 0;
    started.clear();
    {
        support::import_hook<decltype(&CreateEventW)> events("CreateEventW", failing_create_event, &real_create_event);
        support::import_hook<decltype(&CreateThread)> threads("CreateThread", recorded_create_thread,
                                                              &real_create_thread);
        ASSERT_TRUE(events.installed() && threads.installed());
        constructing_thread = GetCurrentThreadId();
        (void) support::captured(stdout, [&] { engine = construct_engine(); });
        constructing_thread = 0;
    }
    ASSERT_EQ(engine->config_ok, 1);
    ASSERT_EQ(listen_mode, 1);
    zr_task_t &t = engine->tasks[0];
    ASSERT_EQ(t.event_w.valid.load(), 0) << "the failed event is task 0's event_w";
    ASSERT_EQ(engine->tasks[1].event_w.valid.load(), 1);

    HANDLE writer = thread_of(bootstrap_w, t), reader = thread_of(bootstrap_r, t);
    ASSERT_TRUE(writer && reader);
    ASSERT_TRUE(ended_by_itself(writer)) << "the writer ends at once";
    // The writer's last steps came before its return.
    ASSERT_EQ(t.event_r.valid.load(), 0) << "the writer's end closes the reader's start event";
    EXPECT_TRUE(ended_by_itself(reader));
    EXPECT_EQ(t.running.load(), 0);
    EXPECT_EQ(stopping.load(), 0) << "the reader never ran the accept loop";
    for (uint32_t i = 1; i < active; ++i) {
        EXPECT_TRUE(running_now(engine->tasks[i].thread_r)) << i;
        EXPECT_EQ(engine->tasks[i].event_r.valid.load(), 1) << i;
    }

    ASSERT_TRUE(destroy_engine(engine));
    for (const started_t &s : started) {
        EXPECT_TRUE(ended_by_itself(s.handle));
        CloseHandle(s.handle);
    }
    free_storage(engine);
}

}  // namespace
