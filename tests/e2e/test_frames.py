"""Frames against the real program: one acknowledgement per batch of frames
and none for a frame still partial, "^" between the frames of one batch, the
frame encodings a client may use, the close reply, refused frames, draft-76
messages, the SYN and fin lines with their counts, and, with other compiled-in
defaults, a task's second connection and a program without writers."""

import asyncio
import concurrent.futures
import re
import socket
import struct
import sys

import websockets

import qvx
from qvx import ACK, ACK_76, CLOSE_REPLY, Failure, Program, Tasks, check, check_eq

KEY = b"dGhlIHNhbXBsZSBub25jZQ=="
REQ = qvx.request(KEY)
REPLY = qvx.reply_6455(KEY)
QUIET = 1.0  # seconds in which an acknowledgement that is not due must not arrive


f = qvx.frame


def frames_text(tasks, port, task, draft76=False):
    """What the console shows for a connection between its WS line and its fin line."""
    sec = tasks.section(port)
    if draft76:
        head = qvx.remote_text(qvx.REQ_76) + b"\n\n" + qvx.remote_text(qvx.REPLY_76) + b"\n\nWS\n"
    else:
        head = qvx.remote_text(REQ) + qvx.remote_text(REPLY) + b"WS\n"
    head = qvx.syn_line(port, task, 1, tasks.p.connections) + head
    fin = re.search(rb":: server_%02d\.fin  active \d{2,}/\d{2,}\n$" % task, sec)
    check(sec.startswith(head) and fin is not None, f"connection's console text:\n{qvx.show(sec)}")
    return sec[len(head):fin.start()]


def no_ack(s, what):
    check_eq(qvx.silence(s, QUIET), b"", f"bytes sent {what}")


# ------------------------------------------------------------------ cases

# Single frames in the encodings a client may send, each one batch.
ENCODINGS = [
    ("masked text, 7-bit length", f(b"touchmove 0,0")),
    ("unmasked text", f(b"up Q", mask=None)),
    ("binary opcode", f(b"up Q", opcode=2)),
    ("16-bit length", f(b"noop " + b"x" * 195)),
    ("64-bit length form of a short payload", f(b"up Q ", long_form=True)),
    ("non-final text and its final continuation", f(b"up", fin=False) + f(b" Q", opcode=0)),
]


def case_encodings(tasks):
    s, task = tasks.open()
    port = qvx.local_port(s)
    try:
        for name, data in ENCODINGS:
            s.sendall(data)
            check_eq(qvx.recv_exact(s, len(ACK), what=f"the acknowledgement of {name}"), ACK, name)
            no_ack(s, f"after the one acknowledgement of {name}")
    finally:
        s.close()
    # The fragments are two frames of one batch: one "^" between them; the
    # long payload is announced as truncated.
    check_eq(frames_text(tasks, port, task), b"... (truncated)\n^", "console between WS and fin")


def case_batches(tasks):
    # Several frames in one send are one batch: one acknowledgement, "^"
    # between the frames; sends acknowledged one after the other stay apart.
    s, task = tasks.open()
    port = qvx.local_port(s)
    try:
        s.sendall(f(b"touchmove 0,0") + f(b"up Q", mask=b"\x01\x02\x03\x04") + f(b"scroll 0,0"))
        check_eq(qvx.recv_exact(s, len(ACK), what="the batch's acknowledgement"), ACK, "acknowledgement")
        no_ack(s, "after a batch of three frames")
        for i in range(5):
            s.sendall(f(b"up Q"))
            check_eq(qvx.recv_exact(s, len(ACK), what=f"acknowledgement {i + 1}"), ACK, "acknowledgement")
        no_ack(s, "after five single batches")
    finally:
        s.close()
    check_eq(frames_text(tasks, port, task), b"^^", "console between WS and fin")


def case_partial(tasks):
    # A frame split anywhere is acknowledged only once its last byte is there,
    # also when a complete frame came in front of it in the same receive.
    whole = f(b"touchmove 1,-1")
    s, task = tasks.open()
    port = qvx.local_port(s)
    try:
        for cut in (1, 2, 4, 6, 9, len(whole) - 1):
            s.sendall(whole[:cut])
            no_ack(s, f"for a frame with only {cut} of its {len(whole)} bytes")
            s.sendall(whole[cut:])
            check_eq(qvx.recv_exact(s, len(ACK), what=f"acknowledgement after the cut at {cut}"), ACK, "ack")
        s.sendall(f(b"up Q") + whole[:7])
        no_ack(s, "for a complete frame followed by a partial one")
        s.sendall(whole[7:])
        check_eq(qvx.recv_exact(s, len(ACK), what="acknowledgement of the completed pair"), ACK, "ack")
        no_ack(s, "after the completed pair")
    finally:
        s.close()
    check_eq(frames_text(tasks, port, task), b"^", "console between WS and fin")


def case_close(tasks):
    s, task = tasks.open()
    port = qvx.local_port(s)
    try:
        s.sendall(f(b"up Q"))
        qvx.recv_exact(s, len(ACK), what="acknowledgement")
        s.sendall(f(b"\x03\xe8", opcode=8))
        check_eq(qvx.read_to_end(s), CLOSE_REPLY, "everything sent after a close frame")
    finally:
        s.close()
    check_eq(frames_text(tasks, port, task), b"", "console between WS and fin")


GUARD = b"ws.decrypt returned size beyond msg_size_read  2 + %d > %d\n"

# Frames that end the connection: nothing is sent back, nothing acknowledged.
# (name, bytes after the handshake, console between WS and fin)
REFUSED = [
    ("empty text message", f(b""), b""),
    ("ping", f(b"", opcode=9), b""),
    ("pong", f(b"x", opcode=10), b""),
    ("ping as a lone byte", b"\x89", GUARD % (0, 1)),
    ("close without FIN", f(b"", opcode=8, fin=False), b""),
    ("reserved bit 1", f(b"up Q", rsv=0x40), b""),
    ("reserved bit 3", f(b"up Q", rsv=0x10), b""),
    ("opcode 3", f(b"x", opcode=3), b""),
    ("continuation first", f(b"up Q", opcode=0), b""),
    ("ping behind a message in one send", f(b"up Q") + f(b"", opcode=9), b"^"),
]


def case_refused(tasks):
    errors = []
    for name, data, console in REFUSED:
        try:
            s, task = tasks.open()
            port = qvx.local_port(s)
            try:
                s.sendall(data)
                check_eq(qvx.read_to_end(s), b"", f"bytes sent after {name}")
            finally:
                s.close()
            check_eq(frames_text(tasks, port, task), console, f"console between WS and fin after {name}")
        except Failure as e:
            errors.append(f"[{name}] {e}")
    if errors:
        raise Failure("\n".join(errors))


def case_oversized(tasks):
    # A frame larger than the receive buffer never completes; the connection
    # ends without a line once the buffer is full.
    s, task = tasks.open()
    port = qvx.local_port(s)
    try:
        head = bytes([0x81, 0xFE]) + struct.pack(">H", 5000) + b"\x01\x02\x03\x04"
        try:
            s.sendall(head + b"\x55" * 4200)
        except OSError:
            pass  # the server may already have closed
        check_eq(qvx.read_to_end(s), b"", "bytes sent for an oversized frame")
    finally:
        s.close()
    check_eq(frames_text(tasks, port, task), b"", "console between WS and fin")


def case_draft76(tasks):
    # A draft-76 client's messages are executed and acknowledged like any
    # other, one 0x00 "OK\r\n" 0xFF frame per batch; an empty message closes.
    s, task = tasks.open(qvx.REQ_76, qvx.REPLY_76, ack=ACK_76)
    port = qvx.local_port(s)
    try:
        s.sendall(b"\x00touchmove 0,0\xff")
        check_eq(qvx.recv_exact(s, len(ACK_76), what="acknowledgement"), ACK_76, "acknowledgement")
        no_ack(s, "after one draft-76 message")
        s.sendall(b"\x00up Q\xff\x00scroll 0,0\xff\x00up Q\xff")
        check_eq(qvx.recv_exact(s, len(ACK_76), what="acknowledgement"), ACK_76, "batch acknowledgement")
        no_ack(s, "after a batch of three draft-76 messages")
        s.sendall(b"\x00up")
        no_ack(s, "for a draft-76 message without its end byte")
        s.sendall(b" Q\xff")
        check_eq(qvx.recv_exact(s, len(ACK_76), what="acknowledgement"), ACK_76, "completed message")
        s.sendall(b"\x00\xff")
        check_eq(qvx.read_to_end(s), b"", "bytes sent after an empty draft-76 message")
    finally:
        s.close()
    check_eq(frames_text(tasks, port, task, draft76=True), b"^^", "console between WS and fin")


def case_counts(tasks):
    # The SYN line counts the connection in, the fin line out, each with the
    # count its own change made; both name the same task.
    opened = []
    try:
        for n in (1, 2, 3):
            s, task = tasks.open()
            port = qvx.local_port(s)
            t = tasks.p.text()
            check_eq(qvx.syn_of(t, port), (task, n), f"task and count of connection {n}")
            check(qvx.syn_line(port, task, n) in t, f"SYN line of connection {n}")
            opened.append((s, port, task))
        check_eq(len({task for _, _, task in opened}), 3, "tasks of three open connections")
        for (s, port, task), left in ((opened[1], 2), (opened[0], 1), (opened[2], 0)):
            s.close()
            sec = tasks.section(port)
            check(sec.endswith(qvx.fin_line(task, left)), f"fin line with {left} left:\n{qvx.show(sec)}")
    finally:
        for s, _, _ in opened:
            s.close()


def case_later_connections(tasks):
    # More connections, one after the other, than there are tasks: each gets
    # one acknowledgement right after its handshake (Tasks checks it), on a
    # task's first connection as on its later ones, and messages are
    # acknowledged as ever.
    for i in range(tasks.p.connections + 8):
        s, task = tasks.open()
        port = qvx.local_port(s)
        try:
            s.sendall(f(b"up Q"))
            check_eq(qvx.recv_exact(s, len(ACK), what=f"acknowledgement on connection {i + 1}"), ACK, "ack")
            if i % 8 == 0:
                no_ack(s, f"after the acknowledgement on connection {i + 1}")
        finally:
            s.close()
        tasks.section(port)


def case_library_client(tasks):
    # A real client library: its handshake check passes, each message is
    # acknowledged, and its close is answered with status 1000.
    async def go():
        async with websockets.connect(f"ws://{qvx.HOST}:{tasks.p.port}/", open_timeout=30,
                                      close_timeout=10) as ws:
            check_eq(await asyncio.wait_for(ws.recv(), 20), "OK\r\n", "acknowledgement after the handshake")
            for cmd in ("touchmove 0,0", "touchmove 5,-3, scroll 0,0", "up Q\nup Q"):
                await ws.send(cmd)
                check_eq(await asyncio.wait_for(ws.recv(), 20), "OK\r\n", f"acknowledgement of {cmd!r}")
        check_eq(ws.close_code, 1000, "close status")
    asyncio.run(go())


# ------------------------------------------------------- other configurations

def case_second_connection(exe, port):
    # One task only: its first connection and its second each get one
    # acknowledgement right after the handshake reply (the first through the
    # writer's worker loop, the second inside its write loop); a client
    # beyond the one task waits until the task is free.
    with Program(exe, port=port, connections=1) as p:
        p.wait_banner()
        for n in (1, 2):
            s = qvx.connect(port)
            mine = qvx.local_port(s)
            try:
                s.sendall(REQ)
                check_eq(qvx.recv_exact(s, len(REPLY), what="handshake reply"), REPLY, "handshake reply")
                check_eq(qvx.recv_exact(s, len(ACK), what=f"the acknowledgement after handshake {n}"),
                         ACK, f"acknowledgement after handshake {n}")
                no_ack(s, "after that acknowledgement")
                s.sendall(f(b"up Q"))
                check_eq(qvx.recv_exact(s, len(ACK), what="acknowledgement"), ACK, "acknowledgement")
                if n == 2:
                    waiting = qvx.connect(port)
                    waiting.sendall(REQ)
                    check_eq(qvx.silence(waiting, QUIET), b"", "reply to a client while the one task is busy")
            finally:
                s.close()
            t = p.wait_for(lambda c: qvx.section(c, mine, 1) is not None, what="fin line")
            sec = qvx.section(t, mine, 1)
            check(sec.startswith(qvx.syn_line(mine, 0, 1, 1)) and sec.endswith(qvx.fin_line(0, 0, 1)),
                  f"SYN and fin lines of the one task:\n{qvx.show(sec)}")
        try:
            check_eq(qvx.recv_exact(waiting, len(REPLY), what="the waiting client's reply"), REPLY, "reply")
            check_eq(qvx.recv_exact(waiting, len(ACK), what="its acknowledgement after the handshake"), ACK, "ack")
        finally:
            waiting.close()
        p.press(b"q")
        check_eq(p.wait_exit(), 0, "exit code")


HANDOVER_ROUNDS = 4
HANDOVER_BATCHES = 2  # each fresh client's, after its handshake


def case_handover(exe, port):
    # Every task serves a connection that ends right after its handshake (or
    # right after its first message), so the writer's wake-up for it may come
    # only once the task holds its next connection: each of those next
    # connections, fresh clients on every task at once, gets exactly what it
    # is owed, no acknowledgement missing and none extra.
    with Program(exe, port=port) as p:
        p.wait_banner()
        n = p.connections
        for r in range(HANDOVER_ROUNDS):
            short = [qvx.connect(port) for _ in range(n)]
            for s in short:
                s.sendall(REQ)
            for i, s in enumerate(short):
                qvx.recv_exact(s, len(REPLY), what="handshake reply")
                if i % 2:
                    s.sendall(f(b"up Q"))
                s.close()
            p.wait_for(lambda c: qvx.count_fin(c) == qvx.count_syn(c) == (2 * r + 1) * n, 60,
                       f"the ends of round {r + 1}'s short connections")
            fresh = [qvx.connect(port) for _ in range(n)]
            got = [b""] * n
            try:
                # Every other client sends its first batch as soon as it holds
                # the reply, as a client that knows nothing of the handshake's
                # acknowledgement does; the others wait for it. Each client
                # has a thread of its own for that, so none waits for another.
                eager = [i % 2 == 1 for i in range(n)]

                def upgrade(i):
                    fresh[i].sendall(REQ)
                    reply = qvx.recv_exact(fresh[i], len(REPLY), what="handshake reply")
                    if eager[i]:
                        fresh[i].sendall(f(b"up Q"))
                    return reply

                with concurrent.futures.ThreadPoolExecutor(n) as pool:
                    for i, reply in enumerate(pool.map(upgrade, range(n))):
                        got[i] += reply
                # The acknowledgement of the handshake, then one per batch. Any
                # later batch goes out only once the acknowledgement before it
                # has come, since batches that arrive before the writer runs
                # share one acknowledgement.
                for k in range(HANDOVER_BATCHES + 1):
                    if k:
                        for i, s in enumerate(fresh):
                            if k > 1 or not eager[i]:
                                s.sendall(f(b"up Q"))
                    for i, s in enumerate(fresh):
                        got[i] += qvx.recv_exact(s, len(ACK), what=f"acknowledgement {k + 1} of fresh client "
                                                                   f"{i + 1} in round {r + 1}")
                # The end of the client's sending side ends the connection, so
                # whatever else the server sends to it comes before its end.
                for s in fresh:
                    s.shutdown(socket.SHUT_WR)
                for i, s in enumerate(fresh):
                    got[i] += qvx.read_to_end(s, what=f"after fresh client {i + 1} of round {r + 1} ended sending")
                owed = REPLY + ACK * (HANDOVER_BATCHES + 1)
                wrong = [i for i in range(n) if got[i] != owed]
                if wrong:
                    check_eq(got[wrong[0]], owed, f"everything fresh client {wrong[0] + 1} of round {r + 1} got "
                                                  f"({len(wrong)} of the {n} fresh clients got other bytes)")
            finally:
                for s in fresh:
                    s.close()
            p.wait_for(lambda c: qvx.count_fin(c) == qvx.count_syn(c) == (2 * r + 2) * n, 60,
                       f"the ends of round {r + 1}'s fresh clients")
        p.press(b"\x1b")
        check_eq(p.wait_exit(), 0, "exit code")


def case_no_writer(exe, port):
    # write 0: no task has a writer. Messages are executed but never
    # acknowledged; the close reply, sent by the reader, still goes out.
    with Program(exe, port=port) as p:
        t = p.wait_banner()
        check(qvx.config_dump(port=port, write=0) + qvx.banner(port) in t, f"dump and banner:\n{qvx.show(t)}")
        for _ in range(2):
            s = qvx.connect(port)
            mine = qvx.local_port(s)
            try:
                s.sendall(REQ)
                check_eq(qvx.recv_exact(s, len(REPLY), what="handshake reply"), REPLY, "handshake reply")
                s.sendall(f(b"touchmove 0,0"))
                no_ack(s, "by a program without writers")
                s.sendall(f(b"up Q") + f(b"up Q"))
                no_ack(s, "for a batch by a program without writers")
                s.sendall(f(b"", opcode=8))
                check_eq(qvx.read_to_end(s), CLOSE_REPLY, "everything sent after a close frame")
            finally:
                s.close()
            t = p.wait_for(lambda c: qvx.section(c, mine) is not None, what="fin line")
            sec = qvx.section(t, mine)
            check(sec.endswith(b"WS\n^" + qvx.fin_line(qvx.syn_of(t, mine)[0], 0)), f"console:\n{qvx.show(sec)}")
        p.press(b"\x1b")
        check_eq(p.wait_exit(), 0, "exit code")


def main():
    args = qvx.arguments({"--port": {"type": int, "default": 81}})
    if args.case == "second_connection":
        sys.exit(qvx.run_cases([("second_connection", lambda: case_second_connection(args.exe, args.port))]))
    if args.case == "handover":
        sys.exit(qvx.run_cases([("handover", lambda: case_handover(args.exe, args.port))]))
    if args.case == "no_writer":
        sys.exit(qvx.run_cases([("no_writer", lambda: case_no_writer(args.exe, args.port))]))
    with Program(args.exe, port=args.port) as p:
        p.wait_banner()
        tasks = Tasks(p)
        cases = [(fn.__name__[5:], (lambda fn=fn: fn(tasks))) for fn in (
            case_encodings, case_batches, case_partial, case_close, case_refused, case_oversized, case_draft76,
            case_counts, case_later_connections, case_library_client)]
        rc = qvx.run_cases(cases, args.case)
        p.press(b"\x1b")
        try:
            check_eq(p.wait_exit(), 0, "exit code after Esc")
        except Failure as e:
            print(f"FAIL {e}")
            rc = 1
    sys.exit(rc)


if __name__ == "__main__":
    main()
