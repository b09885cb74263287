/*
 * Checks the WebSocket transport: decoding frames in place, judging UTF-8 text, sending under the
 * send lock, the close reply and teardown. Decoder tests build byte streams with frame(), and
 * run() feeds them to zr_ws_t::decrypt in chosen receive sizes and collects an outcome to compare.
 * Sending tests put a zr_ws_t on one end of a loopback socket pair and read what arrives at the
 * other end. The server end has to be closed before read_to_end can see the end of the data, so
 * collecting the output comes last.
 */
#include <winsock2.h>
#include <windows.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "support/sockets.h"
#include "websocket/ws.h"

namespace {

// A global object, so Winsock is started before any test opens a socket and is given up after the
// last one.
struct winsock_t {
    winsock_t() {
        WSADATA data;
        WSAStartup(MAKEWORD(2, 2), &data);
    }
    ~winsock_t() { WSACleanup(); }
} winsock;

using bytes = std::string;

// One RFC 6455 frame. `form` forces the length field: 7, 16 or 64 bits (0 picks
// the shortest).
bytes frame(uint8_t b0, const bytes &payload, bool masked = true, int form = 0,
            const uint8_t key[4] = reinterpret_cast<const uint8_t *>("\x37\xfa\x21\x3d")) {
    const uint64_t n = payload.size();
    // 125 bytes still fit the 7-bit field, 126 to 65535 take the 16-bit form and anything longer
    // the 64-bit one. Forcing 7 is meant for payloads up to 125, because 126 and 127 in that field
    // announce the longer forms.
    if (form == 0) form = n < 126 ? 7 : n < 65536 ? 16 : 64;
    bytes f(1, static_cast<char>(b0));
    // The top bit of the second byte says that a key follows; the other seven bits carry the
    // length.
    const char mask = masked ? '\x80' : 0;
    if (form == 7) {
        f += static_cast<char>(mask | static_cast<char>(n));
    } else if (form == 16) {
        f += static_cast<char>(mask | 126);
        // Big-endian: a payload of 300 bytes is sent as 0x01 0x2c.
        f += static_cast<char>(n >> 8);
        f += static_cast<char>(n);
    } else {
        f += static_cast<char>(mask | 127);
        for (int i = 7; i >= 0; --i) f += static_cast<char>(n >> (8 * i));
    }
    if (!masked) return f + payload;
    f.append(reinterpret_cast<const char *>(key), 4);
    // The key repeats every four bytes, counted from the start of the payload.
    for (size_t i = 0; i < n; ++i) f += static_cast<char>(payload[i] ^ key[i % 4]);
    return f;
}

// What the read loop would see: the messages, in order, and how it ended.
struct outcome {
    std::vector<bytes> messages;
    int64_t end = 1;      // the first result of 0 or less; 1 while still open
    size_t pending = 0;   // bytes of a partial frame kept at the end
    // Comparing `pending` as well catches a decoder that loses or invents bytes of an unfinished
    // frame. A row that names only messages expects the stream to stay open with nothing left
    // over.
    bool operator==(const outcome &o) const {
        return messages == o.messages && end == o.end && pending == o.pending;
    }
};

std::ostream &operator<<(std::ostream &os, const outcome &o) {
    os << "{end " << o.end << ", pending " << o.pending << ", messages";
    for (const bytes &m : o.messages) os << " [" << m << "]";
    return os << "}";
}

// Feeds `stream` in receives of the given sizes the way the read loop does:
// frames decoded where they lie, a partial one moved to the buffer's start.
outcome run(uint32_t version, const bytes &stream, const std::vector<size_t> &receives) {
    zr_ws_t ws;
    ws.version = version;
    // The spare byte gives the decoder room for the NUL it writes after a payload that ends with
    // the data.
    std::vector<uint8_t> ram(stream.size() + 1);
    outcome out;
    size_t kept = 0;
    size_t offset = 0;
    for (size_t size : receives) {
        // New bytes go right behind the partial frame kept from the receive before.
        memcpy(ram.data() + kept, stream.data() + offset, size);
        offset += size;
        size_t total = kept + size;
        uint8_t *p = ram.data();
        for (;;) {
            uint8_t *payload = nullptr;
            int64_t r = ws.decrypt(p, total, payload);
            // Tested before the sign of `r`, because for a partial frame the result is the count
            // of bytes held, not a payload length.
            if (ws.incomplete) {
                EXPECT_EQ(r, static_cast<int64_t>(total));
                // The partial frame can overlap its new place at the front of the buffer, which
                // memmove allows and memcpy does not.
                memmove(ram.data(), p, total);
                kept = total;
                break;
            }
            if (r <= 0) {
                out.end = r;
                // The return leaves `pending` at 0, so rows that end the stream expect no
                // left-over bytes even when more data followed.
                return out;
            }
            // Below version 13 the result includes the terminator: "ab" gives 3, of which 2 are
            // text. From version 13 on it is the payload length itself.
            const size_t length = static_cast<size_t>(r) - (version < 13 ? 1 : 0);
            out.messages.emplace_back(reinterpret_cast<char *>(payload), length);
            EXPECT_EQ(payload[length], 0) << "NUL after the payload";
            if (!ws.more) {
                kept = 0;
                break;
            }
            // `r` leads to the next frame in both framings, as it covers the draft's terminator
            // too. A masked "hello" takes 2 + 4 + 5 bytes, so `total` drops by 11.
            uint8_t *next = payload + r;
            total -= static_cast<size_t>(next - p);
            p = next;
        }
    }
    out.pending = kept;
    return out;
}

// The outcome must not depend on where the receives split the stream.
void expect_any_split(uint32_t version, const bytes &stream, const outcome &expected, const char *what) {
    const size_t n = stream.size();
    EXPECT_EQ(run(version, stream, {n}), expected) << what << ": whole";
    // Every cut from 1 to n - 1 puts the break once inside each header, key and payload, and once
    // between frames.
    for (size_t cut = 1; cut < n; ++cut) {
        EXPECT_EQ(run(version, stream, {cut, n - cut}), expected) << what << ": cut at " << cut;
    }
    // For a single byte this would repeat the whole-stream run.
    if (n > 1) {
        EXPECT_EQ(run(version, stream, std::vector<size_t>(n, 1)), expected) << what << ": byte by byte";
    }
}

TEST(Decrypt, Rfc6455ResultsAtEverySplit) {
    const bytes big16(300, 'm');
    const bytes x = frame(0x81, "x");
    // 2^62 bytes announced, key and a few bytes present.
    const bytes huge = x + bytes("\x81\xff\x40\0\0\0\0\0\0\0" "abcd" "xyz", 17);
    // Fields left out of `expected` keep their defaults, end 1 and pending 0. Rows with a message
    // before the failing frame show that it is delivered before the stream ends.
    struct row {
        const char *what;
        bytes stream;
        outcome expected;
    } rows[] = {
        {"masked text", frame(0x81, "hello"), {{"hello"}}},
        {"unmasked text", bytes("\x81\x02ok"), {{"ok"}}},
        {"binary", frame(0x82, bytes("\x00\xff\x01", 3)), {{bytes("\x00\xff\x01", 3)}}},
        {"several in one", frame(0x81, "touchmove 5,-3") + frame(0x81, "down L") + frame(0x81, "up L", false),
         {{"touchmove 5,-3", "down L", "up L"}}},
        {"16-bit length", frame(0x81, big16) + x, {{big16, "x"}}},
        {"64-bit form, 300 bytes", x + frame(0x81, big16, true, 64), {{"x", big16}}},
        {"64-bit form, short payload", frame(0x81, "abc", true, 64) + frame(0x81, "de", true, 16), {{"abc", "de"}}},
        {"fragments each a message", frame(0x01, "a") + frame(0x00, "b") + frame(0x80, "c"), {{"a", "b", "c"}}},
        // Empty data frames, whose mask key is their last byte: complete, they
        // decode to length 0, and a result of 0 ends the read loop.
        {"empty text", frame(0x81, ""), {{}, 0}},
        {"empty binary after a message", x + frame(0x82, "") + x, {{"x"}, 0}},
        {"empty final continuation", frame(0x01, "a") + frame(0x80, ""), {{"a"}, 0}},
        {"stray continuation", frame(0x80, "c"), {{}, ws_stray_continuation}},
        {"stray non-final continuation", x + frame(0x00, "c"), {{"x"}, ws_stray_continuation}},
        {"close", frame(0x88, "\x03\xe8"), {{}, ws_closed}},
        {"close after a message", x + frame(0x88, ""), {{"x"}, ws_closed}},
        {"close without FIN", frame(0x08, ""), {{}, ws_control}},
        {"ping", x + frame(0x89, "p"), {{"x"}, ws_control}},
        {"pong", frame(0x8A, "p"), {{}, ws_control}},
        {"opcode 3", frame(0x83, "p"), {{}, ws_control}},
        {"opcode 15", frame(0x8F, "p"), {{}, ws_control}},
        {"RSV1", frame(0xC1, "r"), {{}, ws_refused}},
        {"RSV2", x + frame(0xA1, "r"), {{"x"}, ws_refused}},
        {"RSV3", frame(0x91, "r"), {{}, ws_refused}},
        {"length beyond any buffer", huge, {{"x"}, 1, huge.size() - x.size()}},
    };
    for (const row &r : rows) expect_any_split(13, r.stream, r.expected, r.what);
}

TEST(Decrypt, PayloadAbove64KiB) {
    bytes big;
    // 70000 is above 65535, so frame() picks the 64-bit length, and the repeating alphabet makes a
    // shifted or lost block visible.
    for (int i = 0; i < 70000; ++i) big += static_cast<char>('a' + i % 26);
    const bytes x = frame(0x81, "x");
    const bytes stream = x + frame(0x82, big) + x;
    const outcome expected{{"x", big, "x"}};
    const size_t n = stream.size();
    // The small frame takes 7 bytes, so a cut at 7 falls between frames and 8 and 9 fall in the
    // first two header bytes of the large one. Its length occupies offsets 9 to 16: a cut at 16
    // lacks the last length byte, and one at 17 lacks only the key and payload. n - 7 is the start
    // of the last frame.
    for (size_t cut : {size_t(1), size_t(7), size_t(8), size_t(9), size_t(16), size_t(17), n / 2, n - 7, n - 1}) {
        EXPECT_EQ(run(13, stream, {cut, n - cut}), expected) << "cut at " << cut;
    }
    EXPECT_EQ(run(13, stream, {n}), expected);
}

TEST(Decrypt, Draft76ResultsAtEverySplit) {
    // In this framing a message runs from a 0x00 byte to a 0xff byte, and an empty one means
    // close. The literals are split after "\x00" because the letters a to f would otherwise be
    // read as part of the hex escape.
    struct row {
        const char *what;
        bytes stream;
        outcome expected;
    } rows[] = {
        {"one message", bytes("\x00" "ab\xff", 4), {{"ab"}}},
        {"two messages", bytes("\x00" "ab\xff\x00" "cd\xff", 8), {{"ab", "cd"}}},
        {"empty message closes", bytes("\x00\xff", 2), {{}, ws_closed}},
        {"close after a message", bytes("\x00" "ab\xff\x00\xff", 6), {{"ab"}, ws_closed}},
        {"wrong start byte", bytes("\xff\x00", 2), {{}, ws_refused}},
        {"no terminator yet", bytes("\x00" "ab", 3), {{}, 1, 3}},
        {"lone start byte", bytes("\x00", 1), {{}, 1, 1}},
    };
    for (const row &r : rows) expect_any_split(8, r.stream, r.expected, r.what);
}

TEST(Decrypt, NextFrameStartIsSavedAndRestored) {
    bytes stream = frame(0x81, "hello") + frame(0x82, "world!");
    std::vector<uint8_t> buf(stream.begin(), stream.end());
    // A non-zero filler, so that a NUL written over it can be told from a byte left alone.
    buf.push_back(0xEE);
    zr_ws_t ws;
    ws.version = 13;
    uint8_t *payload = nullptr;
    ASSERT_EQ(ws.decrypt(buf.data(), stream.size(), payload), 5);
    // The payload is decoded where it lies, behind 2 header bytes and 4 key bytes.
    EXPECT_EQ(payload, buf.data() + 6);
    EXPECT_EQ(bytes(reinterpret_cast<char *>(payload), 5), "hello");
    EXPECT_EQ(ws.more, 1);
    EXPECT_EQ(ws.incomplete, 0);
    EXPECT_EQ(payload[5], 0);
    // The NUL after "hello" falls on the first byte of the next frame, so the decoder keeps that
    // byte aside. The next call has to start exactly there to have it put back.
    EXPECT_EQ(ws.saved_byte, 0x82);
    uint8_t *next = payload + 5;
    // The first frame took 11 of the 23 bytes, which leaves 12 for the second: 6 of header and key
    // and 6 of payload.
    ASSERT_EQ(ws.decrypt(next, stream.size() - 11, payload), 6);
    EXPECT_EQ(bytes(reinterpret_cast<char *>(payload), 7), bytes("world!\0", 7));
    EXPECT_EQ(ws.more, 0);
    EXPECT_EQ(next[0], 0x82);
    EXPECT_EQ(buf.back(), 0) << "the spare byte after the data takes the last NUL";
}

TEST(Decrypt, PartialFrameIsLeftAsReceived) {
    const bytes first = frame(0x81, "ab");
    // These cover the short, 16-bit and 64-bit length forms, so the data stops in every part of
    // each kind of header as well as in the payload.
    for (const bytes &second : {frame(0x81, "hello"), frame(0x82, bytes(200, 'q')), frame(0x81, "abc", true, 64)}) {
        for (size_t have = 1; have < second.size(); ++have) {
            const bytes stream = first + second.substr(0, have);
            std::vector<uint8_t> buf(stream.begin(), stream.end());
            buf.push_back(0);
            zr_ws_t ws;
            ws.version = 13;
            uint8_t *payload = nullptr;
            ASSERT_EQ(ws.decrypt(buf.data(), stream.size(), payload), 2);
            // One byte of the second frame is enough for `more`, although that frame cannot be
            // decoded yet.
            ASSERT_EQ(ws.more, 1);
            uint8_t *next = payload + 2;
            EXPECT_EQ(ws.decrypt(next, have, payload), static_cast<int64_t>(have));
            EXPECT_EQ(ws.incomplete, 1);
            // Must be cleared, or a later call would put the saved byte back a second time, over
            // data that may have changed by then.
            EXPECT_EQ(ws.more, 0);
            // Still masked, first byte back in place: ready to be moved and retried.
            EXPECT_EQ(bytes(reinterpret_cast<char *>(next), have), second.substr(0, have)) << have;
        }
    }
}

TEST(Decrypt, Draft76TerminatorBecomesNul) {
    bytes stream("\x00" "ab\xff\x00" "c\xff", 7);
    std::vector<uint8_t> buf(stream.begin(), stream.end());
    buf.push_back(0xEE);
    zr_ws_t ws;
    ws.version = 8;
    uint8_t *payload = nullptr;
    // Two bytes of text plus the terminator, which is overwritten with the NUL at buf[3].
    ASSERT_EQ(ws.decrypt(buf.data(), 7, payload), 3);
    EXPECT_EQ(payload, buf.data() + 1);
    EXPECT_EQ(buf[3], 0);
    EXPECT_EQ(ws.more, 1);
    uint8_t *next = payload + 3;
    EXPECT_EQ(next, buf.data() + 4);
    // Again the text and its terminator: 1 + 1. The NUL replaces a byte of the frame itself, so
    // the byte after the data is not needed here.
    ASSERT_EQ(ws.decrypt(next, 3, payload), 2);
    EXPECT_EQ(ws.more, 0);
    EXPECT_EQ(buf[6], 0);
    EXPECT_EQ(buf[7], 0xEE) << "nothing written past the frame";
}

TEST(Decrypt, ClosedProtocolChangesNothing) {
    for (const bytes &stream : {frame(0x81, "hi"), frame(0x88, ""), bytes("\x00" "a\xff", 3)}) {
        std::vector<uint8_t> buf(stream.begin(), stream.end());
        buf.push_back(0xEE);
        const std::vector<uint8_t> before = buf;
        zr_ws_t ws;
        // Marks that a call on an open protocol would act on or change. With `more` set, a restore
        // would write 0x55 into the buffer and show up in the comparison below.
        ws.incomplete = 1;
        ws.more = 1;
        ws.saved_byte = 0x55;
        uint8_t *payload = nullptr;
        // The state is as constructed, with no version chosen, and that alone must make decrypt
        // answer as closed.
        EXPECT_EQ(ws.decrypt(buf.data(), stream.size(), payload), ws_closed);
        EXPECT_EQ(buf, before);
        EXPECT_EQ(payload, nullptr);
        EXPECT_EQ(ws.incomplete, 1);
        EXPECT_EQ(ws.more, 1);
    }
}

// 37 is odd, so any 256 neighbouring positions have 256 different values and a byte from the wrong
// place is noticed. Position 7 gives 270, stored as 14.
uint8_t reference_byte(size_t i) { return static_cast<uint8_t>(i * 37 + 11); }

TEST(Unmask, MatchesBytewiseForEveryLengthAndAlignment) {
    const uint8_t keys[][4] = {{0x37, 0xfa, 0x21, 0x3d}, {0xff, 0x00, 0x80, 0x01}};
    // The furthest byte to be changed is at 7 + 260 - 1 = 266, so there is always an untouched
    // tail in which an overrun would show.
    std::vector<uint8_t> area(300 + 16);
    uint8_t key_area[8];
    for (const auto &key : keys) {
        // Moving the key as well checks that the result does not depend on the key's own
        // alignment; offset 3 plus 4 bytes still fits the 8-byte area.
        for (size_t key_offset = 0; key_offset < 4; ++key_offset) {
            memcpy(key_area + key_offset, key, 4);
            for (size_t n = 0; n <= 260; ++n) {
                for (size_t offset = 0; offset < 8; ++offset) {
                    // Filled anew each time, since ws_unmask changes the bytes in place.
                    for (size_t i = 0; i < area.size(); ++i) area[i] = reference_byte(i);
                    ws_unmask(area.data() + offset, n, key_area + key_offset);
                    for (size_t i = 0; i < area.size(); ++i) {
                        const bool inside = i >= offset && i < offset + n;
                        // The key's phase follows the payload and not the address: with offset 3,
                        // the byte at index 4 is combined with key[1].
                        const uint8_t expected =
                            inside ? static_cast<uint8_t>(reference_byte(i) ^ key[(i - offset) % 4]) : reference_byte(i);
                        ASSERT_EQ(area[i], expected) << "n " << n << " offset " << offset << " at " << i;
                    }
                }
            }
        }
    }
}

TEST(Unmask, DecryptUnmasksEveryLengthAtEveryAlignment) {
    // Starts at 1 because an empty data frame returns 0, which the read loop takes as the end.
    for (size_t n = 1; n <= 200; ++n) {
        bytes plain;
        for (size_t i = 0; i < n; ++i) plain += static_cast<char>(reference_byte(i));
        const bytes f = frame(0x82, plain);
        // The header and key take 6 bytes up to a payload of 125 and 8 above that, so shifting the
        // whole frame by 0 to 7 brings the payload to every alignment within 8 bytes in both
        // cases.
        for (size_t offset = 0; offset < 8; ++offset) {
            std::vector<uint8_t> buf(offset + f.size() + 1, 0xEE);
            memcpy(buf.data() + offset, f.data(), f.size());
            zr_ws_t ws;
            ws.version = 13;
            uint8_t *payload = nullptr;
            ASSERT_EQ(ws.decrypt(buf.data() + offset, f.size(), payload), static_cast<int64_t>(n));
            ASSERT_EQ(bytes(reinterpret_cast<char *>(payload), n), plain) << n << " at " << offset;
            ASSERT_EQ(payload[n], 0);
        }
    }
}

TEST(CheckUtf8, TextUntilTheFirstBrokenByte) {
    // An answer of 1 means text so far and 2 means broken. The calls of a row share one object, so
    // a sequence may be finished by the next call, and a 2 stays even when valid text follows.
    struct row {
        const char *what;
        std::vector<bytes> calls;
        std::vector<int32_t> answers;
    } rows[] = {
        {"acknowledgements", {"OK\r\n", "OK\r\n", "OK\r\n"}, {1, 1, 1}},
        {"multi-byte", {"\xc3\xa9", "\xe2\x82\xac", "\xf0\x9f\x98\x80"}, {1, 1, 1}},
        {"sequence split across calls", {"a\xe2\x82", "\xac" "b"}, {1, 1}},
        {"stray continuation sticks", {"\x80", "OK\r\n"}, {2, 2}},
        {"lead without continuation", {"\xc3" "A", "OK"}, {2, 2}},
        {"never-valid bytes", {"\xc0\xaf"}, {2}},
        {"above U+10FFFF", {"\xf5\x80\x80\x80"}, {2}},
    };
    for (const row &r : rows) {
        zr_ws_t ws;
        for (size_t i = 0; i < r.calls.size(); ++i) {
            const bytes &c = r.calls[i];
            EXPECT_EQ(ws.check_utf8(reinterpret_cast<const uint8_t *>(c.data()), c.size()), r.answers[i])
                << r.what << " call " << i;
        }
        // The accept loop's reset for the next connection makes it text again.
        ws.utf8_opcode = 1;
        ws.utf8_need = 3;
        ws.utf8_first = 1;
        EXPECT_EQ(ws.check_utf8(reinterpret_cast<const uint8_t *>("OK\r\n"), 4), 1) << r.what;
    }
}

// A connected pair of TCP sockets on 127.0.0.1; `server` is handed to the
// transport, which closes it.
struct socket_pair : support::socket_pair {
    socket_pair() {
        // ADD_FAILURE does not return from the function, which makes it usable in a constructor,
        // where the ASSERT macros are not.
        if (!ok) ADD_FAILURE() << "socket pair: WSA error " << error;
        // A broken test fails instead of hanging.
        DWORD limit = 20000;
        setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char *>(&limit), sizeof limit);
    }

    // Everything the server side sent until it closed.
    bytes read_to_end() {
        bytes out;
        char buf[4096];
        for (;;) {
            int n = recv(client, buf, sizeof buf, 0);
            // Zero is an orderly close and a negative value an error or the timeout. Both end the
            // reading, so a server side left open shows up as a delay of 20 seconds and not as a
            // hang.
            if (n <= 0) return out;
            out.append(buf, static_cast<size_t>(n));
        }
    }
};

// A WebSocket state on a raw connection, as after the handshake.
struct connection {
    socket_pair pair;
    zr_ws_t ws;
    // Filled with a known byte, so that a test can see whether a send wrote past the size it was
    // given.
    std::vector<uint8_t> send_half = std::vector<uint8_t>(4096, 0xEE);

    explicit connection(uint32_t version) {
        // The lock starts out free, so the first send can take it at once.
        ws.send_lock.create(false, true);
        ws.tls.lock.create(false, true);
        ws.tls.so = pair.server;
        ws.p_send = send_half.data();
        ws.send_size = send_half.size();
        ws.version = version;
        ws.connected = 1;
    }
    // Closes the server side and returns all it sent.
    bytes sent() {
        // This closes the server socket, without which read_to_end would wait for its timeout.
        // Nothing can be sent on the connection afterwards, so it has to be the last step of a
        // test.
        ws.tls.drop_session();
        return pair.read_to_end();
    }
    // The lock is free: taking it succeeds at once (and it is given back).
    bool lock_free() {
        // A timeout of 0 only tries. A successful wait takes the lock, so it is set again, or the
        // next send would block.
        if (WaitForSingleObject(ws.send_lock.handle.load(), 0) != WAIT_OBJECT_0) return false;
        ws.send_lock.set();
        return true;
    }
};

const uint8_t ack[] = {'O', 'K', '\r', '\n'};

TEST(SendMsg, AcknowledgementFrameForEachProtocol) {
    struct row {
        uint32_t version;
        bytes frame;
    } rows[] = {
        {13, bytes("\x81\x04OK\r\n", 6)},
        {8, bytes("\x00OK\r\n\xff", 6)},
    };
    for (const row &r : rows) {
        connection c(r.version);
        // Six bytes either way: a 2-byte header and 4 of text, unmasked, or a start byte, 4 of
        // text and a terminator. The second send shows that the first one gave the lock back.
        EXPECT_EQ(c.ws.send_msg(ack, 4), 6);
        EXPECT_EQ(c.ws.send_msg(ack, 4), 6);
        EXPECT_TRUE(c.lock_free());
        EXPECT_EQ(c.sent(), r.frame + r.frame) << r.version;
    }
}

TEST(SendMsg, RefusalsSendNothingAndFreeTheLock) {
    // For a 4-byte message the RFC 6455 path wants 14 bytes of buffer although the frame takes
    // only 6, while the draft accepts exactly 6. A payload of 125 gives 2 + 125 = 127, and 126 is
    // refused because it would need a longer header.
    struct row {
        const char *what;
        uint32_t version;
        uint64_t send_size;
        bool null_buffer, null_msg;
        size_t len;
        int64_t result;
    } rows[] = {
        {"protocol closed", 0, 4096, false, false, 4, -1},
        {"no send buffer", 13, 4096, true, false, 4, -1},
        {"no message", 13, 4096, false, true, 4, -1},
        {"RFC 6455 frame just fits", 13, 14, false, false, 4, 6},
        {"RFC 6455 frame one byte short", 13, 13, false, false, 4, -1},
        {"send buffer tiny", 13, 3, false, false, 4, -1},
        {"draft-76 frame just fits", 8, 6, false, false, 4, 6},
        {"draft-76 frame one byte short", 8, 5, false, false, 4, -1},
        {"longest short length", 13, 4096, false, false, 125, 127},
        {"beyond the short length form", 13, 4096, false, false, 126, -1},
    };
    const std::vector<uint8_t> msg(200, 'a');
    for (const row &r : rows) {
        connection c(r.version);
        c.ws.send_size = r.send_size;
        if (r.null_buffer) c.ws.p_send = nullptr;
        EXPECT_EQ(c.ws.send_msg(r.null_msg ? nullptr : msg.data(), r.len), r.result) << r.what;
        EXPECT_TRUE(c.lock_free()) << r.what;
        const bytes out = c.sent();
        // A refusal must leave nothing on the wire, not even a header.
        EXPECT_EQ(out.size(), r.result < 0 ? 0u : static_cast<size_t>(r.result)) << r.what;
        // Nothing is built beyond the usable bytes.
        for (size_t i = r.send_size; i < c.send_half.size(); ++i) ASSERT_EQ(c.send_half[i], 0xEE) << r.what;
    }
}

// Whether the connection is connected is read once the send lock is had, so
// that a connection that ends (or begins) while a send waits for the lock is
// seen as it is then: what the reader changes under the lock.
TEST(SendMsg, ConnectedIsReadUnderTheSendLock) {
    struct row {
        const char *what;
        uint8_t before;  // while the send waits for the lock
        uint8_t after;   // once the lock is free
        int64_t result;
        bytes sent;
    } rows[] = {
        {"the connection ended meanwhile", 1, 0, -1, ""},
        {"the connection began meanwhile", 0, 1, 6, bytes("\x81\x04OK\r\n", 6)},
        {"not connected throughout", 0, 0, -1, ""},
    };
    for (const row &r : rows) {
        connection c(13);
        c.ws.connected = r.before;
        // Held by the test itself, so the sender is bound to wait until `connected` has its second
        // value.
        c.ws.send_lock.acquire();
        // 99 is no result that the rows expect, so it stands for "not finished yet".
        std::atomic<int64_t> result{99};
        std::atomic<DWORD> id{0};
        std::thread sender([&] {
            id = GetCurrentThreadId();
            result = c.ws.send_msg(ack, 4);
        });
        // The sender waits for the lock, or (had it read the flag before) has
        // already given up.
        auto waits = [&] {
            for (const auto &slot : c.ws.send_lock.named.slot)
                if (id != 0 && static_cast<DWORD>(slot.load()) == id) return true;
            return false;
        };
        // The wait is bounded, so a sender that never shows up in a slot cannot hang the test.
        const ULONGLONG start = GetTickCount64();
        while (!waits() && result.load() == 99 && GetTickCount64() - start < 20000) Sleep(1);
        // Changed before the lock is let go; the other way round the sender could run first and
        // read the old value.
        c.ws.connected = r.after;
        c.ws.send_lock.set();
        sender.join();
        EXPECT_EQ(result.load(), r.result) << r.what;
        EXPECT_TRUE(c.lock_free()) << r.what;
        EXPECT_EQ(c.sent(), r.sent) << r.what;
    }
}

TEST(SendMsg, WithoutAValidLockStillSends) {
    connection c(13);
    // With the lock gone a send goes ahead unguarded instead of failing.
    c.ws.send_lock.close();
    EXPECT_EQ(c.ws.send_msg(ack, 4), 6);
    EXPECT_EQ(c.sent(), bytes("\x81\x04OK\r\n", 6));
}

TEST(CloseReply, SentOnceThenEverythingIsRefused) {
    connection c(13);
    const bytes close = frame(0x88, "\x03\xe8");
    std::vector<uint8_t> buf(close.begin(), close.end());
    buf.push_back(0);
    uint8_t *payload = nullptr;
    EXPECT_EQ(c.ws.decrypt(buf.data(), close.size(), payload), ws_closed);
    // Version 0 is the mark of a closed protocol. It makes the second decrypt answer ws_closed
    // without a second reply, and makes send_msg refuse.
    EXPECT_EQ(c.ws.version, 0u);
    EXPECT_EQ(c.ws.decrypt(buf.data(), close.size(), payload), ws_closed);
    // Still connected, but the protocol is closed: refused, lock free for the next connection.
    EXPECT_EQ(c.ws.send_msg(ack, 4), -1);
    EXPECT_TRUE(c.lock_free());
    // A single unmasked close frame whose two payload bytes, 0x03e8, are status 1000, normal
    // closure.
    EXPECT_EQ(c.sent(), bytes("\x88\x02\x03\xe8", 4));
}

// A call with no bytes at all ends the connection in either framing; only
// RFC 6455 answers it with the close reply.
TEST(CloseReply, NoBytesClosesEitherProtocol) {
    struct row {
        uint32_t version;
        bytes sent;
    } rows[] = {{13, bytes("\x88\x02\x03\xe8", 4)}, {8, ""}};
    for (const row &r : rows) {
        connection c(r.version);
        // Gives the call a valid address to point at, while the length of 0 says that there is
        // nothing to read.
        uint8_t spare = 0xEE;
        uint8_t *payload = nullptr;
        EXPECT_EQ(c.ws.decrypt(&spare, 0, payload), ws_closed) << r.version;
        EXPECT_EQ(c.ws.version, 0u) << r.version;
        EXPECT_EQ(c.sent(), r.sent) << r.version;
    }
}

TEST(CloseReply, WholeFramesWhileTheWriterSends) {
    connection c(13);
    bool writer_refused = false;
    std::thread writer([&] {
        // Bounded: the close ends it early, the count ends it otherwise.
        for (int i = 0; i < 100000; ++i) {
            // A refusal can only come from the close, since the buffer and the message are valid
            // throughout.
            if (c.ws.send_msg(ack, 4) == -1) {
                writer_refused = true;
                return;
            }
        }
    });
    const bytes close = frame(0x88, "");
    std::vector<uint8_t> buf(close.begin(), close.end());
    buf.push_back(0);
    uint8_t *payload = nullptr;
    std::string collected;
    // Reads while the others send; otherwise the socket buffers could fill up and block the writer
    // while it holds the lock that the close reply needs.
    std::thread reader([&] { collected = c.pair.read_to_end(); });
    Sleep(1);  // let some acknowledgements go first; the checks hold either way
    EXPECT_EQ(c.ws.decrypt(buf.data(), close.size(), payload), ws_closed);
    // The order matters: the writer has to be done before its socket is dropped, and the drop is
    // what lets the reader finish. `writer_refused` and `collected` are read only after these
    // joins.
    writer.join();
    c.ws.tls.drop_session();
    reader.join();
    EXPECT_TRUE(writer_refused);
    // Acknowledgements, each whole, then the close reply as the very last frame.
    const bytes one_ack("\x81\x04OK\r\n", 6);
    const bytes reply("\x88\x02\x03\xe8", 4);
    ASSERT_GE(collected.size(), reply.size());
    EXPECT_EQ(collected.substr(collected.size() - 4), reply);
    const size_t acks = collected.size() - 4;
    // With the 4-byte reply taken off, only whole 6-byte frames may remain. Three acknowledgements
    // make 22 bytes in all, 18 without the reply; mixed or torn frames would fail here or in the
    // comparison below.
    ASSERT_EQ(acks % 6, 0u);
    for (size_t i = 0; i < acks; i += 6) ASSERT_EQ(collected.substr(i, 6), one_ack) << i;
}

TEST(Destroy, ReleasesEverythingOnce) {
    connection c(13);
    // Gives destroy an open provider and a live hash to release, besides the socket and the lock.
    c.ws.crypt.init(3);
    ASSERT_EQ(c.ws.crypt.is_init, 1);
    c.ws.destroy();
    EXPECT_EQ(c.ws.connected, 0);
    EXPECT_EQ(c.ws.send_lock.valid.load(), 0);
    EXPECT_EQ(c.ws.crypt.is_init, 0);
    EXPECT_EQ(c.ws.crypt.h_prov, nullptr);
    EXPECT_EQ(c.ws.tls.so.load(), INVALID_SOCKET);
    // The lock is no longer valid, which by itself would not stop a send; the cleared connection
    // state must.
    EXPECT_EQ(c.ws.send_msg(ack, 4), -1);
    // Teardown closes the socket without sending a close reply.
    EXPECT_EQ(c.pair.read_to_end(), "");
    // Calling it again must be harmless when everything has already been given back.
    c.ws.destroy();
}

}  // namespace
