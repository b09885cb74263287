"""Shared pieces of the end-to-end tests: the program under Wine with its
console on files, raw WebSocket clients over loopback, and a small case runner.

Every wait here is bounded; a fault fails a case instead of hanging CTest.
"""

import argparse
import base64
import hashlib
import os
import pty
import re
import shutil
import signal
import socket
import ssl
import struct
import subprocess
import tempfile
import threading
import time
import traceback
from pathlib import Path

REPO = Path(__file__).resolve().parents[2]
WINE_RUN = str(REPO / "scripts" / "wine-run")
HOST = "127.0.0.1"
GUID = b"258EAFA5-E914-47DA-95CA-C5AB0DC85B11"
ACK = b"\x81\x04OK\r\n"
ACK_76 = b"\x00OK\r\n\xff"
CLOSE_REPLY = b"\x88\x02\x03\xe8"
BANNER_WAIT = b":: waiting for client connection...\n\n"

# A draft-76 client: the worked example of the draft, and its published answer.
REQ_76 = (b"GET /demo HTTP/1.1\r\nHost: example.com\r\nConnection: Upgrade\r\n"
          b"Sec-WebSocket-Key2: 12998 5 Y3 1  .P00\r\nUpgrade: WebSocket\r\n"
          b"Sec-WebSocket-Key1: 4 @1  46546xW%0l 1 5\r\nOrigin: http://example.com\r\n\r\n^n:ds[4U")
REPLY_76 = (b"HTTP/1.1 101 WebSocket Protocol Handshake\r\nUpgrade: WebSocket\r\nConnection: Upgrade\r\n"
            b"Sec-WebSocket-Origin: http://example.com\r\nSec-WebSocket-Location: ws://example.com/\r\n"
            b"Sec-WebSocket-Protocol: dumb-increment-protocol\r\n\r\n8jKS'y:G*Co,Wxa-")


class Failure(AssertionError):
    pass


def check(cond, what):
    if not cond:
        raise Failure(what)


def check_eq(got, want, what):
    if got != want:
        raise Failure(f"{what}\n  want: {want!r}\n  got:  {got!r}")


# ---------------------------------------------------------------- console

def remote_text(data: bytes) -> bytes:
    """How remote bytes show on the console: up to the first NUL, control
    bytes other than CR, LF and TAB (and 0x7F) as \\xNN, the rest as they are."""
    data = data.split(b"\0", 1)[0]
    out = bytearray()
    for b in data:
        if (b >= 0x20 and b != 0x7F) or b in (9, 10, 13):
            out.append(b)
        else:
            out += b"\\x%02x" % b
    return bytes(out)


def config_dump(port=81, connections=32, write=1):
    """The configuration dump (built-in values unless told)."""
    return (
        b":: config ::\n"
        b"  print:1, print_once:0, listen:1, write:%d, connections:%d\n"
        b"  verbose:1, quiet:0, packet_length_r:4096\n"
        b"  so_type:1, so_protocol:6\n"
        b"  addr_local  :%d\n"
        b"  addr_remote :0\n\n"
        b":: ------ ::\n" % (write, connections, port)
    )


def banner(port=81, connections=32, tls=False):
    return (b":: bind(0.0.0.0:%d)  WS%s  max connections: %d\n" % (port, b" WSS" if tls else b"", connections)
            + BANNER_WAIT)


SYN_RE = re.compile(rb"\r:: SYN from 127\.0\.0\.1:(\d+)  :: server_(\d{2,})\.working  active (\d{2,})/(\d{2,})  \n")
FIN_RE = re.compile(rb":: server_(\d{2,})\.fin  active (\d{2,})/(\d{2,})\n")


# ---------------------------------------------------------------- program

def make_pem(kind="ec") -> bytes:
    """A self-signed certificate and then its key, as the one PEM file the
    program loads. kind: "ec", "rsa", or "expired" (an EC certificate whose
    notAfter lies 3 days and 2 hours in the past)."""
    d = Path(tempfile.mkdtemp(prefix="quorvex-e2e-pem-"))
    try:
        key, crt = d / "key.pem", d / "crt.pem"
        if kind == "expired":
            # openssl ca is the one CLI path that takes an explicit end date.
            ca = d / "ca"
            ca.mkdir()
            (ca / "index.txt").write_text("")
            (ca / "serial").write_text("01\n")
            cnf = d / "ca.cnf"
            cnf.write_text(f"[ca]\ndefault_ca = d\n[d]\ndir = {ca}\ndatabase = $dir/index.txt\n"
                           "new_certs_dir = $dir\nserial = $dir/serial\ndefault_md = sha256\npolicy = p\n"
                           "[p]\ncommonName = supplied\n")
            csr = d / "req.csr"
            run(["openssl", "req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                 "-subj", "/CN=localhost", "-keyout", str(key), "-out", str(csr)])
            end = time.strftime("%Y%m%d%H%M%SZ", time.gmtime(time.time() - (3 * 86400 + 2 * 3600)))
            run(["openssl", "ca", "-batch", "-config", str(cnf), "-selfsign", "-keyfile", str(key), "-in", str(csr),
                 "-out", str(crt), "-startdate", "20200101000000Z", "-enddate", end, "-notext"])
        else:
            newkey = (["-newkey", "rsa:2048"] if kind == "rsa" else
                      ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1"])
            run(["openssl", "req", "-x509", *newkey, "-sha256", "-days", "30", "-nodes", "-subj", "/CN=localhost",
                 "-keyout", str(key), "-out", str(crt)])
        return crt.read_bytes() + key.read_bytes()
    finally:
        shutil.rmtree(d, ignore_errors=True)


def pem_parts(pem: bytes):
    """(certificate block, key block) of a PEM file made by make_pem."""
    end = b"-----END CERTIFICATE-----\n"
    i = pem.index(end) + len(end)
    return pem[:i], pem[i:]


def run(cmd):
    r = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=120)
    if r.returncode != 0:
        raise RuntimeError(f"{cmd[0]} failed: {r.stdout.decode(errors='replace')}")


class Program:
    """quorvex under Wine in a fresh working directory: stdin on a pseudo-terminal
    (so Wine gives it a console, and Esc or Q can be pressed), stdout and stderr
    on files. Always ended by close(), which kills what is left of its session."""

    def __init__(self, exe, cert=None, rundll=False, prefix=None, port=81, connections=32):
        self.exe = exe
        self.port = port
        self.connections = connections
        self.dir = Path(tempfile.mkdtemp(prefix="quorvex-e2e-"))
        if cert:
            # A kind for make_pem, or the file's bytes.
            (self.dir / "quorvex.pem").write_bytes(cert if isinstance(cert, bytes) else make_pem(cert))
        self.out_path = self.dir / "stdout.txt"
        self.err_path = self.dir / "stderr.txt"
        cmd = [WINE_RUN] + (["rundll32", f"{exe},rundll"] if rundll else [exe])
        if prefix:
            cmd = prefix + cmd
        master, slave = pty.openpty()
        self.master = master
        self._out = open(self.out_path, "wb")
        self._err = open(self.err_path, "wb")
        self.proc = subprocess.Popen(cmd, stdin=slave, stdout=self._out, stderr=self._err, cwd=self.dir,
                                     start_new_session=True)
        os.close(slave)
        # Whatever the console writes to the terminal is read and dropped, so
        # that it never blocks on a full terminal buffer.
        self._drain = threading.Thread(target=self._drain_pty, daemon=True)
        self._drain.start()

    def _drain_pty(self):
        while True:
            try:
                if not os.read(self.master, 4096):
                    return
            except OSError:
                return

    # The console streams are in text mode: every line feed reaches the file
    # as CR LF. Undoing that gives the bytes the program printed.
    def text(self) -> bytes:
        return self.out_path.read_bytes().replace(b"\r\n", b"\n")

    def err_text(self) -> bytes:
        return self.err_path.read_bytes().replace(b"\r\n", b"\n")

    def wait_for(self, pred, timeout=30, what="console text"):
        """Waits until pred(console) holds (a bytes needle or a callable)."""
        test = (lambda t: pred in t) if isinstance(pred, bytes) else pred
        deadline = time.monotonic() + timeout
        while True:
            t = self.text()
            if test(t):
                return t
            if time.monotonic() > deadline:
                hint = "; an accept failure was reported" if b"!! server " in t else ""
                raise Failure(f"timed out waiting for {what}{hint}; console so far:\n{show(t)}")
            code = self.exit_code()
            if code is not None:
                t = self.text()
                if test(t):
                    return t
                err = self.err_text()
                # A start that Wine gave up is no failure of the program's: the
                # line that scripts/wine-run adds for it says so first.
                named = [l for l in err.split(b"\n") if l.startswith(b"wine-run: Wine could not start ")]
                head = f"{named[0].decode('latin-1')}\n" if named else ""
                raise Failure(f"{head}program ended (exit code {code}) while waiting for {what}; "
                              f"console:\n{show(t)}\nstderr:\n{show(err)}")
            time.sleep(0.05)

    def wait_banner(self, timeout=90):
        return self.wait_for(BANNER_WAIT, timeout, "the banner")

    def press(self, key: bytes):
        os.write(self.master, key)

    def exit_code(self):
        """The exit code once the program has ended, else None. The program is
        not reaped before close(): until then its pid, which is also the number
        of its process group, cannot be given to any other process."""
        if self.proc.returncode is not None:
            return self.proc.returncode
        info = os.waitid(os.P_PID, self.proc.pid, os.WEXITED | os.WNOHANG | os.WNOWAIT)
        if info is None:
            return None
        return info.si_status if info.si_code == os.CLD_EXITED else -info.si_status

    def wait_exit(self, timeout=30):
        deadline = time.monotonic() + timeout
        while True:
            code = self.exit_code()
            if code is not None:
                return code
            if time.monotonic() > deadline:
                raise Failure(f"program still running {timeout} s after it was asked to end")
            time.sleep(0.02)

    def alive(self):
        return self.exit_code() is None

    def close(self, keep_dir=False):
        # The program and what is left of its session (conhost and the like),
        # killed before the program is reaped: a reaped group's number is free,
        # and pids wrap within seconds here (every Wine thread takes one), so
        # it may already be another test's program or a Wine service.
        if self.proc.returncode is not None:
            return
        with _suppress():
            os.killpg(self.proc.pid, signal.SIGKILL)
        with _suppress():
            self.proc.wait(30)
        with _suppress():
            os.close(self.master)
        self._out.close()
        self._err.close()
        if keep_dir or os.environ.get("QVX_KEEP"):
            print(f"console files kept in {self.dir}", flush=True)
        else:
            shutil.rmtree(self.dir, ignore_errors=True)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


class _suppress:
    def __enter__(self):
        return self

    def __exit__(self, *exc):
        return True


def show(data: bytes, limit=6000) -> str:
    if len(data) > limit:
        data = b"[...]" + data[-limit:]
    return data.decode("latin-1").encode("unicode_escape").decode("ascii").replace("\\n", "\\n\n")


# ---------------------------------------------------------------- clients

def connect(port=81, timeout=20, tls=False):
    s = socket.create_connection((HOST, port), timeout=timeout)
    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    if tls:
        s = tls_context().wrap_socket(s)
    s.settimeout(timeout)
    return s


def tls_context():
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE  # the test's own self-signed certificate
    return ctx


def request(key=b"dGhlIHNhbXBsZSBub25jZQ==", extra=b"", path=b"/"):
    return (b"GET " + path + b" HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
            b"Sec-WebSocket-Key: " + key + b"\r\nSec-WebSocket-Version: 13\r\n" + extra + b"\r\n")


def accept_value(key: bytes) -> bytes:
    return base64.b64encode(hashlib.sha1(key + GUID).digest())


def reply_6455(key: bytes, protocol: bytes = b"") -> bytes:
    r = (b"HTTP/1.1 101 Switching Protocols\r\nUpgrade: WebSocket\r\nConnection: Upgrade\r\n"
         b"Sec-WebSocket-Accept: " + accept_value(key) + b"\r\n")
    if protocol:
        r += b"Sec-WebSocket-Protocol: " + protocol + b"\r\n"
    return r + b"\r\n"


def recv_exact(s, n, timeout=20, what="bytes"):
    s.settimeout(timeout)
    data = b""
    deadline = time.monotonic() + timeout
    while len(data) < n:
        if time.monotonic() > deadline:
            raise Failure(f"timed out waiting for {what}: have {data!r}")
        try:
            chunk = s.recv(n - len(data))
        except socket.timeout:
            raise Failure(f"timed out waiting for {what}: have {data!r}")
        if not chunk:
            raise Failure(f"connection ended while waiting for {what}: have {data!r}")
        data += chunk
    return data


def recv_until(s, end: bytes, timeout=20, limit=65536, what="reply"):
    data = b""
    deadline = time.monotonic() + timeout
    while end not in data:
        left = deadline - time.monotonic()
        if left <= 0 or len(data) > limit:
            raise Failure(f"no complete {what}: have {data!r}")
        s.settimeout(left)
        try:
            chunk = s.recv(4096)
        except socket.timeout:
            raise Failure(f"timed out waiting for {what}: have {data!r}")
        if not chunk:
            raise Failure(f"connection ended before the {what} was complete: have {data!r}")
        data += chunk
    return data


def silence(s, seconds):
    """The bytes that arrive within `seconds` (b"" when none); b"" also at end of stream."""
    s.settimeout(seconds)
    data = b""
    deadline = time.monotonic() + seconds
    try:
        while time.monotonic() < deadline:
            s.settimeout(max(0.01, deadline - time.monotonic()))
            chunk = s.recv(4096)
            if not chunk:
                break
            data += chunk
    except (socket.timeout, ssl.SSLError):
        pass
    return data


def read_to_end(s, timeout=20, what="the end of the connection"):
    """Everything the server still sends until it ends the connection."""
    data = b""
    deadline = time.monotonic() + timeout
    while True:
        left = deadline - time.monotonic()
        if left <= 0:
            raise Failure(f"the server did not end the connection ({what}); received {data!r}")
        s.settimeout(left)
        try:
            chunk = s.recv(4096)
        except socket.timeout:
            continue
        except (ConnectionResetError, ssl.SSLError, OSError):
            return data
        if not chunk:
            return data
        data += chunk


def handshake(port=81, key=b"dGhlIHNhbXBsZSBub25jZQ==", tls=False, timeout=20):
    s = connect(port, timeout, tls)
    s.sendall(request(key))
    # Exactly the reply: the acknowledgement that follows it stays for the caller.
    want = reply_6455(key)
    check_eq(recv_exact(s, len(want), timeout, what="handshake reply"), want, "handshake reply")
    return s


def frame(payload: bytes, opcode=1, fin=True, mask=b"\x11\x22\x33\x44", rsv=0, long_form=False) -> bytes:
    """A client frame; long_form writes the length in 64 bits whatever it is."""
    first = (0x80 if fin else 0) | rsv | opcode
    n = len(payload)
    m = 0x80 if mask is not None else 0
    if long_form:
        head = bytes([first, m | 127]) + struct.pack(">Q", n)
    elif n < 126:
        head = bytes([first, m | n])
    elif n < 65536:
        head = bytes([first, m | 126]) + struct.pack(">H", n)
    else:
        head = bytes([first, m | 127]) + struct.pack(">Q", n)
    if mask is None:
        return head + payload
    return head + mask + bytes(b ^ mask[i % 4] for i, b in enumerate(payload))


def local_port(s):
    return s.getsockname()[1]


def syn_line(port, task, active, total=32):
    return b"\r:: SYN from 127.0.0.1:%d  :: server_%02d.working  active %02d/%02d  \n" % (port, task, active, total)


def fin_line(task, active, total=32):
    return b":: server_%02d.fin  active %02d/%02d\n" % (task, active, total)


def count_syn(console: bytes) -> int:
    """SYN lines, also those that other threads' output broke up: the lines of
    different tasks are not kept apart, but each literal piece stays whole."""
    return console.count(b"SYN from ")


def count_fin(console: bytes) -> int:
    return console.count(b".fin  active ")


def syn_of(console: bytes, port: int):
    """(task, active) from the SYN line of the client on `port`, or None. A
    long run reuses local ports: the last connection from the port counts."""
    found = None
    for m in SYN_RE.finditer(console):
        if int(m.group(1)) == port:
            found = int(m.group(2)), int(m.group(3))
    return found


def section(console: bytes, port: int, total=32):
    """The console text of one connection, from its SYN line to its fin line
    (inclusive), for a test that runs one connection at a time."""
    m = None
    for m2 in SYN_RE.finditer(console):
        if int(m2.group(1)) == port:
            m = m2
    if m is None:
        return None
    task = int(m.group(2))
    fin = re.compile(rb":: server_%02d\.fin  active \d{2,}/%02d\n" % (task, total))
    f = fin.search(console, m.end())
    if f is None:
        return None
    return console[m.start():f.end()]


# ---------------------------------------------------------------- runner

def arguments(extra=None):
    ap = argparse.ArgumentParser()
    ap.add_argument("--exe", required=True)
    ap.add_argument("--case", default=None, help="run only this case")
    for name, kw in (extra or {}).items():
        ap.add_argument(name, **kw)
    return ap.parse_args()


def quit_by_esc(p, rc):
    """Presses Esc; `rc`, or 1 when the program does not then end with exit code 0."""
    p.press(b"\x1b")
    if p.wait_exit() != 0:
        print("FAIL exit code after Esc")
        return 1
    return rc


def run_cases(cases, selected=None):
    """Runs each case (name, callable); reports every failure, not only the first."""
    failed = []
    for name, fn in cases:
        if selected and name != selected:
            continue
        t0 = time.monotonic()
        try:
            fn()
            print(f"PASS {name} ({time.monotonic() - t0:.1f} s)", flush=True)
        except Exception as e:  # a case's fault must not hide the others
            failed.append(name)
            print(f"FAIL {name}: {e if isinstance(e, Failure) else f'{type(e).__name__}: {e}'}", flush=True)
            if not isinstance(e, Failure):
                traceback.print_exc()
    if selected and not any(n == selected for n, _ in cases):
        print(f"no case named {selected}")
        return 2
    if failed:
        print("failed: " + ", ".join(failed), flush=True)
        return 1
    return 0


class Tasks:
    """Opens connections and checks the one acknowledgement that follows every
    handshake reply, before the client has sent anything: the writer answers
    the handshake's wake-up whether it waited inside its write loop (a task's
    later connection) or before it (its first)."""

    def __init__(self, program):
        self.p = program

    def task_of(self, port, timeout=30):
        t = self.p.wait_for(lambda c: syn_of(c, port) is not None, timeout, f"the SYN line of port {port}")
        return syn_of(t, port)[0]

    def open(self, req=None, reply=None, tls=False, ack=ACK):
        """A connection through its handshake, once the console shows it in
        full (SYN line, request, reply, WS or WSS line), so that no output of
        this connection is pending when the caller opens the next one."""
        key = b"dGhlIHNhbXBsZSBub25jZQ=="
        req = req if req is not None else request(key)
        reply = reply if reply is not None else reply_6455(key)
        s = connect(self.p.port, tls=tls)
        try:
            s.sendall(req)
            check_eq(recv_exact(s, len(reply), what="the handshake reply"), reply, "handshake reply")
            port = local_port(s)
            shown = remote_text(reply)
            if reply.startswith(b"HTTP/1.1 101 WebSocket Protocol Handshake"):
                shown = b"\n\n" + shown + b"\n\n"
            tail = remote_text(req) + shown + (b"WSS\n" if tls else b"WS\n")

            def shown_in_full(c):
                m = [m for m in SYN_RE.finditer(c) if int(m.group(1)) == port]
                return bool(m) and c.startswith(tail, m[-1].end())
            self.p.wait_for(shown_in_full, 30, f"the console lines of the handshake on port {port}")
            task = syn_of(self.p.text(), port)[0]
            self.after_handshake(s, task, ack)
        except BaseException:
            s.close()
            raise
        return s, task

    def after_handshake(self, s, task, ack=ACK):
        got = recv_exact(s, len(ack), what=f"the acknowledgement after the handshake on task {task}")
        check_eq(got, ack, "acknowledgement after the handshake")

    def section(self, port, timeout=30):
        t = self.p.wait_for(lambda c: section(c, port, self.p.connections) is not None, timeout,
                            f"the fin line of port {port}")
        return section(t, port, self.p.connections)
