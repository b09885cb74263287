// Load client: measures a WebSocket acknowledgement server over loopback.
//
//   load_client [options]
//     --host A        IPv4 address (default 127.0.0.1; only loopback is accepted)
//     --port N        TCP port (default 81)
//     --rtt N         round trips timed on one connection (default 20000; 0 skips)
//     --seconds S     length of each rate phase (default 3)
//     --conns LIST    connection counts of the rate phases, e.g. 1,32 (default)
//     --max-seconds S bound of the round-trip phase (default 60)
//
// Every message is the masked text frame "touchmove 1,1"; every answer must be
// the 6-byte text frame "OK\r\n". Each connection keeps exactly one message
// outstanding, so each message is answered by exactly one frame. Results go to
// stdout as key=value lines that scripts/bench reads.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr char command[] = "touchmove 1,1";
constexpr size_t command_length = sizeof(command) - 1;
constexpr uint8_t mask_key[4] = {0x5a, 0x13, 0xc7, 0x2e};
constexpr uint8_t ack[6] = {0x81, 0x04, 'O', 'K', '\r', '\n'};
constexpr size_t ack_length = sizeof(ack);

// The RFC 6455 sample key and its accept value, so the floor can reply with a
// fixed text that still passes the check.
constexpr char ws_key[] = "dGhlIHNhbXBsZSBub25jZQ==";
constexpr char ws_accept[] = "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=";

constexpr DWORD io_timeout_ms = 5000;  // a stalled server ends the run instead of hanging it
constexpr int quiet_ms = 150;          // silence that ends the discarding of stray bytes
constexpr int drain_bound_ms = 2000;
constexpr int warmup_messages = 200;
constexpr uint64_t rate_message_cap = 50'000'000;  // count bound beside the time bound

struct options_t {
    std::string host = "127.0.0.1";
    uint16_t port = 81;
    uint32_t rtt = 20000;
    double seconds = 3.0;
    double max_seconds = 60.0;
    std::vector<int> conns{1, 32};
};

double qpc_frequency() {
    LARGE_INTEGER f;
    QueryPerformanceFrequency(&f);
    return static_cast<double>(f.QuadPart);
}
const double frequency = qpc_frequency();

int64_t now_ticks() {
    LARGE_INTEGER t;
    QueryPerformanceCounter(&t);
    return t.QuadPart;
}

double ticks_to_us(int64_t ticks) { return static_cast<double>(ticks) * 1e6 / frequency; }

// The frame is masked once; every send repeats the same bytes.
std::vector<uint8_t> make_frame() {
    std::vector<uint8_t> f(2 + 4 + command_length);
    f[0] = 0x81;  // FIN, text
    f[1] = static_cast<uint8_t>(0x80 | command_length);
    memcpy(&f[2], mask_key, 4);
    for (size_t i = 0; i < command_length; ++i) f[6 + i] = static_cast<uint8_t>(command[i] ^ mask_key[i % 4]);
    return f;
}
const std::vector<uint8_t> frame = make_frame();

struct connection_t {
    SOCKET so = INVALID_SOCKET;
    uint8_t pending[64];     // bytes received past the last whole acknowledgement
    size_t pending_len = 0;
    uint64_t surplus = 0;    // acknowledgements beyond one per message
    uint64_t discarded = 0;  // bytes thrown away before measuring
};

bool send_all(SOCKET so, const void *data, size_t len) {
    const char *p = static_cast<const char *>(data);
    while (len > 0) {
        int n = send(so, p, static_cast<int>(len), 0);
        if (n <= 0) return false;
        p += n;
        len -= static_cast<size_t>(n);
    }
    return true;
}

bool wait_readable(SOCKET so, int ms) {
    fd_set set;
    FD_ZERO(&set);
    FD_SET(so, &set);
    timeval tv{ms / 1000, (ms % 1000) * 1000};
    return select(0, &set, nullptr, nullptr, &tv) == 1;
}

// Throws away whatever arrives until the line has been quiet for quiet_ms.
bool drain(connection_t &c) {
    c.discarded += c.pending_len;
    c.pending_len = 0;
    const int64_t start = now_ticks();
    char buf[512];
    while (ticks_to_us(now_ticks() - start) < drain_bound_ms * 1000.0) {
        if (!wait_readable(c.so, quiet_ms)) return true;
        int n = recv(c.so, buf, sizeof buf, 0);
        if (n <= 0) return false;
        c.discarded += static_cast<uint64_t>(n);
    }
    return true;
}

// Blocks until one whole acknowledgement is in; extra whole ones that came
// with it are counted as surplus and dropped.
bool read_ack(connection_t &c) {
    while (c.pending_len < ack_length) {
        int n = recv(c.so, reinterpret_cast<char *>(c.pending + c.pending_len),
                     static_cast<int>(sizeof c.pending - c.pending_len), 0);
        if (n <= 0) return false;
        c.pending_len += static_cast<size_t>(n);
    }
    size_t off = 0;
    while (c.pending_len - off >= ack_length) {
        if (memcmp(c.pending + off, ack, ack_length) != 0) {
            fprintf(stderr, "load_client: unexpected reply bytes %02x %02x\n", c.pending[off], c.pending[off + 1]);
            return false;
        }
        off += ack_length;
    }
    c.surplus += off / ack_length - 1;
    c.pending_len -= off;
    memmove(c.pending, c.pending + off, c.pending_len);
    return true;
}

bool round_trip(connection_t &c) { return send_all(c.so, frame.data(), frame.size()) && read_ack(c); }

bool open_connection(const options_t &o, connection_t &c) {
    c.so = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (c.so == INVALID_SOCKET) return false;
    const int one = 1;
    const DWORD timeout = io_timeout_ms;
    setsockopt(c.so, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char *>(&one), sizeof one);
    setsockopt(c.so, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char *>(&timeout), sizeof timeout);
    setsockopt(c.so, SOL_SOCKET, SO_SNDTIMEO, reinterpret_cast<const char *>(&timeout), sizeof timeout);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(o.port);
    a.sin_addr.s_addr = inet_addr(o.host.c_str());
    if (connect(c.so, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        fprintf(stderr, "load_client: connect failed (%d)\n", WSAGetLastError());
        return false;
    }

    char request[512];
    int len = snprintf(request, sizeof request,
                       "GET / HTTP/1.1\r\nHost: %s:%u\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                       "Sec-WebSocket-Key: %s\r\nSec-WebSocket-Version: 13\r\n\r\n",
                       o.host.c_str(), o.port, ws_key);
    if (!send_all(c.so, request, static_cast<size_t>(len))) return false;

    // The reply is read up to its blank line; bytes after it are the server's.
    char reply[2048];
    size_t got = 0;
    const char *end = nullptr;
    while (!end && got < sizeof reply - 1) {
        int n = recv(c.so, reply + got, static_cast<int>(sizeof reply - 1 - got), 0);
        if (n <= 0) {
            fprintf(stderr, "load_client: no handshake reply (%d)\n", WSAGetLastError());
            return false;
        }
        got += static_cast<size_t>(n);
        reply[got] = 0;
        end = strstr(reply, "\r\n\r\n");
    }
    if (!end || strncmp(reply, "HTTP/1.1 101", 12) != 0 || !strstr(reply, ws_accept)) {
        fprintf(stderr, "load_client: handshake refused: %.60s\n", reply);
        return false;
    }
    const size_t header = static_cast<size_t>(end + 4 - reply);
    c.pending_len = std::min(got - header, sizeof c.pending);
    memcpy(c.pending, reply + header, c.pending_len);
    return true;
}

// Warm-up, then silence, so a stray acknowledgement after the handshake (or
// one that shifted the warm-up by one) is gone before anything is timed.
bool prepare(connection_t &c) {
    if (!drain(c)) return false;
    for (int i = 0; i < warmup_messages; ++i)
        if (!round_trip(c)) return false;
    return drain(c);
}

void close_connection(connection_t &c) {
    if (c.so == INVALID_SOCKET) return;
    shutdown(c.so, SD_BOTH);
    closesocket(c.so);
    c.so = INVALID_SOCKET;
}

double percentile(std::vector<int64_t> &v, double q) {
    if (v.empty()) return 0;
    size_t i = static_cast<size_t>(q * static_cast<double>(v.size() - 1) + 0.5);
    std::nth_element(v.begin(), v.begin() + static_cast<long>(i), v.end());
    return ticks_to_us(v[i]);
}

int phase_rtt(const options_t &o) {
    connection_t c;
    if (!open_connection(o, c) || !prepare(c)) {
        close_connection(c);
        return 1;
    }
    std::vector<int64_t> samples;
    samples.reserve(o.rtt);
    const int64_t start = now_ticks();
    const int64_t bound = static_cast<int64_t>(o.max_seconds * frequency);
    bool ok = true;
    for (uint32_t i = 0; i < o.rtt; ++i) {
        const int64_t t0 = now_ticks();
        if (!round_trip(c)) {
            ok = false;
            break;
        }
        const int64_t t1 = now_ticks();
        samples.push_back(t1 - t0);
        if (t1 - start > bound) break;
    }
    const uint64_t surplus = c.surplus;
    const uint64_t discarded = c.discarded;
    close_connection(c);
    if (!ok || samples.empty()) {
        fprintf(stderr, "load_client: round trip failed after %zu messages\n", samples.size());
        return 1;
    }
    double sum = 0;
    for (int64_t s : samples) sum += ticks_to_us(s);
    const double mean = sum / static_cast<double>(samples.size());
    printf("rtt_messages=%zu\n", samples.size());
    printf("rtt_min_us=%.1f\n", percentile(samples, 0.0));
    printf("rtt_median_us=%.1f\n", percentile(samples, 0.5));
    printf("rtt_p90_us=%.1f\n", percentile(samples, 0.9));
    printf("rtt_p99_us=%.1f\n", percentile(samples, 0.99));
    printf("rtt_max_us=%.1f\n", percentile(samples, 1.0));
    printf("rtt_mean_us=%.1f\n", mean);
    printf("rtt_discarded_bytes=%llu\nrtt_surplus_acks=%llu\n", static_cast<unsigned long long>(discarded),
           static_cast<unsigned long long>(surplus));
    return 0;
}

// All connections are opened and warmed up first; then each thread runs a
// closed loop (one message outstanding) for the same wall-clock window.
int phase_rate(const options_t &o, int n) {
    std::vector<connection_t> cs(static_cast<size_t>(n));
    for (auto &c : cs) {
        if (!open_connection(o, c)) {
            for (auto &d : cs) close_connection(d);
            return 1;
        }
    }
    std::atomic<int> ready{0};
    std::atomic<bool> go{false};
    std::atomic<int> failed{0};
    std::vector<uint64_t> counts(cs.size(), 0);
    int64_t deadline = 0;
    std::vector<std::thread> threads;
    for (size_t i = 0; i < cs.size(); ++i) {
        threads.emplace_back([&, i] {
            connection_t &c = cs[i];
            bool ok = prepare(c);
            ready.fetch_add(1);
            // Bounded wait for the common start.
            for (int k = 0; !go.load() && k < 60000; ++k) Sleep(1);
            uint64_t m = 0;
            while (ok && m < rate_message_cap && now_ticks() < deadline) {
                if (!round_trip(c)) ok = false;
                else ++m;
            }
            counts[i] = m;
            if (!ok) failed.fetch_add(1);
        });
    }
    for (int k = 0; ready.load() < n && k < 60000; ++k) Sleep(1);
    const int64_t start = now_ticks();
    deadline = start + static_cast<int64_t>(o.seconds * frequency);
    go.store(true);
    for (auto &t : threads) t.join();
    const int64_t stop = now_ticks();
    uint64_t total = 0, surplus = 0, discarded = 0, lo = UINT64_MAX, hi = 0;
    for (size_t i = 0; i < cs.size(); ++i) {
        total += counts[i];
        surplus += cs[i].surplus;
        discarded += cs[i].discarded;
        lo = std::min(lo, counts[i]);
        hi = std::max(hi, counts[i]);
        close_connection(cs[i]);
    }
    if (failed.load() != 0) {
        fprintf(stderr, "load_client: %d of %d connections failed\n", failed.load(), n);
        return 1;
    }
    const double secs = ticks_to_us(stop - start) / 1e6;
    printf("rate%d_messages=%llu\n", n, static_cast<unsigned long long>(total));
    printf("rate%d_seconds=%.3f\n", n, secs);
    printf("rate%d_per_second=%.0f\n", n, static_cast<double>(total) / secs);
    printf("rate%d_per_conn_min=%llu\nrate%d_per_conn_max=%llu\n", n, static_cast<unsigned long long>(lo), n,
           static_cast<unsigned long long>(hi));
    printf("rate%d_surplus_acks=%llu\nrate%d_discarded_bytes=%llu\n", n, static_cast<unsigned long long>(surplus), n,
           static_cast<unsigned long long>(discarded));
    return 0;
}

bool parse(int argc, char **argv, options_t &o) {
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (i + 1 >= argc) return false;
        const char *v = argv[++i];
        if (a == "--host") o.host = v;
        else if (a == "--port") o.port = static_cast<uint16_t>(atoi(v));
        else if (a == "--rtt") o.rtt = static_cast<uint32_t>(atoi(v));
        else if (a == "--seconds") o.seconds = atof(v);
        else if (a == "--max-seconds") o.max_seconds = atof(v);
        else if (a == "--conns") {
            o.conns.clear();
            for (const char *p = v; *p;) {
                o.conns.push_back(atoi(p));
                p = strchr(p, ',');
                if (!p) break;
                ++p;
            }
        } else return false;
    }
    // Traffic stays on this machine; the bounds keep every phase short.
    if (o.host.rfind("127.", 0) != 0) return false;
    if (o.seconds <= 0 || o.seconds > 60 || o.max_seconds <= 0 || o.max_seconds > 600) return false;
    for (int n : o.conns)
        if (n < 1 || n > 256) return false;
    return true;
}

}  // namespace

int main(int argc, char **argv) {
    options_t o;
    if (!parse(argc, argv, o)) {
        fprintf(stderr, "usage: load_client [--host 127.x.x.x] [--port N] [--rtt N] [--seconds S] [--conns 1,32] "
                        "[--max-seconds S]\n");
        return 2;
    }
    WSADATA wsa;
    if (WSAStartup(MAKEWORD(2, 2), &wsa) != 0) return 1;
    setvbuf(stdout, nullptr, _IONBF, 0);
    int rc = 0;
    if (o.rtt > 0) rc |= phase_rtt(o);
    for (int n : o.conns) {
        // The server returns the slots of closed connections to its accept loop.
        Sleep(300);
        if (rc == 0) rc |= phase_rate(o, n);
    }
    WSACleanup();
    return rc;
}
