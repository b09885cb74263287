// Load client: measures a WebSocket acknowledgement server over loopback.
//
//   load_client [options]
//     --host A        IPv4 address (default 127.0.0.1; only loopback is accepted)
//     --port N        TCP port (default 81)
//     --servers LIST  several servers instead, as name=port pairs, e.g. a=18181,b=18182
//     --rtt N         round trips timed on one connection per server (default 20000; 0 skips)
//     --seconds S     length of each rate phase, per server (default 3)
//     --conns LIST    connection counts of the rate phases, e.g. 1,32 (default)
//     --max-seconds S bound of the round-trip phase, per server (default 60)
//     --rounds N      slices each phase is cut into per server (default 20)
//     --command TEXT  the text of every message (default "touchmove 1,1"; at most 125 bytes)
//
// Every message is the masked text frame of that command; every answer must be
// the 6-byte text frame "OK\r\n". Each connection keeps exactly one message
// outstanding, so each message is answered by exactly one frame. Results go to
// stdout as key=value lines that scripts/bench reads; with --servers each key
// starts with the server's name and a dot.
//
// Several servers are measured in turns: each phase is cut into `rounds`
// slices per server, and the servers take their slices in rotation, one at a
// time, while the others' connections stay open and idle. Load from outside
// that changes during a run then falls on every server alike, so their
// ratios hold where their absolute figures drift.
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

struct server_t {
    std::string prefix;  // "name." before each key; empty for --port
    uint16_t port = 81;
};

struct options_t {
    std::string host = "127.0.0.1";
    std::vector<server_t> servers{server_t{}};
    uint32_t rtt = 20000;
    double seconds = 3.0;
    double max_seconds = 60.0;
    uint32_t rounds = 20;
    std::vector<int> conns{1, 32};
    std::string command = "touchmove 1,1";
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

// The frame is masked once; every send repeats the same bytes. A command of
// at most 125 bytes fits the short form.
std::vector<uint8_t> make_frame(const std::string &command) {
    std::vector<uint8_t> f(2 + 4 + command.size());
    f[0] = 0x81;  // FIN, text
    f[1] = static_cast<uint8_t>(0x80 | command.size());
    memcpy(&f[2], mask_key, 4);
    for (size_t i = 0; i < command.size(); ++i) f[6 + i] = static_cast<uint8_t>(command[i] ^ mask_key[i % 4]);
    return f;
}
std::vector<uint8_t> frame;  // set once from the options, before any connection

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

bool open_connection(const options_t &o, const server_t &server, connection_t &c) {
    c.so = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (c.so == INVALID_SOCKET) return false;
    const int one = 1;
    const DWORD timeout = io_timeout_ms;
    setsockopt(c.so, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char *>(&one), sizeof one);
    setsockopt(c.so, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char *>(&timeout), sizeof timeout);
    setsockopt(c.so, SOL_SOCKET, SO_SNDTIMEO, reinterpret_cast<const char *>(&timeout), sizeof timeout);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(server.port);
    a.sin_addr.s_addr = inet_addr(o.host.c_str());
    if (connect(c.so, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        fprintf(stderr, "load_client: connect failed (%d)\n", WSAGetLastError());
        return false;
    }

    char request[512];
    int len = snprintf(request, sizeof request,
                       "GET / HTTP/1.1\r\nHost: %s:%u\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                       "Sec-WebSocket-Key: %s\r\nSec-WebSocket-Version: 13\r\n\r\n",
                       o.host.c_str(), server.port, ws_key);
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

// Round trips on one connection per server: each round gives every server a
// block of the round trips in turn, starting with the next server each time.
int phase_rtt(const options_t &o) {
    const size_t n = o.servers.size();
    std::vector<connection_t> cs(n);
    std::vector<std::vector<int64_t>> samples(n);
    std::vector<bool> ok(n, true);
    for (size_t s = 0; s < n; ++s) {
        ok[s] = open_connection(o, o.servers[s], cs[s]) && prepare(cs[s]);
        if (!ok[s]) fprintf(stderr, "load_client: %sport %u: no connection to time\n", o.servers[s].prefix.c_str(),
                            o.servers[s].port);
        samples[s].reserve(o.rtt);
    }
    const uint32_t block = (o.rtt + o.rounds - 1) / o.rounds;
    // The bound is the whole phase's: every server's share of it.
    const int64_t start = now_ticks();
    const int64_t bound = static_cast<int64_t>(o.max_seconds * static_cast<double>(n) * frequency);
    bool in_time = true;
    for (uint32_t r = 0; r < o.rounds && in_time; ++r) {
        for (size_t k = 0; k < n && in_time; ++k) {
            const size_t s = (r + k) % n;
            for (uint32_t i = 0; ok[s] && i < block && samples[s].size() < o.rtt; ++i) {
                const int64_t t0 = now_ticks();
                if (!round_trip(cs[s])) {
                    ok[s] = false;
                    fprintf(stderr, "load_client: %sround trip failed after %zu messages (%d)\n",
                            o.servers[s].prefix.c_str(), samples[s].size(), WSAGetLastError());
                    break;
                }
                const int64_t t1 = now_ticks();
                samples[s].push_back(t1 - t0);
                if (t1 - start > bound) in_time = false;
            }
        }
    }
    int rc = 0;
    for (size_t s = 0; s < n; ++s) {
        close_connection(cs[s]);
        if (!ok[s] || samples[s].empty()) {
            rc = 1;
            continue;
        }
        std::vector<int64_t> &v = samples[s];
        const char *p = o.servers[s].prefix.c_str();
        double sum = 0;
        for (int64_t t : v) sum += ticks_to_us(t);
        const double mean = sum / static_cast<double>(v.size());
        printf("%srtt_messages=%zu\n", p, v.size());
        printf("%srtt_min_us=%.1f\n", p, percentile(v, 0.0));
        printf("%srtt_median_us=%.1f\n", p, percentile(v, 0.5));
        printf("%srtt_p90_us=%.1f\n", p, percentile(v, 0.9));
        printf("%srtt_p99_us=%.1f\n", p, percentile(v, 0.99));
        printf("%srtt_max_us=%.1f\n", p, percentile(v, 1.0));
        printf("%srtt_mean_us=%.1f\n", p, mean);
        printf("%srtt_discarded_bytes=%llu\n%srtt_surplus_acks=%llu\n", p,
               static_cast<unsigned long long>(cs[s].discarded), p, static_cast<unsigned long long>(cs[s].surplus));
    }
    return rc;
}

// One server's connections of a rate phase and what they did.
struct rate_set_t {
    std::vector<connection_t> cs;
    std::vector<uint64_t> counts;  // messages answered within the slices, per connection
    std::vector<int> errors;       // Winsock code of a failed connection; -1 while it has not failed
    int64_t ticks = 0;             // length of the slices run
    bool ok = true;
};

// Runs `body(i)` for every connection on a thread of its own, all at once.
template <typename F> void on_each(size_t count, F body) {
    std::vector<std::thread> threads;
    for (size_t i = 0; i < count; ++i) threads.emplace_back(body, i);
    for (auto &t : threads) t.join();
}

// One slice: every connection of the set runs a closed loop for the slice's
// length, all released at once. Each connection's window starts when its
// thread wakes, so a late wake-up costs no messages, and only messages
// answered within the window count, so a slice lasts exactly its length
// whatever a server's round trip.
void run_slice(rate_set_t &set, double seconds) {
    const size_t n = set.cs.size();
    const int64_t length = static_cast<int64_t>(seconds * frequency);
    std::atomic<size_t> ready{0};
    HANDLE go = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    std::vector<std::thread> threads;
    for (size_t i = 0; i < n; ++i) {
        threads.emplace_back([&, i] {
            connection_t &c = set.cs[i];
            ready.fetch_add(1);
            // Bounded wait for the common start.
            if (go) WaitForSingleObject(go, 60000);
            const int64_t end = now_ticks() + length;
            uint64_t m = 0;
            while (set.errors[i] == -1 && set.counts[i] + m < rate_message_cap && now_ticks() < end) {
                if (!round_trip(c)) set.errors[i] = WSAGetLastError();
                else if (now_ticks() <= end) ++m;
            }
            set.counts[i] += m;
        });
    }
    for (int k = 0; ready.load() < n && k < 60000; ++k) Sleep(1);
    if (go) SetEvent(go);
    for (auto &t : threads) t.join();
    if (go) CloseHandle(go);
    set.ticks += length;
}

// n connections per server, all opened and warmed up first (one server at a
// time); then the servers take their slices of the phase in rotation.
int phase_rate(const options_t &o, int n) {
    const size_t count = static_cast<size_t>(n);
    std::vector<rate_set_t> sets(o.servers.size());
    for (size_t s = 0; s < sets.size(); ++s) {
        rate_set_t &set = sets[s];
        set.cs.resize(count);
        set.counts.assign(count, 0);
        set.errors.assign(count, -1);
        for (auto &c : set.cs) {
            if (!open_connection(o, o.servers[s], c)) {
                set.ok = false;
                break;
            }
        }
        if (set.ok) on_each(count, [&](size_t i) {
            if (!prepare(set.cs[i])) set.errors[i] = WSAGetLastError();
        });
    }
    const size_t servers = sets.size();
    const double slice = o.seconds / o.rounds;
    for (uint32_t r = 0; r < o.rounds; ++r) {
        for (size_t k = 0; k < servers; ++k) {
            rate_set_t &set = sets[(r + k) % servers];
            if (set.ok && std::find_if(set.errors.begin(), set.errors.end(), [](int e) { return e != -1; }) ==
                              set.errors.end())
                run_slice(set, slice);
        }
    }
    int rc = 0;
    for (size_t s = 0; s < servers; ++s) {
        rate_set_t &set = sets[s];
        const char *p = o.servers[s].prefix.c_str();
        uint64_t total = 0, surplus = 0, discarded = 0, lo = UINT64_MAX, hi = 0;
        int failed = 0;
        size_t first_failed = count;
        for (size_t i = 0; i < count; ++i) {
            total += set.counts[i];
            surplus += set.cs[i].surplus;
            discarded += set.cs[i].discarded;
            lo = std::min(lo, set.counts[i]);
            hi = std::max(hi, set.counts[i]);
            if (set.errors[i] != -1) {
                ++failed;
                if (first_failed == count) first_failed = i;
            }
            close_connection(set.cs[i]);
        }
        if (!set.ok) {
            fprintf(stderr, "load_client: %scould not open %d connections\n", p, n);
            rc = 1;
            continue;
        }
        if (failed != 0) {
            // The code tells a stalled server (10060, the receive time-out) from one that closed (0).
            fprintf(stderr, "load_client: %s%d of %d connections failed (connection %zu after %llu messages: %d)\n", p,
                    failed, n, first_failed, static_cast<unsigned long long>(set.counts[first_failed]),
                    set.errors[first_failed]);
            rc = 1;
            continue;
        }
        const double secs = ticks_to_us(set.ticks) / 1e6;
        printf("%srate%d_messages=%llu\n", p, n, static_cast<unsigned long long>(total));
        printf("%srate%d_seconds=%.3f\n", p, n, secs);
        printf("%srate%d_per_second=%.0f\n", p, n, static_cast<double>(total) / secs);
        printf("%srate%d_per_conn_min=%llu\n%srate%d_per_conn_max=%llu\n", p, n, static_cast<unsigned long long>(lo), p,
               n, static_cast<unsigned long long>(hi));
        printf("%srate%d_surplus_acks=%llu\n%srate%d_discarded_bytes=%llu\n", p, n,
               static_cast<unsigned long long>(surplus), p, n, static_cast<unsigned long long>(discarded));
    }
    return rc;
}

bool parse(int argc, char **argv, options_t &o) {
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (i + 1 >= argc) return false;
        const char *v = argv[++i];
        if (a == "--host") o.host = v;
        else if (a == "--port") o.servers = {server_t{"", static_cast<uint16_t>(atoi(v))}};
        else if (a == "--servers") {
            o.servers.clear();
            for (const char *p = v; *p;) {
                const char *eq = strchr(p, '=');
                if (!eq) return false;
                o.servers.push_back(server_t{std::string(p, static_cast<size_t>(eq - p)) + ".",
                                             static_cast<uint16_t>(atoi(eq + 1))});
                p = strchr(eq, ',');
                if (!p) break;
                ++p;
            }
        } else if (a == "--rounds") o.rounds = static_cast<uint32_t>(atoi(v));
        else if (a == "--rtt") o.rtt = static_cast<uint32_t>(atoi(v));
        else if (a == "--seconds") o.seconds = atof(v);
        else if (a == "--max-seconds") o.max_seconds = atof(v);
        else if (a == "--command") o.command = v;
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
    if (o.servers.empty() || o.servers.size() > 8 || o.rounds < 1 || o.rounds > 1000) return false;
    if (o.command.empty() || o.command.size() > 125) return false;
    for (int n : o.conns)
        if (n < 1 || n > 256) return false;
    return true;
}

}  // namespace

int main(int argc, char **argv) {
    options_t o;
    if (!parse(argc, argv, o)) {
        fprintf(stderr, "usage: load_client [--host 127.x.x.x] [--port N | --servers name=N,...] [--rtt N] [--seconds S] "
                        "[--conns 1,32] [--max-seconds S] [--rounds N] [--command TEXT]\n");
        return 2;
    }
    frame = make_frame(o.command);
    WSADATA wsa;
    if (WSAStartup(MAKEWORD(2, 2), &wsa) != 0) return 1;
    setvbuf(stdout, nullptr, _IONBF, 0);
    int rc = 0;
    if (o.rtt > 0) rc |= phase_rtt(o);
    for (int n : o.conns) {
        // The server returns the slots of closed connections to its accept loop.
        Sleep(300);
        // A server that failed a phase is tried again in the next: the others' figures go on.
        rc |= phase_rate(o, n);
    }
    WSACleanup();
    return rc;
}
