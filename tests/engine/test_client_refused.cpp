// Client mode when nothing listens at the remote port: the first connect is
// refused, every task is stopped and the server run returns. Built twice:
// with the connection lines, and quiet (the report then names the task).
#include "engine/records.h"

#include <gtest/gtest.h>
#include <winsock2.h>
#include <windows.h>

#include <string>
#include <vector>

#include "client_support.h"
#include "engine_support.h"
#include "host/errors.h"
#include "support/capture.h"

namespace {

using namespace engine_test;

constexpr uint32_t active = 3;

TEST(ClientMode, RefusedFirstConnectStopsEveryTask) {
    ASSERT_EQ(config_builtin.listen, 0);
    ZR_SOCKET *engine = construct_engine();
    ASSERT_EQ(engine->config_ok, 1);
    std::vector<HANDLE> threads;
    for (uint32_t i = 0; i < active; ++i) {
        threads.push_back(own_handle(engine->tasks[i].thread_r));
        threads.push_back(own_handle(engine->tasks[i].thread_w));
    }

    auto *run = new client_run_t(engine, [] {});
    if (!run->run()) FAIL() << "the server run hangs";  // left in place
    EXPECT_EQ(run->result, 0);

    // One set of error lines, for task 0 only; the working and fin lines of
    // served connections do not appear. Each line in one write; quiet, the
    // task's name opens the call text's line.
    const std::wstring call = std::wstring(config_builtin.log_connections ? L"" : L":: connect(0) ") +
                              L"connect(tasks[i]->so, (sockaddr *) &addr_remote, addr_remote_size)";
    const std::vector<std::string> expected = {
        support::captured(stdout,
                          [] { wprintf(L":: connecting to server (127.0.0.1:%u)\n", config_builtin.port_remote); }),
        support::captured(stdout, [&] { wprintf(L"%ls\n", call.c_str()); }),
        support::captured(stdout, [] { print_error(WSAECONNREFUSED, nullptr); }),
    };
    EXPECT_EQ(run->writes, expected);

    for (uint32_t i = 0; i < active; ++i) {
        EXPECT_EQ(engine->tasks[i].running.load(), 0) << i;
        EXPECT_EQ(engine->tasks[i].ws.tls.so.load(), INVALID_SOCKET) << i;
        EXPECT_EQ(engine->tasks[i].thread_r.valid.load(), 0) << i;
    }
    for (HANDLE h : threads) {
        EXPECT_TRUE(ended_by_itself(h));
        CloseHandle(h);
    }
    delete run;
    ASSERT_TRUE(destroy_engine(engine));
    free_storage(engine);
}

}  // namespace
