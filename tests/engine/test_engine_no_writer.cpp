// The engine built with `write` 0 and 3 connections: readers and the idle
// thread only.
#include "engine/records.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <vector>

#include "engine/workers.h"
#include "end_support.h"
#include "engine_support.h"

namespace {

using namespace engine_test;

constexpr uint32_t active = 3;

TEST(EngineWithoutWriters, StartsReadersAndTheIdleThreadOnly) {
    const uint32_t before = task_count;
    ZR_SOCKET *engine = construct_engine();
    ASSERT_EQ(engine->config_ok, 1);
    EXPECT_EQ(engine->cfg.write, 0);
    EXPECT_EQ(max_connections, active);
    EXPECT_EQ(engine->ram.units, 1u);

    std::vector<HANDLE> readers;
    for (uint32_t i = 0; i < task_pool_size; ++i) {
        zr_task_t &t = engine->tasks[i];
        EXPECT_EQ(t.write, 0) << i;
        EXPECT_EQ(t.event_w.valid.load(), 0) << i;
        EXPECT_EQ(t.event_w.handle.load(), nullptr) << i;
        expect_all_zero(t.thread_w, "writer", i);
        if (i < active) {
            EXPECT_EQ(t.running.load(), 1) << i;
            EXPECT_EQ(t.event_r.valid.load(), 1) << i;
            expect_started(t.thread_r, "reader", i);
            readers.push_back(own_handle(t.thread_r));
        } else {
            ASSERT_EQ(t.running.load(), 0) << i;
            ASSERT_EQ(t.event_r.valid.load(), 0) << i;
            ASSERT_EQ(t.thread_r.valid.load(), 0) << i;
        }
    }
    expect_started(thread_p, "idle", 0);

    // A reader's end joins a writer that does not exist: that returns at once.
    ASSERT_TRUE(destroy_engine(engine)) << "the destruction hangs";
    for (uint32_t i = 0; i < active; ++i) {
        EXPECT_TRUE(ended_by_itself(readers[i])) << "reader " << i;
        CloseHandle(readers[i]);
    }
    EXPECT_EQ(task_count, before);
    free_storage(engine);
}

// Without writers nothing else drops a serving reader's socket.
TEST(EngineWithoutWritersEnd, EveryReaderEndsByItself) { expect_end_threads_ends_every_thread(active); }

}  // namespace
