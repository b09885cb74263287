// Frame decoding on the read loop's hot path: one command frame, a receive
// holding 64 of them, and unmasking a payload that fills a 4096-byte receive.
//
// Decoding in place needs no fresh copy per iteration: unmasking twice gives
// the masked bytes back, the NUL of each frame but the last lands on the next
// frame's first byte, which the next call restores, and the last NUL goes to
// the spare byte after the data. Every iteration therefore does the same work
// on the same header bytes.
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>
#include <vector>

#include "websocket/ws.h"

namespace {

const uint8_t key[4] = {0x37, 0xfa, 0x21, 0x3d};
const char command[] = "touchmove 5,-3";
constexpr size_t command_length = sizeof(command) - 1;

// A masked text frame as a phone sends it.
std::vector<uint8_t> command_frame() {
    std::vector<uint8_t> f(6 + command_length);
    f[0] = 0x81;
    f[1] = static_cast<uint8_t>(0x80 | command_length);
    memcpy(&f[2], key, 4);
    for (size_t i = 0; i < command_length; ++i) f[6 + i] = static_cast<uint8_t>(command[i] ^ key[i % 4]);
    return f;
}

// Frames per second, shown inverted: seconds per frame.
benchmark::Counter per_frame(double frames) {
    return benchmark::Counter(frames, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

// Bytes per second in powers of 1000 (GB/s, not GiB/s).
benchmark::Counter decimal_rate(double bytes) {
    return benchmark::Counter(bytes, benchmark::Counter::kIsIterationInvariantRate, benchmark::Counter::kIs1000);
}

void decrypt_one_frame(benchmark::State &state) {
    std::vector<uint8_t> buf = command_frame();
    const size_t len = buf.size();
    buf.push_back(0);  // the spare byte the read loop leaves
    zr_ws_t ws;
    ws.version = 13;
    uint8_t *payload = nullptr;
    if (ws.decrypt(buf.data(), len, payload) != static_cast<int64_t>(command_length) ||
        memcmp(payload, command, command_length) != 0) {
        state.SkipWithError("the command frame does not decode");
        return;
    }
    for (auto _ : state) {
        int64_t r = ws.decrypt(buf.data(), len, payload);
        benchmark::DoNotOptimize(r);
        benchmark::DoNotOptimize(payload);
        benchmark::ClobberMemory();
    }
    state.counters["per_frame"] = per_frame(1);
    state.counters["rate"] = decimal_rate(static_cast<double>(len));
}
BENCHMARK(decrypt_one_frame);

void decrypt_64_frames(benchmark::State &state) {
    constexpr int frames = 64;
    const std::vector<uint8_t> one = command_frame();
    std::vector<uint8_t> buf;
    for (int i = 0; i < frames; ++i) buf.insert(buf.end(), one.begin(), one.end());
    const size_t len = buf.size();
    buf.push_back(0);
    zr_ws_t ws;
    ws.version = 13;
    // One pass as the read loop makes it: the next frame at payload + result.
    auto pass = [&]() -> int {
        uint8_t *p = buf.data();
        size_t total = len;
        int decoded = 0;
        for (;;) {
            uint8_t *payload = nullptr;
            int64_t r = ws.decrypt(p, total, payload);
            if (r <= 0 || ws.incomplete) return -1;
            ++decoded;
            benchmark::DoNotOptimize(payload);
            if (!ws.more) return decoded;
            uint8_t *next = payload + r;
            total -= static_cast<size_t>(next - p);
            p = next;
        }
    };
    if (pass() != frames || pass() != frames) {
        state.SkipWithError("the batch does not decode");
        return;
    }
    for (auto _ : state) {
        int decoded = pass();
        benchmark::DoNotOptimize(decoded);
        benchmark::ClobberMemory();
    }
    state.counters["per_frame"] = per_frame(frames);
    state.counters["rate"] = decimal_rate(static_cast<double>(len));
}
BENCHMARK(decrypt_64_frames);

void unmask_4064(benchmark::State &state) {
    constexpr size_t n = 4064;
    std::vector<uint8_t> payload(n);
    for (size_t i = 0; i < n; ++i) payload[i] = static_cast<uint8_t>(i * 37 + 11);
    for (auto _ : state) {
        ws_unmask(payload.data(), n, key);
        benchmark::ClobberMemory();
    }
    state.counters["rate"] = decimal_rate(static_cast<double>(n));
}
BENCHMARK(unmask_4064);

}  // namespace

BENCHMARK_MAIN();
