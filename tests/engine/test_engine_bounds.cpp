// The engine built with a receive size of 0 (one task): the configuration
// itself carries the bounded size, which the socket options then use.
#include "engine/records.h"

#include <gtest/gtest.h>
#include <winsock2.h>
#include <windows.h>

#include "engine_support.h"

namespace {

using namespace engine_test;

int buffer_option(SOCKET so, int name) {
    int v = -1, size = sizeof v;
    if (getsockopt(so, SOL_SOCKET, name, reinterpret_cast<char *>(&v), &size) != 0) return -1;
    return v;
}

TEST(EngineReceiveSize, ZeroBecomesTheUnitInTheConfigurationAndTheSocketBuffers) {
    winsock_t winsock;
    ASSERT_TRUE(winsock.ok);
    ZR_SOCKET *engine = construct_engine();
    ASSERT_EQ(engine->config_ok, 1);
    const uint64_t unit = engine->ram.unit;
    ASSERT_EQ(unit, large_page_size(nullptr));

    EXPECT_EQ(engine->cfg.packet_length_r, unit);
    zr_task_t &t = engine->tasks[0];
    EXPECT_EQ(t.packet_length_r, unit);
    EXPECT_EQ(t.ws.tls.p_recv_size, unit);
    EXPECT_EQ(t.pRAM, engine->ram.base);
    EXPECT_EQ(t.p_send, t.pRAM + unit);
    EXPECT_EQ(engine->ram.units, 2u);

    // A zero here would ask the system for no socket buffer at all.
    SOCKET so = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    ASSERT_NE(so, INVALID_SOCKET);
    EXPECT_EQ(engine->set_socket_options(so), 0);
    EXPECT_EQ(buffer_option(so, SO_RCVBUF), static_cast<int>(unit));
    EXPECT_EQ(buffer_option(so, SO_SNDBUF), static_cast<int>(unit));
    closesocket(so);

    ASSERT_TRUE(destroy_engine(engine));
    free_storage(engine);
}

}  // namespace
