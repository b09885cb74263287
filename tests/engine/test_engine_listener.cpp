// The engine listening on port 47311 with 2 tasks: the options of the
// listening socket that the server run makes. Without a quit event (the
// test's start-up makes none) the run returns right after releasing the
// readers, and leaves the socket to them.
#include "engine/records.h"

#include <gtest/gtest.h>
#include <winsock2.h>
#include <windows.h>

#include <vector>

#include "engine/workers.h"
#include "engine_support.h"
#include "support/capture.h"

namespace {

using namespace engine_test;

constexpr uint32_t active = 2;

int option(SOCKET s, int level, int name) {
    int v = 0, size = sizeof v;  // Wine writes one byte for the flags
    return getsockopt(s, level, name, reinterpret_cast<char *>(&v), &size) == 0 ? v : -1;
}

// Buffers of one receive's size and no delayed small sends: the
// acknowledgements of a connection go out as they are made.
TEST(EngineListener, ListeningSocketHasTheOptionsOfTheConfiguration) {
    ASSERT_EQ(config_builtin.port_local, 47311);
    ZR_SOCKET *engine = construct_engine();
    ASSERT_EQ(engine->config_ok, 1);
    std::vector<HANDLE> threads;
    for (uint32_t i = 0; i < active; ++i) {
        threads.push_back(own_handle(engine->tasks[i].thread_r));
        threads.push_back(own_handle(engine->tasks[i].thread_w));
    }

    int result = 99;
    (void) support::captured(stdout, [&] { result = engine->server(); });
    ASSERT_EQ(result, 0);
    const SOCKET l = so_listen.load();
    ASSERT_NE(l, INVALID_SOCKET);
    const int packet = static_cast<int>(engine->cfg.packet_length_r);
    EXPECT_EQ(packet, 4096);
    struct {
        const char *name;
        int level, option, value;
    } cases[] = {
        {"SO_RCVBUF", SOL_SOCKET, SO_RCVBUF, packet},
        {"SO_SNDBUF", SOL_SOCKET, SO_SNDBUF, packet},
        {"TCP_NODELAY", IPPROTO_TCP, TCP_NODELAY, 1},
        {"SO_REUSEADDR", SOL_SOCKET, SO_REUSEADDR, 1},
    };
    for (const auto &c : cases) EXPECT_EQ(option(l, c.level, c.option), c.value) << c.name;

    // The destruction closes the listening socket, so the readers return.
    bool destroyed = false;
    (void) support::captured(stdout, [&] { destroyed = destroy_engine(engine); });
    ASSERT_TRUE(destroyed);
    for (HANDLE h : threads) {
        EXPECT_TRUE(ended_by_itself(h));
        CloseHandle(h);
    }
    free_storage(engine);
}

}  // namespace
