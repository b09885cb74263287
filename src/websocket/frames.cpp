#include <cstring>

#include "websocket/ws.h"

namespace {

constexpr uint8_t fin_bit = 0x80;
constexpr uint8_t reserved_bits = 0x70;
constexpr uint8_t opcode_bits = 0x0F;
constexpr uint8_t mask_bit = 0x80;
constexpr uint8_t close_final = 0x88;  // FIN and opcode 8
constexpr uint8_t draft76_start = 0x00;
constexpr uint8_t draft76_end = 0xFF;

// Room ahead of an RFC 6455 payload in p_send: the longest server header.
constexpr size_t send_header_room = 10;
// Longest payload the one-byte length form can announce.
constexpr size_t send_short_max = 125;

// Close reply: FIN and opcode 8, unmasked, payload length 2, status 1000.
constexpr uint8_t close_reply[4] = {0x88, 0x02, 0x03, 0xE8};

constexpr size_t word = 8;
constexpr size_t step = 64;
// Each word starts a multiple of 8 bytes into the payload, hence a multiple
// of 4, so the doubled key lines up with key byte 0 at every word.
static_assert(word % 4 == 0 && step % word == 0, "words keep the key phase");

uint64_t load_be(const uint8_t *p, size_t n) {
    uint64_t v = 0;
    for (size_t i = 0; i < n; ++i) v = v << 8 | p[i];
    return v;
}

inline void xor_word(uint8_t *p, uint64_t key) {
    uint64_t w;
    memcpy(&w, p, word);
    w ^= key;
    memcpy(p, &w, word);
}

}  // namespace

void ws_unmask(uint8_t *payload, size_t n, const uint8_t key[4]) {
    uint32_t k32;
    memcpy(&k32, key, 4);
    // Both halves are the key, so the word is right in either byte order.
    const uint64_t k64 = static_cast<uint64_t>(k32) << 32 | k32;
    size_t i = 0;
    for (; n - i >= step; i += step) {
        uint8_t *p = payload + i;
        xor_word(p, k64);
        xor_word(p + 8, k64);
        xor_word(p + 16, k64);
        xor_word(p + 24, k64);
        xor_word(p + 32, k64);
        xor_word(p + 40, k64);
        xor_word(p + 48, k64);
        xor_word(p + 56, k64);
    }
    for (; n - i >= word; i += word) xor_word(payload + i, k64);
    // Only whole words inside the payload were touched; the rest goes bytewise.
    for (; i < n; ++i) payload[i] ^= key[i & 3];
}

int64_t zr_ws_t::decrypt(uint8_t *buf, size_t len, uint8_t *&payload) {
    if (version == 0) return ws_closed;
    incomplete = 0;
    if (version < 13) return decrypt_76(buf, len, payload);

    // While more is set, this frame's first byte holds the previous payload's
    // NUL and its real value is saved_byte: the caller resumes exactly here.
    if (more && len != 0) buf[0] = saved_byte;
    more = 0;
    if (len == 0 || buf[0] == close_final) {
        send_close();
        return ws_closed;
    }
    const uint8_t b0 = buf[0];
    if (b0 & reserved_bits) return ws_refused;
    const uint8_t opcode = b0 & opcode_bits;
    if (opcode > 2) return ws_control;
    // Applied before the frame is known to be whole, so a frame arriving in
    // pieces meets them once per piece; they give the same answer each time.
    if ((b0 & fin_bit) && opcode != 0) {
        fragmented = 0;
    } else if (opcode == 0 && !fragmented) {
        return ws_stray_continuation;
    } else if (!(b0 & fin_bit)) {
        fragmented = 1;
    }

    // Every read below stays inside len: each field is tested for before it
    // is read, and the announced length only ever meets the bytes left.
    if (len < 2) goto partial;
    {
        size_t header = 2;
        uint64_t length = buf[1] & 0x7F;
        if (length == 126) {
            if (len < 4) goto partial;
            length = load_be(buf + 2, 2);
            header = 4;
        } else if (length == 127) {
            if (len < 10) goto partial;
            length = load_be(buf + 2, 8);
            header = 10;
        }
        const uint8_t *key = nullptr;
        if (buf[1] & mask_bit) {
            if (len - header < 4) goto partial;
            key = buf + header;
            header += 4;
        }
        const uint64_t remainder = len - header;
        if (length > remainder) goto partial;

        payload = buf + header;
        const size_t n = static_cast<size_t>(length);
        if (key) ws_unmask(payload, n, key);
        if (n < remainder) {
            more = 1;
            saved_byte = payload[n];
        }
        // Either the next frame's first byte (kept in saved_byte) or the spare
        // byte the caller leaves after the data.
        payload[n] = 0;
        return static_cast<int64_t>(n);
    }

partial:
    incomplete = 1;
    return static_cast<int64_t>(len);
}

int64_t zr_ws_t::decrypt_76(uint8_t *buf, size_t len, uint8_t *&payload) {
    more = 0;
    if (len == 0) {
        version = 0;
        return ws_closed;
    }
    if (buf[0] != draft76_start) return ws_refused;
    // A lone start byte is the beginning of a frame whose rest is still on
    // its way, as much as any longer prefix.
    uint8_t *end = len < 2 ? nullptr : static_cast<uint8_t *>(memchr(buf + 1, draft76_end, len - 1));
    if (!end) {
        payload = buf + 1;
        incomplete = 1;
        return static_cast<int64_t>(len);
    }
    const size_t i = static_cast<size_t>(end - buf);
    *end = 0;
    // An empty message closes a draft-76 connection.
    if (i == 1) {
        version = 0;
        return ws_closed;
    }
    payload = buf + 1;
    if (i < len - 1) more = 1;
    return static_cast<int64_t>(i);
}

void zr_ws_t::send_close() {
    version = 0;
    send_lock.acquire();
    (void) tls.send(close_reply, sizeof(close_reply));
    send_lock.set();
}

int64_t zr_ws_t::send_msg(const uint8_t *msg, size_t len) {
    send_lock.acquire();
    if (!connected) {
        send_lock.set();
        return -1;
    }
    // The wake-up was for a connection that has ended since: nothing to
    // answer here, and the writer goes on waiting.
    if (answering != 0 && answering != connection) {
        send_lock.set();
        return 0;
    }
    attempted = connection;
    int64_t sent = -1;
    const bool rfc6455 = version >= 13;
    const size_t room = static_cast<size_t>(send_size);
    const bool fits = rfc6455 ? len <= send_short_max && room >= send_header_room && len <= room - send_header_room
                              : room >= 2 && len <= room - 2;
    if (p_send && msg && version != 0 && fits) {
        uint8_t *frame = p_send;
        if (rfc6455) {
            // The header goes right before the payload so the frame is contiguous.
            memcpy(p_send + send_header_room, msg, len);
            frame = p_send + send_header_room - 2;
            frame[0] = static_cast<uint8_t>(fin_bit | check_utf8(p_send + send_header_room, len));
            frame[1] = static_cast<uint8_t>(len);
        } else {
            memcpy(p_send + 1, msg, len);
            p_send[0] = draft76_start;
            p_send[len + 1] = draft76_end;
        }
        sent = tls.send(frame, len + 2);
    }
    send_lock.set();
    return sent;
}

int32_t zr_ws_t::check_utf8(const uint8_t *data, size_t len) {
    if (utf8_opcode == 2) return 2;
    if (utf8_first) {
        utf8_first = 0;
        utf8_need = 0;
    }
    for (size_t i = 0; i < len; ++i) {
        const uint8_t c = data[i];
        if (utf8_need > 0) {
            if ((c & 0xC0) != 0x80) goto broken;
            --utf8_need;
        } else if (c >= 0xC2 && c <= 0xDF) {
            utf8_need = 1;
        } else if (c >= 0xE0 && c <= 0xEF) {
            utf8_need = 2;
        } else if (c >= 0xF0 && c <= 0xF4) {
            utf8_need = 3;
        } else if (c >= 0x80) {
            goto broken;
        }
    }
    return 1;

broken:
    utf8_need = -1;
    utf8_opcode = 2;
    return 2;
}

void zr_ws_t::open_connection(uint32_t number) {
    send_lock.acquire();
    connection = number;
    connected = 1;
    send_lock.set();
}

void zr_ws_t::close_connection() {
    send_lock.acquire();
    connected = 0;
    send_lock.set();
}

void zr_ws_t::destroy() {
    // The slot's threads have ended, or were ended perhaps holding the lock:
    // nothing here waits for it.
    connected = 0;
    send_lock.close();
    tls.close();
    crypt.release();
}
