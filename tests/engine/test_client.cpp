// Client mode with 3 connections from local port 5000 to a peer of the
// test's own: the engine connects, serves until the peer acts, and its
// server run returns once every connection has ended.
#include "engine/records.h"

#include <gtest/gtest.h>
#include <winsock2.h>
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <set>
#include <vector>

#include "client_support.h"
#include "engine/workers.h"
#include "engine_support.h"
#include "transport/services.h"

namespace {

using namespace engine_test;

constexpr uint32_t active = 3;

// Holds task 0's reader in the receive that ends its connection until the
// server run is inside its join of that reader (the join's use on the
// reader's holder shows it), or has returned without one.
ZR_SOCKET *held_engine = nullptr;
std::atomic<bool> server_returned{false};

int WSAAPI holding_recv(SOCKET s, char *buf, int len, int flags) {
    const int n = transport_services_default.recv(s, buf, len, flags);
    zr_task_t &t = held_engine->tasks[0];
    if (n <= 0 && s == t.ws.tls.so.load())
        (void) eventually([&t] { return t.thread_r.users.load() > 1 || server_returned.load(); });
    return n;
}

// The count in task i's one line of the given form ("working" or "fin"):
// -1 when it has no such line, -2 when it has several.
int count_in(const std::vector<std::wstring> &lines, const wchar_t *kind, uint32_t i) {
    int found = -1;
    for (unsigned n = 0; n <= active; ++n) {
        const std::wstring expected = wcscmp(kind, L"working") == 0
                                          ? support::format(L":: client_%02u.working  active %02u  RAW", i, n)
                                          : support::format(L":: client_%02u.fin  active %02u", i, n);
        for (const std::wstring &line : lines)
            if (line == expected) found = found == -1 ? static_cast<int>(n) : -2;
    }
    return found;
}

TEST(ClientMode, ConnectsFromConsecutivePortsAndEndsWithItsConnections) {
    winsock_t winsock;
    ASSERT_TRUE(winsock.ok);
    ASSERT_EQ(config_builtin.listen, 0);
    peer_t peer(config_builtin.port_remote);
    ASSERT_NE(peer.listener, INVALID_SOCKET) << "remote port " << config_builtin.port_remote << " busy: " << peer.error;

    ZR_SOCKET *engine = construct_engine();
    ASSERT_EQ(engine->config_ok, 1);
    ASSERT_EQ(listen_mode, 0);
    std::vector<HANDLE> threads;
    for (uint32_t i = 0; i < active; ++i) {
        threads.push_back(own_handle(engine->tasks[i].thread_r));
        threads.push_back(own_handle(engine->tasks[i].thread_w));
    }

    // What the peer sees, filled in on its thread.
    struct seen_t {
        SOCKET conn[active] = {INVALID_SOCKET, INVALID_SOCKET, INVALID_SOCKET};
        uint16_t port[active] = {};
        bool all_active = false;
        bool ended_after_bytes = false;
        bool task_1_done = false;
        bool others_open = false;
        uint8_t others_working = 0;
    };
    auto *seen = new seen_t;
    auto *run = new client_run_t(engine, [engine, seen, &peer] {
        for (uint32_t i = 0; i < active; ++i) {
            seen->conn[i] = peer.accept_one();
            if (seen->conn[i] == INVALID_SOCKET) return;
            seen->port[i] = remote_port(seen->conn[i]);
        }
        // Every reader has counted its connection before the first one ends.
        seen->all_active = eventually([] { return active_connections.load() == 3; });
        // Any bytes at all end a connection that made no handshake.
        send(seen->conn[1], "x", 1, 0);
        seen->ended_after_bytes = ended(seen->conn[1]);
        seen->task_1_done = eventually([engine] { return engine->tasks[1].working.load() == 0; });
        seen->others_open = quiet(seen->conn[0]) && quiet(seen->conn[2]);
        seen->others_working = engine->tasks[0].working.load() + engine->tasks[2].working.load();
        for (SOCKET s : seen->conn) closesocket(s);
    });
    // Which readers had ended when the server run returned.
    auto *ended_at_return = new std::vector<uint8_t>(active, 0);
    run->at_return = [engine, ended_at_return] {
        for (uint32_t i = 0; i < active; ++i) (*ended_at_return)[i] = engine->tasks[i].thread_r.valid.load() == 0;
        server_returned.store(true);
    };
    held_engine = engine;
    transport_services.recv = holding_recv;
    const bool ran = run->run();
    transport_services = transport_services_default;
    if (!ran) {
        for (SOCKET s : seen->conn) closesocket(s);
        FAIL() << "the server run or the peer hangs";  // both left in place
    }
    EXPECT_EQ(*ended_at_return, std::vector<uint8_t>(active, 1)) << "the run returns after every reader has ended";

    EXPECT_EQ(run->result, 0);
    EXPECT_EQ(seen->port[0], 5000);
    EXPECT_EQ(seen->port[1], 5001);
    EXPECT_EQ(seen->port[2], 5002);
    EXPECT_EQ(engine->cfg.port_local, 5003);
    EXPECT_TRUE(seen->all_active);
    EXPECT_TRUE(seen->ended_after_bytes) << "bytes from the peer end that connection";
    EXPECT_TRUE(seen->task_1_done);
    EXPECT_TRUE(seen->others_open) << "the other connections stay";
    EXPECT_EQ(seen->others_working, 2);

    const std::vector<std::wstring> lines = lines_of(run->out);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0], support::format(L":: connecting to server (127.0.0.1:%u)", config_builtin.port_remote));
    EXPECT_EQ(lines.size(), 1u + 2 * active) << run->out;
    std::multiset<int> working;
    for (uint32_t i = 0; i < active; ++i) working.insert(count_in(lines, L"working", i));
    EXPECT_EQ(working, (std::multiset<int>{1, 2, 3})) << run->out;
    EXPECT_EQ(count_in(lines, L"fin", 1), 2) << run->out;
    std::multiset<int> fins{count_in(lines, L"fin", 0),
                            count_in(lines, L"fin", 2)};
    EXPECT_EQ(fins, (std::multiset<int>{0, 1})) << run->out;
    // The three readers print at the same time; each line leaves whole.
    EXPECT_EQ(run->writes.size(), lines.size()) << run->out;
    for (const std::string &w : run->writes) {
        EXPECT_EQ(w.find("\r\n"), w.size() - 2) << w;
    }

    EXPECT_EQ(active_connections.load(), 0);
    for (uint32_t i = 0; i < active; ++i) EXPECT_EQ(engine->tasks[i].running.load(), 0) << i;
    for (HANDLE h : threads) {
        EXPECT_TRUE(ended_by_itself(h));
        CloseHandle(h);
    }
    delete run;
    delete seen;
    delete ended_at_return;
    ASSERT_TRUE(destroy_engine(engine));
    free_storage(engine);
}

}  // namespace
