// The WebSocket state of one connection slot: opening handshakes (RFC 6455 and
// draft-76), in-place frame decoding, the acknowledgement encoder and the
// connection's transport.
//
// RFC 6455 frame as decoded (multi-byte numbers big-endian):
//   OFFSET  SIZE  DESCRIPTION
//   0       1     bit 7 FIN; bits 6-4 RSV1-RSV3, must be 0; bits 3-0 opcode
//   1       1     bit 7 MASK; bits 6-0 payload length L
//   2       2     only when L = 126: payload length
//   2       8     only when L = 127: payload length
//   next    4     only when MASK is set: masking key
//   rest    n     payload, XORed with key byte k mod 4 when masked
//
// Draft-76 frame:
//   OFFSET  SIZE  DESCRIPTION
//   0       1     0x00
//   1       n     message bytes, any but 0xFF
//   1 + n   1     0xFF
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "engine/holders.h"
#include "transport/tls.h"
#include "websocket/crypt.h"

// Size of the handshake reply buffer the caller passes in, zero-filled.
constexpr size_t ws_reply_size = 2048;

// Results of decrypt that end the connection.
constexpr int64_t ws_closed = -8;             // protocol closed, or a close frame answered
constexpr int64_t ws_refused = -1;            // reserved bit set, or draft-76 frame not starting with 0x00
constexpr int64_t ws_stray_continuation = -2; // continuation outside a fragmented message
constexpr int64_t ws_control = 0;             // opcode 3 to 15 other than a final close

struct zr_ws_t {
    ZR_CRYPT crypt;              // hashing object of the opening handshakes; released between them
    uint8_t saved_byte = 0;      // first byte of the following frame, overwritten by the NUL; valid while more
    zr_event_t send_lock;        // auto-reset, signalled when free; created by the task
    uint8_t print_handshake = 1; // the accept loop prints request and reply while 1
    std::atomic<uint8_t> connected{0};  // the reply has gone out; send_msg refuses while 0; changed under send_lock
    uint8_t incomplete = 0;      // the last decrypt found only part of a frame
    uint8_t more = 0;            // bytes of another frame follow the frame just decoded
    uint8_t fragmented = 0;      // an RFC 6455 fragmented message is in progress
    int32_t utf8_opcode = 1;     // what check_utf8 answers: 1 text, 2 binary (sticky)
    int32_t utf8_need = 3;       // continuation bytes check_utf8 still expects; negative once broken
    int32_t utf8_first = 1;      // 1 until check_utf8 has seen the connection's first byte
    std::atomic<uint32_t> version{0};  // 0 none or closed; 13 RFC 6455; 1 to 12 draft-76 (8 when set here)
    uint64_t send_size = 0;      // usable bytes of p_send
    uint8_t *p_send = nullptr;   // the task's send half; not owned
    uint32_t connection = 0;     // the slot's number of the connection that `connected` is about; set with it
    uint32_t attempted = 0;      // the connection of the last send_msg that found one connected; the sender's own
    uint32_t answering = 0;      // the connection whose wake-up the next send_msg answers, 0 for any; the sender's own
    zr_tls_t tls;                // the connection's transport; carries every frame

    zr_ws_t() = default;
    zr_ws_t(const zr_ws_t &) = delete;
    zr_ws_t &operator=(const zr_ws_t &) = delete;

    // `request` holds len bytes and a NUL at request[len]; `reply` is the
    // zeroed ws_reply_size buffer. Bytes of reply to send, or 0 to refuse.
    int64_t handshake(const char *request, uint64_t len, char *reply);
    int64_t handshake_76(const char *request, uint64_t len, char *reply);

    // Decodes the frame at buf, of which len bytes have arrived; the byte
    // buf[len] must be writable. Above 0: the distance from *payload to the
    // next frame (payload length, plus the terminator for draft-76), with a
    // NUL after the payload; len with `incomplete` set when the frame is not
    // all there; 0 or less when the connection is to end (ws_closed and kin).
    int64_t decrypt(uint8_t *buf, size_t len, uint8_t *&payload);
    // The transport's send result for the 2 + len bytes of the frame; -1 when
    // nothing was sent (not connected, closed, no buffer, too long).
    int64_t send_msg(const uint8_t *msg, size_t len);
    // `connected` changes only under the send lock, in which send_msg tests
    // it: a send that found a connection connected goes out on that
    // connection's socket or fails, and none starts on a connection before
    // its handshake reply has gone out. `number` names the connection.
    void open_connection(uint32_t number);
    void close_connection();
    // Opcode for an outgoing RFC 6455 payload: 1 while everything given on
    // this connection is UTF-8, 2 from the first byte that is not.
    int32_t check_utf8(const uint8_t *data, size_t len);
    void destroy();

private:
    int64_t decrypt_76(uint8_t *buf, size_t len, uint8_t *&payload);
    void send_close();
};

// RFC 4648 Base64 of n bytes (none when n <= 0) into out, which has room for
// 4 * ceil(n / 3) + 1 characters; returns the characters before the NUL.
int64_t base64_encode(const uint8_t *data, int64_t n, char *out);

// XORs payload byte k with key[k % 4] in place; exposed for the benchmark.
void ws_unmask(uint8_t *payload, size_t n, const uint8_t key[4]);
