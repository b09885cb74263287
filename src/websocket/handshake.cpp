#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "websocket/ws.h"

namespace {

// RFC 6455 section 1.3: hashed right after the client's key.
constexpr char accept_guid[] = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
static_assert(sizeof(accept_guid) - 1 == 36, "the GUID is hashed without its terminator");

constexpr char key_name[] = "Sec-WebSocket-Key:";
constexpr char protocol_name[] = "Sec-WebSocket-Protocol:";
constexpr char key1_name[] = "Sec-WebSocket-Key1:";
constexpr char key2_name[] = "Sec-WebSocket-Key2:";
constexpr char origin_name[] = "Origin:";
constexpr char host_name[] = "Host:";

constexpr char reply_6455[] =
    "HTTP/1.1 101 Switching Protocols\r\nUpgrade: WebSocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: %s\r\n\r\n";
constexpr char protocol_line[] = "Sec-WebSocket-Protocol: ";
constexpr char reply_76[] =
    "HTTP/1.1 101 WebSocket Protocol Handshake\r\nUpgrade: WebSocket\r\nConnection: Upgrade\r\n"
    "Sec-WebSocket-Origin: %s\r\nSec-WebSocket-Location: ws://%s/\r\n"
    "Sec-WebSocket-Protocol: dumb-increment-protocol\r\n\r\n";

// Longest draft-76 Origin or Host value, and longest digit string of a key.
constexpr size_t value_max = 127;
constexpr size_t digits_max = 127;
constexpr size_t md5_length = 16;

// The digest length falls back to 256 when the provider will not tell it.
constexpr uint32_t digest_max = 256;
constexpr size_t accept_capacity = 4 * ((digest_max + 2) / 3) + 1;

constexpr size_t text_length(const char *s) { return *s ? 1 + text_length(s + 1) : 0; }

// The echoed protocol line ends 26 + n bytes past L and its NUL one further:
// refusing L + n + 27 >= 2048 keeps it inside the reply buffer.
static_assert(text_length(protocol_line) + 2 == 26, "protocol line and its closing CR LF CR LF");
// Two values at their limit, the digest and its NUL fit the reply buffer.
static_assert(text_length(reply_76) - 4 + 2 * value_max + md5_length + 1 <= ws_reply_size, "draft-76 reply fits");
static_assert(text_length(reply_6455) - 2 + accept_capacity <= ws_reply_size, "RFC 6455 reply fits");

// Bytes that read as at most 0x20 when signed: controls, space and 0x80-0xFF.
bool is_blank(char c) { return static_cast<signed char>(c) <= 0x20; }

// Past the blanks after a header name, across line ends, at most up to end.
const char *value_start(const char *name, size_t name_length, const char *end) {
    const char *p = name + name_length;
    while (p < end && is_blank(*p)) ++p;
    return p;
}

// Copies the value up to the first CR (or end) into out, NUL-terminated;
// false when it holds more than value_max bytes.
bool copy_line(char (&out)[value_max + 1], const char *p, const char *end) {
    size_t n = 0;
    for (; p < end && *p != '\r'; ++p) {
        if (n == value_max) return false;
        out[n++] = *p;
    }
    out[n] = 0;
    return true;
}

// Reads a draft-76 key: its digits as a number, divided by its spaces. False
// for too many digits or no space.
bool key_quotient(const char *p, const char *end, uint32_t &quotient) {
    char digits[digits_max + 1];
    size_t n = 0;
    uint32_t spaces = 0;
    for (; p < end && *p != '\r'; ++p) {
        if (*p >= '0' && *p <= '9') {
            if (n == digits_max) return false;
            digits[n++] = *p;
        } else if (*p == ' ') {
            ++spaces;
        }
    }
    digits[n] = 0;
    if (spaces == 0) return false;
    // unsigned long is 32 bits here; an overflow reads as its maximum.
    quotient = static_cast<uint32_t>(strtoul(digits, nullptr, 10)) / spaces;
    return true;
}

void put_be32(uint8_t *out, uint32_t v) {
    out[0] = static_cast<uint8_t>(v >> 24);
    out[1] = static_cast<uint8_t>(v >> 16);
    out[2] = static_cast<uint8_t>(v >> 8);
    out[3] = static_cast<uint8_t>(v);
}

// Length snprintf wrote, or 0 when it failed or had to cut the reply short
// (which the limits above rule out): a cut reply is refused, never sent.
size_t formatted(int n) {
    if (n < 0) return 0;
    const size_t length = static_cast<size_t>(n);
    return length < ws_reply_size ? length : 0;
}

}  // namespace

int64_t zr_ws_t::handshake(const char *request, uint64_t len, char *reply) {
    const char *end = request + len;
    const char *name = strstr(request, key_name);
    if (!name) return handshake_76(request, len, reply);
    const char *key = value_start(name, sizeof(key_name) - 1, end);
    version = 13;

    // A missing value still hashes one byte: the NUL at the request end.
    size_t key_length = 1;
    if (key < end) {
        const char *k = key + 1;
        while (k < end && !is_blank(*k)) ++k;
        key_length = static_cast<size_t>(k - key);
    }

    crypt.init(3);
    if (!crypt.is_init) return 0;
    if (crypt.hash(0, key, key_length) != 0 || crypt.hash(0, accept_guid, sizeof(accept_guid) - 1) != 0 ||
        crypt.finish() != 0) {
        return 0;
    }
    if (crypt.txt_length > digest_max) {
        crypt.release();
        return 0;
    }
    char accept[accept_capacity];
    base64_encode(crypt.txt_hashes[0], crypt.txt_length, accept);
    crypt.release();

    const size_t length = formatted(snprintf(reply, ws_reply_size, reply_6455, accept));
    if (length == 0) return 0;

    const char *protocol = strstr(request, protocol_name);
    if (!protocol) return static_cast<int64_t>(length);
    const char *token = value_start(protocol, sizeof(protocol_name) - 1, end);
    const char *t = token;
    while (t < end && !is_blank(*t) && *t != ',') ++t;
    const size_t n = static_cast<size_t>(t - token);
    if (n == 0 || length + n + 27 >= ws_reply_size) return static_cast<int64_t>(length);

    // Replaces the closing empty line, then ends the headers again.
    char *p = reply + length - 2;
    memcpy(p, protocol_line, sizeof(protocol_line) - 1);
    p += sizeof(protocol_line) - 1;
    memcpy(p, token, n);
    p += n;
    memcpy(p, "\r\n\r\n", 5);
    return static_cast<int64_t>(length + 26 + n);
}

int64_t zr_ws_t::handshake_76(const char *request, uint64_t len, char *reply) {
    const char *end = request + len;
    const char *key1 = strstr(request, key1_name);
    const char *key2 = strstr(request, key2_name);
    const char *origin = strstr(request, origin_name);
    const char *host = strstr(request, host_name);
    if (!key1 || !key2 || !origin || !host) return 0;

    char origin_value[value_max + 1];
    char host_value[value_max + 1];
    if (!copy_line(origin_value, value_start(origin, sizeof(origin_name) - 1, end), end)) return 0;
    if (!copy_line(host_value, value_start(host, sizeof(host_name) - 1, end), end)) return 0;
    uint32_t q1 = 0;
    uint32_t q2 = 0;
    if (!key_quotient(value_start(key1, sizeof(key1_name) - 1, end), end, q1)) return 0;
    if (!key_quotient(value_start(key2, sizeof(key2_name) - 1, end), end, q2)) return 0;

    // The challenge hashed with MD5:
    //   OFFSET  SIZE  DESCRIPTION
    //   0       4     key 1: its digits read as a number, divided by its spaces; big-endian
    //   4       4     key 2: the same
    //   8       8     the last 8 bytes of the request, whatever they are
    // The header names found above lie inside the request, so len is well
    // above 8 and those 8 bytes are the request's own.
    uint8_t challenge[16];
    put_be32(challenge, q1);
    put_be32(challenge + 4, q2);
    memcpy(challenge + 8, end - 8, 8);

    crypt.init(2);
    if (!crypt.is_init) return 0;
    if (crypt.hash(0, challenge, sizeof(challenge)) != 0 || crypt.finish() != 0) return 0;
    uint8_t digest[md5_length];
    memcpy(digest, crypt.txt_hashes[0], md5_length);
    crypt.release();
    version = 8;

    const size_t length = formatted(snprintf(reply, ws_reply_size, reply_76, origin_value, host_value));
    if (length == 0) return 0;
    // The digest may hold NUL bytes: the length counts it, the NUL after it not.
    memcpy(reply + length, digest, md5_length);
    reply[length + md5_length] = 0;
    return static_cast<int64_t>(length + md5_length);
}

int64_t base64_encode(const uint8_t *data, int64_t n, char *out) {
    static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    if (n <= 0) {
        *out = 0;
        return 0;
    }
    const size_t count = static_cast<size_t>(n);
    char *o = out;
    size_t i = 0;
    for (; count - i >= 3; i += 3, o += 4) {
        const uint32_t v = static_cast<uint32_t>(data[i]) << 16 | static_cast<uint32_t>(data[i + 1]) << 8 | data[i + 2];
        o[0] = alphabet[v >> 18];
        o[1] = alphabet[(v >> 12) & 0x3F];
        o[2] = alphabet[(v >> 6) & 0x3F];
        o[3] = alphabet[v & 0x3F];
    }
    if (count - i == 1) {
        o[0] = alphabet[data[i] >> 2];
        o[1] = alphabet[(data[i] & 0x03) << 4];
        o[2] = '=';
        o[3] = '=';
        o += 4;
    } else if (count - i == 2) {
        o[0] = alphabet[data[i] >> 2];
        o[1] = alphabet[(data[i] & 0x03) << 4 | data[i + 1] >> 4];
        o[2] = alphabet[(data[i + 1] & 0x0F) << 2];
        o[3] = '=';
        o += 4;
    }
    *o = 0;
    return ((n - 1) / 3) * 4 + 4;
}
