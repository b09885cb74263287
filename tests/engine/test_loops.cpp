// The read and write loops of one connection, over a real loopback
// connection; the writer's worker loop across two connections.
#include "engine/loops.h"

#include <gtest/gtest.h>
#include <winsock2.h>
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/records.h"
#include "engine/services.h"
#include "engine/workers.h"
#include "engine_support.h"
#include "hold_support.h"
#include "host/errors.h"
#include "input/fake_services.h"
#include "support/capture.h"
#include "support/sockets.h"
#include "transport/services.h"

namespace {

using namespace engine_test;
using support::captured;

constexpr uint64_t packet = 4096;
constexpr DWORD io_timeout_ms = 10000;
const std::string ack_6455("\x81\x04OK\r\n", 6);
const std::string ack_76("\x00OK\r\n\xFF", 6);

// The mouse events that "down L", "up L" and "down R" inject.
const std::string left_down = "mouse 0x2 0 0 0";
const std::string left_up = "mouse 0x4 0 0 0";
const std::string right_down = "mouse 0x8 0 0 0";
// The reader's thread found its message queue empty (see fake_services.h).
const std::string drained = "drained";

std::string masked(uint8_t first, const std::string &payload) {
    static const uint8_t key[4] = {0x37, 0xFA, 0x21, 0x3D};
    std::string f;
    f += static_cast<char>(first);
    f += static_cast<char>(0x80 | payload.size());
    f.append(reinterpret_cast<const char *>(key), 4);
    for (size_t i = 0; i < payload.size(); ++i) f += static_cast<char>(payload[i] ^ key[i % 4]);
    return f;
}

std::string unmasked(const std::string &payload) { return std::string("\x81") + static_cast<char>(payload.size()) + payload; }

std::string draft76(const std::string &payload) { return std::string(1, '\0') + payload + "\xFF"; }

void set_timeouts(SOCKET s, DWORD ms) {
    setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char *>(&ms), sizeof ms);
    setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, reinterpret_cast<const char *>(&ms), sizeof ms);
}

bool send_all(SOCKET s, const std::string &bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        int n = send(s, bytes.data() + done, static_cast<int>(bytes.size() - done), 0);
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

// Exactly n bytes, or fewer when the connection ends or the receive times out.
std::string receive(SOCKET s, size_t n) {
    std::string out;
    char buf[256];
    while (out.size() < n) {
        int got = recv(s, buf, static_cast<int>(std::min(sizeof buf, n - out.size())), 0);
        if (got <= 0) break;
        out.append(buf, static_cast<size_t>(got));
    }
    return out;
}

// Everything up to the end of the connection.
std::string receive_to_end(SOCKET s) { return receive(s, SIZE_MAX); }

// The transport's socket calls, bent by a case while a function is set.
std::function<int(SOCKET, char *, int)> on_recv;
std::function<int(SOCKET, const char *, int)> on_send;

struct bent_transport_t {
    bent_transport_t() {
        transport_services.recv = [](SOCKET s, char *b, int n, int f) -> int {
            return on_recv ? on_recv(s, b, n) : transport_services_default.recv(s, b, n, f);
        };
        transport_services.send = [](SOCKET s, const char *b, int n, int f) -> int {
            return on_send ? on_send(s, b, n) : transport_services_default.send(s, b, n, f);
        };
    }
    ~bent_transport_t() {
        on_recv = nullptr;
        on_send = nullptr;
        transport_services = transport_services_default;
    }
};

// One step of a receive script: a cap on the next real receive, or (cap 0)
// a failed receive with `error` as the thread's last error.
struct recv_step {
    int cap;
    int error;
};

// Receives follow the script, then go through unchanged.
void script_receives(std::vector<recv_step> script) {
    auto steps = std::make_shared<std::vector<recv_step>>(std::move(script));
    auto next = std::make_shared<size_t>(0);
    on_recv = [steps, next](SOCKET s, char *b, int n) -> int {
        if (*next < steps->size()) {
            const recv_step st = (*steps)[(*next)++];
            if (st.cap == 0) {
                WSASetLastError(st.error);
                return SOCKET_ERROR;
            }
            if (st.cap < n) n = st.cap;
        }
        return transport_services_default.recv(s, b, n, 0);
    };
}

// Whether the writer's event was set when each message's event was injected.
zr_task_t *probed = nullptr;
std::vector<int> woken_at_event;

VOID WINAPI probing_mouse_event(DWORD flags, DWORD dx, DWORD dy, DWORD data, ULONG_PTR extra) {
    fakes::mouse_event(flags, dx, dy, data, extra);
    woken_at_event.push_back(probed->event_w.wait(0) == wait_signalled);
}

// One task serving the server end of a loopback connection: the handshake
// is done, the buffers are the harness's own, and injected input is only
// recorded.
struct harness_t {
    winsock_t winsock;
    fake_services_t fake_services;
    bent_transport_t transport;
    support::socket_pair pair;
    zr_task_t task;  // owns pair.server from here on
    std::vector<uint8_t> ram = std::vector<uint8_t>(2 * packet);

    explicit harness_t(uint32_t version) {
        set_timeouts(pair.server, io_timeout_ms);
        set_timeouts(pair.client, io_timeout_ms);
        task.task_index = 7;
        task.pRAM = ram.data();
        task.p_send = ram.data() + packet;
        task.packet_length_r = packet;
        task.running.store(1);
        task.event_w.create(false, false);
        task.ws.version.store(version);
        task.ws.p_send = task.p_send;
        task.ws.send_size = packet;
        // As the accept loop serves a connection whose handshake is done.
        take_connection(task);
        task.ws.tls.attach_socket(pair.server);
        task.ws.open_connection(task.connection_serial.load());
        input_services.mouse_event = probing_mouse_event;
        probed = &task;
        woken_at_event.clear();
    }
    ~harness_t() { probed = nullptr; }
};

// Everything the read loop prints while it runs on this thread, and its result.
std::wstring run_read_loop(harness_t &h, uint32_t &result) {
    return support::captured_ascii(stdout, [&] { result = read_loop(h.task); });
}

// The reader's message queue is emptied once per receive that ends with a
// frame, after that receive's input: a thread that injects input has events
// queued for it under Wine until it reads its messages.
TEST(ReadLoop, ExecutesEveryFrameAndWakesTheWriterAfterEachReceiveThatEndsWithAFrame) {
    const std::string fa = masked(0x81, "down L"), fb = masked(0x81, "up L"), fc = masked(0x81, "down R");
    struct {
        const char *name;
        uint32_t version;
        std::string bytes;
        std::vector<recv_step> script;
        std::vector<std::string> events;
        std::wstring out;               // "^" between two frames of one receive
        std::vector<int> woken_before;  // the writer's event at each message
    } cases[] = {
        {"two frames in one receive", 13, fa + fb, {}, {left_down, left_up, drained}, L"^", {0, 0}},
        {"a frame split after a complete one", 13, fa + fb, {{static_cast<int>(fa.size()) + 5, 0}},
         {left_down, left_up, drained}, L"^", {0, 0}},
        {"a frame split in its header", 13, fa, {{1, 0}}, {left_down, drained}, L"", {0}},
        {"three receives of one frame each", 13, fa + fb + fc,
         {{static_cast<int>(fa.size()), 0}, {static_cast<int>(fb.size()), 0}},
         {left_down, drained, left_up, drained, right_down, drained}, L"", {0, 1, 1}},
        {"an unmasked frame as the whole receive", 13, unmasked("down L"), {}, {left_down, drained}, L"", {0}},
        {"a draft-76 frame as the whole receive", 8, draft76("down L"), {}, {left_down, drained}, L"", {0}},
        {"two draft-76 frames in one receive", 8, draft76("down L") + draft76("up L"), {},
         {left_down, left_up, drained}, L"^", {0, 0}},
        {"a draft-76 frame split", 8, draft76("down L"), {{3, 0}}, {left_down, drained}, L"", {0}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        harness_t h(c.version);
        ASSERT_TRUE(h.pair.ok);
        script_receives(c.script);
        ASSERT_TRUE(send_all(h.pair.client, c.bytes));
        shutdown(h.pair.client, SD_SEND);
        uint32_t result = 99;
        EXPECT_EQ(run_read_loop(h, result), c.out);
        EXPECT_EQ(result, 0u);
        EXPECT_EQ(world.log, c.events);
        EXPECT_EQ(woken_at_event, c.woken_before);
        EXPECT_EQ(h.task.event_w.wait(0), wait_signalled) << "the last receive ended with a frame";
    }
}

TEST(ReadLoop, EndsOfTheConnection) {
    std::string too_long("\x81\xFE\x10\x00", 4);  // announces 4096 bytes: more than the 4095 a receive holds
    too_long += std::string("\x01\x02\x03\x04", 4) + std::string(4096, 'a');
    struct {
        const char *name;
        std::string bytes;
        bool peer_closes;
        std::vector<recv_step> script;
        DWORD receive_timeout_ms;  // 0: the harness's
        uint8_t running;
        uint32_t result;
        int32_t tls_error;      // the transport's last TLS error
        const wchar_t *line;    // printed first
        uint32_t error_line;    // then print_error's lines with this code and no call text
        std::string reply;      // what the peer receives
    } cases[] = {
        {"the peer closes", "", true, {}, 0, 1, 0, 0, L"", 0, ""},
        {"a close frame", masked(0x88, ""), false, {}, 0, 1, 0, 0, L"", 0, std::string("\x88\x02\x03\xE8", 4)},
        {"a lone control byte", "\x89", false, {}, 0, 1, 0, 0,
         L"ws.decrypt returned size beyond msg_size_read  2 + 0 > 1\n", 0, ""},
        {"a ping frame", std::string("\x89\x00", 2), false, {}, 0, 1, 0, 0, L"", 0, ""},
        {"a reserved bit", std::string("\xC1\x00", 2), false, {}, 0, 1, 0, 0, L"", 0, ""},
        {"a frame longer than the receive half", too_long, false, {}, 0, 1, 0, 0, L"", 0, ""},
        {"a receive time-out", "", false, {}, 300, 1, 10060, 0, L"\n!! recv(7)\n", 10060, ""},
        {"a receive time-out while the task stops", "", false, {}, 300, 0, 0, 0, L"", 0, ""},
        {"a reset connection", "", false, {{0, WSAECONNRESET}}, 0, 1, 0, 0, L"", 0, ""},
        {"an aborted connection", "", false, {{0, WSAECONNABORTED}}, 0, 1, 0, 0, L"", 0, ""},
        {"another receive error", "", false, {{0, WSAENETDOWN}}, 0, 1, WSAENETDOWN, 0, L"\n!! recv(7)\n", WSAENETDOWN,
         ""},
        {"a TLS failure without an error code", "", false, {{0, 0}}, 0, 1, 0, 5, L"\n!! recv(7)  TLS error 5\n", 0,
         ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        harness_t h(13);
        ASSERT_TRUE(h.pair.ok);
        if (c.receive_timeout_ms) set_timeouts(h.pair.server, c.receive_timeout_ms);
        h.task.running.store(c.running);
        h.task.ws.tls.last_tls_error = c.tls_error;
        script_receives(c.script);
        if (!c.bytes.empty()) {
            ASSERT_TRUE(send_all(h.pair.client, c.bytes));
        }
        if (c.peer_closes) shutdown(h.pair.client, SD_SEND);

        uint32_t result = 99;
        const std::vector<std::string> out = support::written(stdout, [&] { result = read_loop(h.task); });
        // The loop's line in one write, then the two of the error line.
        std::vector<std::string> expected;
        if (*c.line) expected.push_back(captured(stdout, [&] { wprintf(L"%ls", c.line); }));
        if (c.error_line) {
            const std::vector<std::string> error = support::written(stdout, [&] { print_error(c.error_line, L""); });
            expected.insert(expected.end(), error.begin(), error.end());
        }
        EXPECT_EQ(result, c.result);
        EXPECT_EQ(out, expected);
        EXPECT_TRUE(world.log.empty());
        if (!c.reply.empty()) {
            EXPECT_EQ(receive(h.pair.client, c.reply.size()), c.reply);
        }
    }
}

// Runs write_loop on a thread of its own until joined.
struct writer_thread_t {
    harness_t &h;
    std::atomic<uint32_t> result{99};
    HANDLE thread = nullptr;
    explicit writer_thread_t(harness_t &harness) : h(harness) {
        thread = CreateThread(
            nullptr, 0,
            [](LPVOID p) -> DWORD {
                auto *w = static_cast<writer_thread_t *>(p);
                w->result = write_loop(w->h.task);
                return 0;
            },
            this, 0, nullptr);
    }
    bool joined() { return thread && WaitForSingleObject(thread, bound_ms) == WAIT_OBJECT_0; }
    ~writer_thread_t() {
        if (thread) CloseHandle(thread);
    }
};

TEST(WriteLoop, SendsOneAcknowledgementPerWakeUp) {
    for (uint32_t version : {13u, 8u}) {
        SCOPED_TRACE(version);
        const std::string &ack = version == 13 ? ack_6455 : ack_76;
        auto h = std::make_unique<harness_t>(version);
        ASSERT_TRUE(h->pair.ok);
        bool joined = false;
        uint32_t result = 99;
        std::string first, second;
        const std::string out = captured(stdout, [&] {
            // Three batches before the writer first waits share one acknowledgement.
            h->task.wake_writer();
            h->task.wake_writer();
            h->task.wake_writer();
            auto *writer = new writer_thread_t(*h);
            first = receive(h->pair.client, ack.size());
            h->task.wake_writer();
            second = receive(h->pair.client, ack.size());
            // Not connected any more: the next wake-up sends nothing and ends the loop.
            h->task.ws.connected.store(0);
            h->task.wake_writer();
            joined = writer->joined();
            result = writer->result;
            if (joined) delete writer;  // else the writer still runs: left in place
        });
        if (!joined) {
            (void) h.release();  // the writer still uses it
            FAIL() << "the write loop does not end";
        }
        EXPECT_EQ(first, ack);
        EXPECT_EQ(second, ack);
        EXPECT_EQ(result, 0u);
        EXPECT_EQ(out, "");
        shutdown(h->pair.server, SD_SEND);
        EXPECT_EQ(receive_to_end(h->pair.client), "") << "one frame per wake-up, no more";
    }
}

TEST(WriteLoop, EndsWhenASendFails) {
    const wchar_t *call = L"ws.send_msg(msg_empy_line, sizeof(msg_empy_line) - 1)";
    enum how_t { closed, shut_down, failing, stopping };
    struct {
        const char *name;
        how_t how;
        int error;           // of a failing send
        uint32_t result;
        const wchar_t *line;  // printed first
        uint32_t error_line;  // then print_error's lines with this code and the call text
    } cases[] = {
        {"the reader closed the socket", closed, 0, 0, L"", 0},
        {"the send side is shut down", shut_down, 0, 0, L"", 0},
        {"interrupted", failing, WSAEINTR, 0, L"", 0},
        {"reset by the peer", failing, WSAECONNRESET, 0, L"", 0},
        {"not connected", failing, WSAENOTCONN, 0, L"", 0},
        {"timed out", failing, WSAETIMEDOUT, WSAETIMEDOUT, L"", WSAETIMEDOUT},
        {"a TLS failure without an error code", failing, 0, 0, L"\n!! send(7)  TLS error 3\n", 0},
        // As in the read loop: a task being stopped has its socket closed under it.
        {"any failure while the task stops", stopping, WSAETIMEDOUT, 0, L"", 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        harness_t h(13);
        ASSERT_TRUE(h.pair.ok);
        if (c.how == closed) closesocket(h.pair.server);
        if (c.how == shut_down) shutdown(h.pair.server, SD_SEND);
        if (c.how == stopping) h.task.running.store(0);
        if (c.how == failing || c.how == stopping) {
            const int error = c.error;
            on_send = [error](SOCKET, const char *, int) -> int {
                WSASetLastError(error);
                return SOCKET_ERROR;
            };
            h.task.ws.tls.last_tls_error = 3;
        }
        h.task.wake_writer();  // the first wait returns at once

        uint32_t result = 99;
        const std::string out = captured(stdout, [&] { result = write_loop(h.task); });
        const std::string expected = captured(stdout, [&] {
            wprintf(L"%ls", c.line);
            if (c.error_line) print_error(c.error_line, call);
        });
        EXPECT_EQ(result, c.result);
        EXPECT_EQ(out, expected);
        if (c.how == closed) h.task.ws.tls.so.store(INVALID_SOCKET);  // already closed
    }
}

// A thread of the test's, which can be told apart in a holder's named uses.
struct test_thread_t {
    std::function<void()> fn;
    DWORD id = 0;
    HANDLE thread = nullptr;
    explicit test_thread_t(std::function<void()> f) : fn(std::move(f)) {
        thread = CreateThread(
            nullptr, 0,
            [](LPVOID p) -> DWORD {
                static_cast<test_thread_t *>(p)->fn();
                return 0;
            },
            this, 0, &id);
    }
    bool joined() { return thread && WaitForSingleObject(thread, bound_ms) == WAIT_OBJECT_0; }
    ~test_thread_t() {
        if (thread) CloseHandle(thread);
    }
};

// The writer's worker loop when its send fails on one connection: it holds
// the send inside the transport, lets the test end that connection and
// (maybe) begin the next, then fails it as the closed socket would.
struct held_send_t {
    HANDLE entered = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    HANDLE release = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    std::atomic<int> calls{0};
    held_send_t() {
        on_send = [this](SOCKET s, const char *b, int n) -> int {
            if (calls++ > 0) return transport_services_default.send(s, b, n, 0);
            SetEvent(entered);
            WaitForSingleObject(release, bound_ms);
            WSASetLastError(WSAENOTSOCK);
            return SOCKET_ERROR;
        };
    }
    ~held_send_t() {
        on_send = nullptr;
        CloseHandle(entered);
        CloseHandle(release);
    }
};

// A task serving its first connection, as after the handshake (ready set,
// unless told), and both ends of the connection that it takes next.
struct handover_t : harness_t {
    support::socket_pair next;
    explicit handover_t(bool ready = true) : harness_t(13) {
        set_timeouts(next.client, 5000);
        if (ready) task.ready.store(1);
    }
    bool ok() const { return pair.ok && next.ok; }
};

// The accept loop's steps for the next connection of the task, up to its
// handshake: its socket is `s` (the test's).
void take_next(zr_task_t &t, SOCKET s) {
    take_connection(t);
    ASSERT_TRUE(t.ws.tls.attach_socket(s));
}

// Its handshake: the reply goes out, then the writer is woken.
void handshake_next(zr_task_t &t, const std::string &reply) {
    ASSERT_EQ(t.ws.tls.send(reply.data(), reply.size()), static_cast<int64_t>(reply.size()));
    t.ws.open_connection(t.connection_serial.load());
    t.ready.store(1);
    t.wake_writer();
}

// Everything that arrives until the peer's end.
std::string read_to_end(SOCKET s) {
    std::string out;
    char buf[256];
    for (int got; (got = recv(s, buf, sizeof buf, 0)) > 0;) out.append(buf, static_cast<size_t>(got));
    return out;
}

const std::string reply_101 = "HTTP/1.1 101 Switching Protocols\r\n\r\n";

TEST(WriterWorkerLoop, ServesTheConnectionAcceptedWhileItsSendFailed) {
    auto h = std::make_unique<handover_t>(false);
    ASSERT_TRUE(h->ok());
    zr_task_t &t = h->task;
    // The held send keeps no socket open that the test needs.
    t.ws.tls.holder_wait_ms = 0;
    held_send_t held;
    t.ready.store(1);

    auto worker = std::make_unique<worker_thread_t>(t);
    bool entered = false, ended = false, stopped = false;
    std::string ack;
    uint8_t working_after = 0;
    const std::string out = captured(stdout, [&] {
        t.wake_writer();  // a batch of the first connection
        entered = WaitForSingleObject(held.entered, bound_ms) == WAIT_OBJECT_0;
        // While that acknowledgement is on its way, the first connection
        // ends: the reader waits for the send to leave the send lock.
        test_thread_t reader([&] { end_connection(t); });
        const bool blocked = eventually([&] { return inside(t.ws.send_lock.named, reader.id); });
        // The writer's send fails; it is kept from deciding about `working`
        // until the reader has taken the next connection.
        AcquireSRWLockExclusive(&t.work_guard);
        SetEvent(held.release);
        ended = blocked && reader.joined();
        t.connection_serial.fetch_add(1);  // take_connection, under the guard held here
        t.working.store(1);
        (void) t.ws.tls.attach_socket(h->next.server);
        ReleaseSRWLockExclusive(&t.work_guard);
        // The next connection's handshake, then its first batch.
        t.ws.open_connection(t.connection_serial.load());
        t.ready.store(1);
        t.wake_writer();
        t.wake_writer();
        ack = receive(h->next.client, ack_6455.size());
        working_after = t.working.load();
        stopped = worker->stopped();
    });
    if (!stopped) return leak(worker, h);
    EXPECT_TRUE(entered);
    EXPECT_TRUE(ended) << "the end of the first connection waits for nothing but the send";
    EXPECT_EQ(ack, ack_6455) << "the next connection is acknowledged";
    EXPECT_EQ(working_after, 1) << "the failed send of the first connection does not end the next";
    EXPECT_EQ(out, "");
}

TEST(WriterWorkerLoop, GivesUpTheConnectionWhoseSendFailed) {
    auto h = std::make_unique<harness_t>(13);
    ASSERT_TRUE(h->pair.ok);
    zr_task_t &t = h->task;
    held_send_t held;
    t.ready.store(1);

    auto worker = std::make_unique<worker_thread_t>(t);
    t.wake_writer();
    const bool entered = WaitForSingleObject(held.entered, bound_ms) == WAIT_OBJECT_0;
    SetEvent(held.release);
    const bool cleared = eventually([&] { return t.working.load() == 0; });
    if (!worker->stopped()) return leak(worker, h);
    EXPECT_TRUE(entered);
    EXPECT_TRUE(cleared) << "later batches of this connection find the slot not working";
    EXPECT_EQ(held.calls.load(), 1);
}

// A wake-up for the first connection that the writer takes only after that
// connection has ended and the next one has been accepted, its handshake
// still to come: the writer's send is refused, and the next connection is
// served all the same. The writer is held by suspending it in its wait.
TEST(WriterWorkerLoop, LateWakeUpGivesUpNoLaterConnection) {
    auto h = std::make_unique<handover_t>();
    ASSERT_TRUE(h->ok());
    zr_task_t &t = h->task;

    auto worker = std::make_unique<worker_thread_t>(t);
    bool suspended = false, waiting_again = false, stopped = false;
    std::string first, reply, ack, ack2;
    uint8_t working_after = 0;
    (void) captured(stdout, [&] {
        t.wake_writer();  // a batch of the first connection
        first = receive(h->pair.client, ack_6455.size());
        suspended = worker->waiting() && SuspendThread(worker->thread) != static_cast<DWORD>(-1);
        t.wake_writer();  // the next batch: its wake-up comes late
        end_connection(t);
        take_next(t, h->next.server);
        if (suspended) ResumeThread(worker->thread);
        // The refused send is over once the writer waits again.
        waiting_again = worker->waiting();
        handshake_next(t, reply_101);
        reply = receive(h->next.client, reply_101.size());
        ack = receive(h->next.client, ack_6455.size());
        t.wake_writer();  // a batch of the next connection
        ack2 = receive(h->next.client, ack_6455.size());
        working_after = t.working.load();
        stopped = worker->stopped();
    });
    if (!stopped) return leak(worker, h);
    ASSERT_TRUE(suspended);
    EXPECT_EQ(first, ack_6455);
    EXPECT_TRUE(waiting_again);
    EXPECT_EQ(reply, reply_101);
    EXPECT_EQ(ack, ack_6455) << "the handshake's wake-up is acknowledged";
    EXPECT_EQ(ack2, ack_6455) << "and so is the batch";
    EXPECT_EQ(working_after, 1);
}

// A wake-up for a batch of the first connection that the writer takes just
// as that connection ends: by the time its send gets the send lock, the next
// connection is connected, its handshake's wake-up still to come. The wake-up
// is not answered there, so the next connection gets one acknowledgement for
// its handshake and one for its batch, and no other. The writer is held at
// the send lock, which the test holds while it plays the reader's part: the
// end of the first connection, and the next one's accept, reply and opening.
TEST(WriterWorkerLoop, AWakeUpOfAnEndedConnectionIsNotAnsweredOnTheNext) {
    auto h = std::make_unique<handover_t>();
    ASSERT_TRUE(h->ok());
    zr_task_t &t = h->task;

    auto worker = std::make_unique<worker_thread_t>(t);
    bool held = false, waiting_again = false, stopped = false;
    std::string first, reply, acks;
    (void) captured(stdout, [&] {
        t.wake_writer();  // a batch of the first connection
        first = receive(h->pair.client, ack_6455.size());
        held = worker->waiting();
        t.ws.send_lock.acquire();
        t.wake_writer();  // the next batch
        held = held && eventually([&] { return inside(t.ws.send_lock.named, worker->id); });
        // The first connection ends, as end_connection does; the lock is the test's.
        t.ws.tls.drop_session();
        t.ready.store(0);
        t.working.store(0);
        t.ws.connected.store(0);
        // The next one is accepted, its reply goes out, and it is opened.
        take_next(t, h->next.server);
        if (t.ws.tls.send(reply_101.data(), reply_101.size()) == static_cast<int64_t>(reply_101.size()))
            reply = receive(h->next.client, reply_101.size());
        t.ws.connection = t.connection_serial.load();
        t.ws.connected.store(1);
        t.ready.store(1);
        t.ws.send_lock.set();
        waiting_again = worker->waiting();
        t.wake_writer();  // the handshake's
        acks = receive(h->next.client, ack_6455.size());
        // Each wake-up is taken by a wait of its own, none coalesces.
        waiting_again = worker->waiting() && waiting_again;
        t.wake_writer();  // a batch of the next connection
        acks += receive(h->next.client, ack_6455.size());
        waiting_again = worker->waiting() && waiting_again;
        stopped = worker->stopped();
        t.ws.tls.drop_session();
        acks += read_to_end(h->next.client);
    });
    if (!stopped) return leak(worker, h);
    ASSERT_TRUE(held);
    EXPECT_EQ(first, ack_6455);
    EXPECT_TRUE(waiting_again);
    EXPECT_EQ(reply, reply_101);
    EXPECT_EQ(acks, ack_6455 + ack_6455) << "the first connection's wake-up was answered on the next";
}

// A writer that tests whether the first connection is connected just before
// that connection ends and the next one takes the task: nothing it sends
// reaches the next connection, whose client sees its handshake reply first.
// The writer is held before its test, by holding the send lock, or after it,
// just before the transport's send reads the socket, while the reader ends
// the first connection and takes the next.
TEST(WriterWorkerLoop, NoAcknowledgementReachesTheNextConnectionBeforeItsReply) {
    enum hold_t { at_the_send_lock, before_the_send };
    for (hold_t hold : {at_the_send_lock, before_the_send}) {
        SCOPED_TRACE(hold == at_the_send_lock ? "held at the send lock" : "held between its test and its send");
        auto h = std::make_unique<handover_t>();
        ASSERT_TRUE(h->ok());
        zr_task_t &t = h->task;

        auto worker = std::make_unique<worker_thread_t>(t);
        auto take = std::make_unique<held_take_t>();
        ASSERT_TRUE(take->installed());
        HANDLE attached = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        bool held = false, writer_waits = false, stopped = false;
        std::string first, reply, ack;
        (void) captured(stdout, [&] {
            t.wake_writer();  // a batch of the first connection
            first = receive(h->pair.client, ack_6455.size());
            held = worker->waiting();
            if (hold == at_the_send_lock) {
                t.ws.send_lock.acquire();
                t.wake_writer();  // the next batch
                held = held && eventually([&] { return inside(t.ws.send_lock.named, worker->id); });
            } else {
                take->held_lock.store(&t.ws.tls.guard);
                take->held_thread.store(worker->id);
                t.wake_writer();  // the next batch
                held = held && take->held();
            }
            test_thread_t reader([&] {
                end_connection(t);
                take_next(t, h->next.server);
                SetEvent(attached);
            });
            // The reader either has taken the next connection or waits for the lock.
            (void) eventually([&] {
                return WaitForSingleObject(attached, 0) == WAIT_OBJECT_0 || inside(t.ws.send_lock.named, reader.id);
            });
            if (hold == at_the_send_lock)
                t.ws.send_lock.set();
            else
                take->let_go();
            held = held && WaitForSingleObject(attached, bound_ms) == WAIT_OBJECT_0 && reader.joined();
            writer_waits = worker->waiting();
            handshake_next(t, reply_101);
            reply = receive(h->next.client, reply_101.size());
            t.wake_writer();  // a batch of the next connection
            ack = receive(h->next.client, ack_6455.size());
            stopped = worker->stopped();
        });
        CloseHandle(attached);
        if (!stopped) return leak(worker, h, take);
        take.reset();
        ASSERT_TRUE(held);
        EXPECT_EQ(first, ack_6455);
        EXPECT_TRUE(writer_waits);
        EXPECT_EQ(reply, reply_101) << "the next connection's first bytes are its handshake reply";
        EXPECT_EQ(ack, ack_6455);
    }
}

// The writer waits in its worker loop (the task's first connection, or after
// its write loop has ended) when the handshake's wake-up and the first
// batch's come together: that batch is acknowledged all the same, by the one
// acknowledgement that follows the handshake. The writer is held by
// suspending it in its wait.
TEST(WriterWorkerLoop, ABatchThatComesWithTheHandshakeIsAcknowledged) {
    auto h = std::make_unique<harness_t>(13);
    ASSERT_TRUE(h->pair.ok);
    zr_task_t &t = h->task;
    t.working.store(0);  // not yet the accept: the writer waits in its worker loop

    auto worker = std::make_unique<worker_thread_t>(t);
    bool suspended = false, stopped = false;
    std::string ack, more;
    (void) captured(stdout, [&] {
        suspended = worker->waiting() && SuspendThread(worker->thread) != static_cast<DWORD>(-1);
        t.working.store(1);
        t.ready.store(1);
        t.wake_writer();  // the handshake's
        t.wake_writer();  // the first batch's
        if (suspended) ResumeThread(worker->thread);
        ack = receive(h->pair.client, ack_6455.size());
        t.wake_writer();  // the next batch
        more = receive(h->pair.client, ack_6455.size());
        stopped = worker->stopped();
    });
    if (!stopped) return leak(worker, h);
    ASSERT_TRUE(suspended);
    EXPECT_EQ(ack, ack_6455) << "the batch that came with the handshake";
    EXPECT_EQ(more, ack_6455);
}

// The writer takes the wake-up of a batch of the first connection, and before
// it reads the wake-up's connection number that connection ends and the next
// one is accepted, answered, opened and woken for its handshake. Each number
// is answered once: the next connection gets one acknowledgement for its
// handshake and one for its batch, and no other. The writer is held right
// after its wait.
TEST(WriterWorkerLoop, AWakeUpTakenAsItsConnectionEndsLeavesTheNextItsOwnAcknowledgements) {
    auto h = std::make_unique<handover_t>();
    ASSERT_TRUE(h->ok());
    zr_task_t &t = h->task;

    auto waits = std::make_unique<held_wait_t>(t.event_w.handle.load());
    ASSERT_TRUE(waits->installed());
    auto worker = std::make_unique<worker_thread_t>(t);
    bool held = false, settled = false, stopped = false;
    std::string first, reply, acks;
    (void) captured(stdout, [&] {
        t.wake_writer();  // a batch of the first connection
        first = receive(h->pair.client, ack_6455.size());
        held = waits->began(2);
        waits->armed.store(true);
        t.wake_writer();  // the next batch
        held = held && waits->held();
        end_connection(t);
        take_next(t, h->next.server);
        handshake_next(t, reply_101);
        // Held after its second wait: its third returns at once, from the
        // handshake's set, and the fourth waits for the next wake-up.
        waits->let_go();
        reply = receive(h->next.client, reply_101.size());
        settled = waits->began(4);
        t.wake_writer();  // a batch of the next connection
        settled = settled && waits->began(5);
        stopped = worker->stopped();
        t.ws.tls.drop_session();
        acks = read_to_end(h->next.client);
    });
    if (!stopped) return leak(worker, h, waits);
    waits.reset();
    ASSERT_TRUE(held);
    EXPECT_EQ(first, ack_6455);
    EXPECT_TRUE(settled);
    EXPECT_EQ(reply, reply_101);
    EXPECT_EQ(acks, ack_6455 + ack_6455) << "one for the handshake, one for the batch";
}

// The wake-ups of the next connection's handshake and of its first batch,
// the batch's set by the reader while the writer is at one of three points:
// right after its wait took the handshake's wake-up, so that wake-up is not
// yet answered (the batch's is then still owed once the writer answers the
// handshake's); at the send lock, having taken the handshake's; or, with
// the handshake answered, before its next wait, while a second batch comes
// too (the two share one acknowledgement). The connection gets its reply and
// exactly two acknowledgements.
TEST(WriterWorkerLoop, EveryWakeUpOfTheNextConnectionIsAnsweredOnce) {
    enum hold_t { after_the_wait, at_the_send_lock, before_the_wait };
    for (hold_t hold : {after_the_wait, at_the_send_lock, before_the_wait}) {
        SCOPED_TRACE(hold == after_the_wait     ? "the batch comes right after the writer's wait"
                     : hold == at_the_send_lock ? "the batch comes once the writer took the handshake's wake-up"
                                                : "two batches come before the writer's next wait");
        auto h = std::make_unique<handover_t>();
        ASSERT_TRUE(h->ok());
        zr_task_t &t = h->task;

        auto waits = std::make_unique<held_wait_t>(t.event_w.handle.load());
        ASSERT_TRUE(waits->installed());
        auto worker = std::make_unique<worker_thread_t>(t);
        bool held = false, settled = false, stopped = false;
        std::string first, reply, acks;
        (void) captured(stdout, [&] {
            t.wake_writer();  // a batch of the first connection
            first = receive(h->pair.client, ack_6455.size());
            held = waits->began(2);
            end_connection(t);
            take_next(t, h->next.server);
            if (hold == before_the_wait)
                waits->hold_before.store(3);
            else
                waits->armed.store(true);
            handshake_next(t, reply_101);
            reply = receive(h->next.client, reply_101.size());
            if (hold == at_the_send_lock) {
                t.ws.send_lock.acquire();
                held = held && waits->held();
                waits->let_go();
                held = held && eventually([&] { return inside(t.ws.send_lock.named, worker->id); });
            } else {
                held = held && waits->held();
            }
            t.wake_writer();  // the first batch
            if (hold == before_the_wait) t.wake_writer();  // the next batch
            if (hold == at_the_send_lock)
                t.ws.send_lock.set();
            else
                waits->let_go();
            // Two passes answer, and the writer waits for the next wake-up.
            settled = waits->began(4);
            stopped = worker->stopped();
            t.ws.tls.drop_session();
            acks = read_to_end(h->next.client);
        });
        if (!stopped) return leak(worker, h, waits);
        waits.reset();
        ASSERT_TRUE(held);
        EXPECT_EQ(first, ack_6455);
        EXPECT_TRUE(settled);
        EXPECT_EQ(reply, reply_101);
        EXPECT_EQ(acks, ack_6455 + ack_6455) << "one for the handshake, one for the batch";
    }
}

// The writer's give-up of a connection whose send failed, against the take
// of the next connection that lands between the writer's comparison of the
// connection numbers and its clear of `working`: the take waits for the
// give-up, so the clear is the ended connection's and the next connection
// is served. The writer is held at that point; the take is seen to wait.
TEST(WriterWorkerLoop, ATakeDuringTheGiveUpOfTheLastConnectionIsServed) {
    auto h = std::make_unique<handover_t>();
    ASSERT_TRUE(h->ok());
    zr_task_t &t = h->task;
    // The first connection's sends fail as on a socket that the peer reset.
    on_send = [&](SOCKET s, const char *b, int n) -> int {
        if (s == h->next.server) return transport_services_default.send(s, b, n, 0);
        WSASetLastError(WSAECONNRESET);
        return SOCKET_ERROR;
    };
    static HANDLE giving_up = nullptr, go_on = nullptr;
    giving_up = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    go_on = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    engine_pauses.giving_up = [](zr_task_t &) {
        SetEvent(giving_up);
        WaitForSingleObject(go_on, bound_ms);
    };
    auto take = std::make_unique<held_take_t>();
    ASSERT_TRUE(take->installed());

    auto worker = std::make_unique<worker_thread_t>(t);
    HANDLE attached = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    bool held = false, ordered = false, stopped = false;
    std::string reply, ack;
    uint8_t working_after = 0;
    const std::string out = captured(stdout, [&] {
        t.wake_writer();  // a batch of the first connection: its send fails
        held = WaitForSingleObject(giving_up, bound_ms) == WAIT_OBJECT_0;
        test_thread_t reader([&] {
            take->probe_lock.store(&t.work_guard);
            take->probe_thread.store(GetCurrentThreadId());
            end_connection(t);
            take_next(t, h->next.server);
            SetEvent(attached);
        });
        // The take either is done or waits for the writer's give-up.
        HANDLE either[2] = {attached, take->blocked};
        ordered = WaitForMultipleObjects(2, either, FALSE, bound_ms) < WAIT_OBJECT_0 + 2;
        SetEvent(go_on);
        held = held && WaitForSingleObject(attached, bound_ms) == WAIT_OBJECT_0 && reader.joined();
        handshake_next(t, reply_101);
        reply = receive(h->next.client, reply_101.size());
        ack = receive(h->next.client, ack_6455.size());
        working_after = t.working.load();
        stopped = worker->stopped();
    });
    engine_pauses = engine_pauses_default;
    SetEvent(go_on);
    CloseHandle(attached);
    if (!stopped) return leak(worker, h, take);
    take.reset();
    CloseHandle(giving_up);
    CloseHandle(go_on);
    ASSERT_TRUE(held);
    EXPECT_TRUE(ordered);
    EXPECT_EQ(reply, reply_101);
    EXPECT_EQ(ack, ack_6455) << "the next connection's handshake is acknowledged";
    EXPECT_EQ(working_after, 1);
    EXPECT_EQ(out, "");
}

// The reader's wake-up for the handshake of the next connection, when the
// writer runs at once on the set of the event, before the reader's next step:
// the writer finds the connection's number, and the handshake is
// acknowledged. The reader is held right after its set of the event.
TEST(WriterWorkerLoop, AWriterWokenAtOnceFindsTheNumberOfItsWakeUp) {
    auto h = std::make_unique<handover_t>();
    ASSERT_TRUE(h->ok());
    zr_task_t &t = h->task;

    auto waits = std::make_unique<held_wait_t>(t.event_w.handle.load());
    auto sets = std::make_unique<held_set_t>(t.event_w.handle.load());
    ASSERT_TRUE(waits->installed() && sets->installed());
    auto worker = std::make_unique<worker_thread_t>(t);
    bool held = false, answered = false, stopped = false;
    std::string first, reply, acks;
    (void) captured(stdout, [&] {
        t.wake_writer();  // a batch of the first connection
        first = receive(h->pair.client, ack_6455.size());
        held = waits->began(2);
        end_connection(t);
        test_thread_t reader([&] {
            sets->waker.store(GetCurrentThreadId());
            take_next(t, h->next.server);
            handshake_next(t, reply_101);
        });
        held = held && sets->held();
        // The writer has taken the wake-up and waits for the next one.
        answered = waits->began(3);
        sets->let_go();
        held = held && reader.joined();
        reply = receive(h->next.client, reply_101.size());
        stopped = worker->stopped();
        t.ws.tls.drop_session();
        acks = read_to_end(h->next.client);
    });
    if (!stopped) return leak(worker, h, waits, sets);
    sets.reset();
    waits.reset();
    ASSERT_TRUE(held);
    EXPECT_EQ(first, ack_6455);
    EXPECT_TRUE(answered);
    EXPECT_EQ(reply, reply_101);
    EXPECT_EQ(acks, ack_6455) << "the handshake's acknowledgement";
}

// The peer stops reading, so an acknowledgement blocks in its send, the
// writer holding the send lock, when the reader ends the connection: the
// end's drop cuts the send short, so the end goes on to close the
// connection, and the write loop ends without a line, as at every other end
// of a connection. The send is seen to wait for the peer before the end.
TEST(WriteLoop, ASendThatTheEndOfItsConnectionCutsShortEndsQuietly) {
    auto h = std::make_unique<harness_t>(13);
    ASSERT_TRUE(h->pair.ok);
    ASSERT_TRUE(support::fill_send_buffer(h->pair.server));
    HANDLE queued = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    on_send = [queued](SOCKET s, const char *b, int n) -> int {
        return support::blocking_call(s, const_cast<char *>(b), n, false, queued);
    };
    std::unique_ptr<writer_thread_t> writer;
    bool blocked = false, ended = false, joined = false;
    uint32_t result = 99;
    const std::string out = captured(stdout, [&] {
        writer = std::make_unique<writer_thread_t>(*h);
        h->task.wake_writer();
        blocked = WaitForSingleObject(queued, bound_ms) == WAIT_OBJECT_0;
        ended = run_bounded([&] { end_connection(h->task); });
        joined = ended && writer->joined();
        result = writer->result;
    });
    if (!joined) {
        (void) writer.release();
        (void) h.release();
        FAIL() << (ended ? "the write loop does not end" : "the end of the connection waits for the send for good");
    }
    CloseHandle(queued);
    EXPECT_TRUE(blocked);
    EXPECT_EQ(result, 0u);
    EXPECT_EQ(out, "");
}

// As the console shows peer text: every control byte but CR, LF and TAB as
// \xNN, and each LF as CR LF (standard output is in text mode).
std::string shown(const std::string &text) {
    std::string out;
    for (unsigned char b : text) {
        if ((b < 0x20 && b != '\r' && b != '\n' && b != '\t') || b == 0x7F) {
            char hex[5];
            snprintf(hex, sizeof hex, "\\x%02x", b);
            out += hex;
        } else {
            if (b == '\n') out += '\r';
            out += static_cast<char>(b);
        }
    }
    return out;
}

// One task's reader in the accept loop on a listening socket of its own;
// stopped by closing that socket, which ends the loop without a report.
struct accepting_t {
    winsock_t winsock;
    zr_task_t task;
    std::vector<uint8_t> ram = std::vector<uint8_t>(2 * packet);
    uint16_t port = 0;
    HANDLE thread = nullptr;
    const uint16_t saved_max_connections = max_connections;

    accepting_t() {
        SOCKET l = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        int size = sizeof addr;
        if (bind(l, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 || listen(l, 4) != 0 ||
            getsockname(l, reinterpret_cast<sockaddr *>(&addr), &size) != 0) {
            closesocket(l);
            return;
        }
        port = ntohs(addr.sin_port);
        so_listen.store(l);
        max_connections = 32;
        task.task_index = 3;
        task.log_connections = 1;
        task.pRAM = ram.data();
        task.p_send = ram.data() + packet;
        task.packet_length_r = packet;
        task.running.store(1);
        task.event_w.create(false, false);
        thread = CreateThread(
            nullptr, 0,
            [](LPVOID p) -> DWORD {
                (void) accept_loop(*static_cast<zr_task_t *>(p));
                return 0;
            },
            &task, 0, nullptr);
    }
    // Closes the listening socket and waits for the loop; false when it hangs.
    bool stopped() {
        close_so_listen();
        return thread && WaitForSingleObject(thread, bound_ms) == WAIT_OBJECT_0;
    }
    ~accepting_t() {
        if (thread) CloseHandle(thread);
        stopping.store(0);
        max_connections = saved_max_connections;
    }
};

// Every console line of a connection, and the request and the reply, leaves
// in one write: no other thread's output can come into one of them.
TEST(AcceptLoop, EachConsoleLineOfAConnectionInOneWrite) {
    const std::string request_6455 =
        "GET /chat HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nX-Note: \x1b[2J\tx\r\nSec-WebSocket-Version: 13\r\n\r\n";
    const std::string request_76 =
        "GET /demo HTTP/1.1\r\nHost: example.com\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Key2: 12998 5 Y3 1  .P00\r\nSec-WebSocket-Protocol: sample\r\n"
        "Upgrade: WebSocket\r\nSec-WebSocket-Key1: 4 @1  46546xW%0l 1 5\r\n"
        "Origin: http://ex\x01" "ample.com\r\n\r\n^n:ds[4U";
    struct {
        const char *name;
        std::string request;
        bool answered;
        std::string around_reply;  // the draft-76 reply stands between empty lines
    } cases[] = {
        {"RFC 6455", request_6455, true, ""},
        {"draft-76", request_76, true, "\n\n"},
        {"a refused request", "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", false, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        auto a = std::make_unique<accepting_t>();
        ASSERT_NE(a->thread, nullptr);
        std::string reply;
        uint16_t client_port = 0;
        bool stopped = false;
        const std::vector<std::string> writes = support::written(stdout, [&] {
            SOCKET client = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
            set_timeouts(client, io_timeout_ms);
            sockaddr_in addr{};
            addr.sin_family = AF_INET;
            addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            addr.sin_port = htons(a->port);
            if (connect(client, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0) {
                int size = sizeof addr;
                getsockname(client, reinterpret_cast<sockaddr *>(&addr), &size);
                client_port = ntohs(addr.sin_port);
                send_all(client, c.request);
                // Half closed, so that the read loop ends after the handshake.
                shutdown(client, SD_SEND);
                reply = receive_to_end(client);
            }
            closesocket(client);
            stopped = a->stopped();
        });
        if (!stopped) {
            (void) a.release();
            FAIL() << "the accept loop does not end";
        }
        char syn[128];
        snprintf(syn, sizeof syn, "\r:: SYN from 127.0.0.1:%u  :: server_03.working  active 01/32  \n",
                 static_cast<unsigned>(client_port));
        std::vector<std::string> expected = {shown(syn), shown(c.request)};
        if (c.answered) {
            ASSERT_FALSE(reply.empty());
            expected.push_back(shown(c.around_reply + reply + c.around_reply));
            expected.push_back("WS\r\n");
        } else {
            EXPECT_EQ(reply, "");
            expected.push_back(shown("\n\tInvalid or unsupported WebSocket handshake from the client!\n"));
        }
        expected.push_back(shown(":: server_03.fin  active 00/32\n"));
        EXPECT_EQ(writes, expected);
    }
}

}  // namespace
