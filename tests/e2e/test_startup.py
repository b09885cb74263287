"""Start-up and shutdown of the real program: the configuration dump and the
banner byte for byte for each kind of certificate file, the quit keys, the
rundll32 entry, a port that is taken, and a configuration that fails."""

import asyncio
import re
import socket
import ssl
import sys
import threading
import time

import websockets

import qvx
from qvx import Failure, Program, check, check_eq


def startup_text(p, tls, between=b"", reduced=False):
    """Checks the console from its first byte through the banner; returns the rest."""
    t = p.wait_banner()
    head = re.match(rb"OpenSSL 3\.[^\n]*\n", t)
    check(head is not None, f"the first line is not the OpenSSL version line:\n{qvx.show(t)}")
    if reduced:
        between += b"!! ZR_SOCKET::config()  number of connections reduced to: 1024\n\n"
    want = (head.group(0) + between + qvx.config_dump(p.port, p.connections)
            + qvx.banner(p.port, p.connections, tls))
    check_eq(t[:len(want)], want, "start-up text")
    return t[len(want):]


def tls_refused(p):
    """A ClientHello to a server without TLS is closed with only the SYN and fin lines."""
    raw = socket.create_connection((qvx.HOST, p.port), timeout=20)
    port = qvx.local_port(raw)
    try:
        qvx.tls_context().wrap_socket(raw).close()
        raise Failure("a TLS handshake succeeded on a server that should serve plain WebSocket only")
    except (ssl.SSLError, OSError):
        pass
    finally:
        raw.close()
    n = p.connections
    t = p.wait_for(lambda c: qvx.section(c, port, n) is not None, what="the fin line of the TLS client")
    task, _ = qvx.syn_of(t, port)
    check_eq(qvx.section(t, port, n), qvx.syn_line(port, task, 1, n) + qvx.fin_line(task, 0, n),
             "console of a ClientHello without TLS")


async def exchange(uri, tls):
    """A real client: the acknowledgement after the handshake, three commands,
    three acknowledgements, a clean close."""
    kw = {"ssl": qvx.tls_context()} if tls else {}
    async with websockets.connect(uri, open_timeout=30, close_timeout=10, **kw) as ws:
        check_eq(await asyncio.wait_for(ws.recv(), 20), "OK\r\n", "acknowledgement after the handshake")
        for cmd in ("touchmove 0,0", "up Q", "scroll 0,0"):
            await ws.send(cmd)
            check_eq(await asyncio.wait_for(ws.recv(), 20), "OK\r\n", f"acknowledgement of {cmd!r}")
        port = ws.local_address[1]
    check_eq(ws.close_code, 1000, "close status the server answered")
    return port


def served(p, tls=False, ws_line=True):
    """A client is served end to end; returns its console section."""
    port = asyncio.run(exchange(f"{'wss' if tls else 'ws'}://{qvx.HOST}:{p.port}/", tls))
    t = p.wait_for(lambda c: qvx.section(c, port, p.connections) is not None, what="the fin line of the client")
    sec = qvx.section(t, port, p.connections)
    check(not ws_line or re.search(rb"\n\r\n%s\n:: server_" % (b"WSS" if tls else b"WS"), sec) is not None,
          f"no {'WSS' if tls else 'WS'} line after the handshake reply:\n{qvx.show(sec)}")
    return sec


def mismatched_pem():
    cert, _ = qvx.pem_parts(qvx.make_pem("ec"))
    _, key = qvx.pem_parts(qvx.make_pem("ec"))
    return cert + key


# (name, the PEM file: a kind for make_pem, its bytes, or a maker; TLS served;
#  text between the version line and the dump)
CERTS = [
    ("none", None, False, b""),
    ("ec", "ec", True, b""),
    ("rsa", "rsa", True, b""),
    ("expired", "expired", True, b"certificate expired 3 days ago\n\n"),
    ("key of another certificate", mismatched_pem, False, b""),
    ("not PEM", b"quorvex\n", False, b""),
]


def case_certificates(exe):
    errors = []
    for name, cert, tls, between in CERTS:
        try:
            with Program(exe, cert=cert() if callable(cert) else cert) as p:
                check_eq(startup_text(p, tls, between), b"", "console after the banner, before any client")
                if tls:
                    served(p, tls=True)
                else:
                    tls_refused(p)
                served(p)
                p.press(b"\x1b")
                check_eq(p.wait_exit(), 0, "exit code after Esc")
        except Exception as e:
            errors.append(f"[certificate: {name}] {e}")
    if errors:
        raise Failure("\n".join(errors))


# Keys pressed on the console: the quit keys end the program with exit code 0;
# the others before them change nothing.
QUIT_KEYS = [("Esc", b"\x1b"), ("q", b"q"), ("Shift+Q", b"Q")]


def case_quit_keys(exe):
    errors = []
    for name, key in QUIT_KEYS:
        try:
            with Program(exe) as p:
                p.wait_banner()
                p.press(b"x1 \r")
                served(p, ws_line=False)  # still running after the other keys
                check(p.alive(), "the program ended on a key that is not a quit key")
                p.press(key)
                check_eq(p.wait_exit(), 0, f"exit code after {name}")
        except Exception as e:
            errors.append(f"[{name}] {e}")
    if errors:
        raise Failure("\n".join(errors))


def senders(port, stop):
    """Plain and TLS clients that keep sending until the program is gone;
    returns the threads and a list that counts the acknowledgements each got."""
    got = [0] * 8
    up = threading.Barrier(len(got) + 1, timeout=60)

    def client(i, tls):
        try:
            s = qvx.handshake(port, tls=tls)
        except Exception:
            up.abort()
            return
        try:
            up.wait()
            while not stop.is_set():
                s.sendall(qvx.frame(b"touchmove 0,0"))
                # The slot's later connections get one more acknowledgement; any frame will do.
                qvx.recv_exact(s, len(qvx.ACK), timeout=10)
                got[i] += 1
        except Exception:
            pass  # the program has gone
        finally:
            s.close()
    threads = [threading.Thread(target=client, args=(i, i % 2 == 1), daemon=True) for i in range(len(got))]
    for t in threads:
        t.start()
    up.wait()
    return threads, got


# Quitting while plain and TLS clients send, so that readers and writers are
# inside socket and TLS calls when the program ends.
QUIT_WHILE_SERVING = [("Esc", b"\x1b"), ("Ctrl+C", b"\x03")]
QUIT_ROUNDS = 5


def case_quit_while_serving(exe):
    errors = []
    for name, key in QUIT_WHILE_SERVING:
        for round_ in range(QUIT_ROUNDS):
            stop = threading.Event()
            threads = []
            try:
                with Program(exe, cert="ec") as p:
                    p.wait_banner()
                    threads, got = senders(p.port, stop)
                    # A wss client that has done its TLS handshake and sends
                    # nothing: its reader waits for the upgrade request.
                    silent = qvx.tls_context().wrap_socket(socket.create_connection((qvx.HOST, p.port), timeout=20))
                    deadline = time.monotonic() + 30
                    while min(got) < 3 and time.monotonic() < deadline:
                        time.sleep(0.01)
                    check(min(got) >= 3, f"the clients were not all served: {got}")
                    p.press(key)
                    code = p.wait_exit()
                    stop.set()
                    silent.close()
                    check_eq(code, 0, f"exit code after {name}")
                    # Only the buffer-memory line: no report of a fault.
                    err = [l for l in p.err_text().split(b"\n") if l and not l.startswith(b":: page size")]
                    check_eq(err, [], "stderr")
                    faults = [l for l in p.text().split(b"\n") if b"tls.recv" in l or b"ERROR" in l]
                    check_eq(faults, [], "failure lines on the console")
            except Exception as e:
                errors.append(f"[{name}, round {round_ + 1}] {e}")
            finally:
                stop.set()
                for t in threads:
                    t.join(30)
    if errors:
        raise Failure("\n".join(errors))


def case_quit_before_client(exe):
    # Nothing at all is printed after the banner when no client ever came.
    with Program(exe) as p:
        p.wait_banner()
        p.press(b"q")
        check_eq(p.wait_exit(), 0, "exit code")
        t = p.text()
        check_eq(t[t.index(qvx.BANNER_WAIT) + len(qvx.BANNER_WAIT):], b"", "console after the banner")


def case_rundll(exe):
    # The exported entry through rundll32: the same program.
    with Program(exe, rundll=True) as p:
        check_eq(startup_text(p, False), b"", "console after the banner, before any client")
        served(p)
        p.press(b"\x1b")
        check_eq(p.wait_exit(), 0, "exit code after Esc")


def case_port_taken(exe):
    # bind fails: its error line follows the bind text, and the program ends
    # by itself with exit code 0 and no banner.
    holder = socket.socket()
    # Reuse only steps over the TIME_WAIT of earlier tests; a listener still
    # holds the port against any other bind.
    holder.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    holder.bind(("0.0.0.0", 81))
    holder.listen(1)
    try:
        with Program(exe) as p:
            check_eq(p.wait_exit(90), 0, "exit code")
            t = p.text()
            head = re.match(rb"OpenSSL 3\.[^\n]*\n", t)
            check(head is not None, f"no version line:\n{qvx.show(t)}")
            want = (head.group(0) + qvx.config_dump() + b":: bind(0.0.0.0:81)  "
                    b"\nbind(so, (sockaddr *) &addr_local, sizeof(addr_local))\n   ^ERROR: ")
            check_eq(t[:len(want)], want, "console up to the error code")
            # The code is the platform's (Wine reports a taken port as 10013).
            check(re.match(rb"\d+, ", t[len(want):]) is not None, f"no error code:\n{qvx.show(t)}")
            check(qvx.BANNER_WAIT not in t and b"max connections" not in t, "a banner after a failed bind")
    finally:
        holder.close()


def case_failing_config(exe, rundll=False):
    # A configuration without a port: the dump, then nothing; no buffer memory
    # (its line on stderr), no threads, no banner; exit code 0 by itself.
    # Through rundll32 the path ends the process itself, exit functions and
    # all: rundll32 may unload the image once its entry returns, while the
    # runtime's exit table still points into it.
    with Program(exe, port=0, rundll=rundll) as p:
        check_eq(p.wait_exit(90), 0, "exit code")
        t = p.text()
        head = re.match(rb"OpenSSL 3\.[^\n]*\n", t)
        check(head is not None, f"no version line:\n{qvx.show(t)}")
        check_eq(t, head.group(0) + qvx.config_dump(port=0), "console")
        check_eq(p.err_text(), b"", "stderr")


def case_wide_pool(exe, port):
    # More than 1024 connections configured: cut to 1024 with its message.
    with Program(exe, port=port, connections=1024) as p:
        check_eq(startup_text(p, False, reduced=True), b"", "console after the banner")
        served(p)
        p.press(b"q")
        check_eq(p.wait_exit(), 0, "exit code")


def main():
    args = qvx.arguments({"--port": {"type": int, "default": 81}})
    exe = args.exe
    cases = {
        "certificates": lambda: case_certificates(exe),
        "quit_keys": lambda: case_quit_keys(exe),
        "quit_before_client": lambda: case_quit_before_client(exe),
        "quit_while_serving": lambda: case_quit_while_serving(exe),
        "rundll": lambda: case_rundll(exe),
        "port_taken": lambda: case_port_taken(exe),
        "failing_config": lambda: case_failing_config(exe),
        "rundll_failing_config": lambda: case_failing_config(exe, rundll=True),
        "wide_pool": lambda: case_wide_pool(exe, args.port),
    }
    check(args.case in cases, f"--case must be one of {sorted(cases)}")
    sys.exit(qvx.run_cases([(args.case, cases[args.case])], args.case))


if __name__ == "__main__":
    main()
