"""Many clients at once: every task busy and a further client served as soon
as one leaves, TLS and plain clients side by side on one port, and a pool of
more than 32 tasks."""

import sys

import qvx
from qvx import ACK, Program, Tasks, check, check_eq

QUIET = 1.5  # seconds in which a client beyond the busy tasks must get no reply


def open_many(tasks, n, tls_every=0):
    clients = []
    try:
        for i in range(n):
            tls = bool(tls_every) and i % tls_every == 0
            s, task = tasks.open(tls=tls)
            clients.append((s, qvx.local_port(s), task))
    except BaseException:
        for s, _, _ in clients:
            s.close()
        raise
    return clients


def exchange_all(clients, rounds=2):
    for r in range(rounds):
        for s, port, task in clients:
            s.sendall(qvx.frame(b"up Q"))
        for s, port, task in clients:
            check_eq(qvx.recv_exact(s, len(ACK), what=f"acknowledgement for task {task}"), ACK, "acknowledgement")


def wait_all_ended(p, ports):
    total = p.connections
    t = p.wait_for(lambda c: all(qvx.section(c, port, total) is not None for port in ports), 60,
                   "the fin lines of every client")
    fins = qvx.FIN_RE.findall(t)
    check_eq(len(fins), len(qvx.SYN_RE.findall(t)), "fin lines against SYN lines")
    check(any(active == b"00" for _, active, _ in fins), "no fin line brought the count back to 00")
    return t


def case_all_tasks_busy(exe):
    with Program(exe) as p:
        p.wait_banner()
        tasks = Tasks(p)
        clients = open_many(tasks, 32)
        try:
            check_eq(sorted(task for _, _, task in clients), list(range(32)), "tasks serving 32 clients")
            check(qvx.syn_line(clients[-1][1], clients[-1][2], 32) in p.text(), "SYN line with active 32/32")
            exchange_all(clients)
            extra = qvx.connect(p.port)
            extra_port = qvx.local_port(extra)
            clients.append((extra, extra_port, None))
            extra.sendall(qvx.request())
            check_eq(qvx.silence(extra, QUIET), b"", "reply to a 33rd client while 32 are served")
            leaving, leaving_port, freed = clients.pop(5)
            leaving.close()
            reply = qvx.reply_6455(b"dGhlIHNhbXBsZSBub25jZQ==")
            check_eq(qvx.recv_exact(extra, len(reply), 60, "the 33rd client's reply"), reply, "reply")
            task = tasks.task_of(extra_port)
            check_eq(task, freed, "task of the 33rd client")
            tasks.after_handshake(extra, task)
            clients[-1] = (extra, extra_port, task)
            check_eq(qvx.syn_of(p.text(), extra_port), (freed, 32), "task and count of the 33rd client")
            exchange_all(clients)
        finally:
            for s, _, _ in clients:
                s.close()
        wait_all_ended(p, [port for _, port, _ in clients] + [leaving_port])
        p.press(b"q")
        check_eq(p.wait_exit(), 0, "exit code")


def case_tls_beside_plain(exe):
    # TLS and plain clients served at the same time on the one port. Each is
    # let through its handshake alone, so each shows its own kind of line.
    with Program(exe, cert="ec") as p:
        p.wait_banner()
        tasks = Tasks(p)
        clients = []
        try:
            for i in range(6):
                tls = i % 2 == 0
                s, task = tasks.open(tls=tls)
                port = qvx.local_port(s)
                clients.append((s, port, task))
                head = (qvx.syn_line(port, task, i + 1) + qvx.remote_text(qvx.request())
                        + qvx.remote_text(qvx.reply_6455(b"dGhlIHNhbXBsZSBub25jZQ==")) + (b"WSS\n" if tls else b"WS\n"))
                p.wait_for(head, what=f"the {'WSS' if tls else 'WS'} line of client {i + 1}")
            exchange_all(clients, rounds=5)
        finally:
            for s, _, _ in clients:
                s.close()
        wait_all_ended(p, [port for _, port, _ in clients])
        p.press(b"\x1b")
        check_eq(p.wait_exit(), 0, "exit code")


def case_beyond_32(exe, port, connections):
    with Program(exe, port=port, connections=connections) as p:
        p.wait_banner()
        tasks = Tasks(p)
        clients = open_many(tasks, 40)
        try:
            check(qvx.syn_line(clients[-1][1], clients[-1][2], 40, connections) in p.text(),
                  "SYN line with 40 active")
            exchange_all(clients)
        finally:
            for s, _, _ in clients:
                s.close()
        wait_all_ended(p, [port for _, port, _ in clients])
        p.press(b"\x1b")
        check_eq(p.wait_exit(), 0, "exit code")


def main():
    args = qvx.arguments({"--port": {"type": int, "default": 81},
                          "--connections": {"type": int, "default": 32}})
    if args.case == "beyond_32":
        sys.exit(qvx.run_cases([("beyond_32", lambda: case_beyond_32(args.exe, args.port, args.connections))]))
    sys.exit(qvx.run_cases([("all_tasks_busy", lambda: case_all_tasks_busy(args.exe)),
                            ("tls_beside_plain", lambda: case_tls_beside_plain(args.exe))], args.case))


if __name__ == "__main__":
    main()
