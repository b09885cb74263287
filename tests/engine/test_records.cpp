/*
 * Checks the state in which task and engine records start, and how one memory block is divided
 * among the tasks. The expect_ helpers compare a record field by field and are used both on a lone
 * task and on tasks inside an engine. The division tests first check the computed sizes, then hand
 * real memory to assign_buffers and verify where each task's two halves lie.
 */
#include "engine/records.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <cstring>
#include <memory>

#include "support/crypt.h"

namespace {

constexpr uint64_t two_mb = 2097152;

// A free lock is an automatic-reset event that is signalled: one wait takes
// it, the next times out until it is set again.
void expect_free_auto_reset_lock(zr_event_t &lock) {
    ASSERT_EQ(lock.valid.load(), 1);
    EXPECT_EQ(lock.wait(0), wait_signalled);
    EXPECT_EQ(lock.wait(0), wait_timeout);
    lock.set();
    EXPECT_EQ(lock.wait(0), wait_signalled);
    // Leaves the lock free again, so the helper can be used on a record without changing its
    // state.
    lock.set();
}

// An event that was not created has both a cleared flag and a null handle; checking one alone
// would miss a leaked handle.
void expect_not_valid(const zr_event_t &e) {
    EXPECT_EQ(e.valid.load(), 0);
    EXPECT_EQ(e.handle.load(), nullptr);
}

void expect_all_zero(const zr_thread_t &t) {
    EXPECT_EQ(t.stack_reserve, 0u);
    EXPECT_EQ(t.creation_flags, 0u);
    EXPECT_EQ(t.security_attributes, nullptr);
    EXPECT_EQ(t.handle.load(), nullptr);
    EXPECT_EQ(t.thread_id, 0u);
    EXPECT_EQ(t.no_terminate, 0);
    EXPECT_EQ(t.valid.load(), 0);
}

// Takes the task by non-const reference because checking the locks waits on them and sets them
// again. Several initial values are not zero, among them the multipliers, print_handshake, the
// utf8 fields and the socket, so a record that is merely zero-filled does not pass.
void expect_initial(zr_task_t &t) {
    const zr_input_t &in = t.input;
    EXPECT_EQ(in.last_window, nullptr);
    EXPECT_EQ(in.h_div, 64);
    EXPECT_EQ(in.v_div, 64);
    EXPECT_EQ(in.h_mult, 64);
    EXPECT_EQ(in.v_mult, 64);
    EXPECT_EQ(in.h_acc, 0);
    EXPECT_EQ(in.v_acc, 0);
    EXPECT_EQ(in.h_threshold, 0);
    EXPECT_EQ(in.v_threshold, 0);
    EXPECT_EQ(in.no_foreground, 0);
    EXPECT_EQ(in.h_modifier_vk, 0);
    EXPECT_EQ(in.zoom_vk, VK_CONTROL);

    expect_not_valid(t.event_r);
    expect_not_valid(t.event_w);

    support::expect_released(t.ws.crypt);

    zr_ws_t &ws = t.ws;
    EXPECT_EQ(ws.saved_byte, 0);
    expect_free_auto_reset_lock(ws.send_lock);
    EXPECT_EQ(ws.print_handshake, 1);
    EXPECT_EQ(ws.connected, 0);
    EXPECT_EQ(ws.incomplete, 0);
    EXPECT_EQ(ws.more, 0);
    EXPECT_EQ(ws.fragmented, 0);
    EXPECT_EQ(ws.utf8_opcode, 1);
    EXPECT_EQ(ws.utf8_need, 3);
    EXPECT_EQ(ws.utf8_first, 1);
    EXPECT_EQ(ws.version, 0u);
    EXPECT_EQ(ws.send_size, 0u);
    EXPECT_EQ(ws.p_send, nullptr);

    zr_tls_t &tls = t.ws.tls;
    EXPECT_EQ(tls.ssl.load(), nullptr);
    EXPECT_EQ(tls.refs.load(), 0);
    expect_free_auto_reset_lock(tls.lock);
    EXPECT_EQ(tls.rbio, nullptr);
    EXPECT_EQ(tls.wbio, nullptr);
    EXPECT_EQ(tls.so.load(), INVALID_SOCKET);
    EXPECT_EQ(tls.last_recv_error, 0);
    EXPECT_EQ(tls.last_send_error, 0);
    EXPECT_EQ(tls.last_tls_error, 0);
    EXPECT_EQ(tls.p_recv, nullptr);
    EXPECT_EQ(tls.p_recv_size, 0u);

    EXPECT_EQ(t.working, 0);
    EXPECT_EQ(t.ready, 0);
    EXPECT_EQ(t.running, 0);
    expect_all_zero(t.thread_r);
    expect_all_zero(t.thread_w);
    EXPECT_EQ(t.packet_length_r, 0u);
    EXPECT_EQ(t.log_connections, 0);
    EXPECT_EQ(t.print_once, 0);
    EXPECT_EQ(t.print, 0);
    EXPECT_EQ(t.write, 0);
    EXPECT_EQ(t.pRAM, nullptr);
    EXPECT_EQ(t.p_send, nullptr);
}

TEST(TaskRecord, ConstructorGivesTheInitialValues) {
    zr_task_t task;
    expect_initial(task);
    // The two locks are two distinct events.
    EXPECT_NE(task.ws.send_lock.handle.load(), task.ws.tls.lock.handle.load());
}

// This program's compiled-in configuration names no port, so construction
// stops after the configuration: the records exist and nothing else does.
TEST(TaskRecord, EngineNumbersItsTasksInOrder) {
    // task_count goes on counting for the whole process, and tasks built by other tests advance
    // it, so indices are compared relative to its value here.
    uint32_t before = task_count;
    // Kept on the heap because the record contains all 1024 tasks.
    auto engine = std::make_unique<ZR_SOCKET>();
    EXPECT_EQ(task_count, before + 1024);
    for (uint32_t i = 0; i < task_pool_size; ++i) ASSERT_EQ(engine->tasks[i].task_index, before + i) << i;
    // The first and the last task stand for the whole array.
    expect_initial(engine->tasks[0]);
    expect_initial(engine->tasks[1023]);
    EXPECT_EQ(engine->config_ok, 0);
    EXPECT_EQ(engine->ram.base, nullptr);
    EXPECT_EQ(engine->ram.unit, large_page_size(nullptr));
    EXPECT_EQ(listen_mode, 0);
    EXPECT_EQ(max_connections, 0);
    sockaddr_in zero{};
    EXPECT_EQ(memcmp(&engine->addr_local, &zero, sizeof zero), 0);
    EXPECT_EQ(memcmp(&engine->addr_remote, &zero, sizeof zero), 0);
}

TEST(TaskRecord, GlobalsStartAtZero) {
    EXPECT_EQ(listen_mode, 0);
    EXPECT_EQ(stack_size, 0u);
    EXPECT_EQ(max_connections, 0);
}

// The forwarder works on the task's own input state and print switch.
TEST(TaskRecord, ExecMsgUsesTheTasksSwitches) {
    zr_task_t task;
    // Both switches start at 1, so the 0 found in `print` afterwards must come from the call.
    task.print = 1;
    task.print_once = 1;
    char text[] = "nothing";
    // 7 is the length of the word without its terminating zero. The text must come back
    // unmodified.
    EXPECT_EQ(task.exec_msg(text, 7), -1);  // no blank after the word
    EXPECT_EQ(task.print, 0);
    EXPECT_STREQ(text, "nothing");
}

TEST(BufferDivision, SizesFollowTheReceiveSizeProtocolAndCount) {
    // The receive size is first replaced by the unit if it is 0 or larger than the unit; protocol
    // 17 then caps it at 65112. A half is that size rounded up to 4096, a stride is two halves,
    // and the units are the strides of all connections rounded up. For 70000 with protocol 6 the
    // half is 73728 and the stride 147456; 32 strides take 4718592 bytes, or 2.25 units, so 3.
    struct {
        const char *name;
        uint64_t packet_length_r;
        int32_t so_protocol;
        uint32_t connections;
        uint64_t unit;
        uint64_t bounded, half, stride, units;
    } cases[] = {
        {"built-in", 4096, 6, 32, two_mb, 4096, 4096, 8192, 1},
        {"5000", 5000, 6, 32, two_mb, 5000, 8192, 16384, 1},
        {"4097", 4097, 6, 32, two_mb, 4097, 8192, 16384, 1},
        {"0 becomes the unit", 0, 6, 32, two_mb, two_mb, two_mb, 2 * two_mb, 64},
        {"3,000,000 bounded to the unit", 3000000, 6, 32, two_mb, two_mb, two_mb, 2 * two_mb, 64},
        {"0 with a 4 MB unit", 0, 6, 1, 2 * two_mb, 2 * two_mb, 2 * two_mb, 4 * two_mb, 2},
        {"protocol 17 caps 70,000", 70000, 17, 32, two_mb, 65112, 65536, 131072, 2},
        {"protocol 17 keeps 65,112", 65112, 17, 32, two_mb, 65112, 65536, 131072, 2},
        {"protocol 17 caps 0 after the unit", 0, 17, 32, two_mb, 65112, 65536, 131072, 2},
        {"protocol 6 does not cap 70,000", 70000, 6, 32, two_mb, 70000, 73728, 147456, 3},
        {"1024 connections", 4096, 6, 1024, two_mb, 4096, 4096, 8192, 4},
        {"3 connections", 4096, 6, 3, two_mb, 4096, 4096, 8192, 1},
        {"256 connections fill one unit exactly", 4096, 6, 256, two_mb, 4096, 4096, 8192, 1},
        {"257 connections need two", 4096, 6, 257, two_mb, 4096, 4096, 8192, 2},
    };
    for (const auto &c : cases) {
        zr_division_t d = divide_buffer_memory(c.packet_length_r, c.so_protocol, c.connections, c.unit);
        EXPECT_EQ(d.packet_length_r, c.bounded) << c.name;
        EXPECT_EQ(d.half, c.half) << c.name;
        EXPECT_EQ(d.stride, c.stride) << c.name;
        EXPECT_EQ(d.units, c.units) << c.name;
    }
}

// Every active task gets two page-aligned halves inside the block, in index
// order and without gaps or overlap.
TEST(BufferDivision, TasksGetConsecutiveHalvesInsideTheBlock) {
    // 4096 already fills whole pages, while 5000 has to be rounded up to 8192, so the second pass
    // shows that a half can be larger than the receive size.
    for (uint64_t packet : {4096ull, 5000ull}) {
        const uint32_t connections = 32;
        zr_division_t d = divide_buffer_memory(packet, 6, connections, two_mb);
        uint64_t total = d.units * two_mb;
        // VirtualAlloc returns a page-aligned address, so the alignment checks below depend only
        // on the division.
        auto *base = static_cast<uint8_t *>(VirtualAlloc(nullptr, total, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE));
        ASSERT_NE(base, nullptr);
        auto tasks = std::make_unique<zr_task_t[]>(connections);
        for (uint32_t i = 0; i < connections; ++i) assign_buffers(tasks[i], base, i, d);
        for (uint32_t i = 0; i < connections; ++i) {
            const zr_task_t &t = tasks[i];
            EXPECT_EQ(t.pRAM, base + i * d.stride) << i;
            EXPECT_EQ(t.p_send, t.pRAM + d.half) << i;
            EXPECT_EQ(reinterpret_cast<uintptr_t>(t.pRAM) % 4096, 0u) << i;
            EXPECT_EQ(reinterpret_cast<uintptr_t>(t.p_send) % 4096, 0u) << i;
            EXPECT_EQ(t.ws.tls.p_recv, t.pRAM) << i;
            // The transport stages at most what one receive asks for, not the half.
            EXPECT_EQ(t.ws.tls.p_recv_size, packet) << i;
            EXPECT_EQ(t.packet_length_r, packet) << i;
            if (i + 1 < connections) {
                // The end of one task's second half is the start of the next task's first half,
                // which rules out both gaps and overlap.
                EXPECT_EQ(t.p_send + d.half, tasks[i + 1].pRAM) << i;
            }
        }
        // Whole units usually leave room at the end, so this is an upper bound: 32 strides of 8192
        // bytes use 262144 of 2097152.
        EXPECT_LE(tasks[connections - 1].p_send + d.half, base + total);
        VirtualFree(base, 0, MEM_RELEASE);
    }
}

}  // namespace
