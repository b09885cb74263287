// Client mode with local port 0: the system chooses each local port.
#include "engine/records.h"

#include <gtest/gtest.h>
#include <winsock2.h>
#include <windows.h>

#include <set>

#include "client_support.h"
#include "engine_support.h"

namespace {

using namespace engine_test;

// The wait for 3 active connections below spells this number out, so the two change together.
constexpr uint32_t active = 3;

TEST(ClientMode, LocalPortZeroLeavesThePortsToTheSystem) {
    winsock_t winsock;
    ASSERT_TRUE(winsock.ok);
    ASSERT_EQ(config_builtin.listen, 0);
    ASSERT_EQ(config_builtin.port_local, 0);
    peer_t peer(config_builtin.port_remote);
    ASSERT_NE(peer.listener, INVALID_SOCKET) << "remote port " << config_builtin.port_remote << " busy: " << peer.error;
    ZR_SOCKET *engine = construct_engine();
    ASSERT_EQ(engine->config_ok, 1);

    // On the heap because a hung run returns from the test early, while its threads may still use
    // them.
    auto *ports = new std::set<uint16_t>;
    auto *run = new client_run_t(engine, [ports, &peer] {
        SOCKET conn[active];
        for (SOCKET &s : conn) {
            s = peer.accept_one();
            // A failed accept goes in as 0, which the count(0) check catches; a repeated port
            // merges, so 50001, 50001, 50002 would give size 2.
            ports->insert(s == INVALID_SOCKET ? 0 : remote_port(s));
        }
        (void) eventually([] { return active_connections.load() == 3; });
        for (SOCKET s : conn) closesocket(s);
    });
    if (!run->run()) FAIL() << "the server run or the peer hangs";  // left in place

    EXPECT_EQ(run->result, 0);
    EXPECT_EQ(ports->size(), active) << "three different ports";
    EXPECT_EQ(ports->count(0), 0u);
    // Zero is not counted up: after one step the second connection would ask for port 1.
    EXPECT_EQ(engine->cfg.port_local, 0);
    EXPECT_EQ(active_connections.load(), 0);
    delete run;
    delete ports;
    // The storage is freed only after a successful destroy.
    ASSERT_TRUE(destroy_engine(engine));
    free_storage(engine);
}

}  // namespace
