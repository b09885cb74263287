// The engine built from the shipped configuration (32 tasks of 4096 bytes,
// with writers, listening), and its destruction.
#include "engine/records.h"

#include <gtest/gtest.h>
#include <winsock2.h>
#include <windows.h>

#include <functional>
#include <vector>

#include "engine/workers.h"
#include "engine_support.h"
#include "end_support.h"
#include "support/capture.h"

namespace {

using namespace engine_test;

constexpr uint32_t active = 32;


TEST(EngineConstruction, ShippedConfigurationStartsReadersWritersAndTheIdleThread) {
    const uint32_t before = task_count;
    ZR_SOCKET *engine = construct_engine();
    ASSERT_EQ(engine->config_ok, 1);
    EXPECT_EQ(task_count, before + task_pool_size);

    SYSTEM_INFO info{};
    GetSystemInfo(&info);
    EXPECT_EQ(listen_mode, 1);
    EXPECT_EQ(stack_size, info.dwAllocationGranularity);
    EXPECT_EQ(max_connections, active);
    EXPECT_EQ(engine->cfg.packet_length_r, 4096u);
    // 32 strides of 8192 bytes fit in one unit.
    ASSERT_NE(engine->ram.base, nullptr);
    EXPECT_EQ(engine->ram.units, 1u);
    EXPECT_EQ(engine->ram.total, engine->ram.unit);

    uint8_t *const base = engine->ram.base;
    for (uint32_t i = 0; i < active; ++i) {
        zr_task_t &t = engine->tasks[i];
        EXPECT_EQ(t.running.load(), 1) << i;
        EXPECT_EQ(t.working.load(), 0) << i;
        EXPECT_EQ(t.pRAM, base + 8192 * i) << i;
        EXPECT_EQ(t.p_send, t.pRAM + 4096) << i;
        EXPECT_EQ(t.ws.tls.p_recv, t.pRAM) << i;
        EXPECT_EQ(t.ws.tls.p_recv_size, 4096u) << i;
        EXPECT_EQ(t.packet_length_r, 4096u) << i;
        EXPECT_EQ(t.log_connections, 1) << i;
        EXPECT_EQ(t.print, 1) << i;
        EXPECT_EQ(t.print_once, 0) << i;
        EXPECT_EQ(t.write, 1) << i;
        EXPECT_EQ(t.event_r.valid.load(), 1) << i;
        EXPECT_EQ(t.event_w.valid.load(), 1) << i;
        EXPECT_NE(t.event_r.handle.load(), t.event_w.handle.load()) << i;
        expect_started(t.thread_r, "reader", i);
        expect_started(t.thread_w, "writer", i);
    }
    for (uint32_t i = active; i < task_pool_size; ++i) {
        const zr_task_t &t = engine->tasks[i];
        ASSERT_EQ(t.running.load(), 0) << i;
        ASSERT_EQ(t.event_r.valid.load(), 0) << i;
        ASSERT_EQ(t.event_w.valid.load(), 0) << i;
        ASSERT_EQ(t.thread_r.valid.load(), 0) << i;
        ASSERT_EQ(t.thread_w.valid.load(), 0) << i;
        ASSERT_EQ(t.pRAM, nullptr) << i;
        ASSERT_EQ(t.packet_length_r, 0u) << i;
    }
    EXPECT_EQ(event_p.valid.load(), 1);
    expect_started(thread_p, "idle", 0);

    ASSERT_TRUE(destroy_engine(engine));
    free_storage(engine);
}

// Every thread returns by itself (none is terminated), the holders end up
// all zero, the idle thread's event is closed and task_count is back.
TEST(EngineDestruction, EndsEveryThreadOfTheStartedEngine) {
    const uint32_t before = task_count;
    ZR_SOCKET *engine = construct_engine();
    ASSERT_EQ(engine->config_ok, 1);

    std::vector<HANDLE> readers, writers;
    for (uint32_t i = 0; i < active; ++i) {
        readers.push_back(own_handle(engine->tasks[i].thread_r));
        writers.push_back(own_handle(engine->tasks[i].thread_w));
    }
    HANDLE idle = own_handle(thread_p);
    ASSERT_NE(idle, nullptr);

    bool destroyed = false;
    const std::string out = support::captured(stdout, [&] { destroyed = destroy_engine(engine); });
    ASSERT_TRUE(destroyed) << "the destruction hangs";
    EXPECT_EQ(out, "") << "no slot served a connection, so nothing is terminated";

    for (uint32_t i = 0; i < active; ++i) {
        EXPECT_TRUE(ended_by_itself(readers[i])) << "reader " << i;
        EXPECT_TRUE(ended_by_itself(writers[i])) << "writer " << i;
        expect_all_zero(engine->tasks[i].thread_r, "reader", i);
        expect_all_zero(engine->tasks[i].thread_w, "writer", i);
        EXPECT_EQ(engine->tasks[i].event_r.valid.load(), 0) << i;
        EXPECT_EQ(engine->tasks[i].event_w.valid.load(), 0) << i;
    }
    // Nobody joins the idle thread: closing its event lets it return.
    EXPECT_TRUE(ended_by_itself(idle));
    EXPECT_EQ(event_p.valid.load(), 0);
    expect_all_zero(thread_p, "idle", 0);
    EXPECT_EQ(task_count, before);
    EXPECT_EQ(engine->ram.base, nullptr);

    for (HANDLE h : readers) CloseHandle(h);
    for (HANDLE h : writers) CloseHandle(h);
    CloseHandle(idle);
    free_storage(engine);
}

// Readers that the server run has let go wait in accept on the shared
// listening socket; the destruction closes that socket so that they return,
// and no reader reports the failed accept.
TEST(EngineDestruction, ReadersBlockedInAcceptReturn) {
    winsock_t winsock;
    ASSERT_TRUE(winsock.ok);
    ZR_SOCKET *engine = construct_engine();
    ASSERT_EQ(engine->config_ok, 1);

    sockaddr_in addr{};
    SOCKET listener = loopback_listener(addr);
    ASSERT_NE(listener, INVALID_SOCKET);

    std::vector<HANDLE> readers, writers;
    for (uint32_t i = 0; i < active; ++i) {
        readers.push_back(own_handle(engine->tasks[i].thread_r));
        writers.push_back(own_handle(engine->tasks[i].thread_w));
    }
    bool destroyed = false;
    const std::string out = support::captured(stdout, [&] {
        so_listen.store(listener);
        for (uint32_t i = 0; i < active; ++i) engine->tasks[i].event_r.set();
        // Gives the readers time to reach accept; the outcome is the same for one that has not.
        Sleep(200);
        destroyed = destroy_engine(engine);
    });
    ASSERT_TRUE(destroyed) << "a reader stays in accept";
    EXPECT_EQ(out, "");
    EXPECT_EQ(so_listen.load(), INVALID_SOCKET);
    int type = 0, size = sizeof type;
    EXPECT_EQ(getsockopt(listener, SOL_SOCKET, SO_TYPE, reinterpret_cast<char *>(&type), &size), SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), WSAENOTSOCK) << "the listening socket is closed";
    for (uint32_t i = 0; i < active; ++i) {
        EXPECT_TRUE(ended_by_itself(readers[i])) << "reader " << i;
        EXPECT_TRUE(ended_by_itself(writers[i])) << "writer " << i;
        CloseHandle(readers[i]);
        CloseHandle(writers[i]);
    }
    free_storage(engine);
}

// Lets task k's reader alone into accept and connects `client`: the reader
// takes the connection but is held before its first step on it (the test
// holds the task's work guard, which that step takes) while `held` runs.
// False when the connection was not taken.
bool accept_and_hold(ZR_SOCKET *engine, uint32_t k, SOCKET listener, const sockaddr_in &addr, SOCKET client,
                     const std::function<void()> &held) {
    zr_task_t &t = engine->tasks[k];
    AcquireSRWLockExclusive(&t.work_guard);
    so_listen.store(listener);
    t.event_r.set();
    const bool accepted = connect(client, reinterpret_cast<const sockaddr *>(&addr), sizeof addr) == 0 &&
                          eventually([] { return active_connections.load() == 1; });
    if (accepted) held();
    ReleaseSRWLockExclusive(&t.work_guard);
    return accepted;
}

// The client's connection is ended without a byte.
void expect_ended_without_a_byte(SOCKET client) {
    DWORD limit = 5000;
    setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char *>(&limit), sizeof limit);
    char b;
    EXPECT_LE(recv(client, &b, 1, 0), 0);
    closesocket(client);
}

// A reader that has taken a connection from accept, but not yet begun to
// serve it, when the destruction begins: the destruction must not wait on
// that connection's client, which sends nothing. The reader is held between
// its accept and its first step on the connection (which takes the task's
// work guard) until the destruction waits for it.
TEST(EngineDestruction, AConnectionAcceptedAsItBeginsIsNotServed) {
    winsock_t winsock;
    ASSERT_TRUE(winsock.ok);
    ZR_SOCKET *engine = construct_engine();
    ASSERT_EQ(engine->config_ok, 1);

    sockaddr_in addr{};
    SOCKET listener = loopback_listener(addr);
    ASSERT_NE(listener, INVALID_SOCKET);

    constexpr uint32_t k = 5;
    zr_task_t &t = engine->tasks[k];
    HANDLE reader = own_handle(t.thread_r);
    SOCKET client = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    DWORD destroyer_id = 0;
    HANDLE destroyer = nullptr;
    bool accepted = false, joining = false, destroyed = false;
    const std::string out = support::captured(stdout, [&] {
        accepted = accept_and_hold(engine, k, listener, addr, client, [&] {
            destroyer = CreateThread(
                nullptr, 0,
                [](LPVOID p) -> DWORD {
                    static_cast<ZR_SOCKET *>(p)->~ZR_SOCKET();
                    return 0;
                },
                engine, 0, &destroyer_id);
            joining = eventually([&] {
                for (const auto &slot : t.thread_r.named.slot)
                    if (static_cast<DWORD>(slot.load()) == destroyer_id) return true;
                return false;
            });
        });
        destroyed = destroyer && WaitForSingleObject(destroyer, bound_ms) == WAIT_OBJECT_0;
    });
    if (destroyer) CloseHandle(destroyer);
    ASSERT_TRUE(accepted);
    EXPECT_TRUE(joining) << "the destruction waits for the reader, which serves no connection yet";
    if (!destroyed) {
        closesocket(client);
        FAIL() << "the destruction waits for a client that sends nothing";  // the engine is leaked
    }
    EXPECT_TRUE(ended_by_itself(reader));
    CloseHandle(reader);
    expect_ended_without_a_byte(client);
    // Its SYN line and its fin line, and no line of a terminated thread.
    EXPECT_NE(out.find(":: server_05.working  active 01/32"), std::string::npos) << out;
    EXPECT_NE(out.find(":: server_05.fin  active 00/32"), std::string::npos) << out;
    EXPECT_EQ(out.find("terminate"), std::string::npos) << out;
    free_storage(engine);
}

// Before the process ends, every reader and writer ends by itself.
TEST(EngineEnd, EveryReaderAndWriterEndsByItself) { expect_end_threads_ends_every_thread(active); }

// A reader that has taken a connection from accept, but not yet begun to
// serve it, when the end begins: it must not attach that connection and wait
// on its client, which sends nothing. The reader is held between its accept
// and its first step on the connection (which takes the task's work guard)
// until the end has retired the task's transport.
TEST(EngineEnd, AConnectionAcceptedAsTheEndBeginsIsNotServed) {
    winsock_t winsock;
    ASSERT_TRUE(winsock.ok);
    ZR_SOCKET *engine = construct_engine();
    ASSERT_EQ(engine->config_ok, 1);
    sockaddr_in addr{};
    SOCKET listener = loopback_listener(addr);
    ASSERT_NE(listener, INVALID_SOCKET);

    constexpr uint32_t k = 7;
    zr_task_t &t = engine->tasks[k];
    HANDLE reader = own_handle(t.thread_r);
    SOCKET client = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    HANDLE ender = nullptr;
    bool accepted = false, retired = false, returned = false;
    DWORD ended = 0;
    const std::string out = support::captured(stdout, [&] {
        accepted = accept_and_hold(engine, k, listener, addr, client, [&] {
            ender = CreateThread(
                nullptr, 0, [](LPVOID p) -> DWORD { return static_cast<ZR_SOCKET *>(p)->end_threads() ? 1 : 0; },
                engine, 0, nullptr);
            retired = eventually([&] {
                AcquireSRWLockShared(&t.ws.tls.guard);
                const bool r = t.ws.tls.retired;
                ReleaseSRWLockShared(&t.ws.tls.guard);
                return r;
            });
        });
        returned = ender && WaitForSingleObject(ender, bound_ms) == WAIT_OBJECT_0 && GetExitCodeThread(ender, &ended);
    });
    if (ender) CloseHandle(ender);
    ASSERT_TRUE(accepted);
    ASSERT_TRUE(returned);
    EXPECT_TRUE(retired) << "the end leaves the task's transport open to the accepted connection";
    EXPECT_EQ(ended, 1u) << "the end waited for a reader that serves a client who sends nothing";
    EXPECT_TRUE(ended_by_itself(reader, 0));
    CloseHandle(reader);
    expect_ended_without_a_byte(client);
    EXPECT_NE(out.find(":: server_07.fin  active 00/32"), std::string::npos) << out;
    ASSERT_TRUE(destroy_engine(engine));
    free_storage(engine);
}

}  // namespace
