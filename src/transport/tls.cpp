#include "transport/tls.h"

#include <openssl/bio.h>
#include <openssl/buffer.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <climits>
#include <cstdio>

SSL_CTX *ctx_server = nullptr;
uint8_t tls_enabled = 0;

namespace {

// What an operation holds while it uses the session: the pointer it read and
// that session's BIOs, all read in the same step as its reference was taken.
struct held_session {
    SSL *ssl = nullptr;   // the operation's session
    BIO *rbio = nullptr;  // its read BIO
    BIO *wbio = nullptr;  // its write BIO
};

constexpr int took_reference = 1;
constexpr int no_session = 0;
constexpr int count_at_zero = -1;

// Reads the session and takes a reference on it under `guard`, which
// drop_session and attach_session also hold while they change `ssl`: the
// reference therefore always counts for the session that was read.
// took_reference, no_session (raw connection), or count_at_zero (undone).
int take_session(zr_tls_t &t, held_session &h) {
    AcquireSRWLockExclusive(&t.guard);
    h.ssl = t.ssl.load();
    h.rbio = t.rbio;
    h.wbio = t.wbio;
    int rc = no_session;
    if (h.ssl) {
        rc = took_reference;
        if (t.refs.fetch_add(1) <= 0) {
            t.refs.fetch_sub(1);
            rc = count_at_zero;
        }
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

// True once drop_session has taken the operation's session out.
bool detached(const zr_tls_t &t, const held_session &h) { return t.ssl.load() != h.ssl; }

// Holders of a session that was taken out leave soon, since their socket is
// already shut down and its pending calls cancelled; a newly attached session
// also means they have left. No caller holds a reference itself.
void wait_for_holders(zr_tls_t &t) {
    while (t.refs.load() > 0 && !t.ssl.load()) Sleep(1);
}

// SSL_get_error of `result`, or -1 once the session was taken out.
int classify(const zr_tls_t &t, const held_session &h, int result) {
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

// Sends all `len` bytes, completing partial sends: len, or the failing
// send_raw result (0 or less).
int64_t transmit(zr_tls_t &t, const uint8_t *data, size_t len) {
    size_t done = 0;
    do {
        int64_t n = t.send_raw(data + done, clamp_int(len - done));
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
    if (!empty) empty = BUF_MEM_new();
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

// Empties the write BIO in place and reuses its memory.
void reset_in_place(BIO *wbio, BUF_MEM *bm) {
    bm->length = 0;
    BIO_set_shutdown(wbio, 0);
    BIO_set_mem_buf(wbio, bm, BIO_CLOSE);
}

}  // namespace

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
    // A late holder of the previous session must not release into this count.
    wait_for_holders(*this);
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
    held_session h;
    if (take_session(*this, h) != took_reference) return -1;
    if (!p_recv || p_recv_size == 0) {
        wprintf(L"p_recv or p_recv_size not set\n");
        release_session(*this, h.ssl);
        return -1;
    }
    const int piece = clamp_int(p_recv_size);
    int accepted = -1;
    while (!SSL_is_init_finished(h.ssl)) {
        int n = ::recv(so.load(), reinterpret_cast<char *>(p_recv), piece, 0);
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
            if (transmit(*this, p_recv, static_cast<size_t>(m)) <= 0) {
                last_tls_error = -1;
                break;
            }
        }
        if (last_tls_error != SSL_ERROR_WANT_READ) break;
    }
    release_session(*this, h.ssl);
    return accepted == 1 ? 0 : -1;
}

int64_t zr_tls_t::recv(void *buf, int size) {
    held_session h;
    int taken = take_session(*this, h);
    if (taken == no_session) {
        int n = ::recv(so.load(), static_cast<char *>(buf), size, 0);
        if (n <= 0) last_recv_error = WSAGetLastError();
        return n;
    }
    if (taken == count_at_zero) {
        last_tls_error = -1;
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
        int n = ::recv(so.load(), static_cast<char *>(buf), size, 0);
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
    release_session(*this, h.ssl);
    return result;
}

int64_t zr_tls_t::send(const void *data, size_t len) {
    const uint8_t *p = static_cast<const uint8_t *>(data);
    held_session h;
    int taken = take_session(*this, h);
    if (taken == no_session) return transmit(*this, p, len);
    if (taken == count_at_zero) {
        last_tls_error = -1;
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
            wprintf(L"tls.send::tls_bio_get_mem_ptr  %i\n", last_tls_error);
            result = written;
            break;
        }
        int64_t sent = 0;
        if (bm->length == 0) {
            sent = 1;  // nothing pending, nothing to transmit
        } else if (take_pending(*this, h.wbio)) {
            lk.release();
            sent = transmit(*this, reinterpret_cast<const uint8_t *>(bm->data), bm->length);
            lk.acquire();
            keep_spare(*this, bm);
        } else {
            // Without a second buffer the lock stays held, so that no record
            // can be appended to the memory while it is being sent.
            sent = transmit(*this, reinterpret_cast<const uint8_t *>(bm->data), bm->length);
            reset_in_place(h.wbio, bm);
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
    release_session(*this, h.ssl);
    return result;
}

int64_t zr_tls_t::send_raw(const void *data, int len) {
    int n = ::send(so.load(), static_cast<const char *>(data), len, 0);
    if (n <= 0) last_send_error = WSAGetLastError();
    return n;
}

void zr_tls_t::drop_session() {
    AcquireSRWLockExclusive(&guard);
    SSL *s = ssl.exchange(nullptr);
    rbio = nullptr;
    wbio = nullptr;
    ReleaseSRWLockExclusive(&guard);
    int32_t before = 0;
    if (s) {
        before = refs.fetch_sub(1);
        if (before == 1) {
            free_session(s);
        } else if (before <= 0) {
            refs.fetch_add(1);  // at 0 the count stays 0
        }
    }
    // The exchange gives the socket to exactly one of two concurrent callers.
    SOCKET sock = so.exchange(INVALID_SOCKET);
    if (sock != INVALID_SOCKET) {
        ::shutdown(sock, SD_BOTH);
        // Wine leaves a send or a receive that blocks in another thread
        // blocked when its socket is shut down or closed; cancelling the
        // socket's I/O ends it there too.
        if (!CancelIoEx(reinterpret_cast<HANDLE>(sock), nullptr)) (void) GetLastError();
    }
    // A holder may have read the socket's value just before the exchange. The
    // socket stays open, shut down, until the holders have left, so that their
    // calls fail on it at once instead of reaching a connection that another
    // task has meanwhile accepted under the same value.
    if (before > 1 || sock != INVALID_SOCKET) wait_for_holders(*this);
    if (sock != INVALID_SOCKET) ::closesocket(sock);
}

void zr_tls_t::close() {
    lock.close();
    drop_session();
    if (BUF_MEM *b = spare.exchange(nullptr)) BUF_MEM_free(b);
}
