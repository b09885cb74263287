// Client mode with 4 connections from local port 65534: the port is 16 bits,
// so after 65535 it wraps to 0, and from 0 on the system chooses each port.
#include "engine/records.h"

#include <gtest/gtest.h>
#include <winsock2.h>
#include <windows.h>

#include <vector>

#include "client_support.h"
#include "engine_support.h"

namespace {

using namespace engine_test;

constexpr uint32_t active = 4;

TEST(ClientMode, LocalPortWrapsToZeroAndStaysThere) {
    winsock_t winsock;
    ASSERT_TRUE(winsock.ok);
    ASSERT_EQ(config_builtin.listen, 0);
    ASSERT_EQ(config_builtin.port_local, 65534);
    peer_t peer(config_builtin.port_remote);
    ASSERT_NE(peer.listener, INVALID_SOCKET) << "remote port " << config_builtin.port_remote << " busy: " << peer.error;
    ZR_SOCKET *engine = construct_engine();
    ASSERT_EQ(engine->config_ok, 1);
    std::vector<HANDLE> threads;
    for (uint32_t i = 0; i < active; ++i) {
        threads.push_back(own_handle(engine->tasks[i].thread_r));
        threads.push_back(own_handle(engine->tasks[i].thread_w));
    }

    // The connects come in task order, so the peer accepts them in that order.
    auto *ports = new std::vector<uint16_t>;
    auto *run = new client_run_t(engine, [ports, &peer] {
        std::vector<SOCKET> conn;
        for (uint32_t i = 0; i < active; ++i) {
            // Well within the run's own bound, so that a connect that never comes shows as such.
            SOCKET s = peer.accept_one(bound_ms / 2);
            if (s == INVALID_SOCKET) break;
            conn.push_back(s);
            ports->push_back(remote_port(s));
        }
        (void) eventually([&] { return active_connections.load() == static_cast<int32_t>(conn.size()); });
        for (SOCKET s : conn) closesocket(s);
    });
    if (!run->run()) FAIL() << "the server run or the peer hangs";  // left in place

    EXPECT_EQ(run->result, 0) << run->out;
    ASSERT_EQ(ports->size(), active) << run->out;
    EXPECT_EQ((*ports)[0], 65534);
    EXPECT_EQ((*ports)[1], 65535);
    // Ports the system chose: neither a port the count would have reached
    // (0, 1, 65535 again) nor the same twice.
    for (uint32_t i = 2; i < active; ++i) {
        EXPECT_GT((*ports)[i], 1) << i;
        EXPECT_LT((*ports)[i], 65534) << i;
    }
    EXPECT_NE((*ports)[2], (*ports)[3]);
    EXPECT_EQ(engine->cfg.port_local, 0);

    for (HANDLE h : threads) {
        EXPECT_TRUE(ended_by_itself(h));
        CloseHandle(h);
    }
    delete run;
    delete ports;
    ASSERT_TRUE(destroy_engine(engine));
    free_storage(engine);
}

}  // namespace
