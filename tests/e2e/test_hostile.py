"""One hostile run: well over a thousand connections, each misbehaving in its
own way, cycled through the tasks while one good client keeps sending and
counting acknowledgements. The good client gets every acknowledgement, every
bad connection is ended by the server, a fresh client is served at the end,
the SYN and fin lines agree, and remote control bytes reach the console only
escaped."""

import asyncio
import os
import socket
import ssl
import struct
import sys
import threading
import time

import websockets

import qvx
from qvx import ACK, ACK_76, CLOSE_REPLY, Failure, Program, Tasks, check, check_eq

CONNECTIONS = 1620  # 60 of each kind
WORKERS = 28          # with the good client, fewer than the 32 tasks most of the time
DEADLINE = 400        # seconds for all bad connections together (liveness only)
KEY = b"dGhlIHNhbXBsZSBub25jZQ=="
REPLY = qvx.reply_6455(KEY)
ESCAPED_HEADER = b"X-Title: \x1b]0;pwned\x07\x1b[2J\r\n"
f = qvx.frame


def client_hello():
    """The first flight of a real TLS client."""
    incoming, outgoing = ssl.MemoryBIO(), ssl.MemoryBIO()
    obj = qvx.tls_context().wrap_bio(incoming, outgoing)
    try:
        obj.do_handshake()
    except ssl.SSLWantReadError:
        pass
    return outgoing.read()


HELLO = client_hello()


class Run:
    def __init__(self, port):
        self.port = port
        self.made = 0
        self.unsure = 0  # reset before their request was read: the server may never have accepted them
        self.lock = threading.Lock()

    def sock(self, tls=False):
        s = qvx.connect(self.port, timeout=30, tls=False)
        with self.lock:
            self.made += 1
        if tls:
            s = qvx.tls_context().wrap_socket(s)
            s.settimeout(30)
        return s


def ends(s, allowed=(b"",), what="the server to end the connection"):
    """The server ends the connection; what it sent until then is one of `allowed`."""
    try:
        data = qvx.read_to_end(s, 30, what)
    except ssl.SSLError:
        data = b""
    check(data in allowed, f"sent {data!r} before ending the connection, want one of {allowed!r}")


def send_quietly(s, data):
    try:
        s.sendall(data)
    except OSError:
        pass  # the server may end the connection before all of it is sent


def upgraded(r, tls=False, req=None, reply=REPLY):
    s = r.sock(tls)
    s.sendall(req or qvx.request(KEY))
    check_eq(qvx.recv_exact(s, len(reply), 30, "handshake reply"), reply, "handshake reply")
    return s


def reset(s):
    s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    s.close()


def acks(most, tail=b"", ack=ACK):
    """Up to `most` acknowledgements, then `tail`."""
    return tuple(ack * k + tail for k in range(most + 1))


# A task's later connection may first get one acknowledgement right after
# its handshake reply; a bad connection may therefore see it before the end.
MAYBE_ACK = acks(1)


def no_bytes_then_close(r):
    r.sock().close()


def not_get(r):
    s = r.sock()
    s.sendall(b"POST /x HTTP/1.1\r\nHost: x\r\nSec-WebSocket-Key: " + KEY + b"\r\n\r\n")
    ends(s)
    s.close()


def truncated_request(r):
    s = r.sock()
    s.sendall(b"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nSec-WebSock")
    ends(s)
    s.close()


def oversized_request_key_first(r):
    # The first 4095 bytes are handshaken; the rest reaches the frame decoder.
    s = r.sock()
    send_quietly(s, qvx.request(KEY, b"X-Pad: " + b"a" * 7000 + b"\r\n"))
    try:
        data = qvx.read_to_end(s, 30)
    except ssl.SSLError:
        data = b""
    check(REPLY.startswith(data) or data.startswith(REPLY), f"unexpected bytes {data[:80]!r}")
    s.close()


def oversized_request_key_late(r):
    s = r.sock()
    send_quietly(s, b"GET / HTTP/1.1\r\nX-Pad: " + b"b" * 5000 + b"\r\nSec-WebSocket-Key: " + KEY + b"\r\n\r\n")
    ends(s)
    s.close()


def missing_key(r):
    s = r.sock()
    s.sendall(b"GET / HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n")
    ends(s)
    s.close()


def escaped_request(r):
    s = upgraded(r, req=qvx.request(KEY, ESCAPED_HEADER))
    s.close()


def tls_garbage(r):
    s = r.sock()
    send_quietly(s, b"\x16\x03\x01\x02\x00\x01" + os.urandom(600))
    ends(s)
    s.close()


def hello_then_silence(r):
    s = r.sock()
    s.sendall(HELLO)
    time.sleep(1.0)  # the server waits for the rest of the handshake; the client gives up
    s.close()


def tls_then_not_websocket(r):
    s = r.sock(tls=True)
    s.sendall(b"hello there\r\n\r\n")
    ends(s)
    s.close()


def tls_good(r):
    s = upgraded(r, tls=True)
    s.sendall(f(b"touchmove 0,0"))
    data = qvx.recv_exact(s, len(ACK), 30, "acknowledgement")
    check_eq(data, ACK, "acknowledgement")
    s.sendall(f(b"", opcode=8))
    ends(s, acks(1, CLOSE_REPLY))
    s.close()


REFUSED = [("ping", f(b"", opcode=9)), ("pong", f(b"x", opcode=10)), ("lone ping byte", b"\x89"),
           ("reserved bit", f(b"up Q", rsv=0x40)), ("opcode 3", f(b"x", opcode=3)),
           ("continuation first", f(b"up Q", opcode=0)), ("close without FIN", f(b"", opcode=8, fin=False)),
           ("empty message", f(b""))]


def refused_frame(r, data):
    s = upgraded(r)
    s.sendall(data)
    ends(s, MAYBE_ACK)
    s.close()


def huge_length(r):
    s = upgraded(r)
    send_quietly(s, bytes([0x82, 0xFF]) + struct.pack(">Q", 1 << 40) + b"\x01\x02\x03\x04" + b"\x00" * 4200)
    ends(s, MAYBE_ACK)
    s.close()


def split_at_every_byte(r):
    s = upgraded(r)
    for b in f(b"touchmove 0,0\nup Q"):
        s.sendall(bytes([b]))
        time.sleep(0.001)
    check_eq(qvx.recv_exact(s, len(ACK), 30, "acknowledgement of the split frame"), ACK, "acknowledgement")
    s.sendall(f(b"", opcode=8))
    ends(s, acks(1, CLOSE_REPLY))
    s.close()


def reset_mid_frame(r):
    s = upgraded(r)
    s.sendall(f(b"touchmove 3,3")[:5])
    reset(s)


def reset_mid_request(r):
    s = r.sock()
    with r.lock:
        r.unsure += 1
    s.sendall(qvx.request(KEY)[:30])
    reset(s)


def half_close(r):
    s = upgraded(r)
    s.shutdown(socket.SHUT_WR)
    ends(s, MAYBE_ACK)
    s.close()


def many_frames(r):
    s = upgraded(r)
    s.sendall(b"".join(f(b"up Q") for _ in range(60)) + f(b"", opcode=8))
    # One acknowledgement per receive that ends with a complete frame: how
    # the bytes are cut into receives is the network's choice.
    ends(s, acks(61, CLOSE_REPLY))
    s.close()


def draft76(r):
    s = upgraded(r, req=qvx.REQ_76, reply=qvx.REPLY_76)
    s.sendall(b"\x00up Q\xff\x00\xff")
    ends(s, acks(2, ack=ACK_76))
    s.close()


def draft76_malformed(r):
    s = upgraded(r, req=qvx.REQ_76, reply=qvx.REPLY_76)
    s.sendall(b"\xff\x00")
    ends(s, acks(1, ack=ACK_76))
    s.close()


KINDS = [(fn.__name__.replace("_", " "), fn) for fn in (
    no_bytes_then_close, not_get, truncated_request, oversized_request_key_first, oversized_request_key_late,
    missing_key, escaped_request, tls_garbage, hello_then_silence, tls_then_not_websocket, tls_good, huge_length,
    split_at_every_byte, reset_mid_frame, reset_mid_request, half_close, many_frames, draft76, draft76_malformed)]
KINDS += [(f"refused frame: {name}", lambda r, d=data: refused_frame(r, d)) for name, data in REFUSED]


class GoodClient(threading.Thread):
    """Keeps sending one message at a time and counts the acknowledgements."""

    def __init__(self, tasks):
        super().__init__(daemon=True)
        self.s, _ = tasks.open()
        self.stop = threading.Event()
        self.sent = self.acked = 0
        self.error = None

    def run(self):
        try:
            while not self.stop.is_set():
                self.s.sendall(f(b"touchmove 0,0"))
                self.sent += 1
                check_eq(qvx.recv_exact(self.s, len(ACK), 30, f"acknowledgement {self.sent}"), ACK, "ack")
                self.acked += 1
                time.sleep(0.01)
        except Exception as e:
            self.error = e


def main():
    args = qvx.arguments({"--port": {"type": int, "default": 81}})
    with Program(args.exe, cert="ec", port=args.port) as p:
        p.wait_banner()
        tasks = Tasks(p)
        good = GoodClient(tasks)
        good.start()
        run = Run(p.port)
        errors = []
        nxt = [0]
        counts = {}
        lock = threading.Lock()
        deadline = time.monotonic() + DEADLINE

        def worker():
            while time.monotonic() < deadline:
                with lock:
                    i = nxt[0]
                    if i >= CONNECTIONS or len(errors) > 20:
                        return
                    nxt[0] += 1
                name, kind = KINDS[i % len(KINDS)]
                try:
                    kind(run)
                    with lock:
                        counts[name] = counts.get(name, 0) + 1
                except Exception as e:
                    with lock:
                        errors.append(f"connection {i} ({name}): {type(e).__name__}: {e}")

        threads = [threading.Thread(target=worker, daemon=True) for _ in range(WORKERS)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(max(1, deadline - time.monotonic() + 60))
        good.stop.set()
        good.join(60)

        def bad_connections_ended():
            check_eq(errors, [], "misbehaving connections the server did not handle")
            check_eq(nxt[0], CONNECTIONS, "bad connections made within the time allowed")
            print("kinds:", ", ".join(f"{k} {n}" for k, n in sorted(counts.items())))

        def good_client_acknowledged():
            check(good.error is None, f"good client: {good.error}")
            check(not good.is_alive(), "good client still waiting")
            check(good.sent > 0 and good.acked == good.sent, f"good client sent {good.sent}, acked {good.acked}")
            good.s.sendall(f(b"", opcode=8))
            check_eq(qvx.read_to_end(good.s), CLOSE_REPLY, "good client's close")
            good.s.close()

        def fresh_clients_served():
            async def one(tls):
                kw = {"ssl": qvx.tls_context()} if tls else {}
                async with websockets.connect(f"{'wss' if tls else 'ws'}://{qvx.HOST}:{p.port}/",
                                              open_timeout=30, close_timeout=10, **kw) as ws:
                    check_eq(await asyncio.wait_for(ws.recv(), 20), "OK\r\n", "acknowledgement after the handshake")
                    for _ in range(3):
                        await ws.send("touchmove 0,0")
                        check_eq(await asyncio.wait_for(ws.recv(), 20), "OK\r\n", "acknowledgement")
                    return ws.local_address[1]
            for tls in (False, True):
                with run.lock:
                    run.made += 1
                port = asyncio.run(one(tls))
                # Served alone after the others have ended: its lines are whole.
                t = p.wait_for(lambda c: qvx.section(c, port) is not None, 30, "the fresh client's fin line")
                sec = qvx.section(t, port)
                task = qvx.syn_of(t, port)[0]
                check(sec.startswith(qvx.syn_line(port, task, 1)) and sec.endswith(qvx.fin_line(task, 0)),
                      f"console of a fresh client:\n{qvx.show(sec)}")

        def lines_agree():
            made = run.made + 1  # and the good client
            least = made - run.unsure

            def settled(c):
                syn, fin = qvx.count_syn(c), qvx.count_fin(c)
                return syn == fin and syn >= least
            try:
                t = p.wait_for(settled, 90, f"as many fin lines as SYN lines, at least {least}")
            except Failure:
                t = p.text()
                raise Failure(f"{qvx.count_syn(t)} SYN lines and {qvx.count_fin(t)} fin lines "
                              f"for {made} connections, {run.unsure} of them reset before their request")
            check(qvx.count_syn(t) <= made, f"{qvx.count_syn(t)} SYN lines for {made} connections")
            # Lines that other output did not break up show every count in range.
            check(max(int(m[2]) for m in qvx.SYN_RE.findall(t)) <= p.connections, "an active count too high")
            at = t.find(b"!! server ")
            check(at < 0, f"an accept failure was reported: {t[at:at + 160]!r}")

        def console_escaped():
            t = p.text()
            bad = sorted({b for b in t if (b < 0x20 and b not in (9, 10, 13)) or b == 0x7F})
            check_eq(bad, [], "raw control bytes on the console")
            check(qvx.remote_text(ESCAPED_HEADER) in t, "the escaped header is missing from the console")
            check(b"\\x1b]0;pwned\\x07\\x1b[2J" in t, "control bytes not shown as \\xNN")

        rc = qvx.run_cases([("bad connections ended", bad_connections_ended),
                            ("good client acknowledged", good_client_acknowledged),
                            ("SYN and fin lines agree", lines_agree),
                            ("fresh clients served", fresh_clients_served),
                            ("SYN and fin lines still agree", lines_agree),
                            ("console shows control bytes escaped", console_escaped)])
        p.press(b"\x1b")
        try:
            check_eq(p.wait_exit(), 0, "exit code after Esc")
        except Failure as e:
            print(f"FAIL {e}")
            rc = 1
        if rc:
            print("console tail:\n" + qvx.show(p.text(), 3000))
    sys.exit(rc)


if __name__ == "__main__":
    main()
