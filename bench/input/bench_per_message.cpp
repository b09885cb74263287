// What one "touchmove 1,1" message costs quorvex outside the socket calls:
// the command executor with the system's own input calls, each of those calls
// alone, the drain of the reader's message queue, and the reader-to-writer
// hand-off (an auto-reset event set by one thread and waited for by another,
// then the send lock taken and given back).
// Under Wine most of these are round trips to the wine server.
#include <benchmark/benchmark.h>

#include <windows.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "engine/holders.h"
#include "input/commands.h"
#include "input/services.h"

namespace {

void exec_touchmove(benchmark::State &state) {
    zr_input_t input;
    uint8_t print = 0;
    char text[32];
    for (auto _ : state) {
        // exec_msg writes a NUL over the blank, so each pass starts from fresh text.
        memcpy(text, "touchmove 1,1", 14);
        benchmark::DoNotOptimize(exec_msg(input, print, 0, text, 13));
    }
}
BENCHMARK(exec_touchmove)->Unit(benchmark::kMicrosecond);

void get_system_metrics(benchmark::State &state) {
    const int index = static_cast<int>(state.range(0));
    for (auto _ : state) benchmark::DoNotOptimize(GetSystemMetrics(index));
}
BENCHMARK(get_system_metrics)->Arg(SM_XVIRTUALSCREEN)->Arg(SM_CXVIRTUALSCREEN)->Arg(SM_CXSCREEN)
    ->Unit(benchmark::kMicrosecond);

void get_cursor_pos(benchmark::State &state) {
    POINT p;
    for (auto _ : state) benchmark::DoNotOptimize(GetCursorPos(&p));
}
BENCHMARK(get_cursor_pos)->Unit(benchmark::kMicrosecond);

void mouse_event_absolute(benchmark::State &state) {
    for (auto _ : state) mouse_event(MOUSEEVENTF_MOVE | MOUSEEVENTF_ABSOLUTE, 32768, 32768, 0, 0);
}
BENCHMARK(mouse_event_absolute)->Unit(benchmark::kMicrosecond);

// The same move followed by the reader's drain of its thread's message queue,
// which under Wine then holds the move's pointer events.
void mouse_event_absolute_then_drain(benchmark::State &state) {
    for (auto _ : state) {
        mouse_event(MOUSEEVENTF_MOVE | MOUSEEVENTF_ABSOLUTE, 32768, 32768, 0, 0);
        drain_messages();
    }
}
BENCHMARK(mouse_event_absolute_then_drain)->Unit(benchmark::kMicrosecond);

// The send lock alone: one uncontended acquire and release.
void send_lock_uncontended(benchmark::State &state) {
    zr_event_t lock;
    lock.create(false, true);
    for (auto _ : state) {
        lock.acquire();
        lock.set();
    }
}
BENCHMARK(send_lock_uncontended)->Unit(benchmark::kMicrosecond);

// Reader sets the writer's event; the writer takes the send lock, releases
// it, and sets the reply event the reader waits for. One iteration is one
// message's hand-off there and back (the back half stands in for the reply
// that the real writer sends on the socket).
void reader_writer_handoff(benchmark::State &state) {
    zr_event_t event_w, event_back, lock;
    event_w.create(false, false);
    event_back.create(false, false);
    lock.create(false, true);
    std::atomic<bool> stop{false};
    std::thread writer([&] {
        // Bounded: the reader's close wakes the last wait.
        for (long i = 0; i < 100'000'000 && !stop.load(); ++i) {
            if (event_w.wait(5000) != wait_signalled) break;
            lock.acquire();
            lock.set();
            event_back.set();
        }
    });
    for (auto _ : state) {
        event_w.set();
        event_back.wait(5000);
    }
    stop.store(true);
    event_w.set();
    writer.join();
}
BENCHMARK(reader_writer_handoff)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
