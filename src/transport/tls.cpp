#include "transport/tls.h"

#include "host/lines.h"
#include "transport/services.h"

#include <openssl/bio.h>
#include <openssl/buffer.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <climits>
#include <cstdio>

SSL_CTX *ctx_server = nullptr;
uint8_t tls_enabled = 0;

namespace {

// What an operation holds: the session it read with that session's BIOs, and
// the socket value, all read in the same guarded step in which it took its
// reference on the session and its use of the socket.
struct held_t {
    SSL *ssl = nullptr;          // the operation's session; null on the raw path
    BIO *rbio = nullptr;         // its read BIO
    BIO *wbio = nullptr;         // its write BIO
    SOCKET so = INVALID_SOCKET;  // the socket every Winsock call of the operation uses
    bool reference = false;      // holds a reference on ssl
    bool socket_use = false;     // counted in so_uses
};

constexpr int took_reference = 1;
constexpr int no_session = 0;
constexpr int count_at_zero = -1;

// Reads the session and the socket and takes their uses under `guard`, in
// which drop_session takes both out: an operation therefore sees either the
// connection whole or nothing at all, never the socket without its session,
// and drop_session closes no socket value that an operation has read.
// took_reference, no_session (the raw path), or count_at_zero (nothing held).
int take(zr_tls_t &t, held_t &h, bool with_session) {
    AcquireSRWLockExclusive(&t.guard);
    h.so = t.so.load();
    int rc = no_session;
    if (with_session) {
        h.ssl = t.ssl.load();
        h.rbio = t.rbio;
        h.wbio = t.wbio;
    }
    if (h.ssl) {
        rc = took_reference;
        h.reference = true;
        if (t.refs.fetch_add(1) <= 0) {
            t.refs.fetch_sub(1);
            h.reference = false;
            rc = count_at_zero;
        }
    }
    if (rc != count_at_zero && h.so != INVALID_SOCKET) {
        t.so_uses.fetch_add(1);
        h.socket_use = true;
    }
    ReleaseSRWLockExclusive(&t.guard);
    return rc;
}

// SSL_get_error reads the thread's error queue, so every TLS step starts from
// an empty one: a stale entry (a shutdown during a handshake, a failed
// certificate load) would turn a plain retry into a failure.
void clear_errors() { ERR_clear_error(); }

// The close_notify that SSL_shutdown writes is freed with the write BIO unsent.
void free_session(SSL *s) {
    SSL_shutdown(s);
    SSL_free(s);
    clear_errors();
}

// A new session is attached only once the count is back at 0, so the count
// released here is still that of `s`.
void release_session(zr_tls_t &t, SSL *s) {
    if (t.refs.fetch_sub(1) == 1) free_session(s);
}

// The session goes first: a drop_session that finds no socket uses left then
// finds the session released as well.
void leave(zr_tls_t &t, held_t &h) {
    if (h.reference) release_session(t, h.ssl);
    if (h.socket_use) t.so_uses.fetch_sub(1);
    h.reference = false;
    h.socket_use = false;
}

// True once drop_session has taken the operation's session out.
bool detached(const zr_tls_t &t, const held_t &h) { return t.ssl.load() != h.ssl; }

// Holders of a session taken out, or of a socket value read before it was
// taken out; a newly attached session means the session holders have left.
bool holders_remain(const zr_tls_t &t) {
    return t.so_uses.load() > 0 || (t.refs.load() > 0 && !t.ssl.load());
}

// A late holder of the previous session must not release into the count of
// the next, so attaching waits for them without a bound.
void wait_for_session_holders(zr_tls_t &t) {
    while (t.refs.load() > 0 && !t.ssl.load()) Sleep(1);
}

// Holders leave soon once their socket is shut down and its calls cancelled,
// but a call that neither wakes would keep the caller here for good: after
// `bound_ms` the socket is closed under it instead. Only a holder stalled
// that long between reading the value and calling on it could then reach a
// value that has been handed out again.
void wait_for_holders(zr_tls_t &t, DWORD bound_ms) {
    const ULONGLONG start = GetTickCount64();
    while (holders_remain(t) && GetTickCount64() - start < bound_ms) Sleep(1);
}

// True when the operation found no connection, or drop_session has taken
// out the one it read. Exact while the operation still holds its use: the
// socket value cannot have been closed and handed out again meanwhile.
bool cut_off(const zr_tls_t &t, const held_t &h) { return h.so == INVALID_SOCKET || t.so.load() != h.so; }

// SSL_get_error of `result`, or -1 once the session was taken out.
int classify(const zr_tls_t &t, const held_t &h, int result) {
    if (detached(t, h)) return -1;
    return SSL_get_error(h.ssl, result);
}

// The transport's lock with a note of whether this operation holds it.
struct lock_hold {
    zr_event_t &lock;
    bool held = false;

    void acquire() {
        lock.acquire();
        held = true;
    }
    void release() {
        if (!held) return;
        lock.set();
        held = false;
    }
};

int clamp_int(size_t n) { return n > INT_MAX ? INT_MAX : static_cast<int>(n); }

// One Winsock send on `s`: a byte count, or SOCKET_ERROR.
int64_t send_on(zr_tls_t &t, SOCKET s, const void *data, int len) {
    int n = transport_services.send(s, static_cast<const char *>(data), len, 0);
    if (n <= 0) t.last_send_error = WSAGetLastError();
    return n;
}

// Sends all `len` bytes on `s`, completing partial sends: len, or the failing
// send result (0 or less).
int64_t transmit(zr_tls_t &t, SOCKET s, const uint8_t *data, size_t len) {
    size_t done = 0;
    do {
        int64_t n = send_on(t, s, data + done, clamp_int(len - done));
        if (n <= 0) return n;
        done += static_cast<size_t>(n);
    } while (done < len);
    return static_cast<int64_t>(len);
}

// Installs an empty buffer in the write BIO and hands back the one holding
// the pending records, so that records appended by the other thread during
// the transmission go to the new buffer and the one being sent never moves.
// False when no empty buffer could be had; the records then stay in place.
bool take_pending(zr_tls_t &t, BIO *wbio) {
    BUF_MEM *empty = t.spare.exchange(nullptr);
    if (!empty) empty = transport_services.buf_mem_new();
    if (!empty) return false;
    empty->length = 0;
    BIO_set_shutdown(wbio, 0);
    BIO_set_mem_buf(wbio, empty, BIO_CLOSE);
    return true;
}

// Keeps a transmitted buffer, emptied, for the next swap.
void keep_spare(zr_tls_t &t, BUF_MEM *sent) {
    sent->length = 0;
    if (BUF_MEM *old = t.spare.exchange(sent)) BUF_MEM_free(old);
}

}  // namespace

bool zr_tls_t::attach_socket(SOCKET s) {
    AcquireSRWLockExclusive(&guard);
    const bool attached = !retired;
    if (attached) so.store(s);
    ReleaseSRWLockExclusive(&guard);
    return attached;
}

int zr_tls_t::attach_session() {
    SSL *s = SSL_new(ctx_server);
    if (!s) return -1;
    BIO *r = BIO_new(BIO_s_mem());
    BIO *w = BIO_new(BIO_s_mem());
    if (!r || !w) {
        BIO_free(r);
        BIO_free(w);
        SSL_free(s);
        return -1;
    }
    SSL_set_bio(s, r, w);
    wait_for_session_holders(*this);
    AcquireSRWLockExclusive(&guard);
    rbio = r;
    wbio = w;
    refs.exchange(1);
    ssl.store(s);
    ReleaseSRWLockExclusive(&guard);
    last_recv_error = 0;
    last_send_error = 0;
    last_tls_error = 0;
    return 0;
}

int zr_tls_t::accept_tls() {
    last_tls_error = -1;
    held_t h;
    if (take(*this, h, true) != took_reference) {
        leave(*this, h);
        return -1;
    }
    if (!p_recv || p_recv_size == 0) {
        line_wprintf(L"p_recv or p_recv_size not set\n");
        leave(*this, h);
        return -1;
    }
    const int piece = clamp_int(p_recv_size);
    int accepted = -1;
    while (!SSL_is_init_finished(h.ssl)) {
        int n = transport_services.recv(h.so, reinterpret_cast<char *>(p_recv), piece, 0);
        if (n <= 0) {
            last_recv_error = WSAGetLastError();
            last_tls_error = 0;
            break;
        }
        if (detached(*this, h)) {
            last_tls_error = -1;
            break;
        }
        clear_errors();
        int w = BIO_write(h.rbio, p_recv, n);
        if (w <= 0) {
            last_tls_error = classify(*this, h, w);
            break;
        }
        last_tls_error = 0;
        clear_errors();
        accepted = SSL_accept(h.ssl);
        if (accepted <= 0) last_tls_error = classify(*this, h, accepted);
        // An alert of a failed step stays in the write BIO: the peer only sees the TCP end.
        if (last_tls_error != 0 && last_tls_error != SSL_ERROR_WANT_READ) break;
        // The whole flight leaves before the next receive.
        for (;;) {
            if (detached(*this, h)) {
                last_tls_error = -1;
                break;
            }
            int m = BIO_read(h.wbio, p_recv, piece);
            if (m <= 0) break;
            if (transmit(*this, h.so, p_recv, static_cast<size_t>(m)) <= 0) {
                last_tls_error = -1;
                break;
            }
        }
        if (last_tls_error != SSL_ERROR_WANT_READ) break;
    }
    leave(*this, h);
    // A finished handshake whose last flight did not leave is no handshake for the peer.
    return accepted == 1 && last_tls_error == 0 ? 0 : -1;
}

int64_t zr_tls_t::recv(void *buf, int size) {
    held_t h;
    int taken = take(*this, h, true);
    if (taken == no_session) {
        int n = transport_services.recv(h.so, static_cast<char *>(buf), size, 0);
        if (n <= 0) {
            last_recv_error = WSAGetLastError();
            last_recv_dropped = cut_off(*this, h);
        }
        leave(*this, h);
        return n;
    }
    if (taken == count_at_zero) {
        last_tls_error = -1;
        last_recv_dropped = cut_off(*this, h);
        return -1;
    }
    lock_hold lk{lock};
    lk.acquire();
    int result = -1;
    for (;;) {
        if (detached(*this, h)) {
            last_tls_error = -1;
            break;
        }
        clear_errors();
        result = SSL_read(h.ssl, buf, size);
        if (result > 0) break;
        last_tls_error = classify(*this, h, result);
        if (last_tls_error != SSL_ERROR_WANT_READ) break;
        // Ciphertext is staged in the caller's buffer; the writer may use the session meanwhile.
        lk.release();
        int n = transport_services.recv(h.so, static_cast<char *>(buf), size, 0);
        if (n <= 0) {
            last_recv_error = WSAGetLastError();
            last_tls_error = 0;
            break;
        }
        lk.acquire();
        if (detached(*this, h)) {
            last_tls_error = -1;
            break;
        }
        clear_errors();
        int w = BIO_write(h.rbio, buf, n);
        if (w <= 0) {
            last_tls_error = classify(*this, h, w);
            break;
        }
    }
    lk.release();
    if (result <= 0) last_recv_dropped = cut_off(*this, h);
    leave(*this, h);
    return result;
}

int64_t zr_tls_t::send(const void *data, size_t len) {
    const uint8_t *p = static_cast<const uint8_t *>(data);
    held_t h;
    int taken = take(*this, h, true);
    if (taken == no_session) {
        int64_t n = transmit(*this, h.so, p, len);
        if (n <= 0) last_send_dropped = cut_off(*this, h);
        leave(*this, h);
        return n;
    }
    if (taken == count_at_zero) {
        last_tls_error = -1;
        last_send_dropped = cut_off(*this, h);
        return -1;
    }
    lock_hold lk{lock};
    lk.acquire();
    size_t remaining = len;
    int64_t result = -1;
    for (;;) {
        if (detached(*this, h)) {
            last_tls_error = -1;
            result = -1;
            break;
        }
        clear_errors();
        int written = SSL_write(h.ssl, p, static_cast<int>(remaining < tls_write_chunk ? remaining : tls_write_chunk));
        if (written <= 0) {
            last_tls_error = classify(*this, h, written);
            result = written;
            break;
        }
        p += written;
        remaining -= static_cast<size_t>(written);

        // From here on the transmission completes on this session even after a detach.
        BUF_MEM *bm = nullptr;
        BIO_get_mem_ptr(h.wbio, &bm);
        if (!bm) {
            last_tls_error = classify(*this, h, written);
            line_wprintf(L"tls.send::tls_bio_get_mem_ptr  %i\n", last_tls_error);
            result = written;
            break;
        }
        int64_t sent = 1;  // nothing pending, nothing to transmit
        if (bm->length != 0) {
            // Sending from the write BIO's own memory would need the lock held
            // across the socket send; the records stay, and the connection ends.
            if (!take_pending(*this, h.wbio)) {
                last_tls_error = SSL_ERROR_SSL;
                result = -1;
                break;
            }
            lk.release();
            sent = transmit(*this, h.so, reinterpret_cast<const uint8_t *>(bm->data), bm->length);
            lk.acquire();
            keep_spare(*this, bm);
        }
        if (sent <= 0) {
            last_tls_error = 0;
            result = sent;
            break;
        }
        if (remaining == 0) {
            result = static_cast<int64_t>(len);
            break;
        }
    }
    lk.release();
    if (result <= 0) last_send_dropped = cut_off(*this, h);
    leave(*this, h);
    return result;
}

int64_t zr_tls_t::send_raw(const void *data, int len) {
    held_t h;
    take(*this, h, false);
    int64_t n = send_on(*this, h.so, data, len);
    if (n <= 0) last_send_dropped = cut_off(*this, h);
    leave(*this, h);
    return n;
}

int zr_tls_t::peek(void *buf, int size) {
    held_t h;
    take(*this, h, false);
    int n = transport_services.recv(h.so, static_cast<char *>(buf), size, MSG_PEEK);
    leave(*this, h);
    return n;
}

int zr_tls_t::set_option(int level, int name, int value) {
    held_t h;
    take(*this, h, false);
    int rc = setsockopt(h.so, level, name, reinterpret_cast<const char *>(&value), sizeof value);
    leave(*this, h);
    return rc;
}

void zr_tls_t::drop_session() {
    // One step for both: an operation that finds no session finds no socket
    // either, so a late send cannot go out raw inside the TLS stream.
    AcquireSRWLockExclusive(&guard);
    SSL *s = ssl.exchange(nullptr);
    rbio = nullptr;
    wbio = nullptr;
    SOCKET sock = so.exchange(INVALID_SOCKET);
    ReleaseSRWLockExclusive(&guard);
    if (s) {
        int32_t before = refs.fetch_sub(1);
        if (before == 1) {
            free_session(s);
        } else if (before <= 0) {
            refs.fetch_add(1);  // at 0 the count stays 0
        }
    }
    if (sock != INVALID_SOCKET) {
        ::shutdown(sock, SD_BOTH);
        // Wine leaves a send or a receive that blocks in another thread
        // blocked when its socket is shut down or closed; cancelling the
        // socket's I/O ends it there too.
        if (!CancelIoEx(reinterpret_cast<HANDLE>(sock), nullptr)) (void) GetLastError();
    }
    // Operations that read the socket's value before it was taken out still
    // call on it: it stays open, shut down, until they have left, so that
    // their calls fail on it instead of reaching a connection that another
    // task has meanwhile accepted under the same value.
    if (s || sock != INVALID_SOCKET) wait_for_holders(*this, holder_wait_ms);
    if (sock != INVALID_SOCKET) ::closesocket(sock);
}

void zr_tls_t::retire() {
    AcquireSRWLockExclusive(&guard);
    retired = true;
    ReleaseSRWLockExclusive(&guard);
    drop_session();
}

void zr_tls_t::close() {
    lock.close();
    drop_session();
    if (BUF_MEM *b = spare.exchange(nullptr)) BUF_MEM_free(b);
}
