// The engine's end before the process ends, checked the same way for every
// configuration that the engine tests build.
#pragma once

#include <gtest/gtest.h>
#include <winsock2.h>
#include <windows.h>

#include <string>
#include <vector>

#include "engine/records.h"
#include "engine_support.h"
#include "support/capture.h"

namespace engine_test {

// A listening socket on 127.0.0.1 at a port the system picks, filled into `addr`.
inline SOCKET loopback_listener(sockaddr_in &addr) {
    SOCKET l = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    addr = sockaddr_in{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int size = sizeof addr;
    if (bind(l, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 || listen(l, 4) != 0 ||
        getsockname(l, reinterpret_cast<sockaddr *>(&addr), &size) != 0) {
        closesocket(l);
        return INVALID_SOCKET;
    }
    return l;
}

// The engine's `active` tasks: half their readers let go into accept, the
// others still waiting to start, and one serving a connection whose client
// sends nothing. end_threads ends them all, each by itself, and that
// connection with its fin line.
inline void expect_end_threads_ends_every_thread(uint32_t active) {
    winsock_t winsock;
    ASSERT_TRUE(winsock.ok);
    ZR_SOCKET *engine = construct_engine();
    ASSERT_EQ(engine->config_ok, 1);
    sockaddr_in addr{};
    SOCKET listener = loopback_listener(addr);
    ASSERT_NE(listener, INVALID_SOCKET);

    std::vector<HANDLE> threads;
    for (uint32_t i = 0; i < active; ++i) {
        threads.push_back(own_handle(engine->tasks[i].thread_r));
        if (engine->tasks[i].thread_w.valid.load()) threads.push_back(own_handle(engine->tasks[i].thread_w));
    }
    SOCKET client = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    bool served = false, ended = false;
    const std::string out = support::captured(stdout, [&] {
        so_listen.store(listener);
        for (uint32_t i = 0; i < active; i += 2) engine->tasks[i].event_r.set();
        served = connect(client, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0 &&
                 eventually([&] { return active_connections.load() == 1; });
        ended = engine->end_threads();
    });
    ASSERT_TRUE(served);
    EXPECT_TRUE(ended);
    for (size_t i = 0; i < threads.size(); ++i) {
        EXPECT_TRUE(ended_by_itself(threads[i], 0)) << "thread " << i;
        CloseHandle(threads[i]);
    }
    EXPECT_EQ(active_connections.load(), 0);
    EXPECT_NE(out.find(".fin  active 00/"), std::string::npos) << out;
    EXPECT_EQ(out.find("!!"), std::string::npos) << out;
    closesocket(client);
    // The idle thread ends with the engine's destruction.
    ASSERT_TRUE(destroy_engine(engine));
    free_storage(engine);
}

}  // namespace engine_test
