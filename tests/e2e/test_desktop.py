"""Injected input on a real (virtual) desktop: run under scripts/with-xvfb,
which gives this script, the program and the recording window one X display
and one Wine prefix. A touchmove moves the X pointer; scrolls, zooms and
button commands reach a window that covers the screen and records them.

Where the test puts the pointer itself (xdotool), it waits until Wine sees it
there, not only X: for about 100 ms after its last input event, Wine answers
GetCursorPos from the wineserver's record of the position, and a move made
through X alone reaches that record only once a Wine window has taken in the
motion. The recording window reports what GetCursorPos answers it; since every
process reads the same record, the program's next reading agrees."""

import os
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import qvx
from qvx import ACK, Failure, Program, Tasks, check, check_eq

# Every wait of this script ends by then at the latest, so that a display or a
# recorder that stops answering fails the run with its reason well inside
# CTest's bound (300 s), not as a bare time-out.
DEADLINE = time.monotonic() + 200


def until(timeout):
    """The end of a wait of `timeout` seconds from now, never past DEADLINE."""
    return min(time.monotonic() + timeout, DEADLINE)


def waited(since):
    late = " (the script's time ran out)" if time.monotonic() >= DEADLINE else ""
    return f"after {time.monotonic() - since:.1f} s{late}"


def pointer():
    out = subprocess.run(["xdotool", "getmouselocation", "--shell"], stdout=subprocess.PIPE, timeout=20,
                         check=True).stdout.decode()
    v = dict(line.split("=", 1) for line in out.split() if "=" in line)
    return int(v["X"]), int(v["Y"])


def move_pointer(x, y):
    subprocess.run(["xdotool", "mousemove", str(x), str(y)], timeout=20, check=True)


def wait_pointer(want, timeout=20):
    since = time.monotonic()
    deadline = until(timeout)
    while True:
        got = pointer()
        if got == want:
            return
        if time.monotonic() >= deadline:
            raise Failure(f"pointer at {got}, want {want}, {waited(since)}")
        time.sleep(0.05)


class Recorder:
    """The window that records what reaches it (wheelrec), and what
    GetCursorPos answers it."""

    def __init__(self, exe):
        self.dir = Path(tempfile.mkdtemp(prefix="quorvex-e2e-rec-"))
        self.log = self.dir / "wheel.log"
        self.cursor_log = self.dir / "cursor.log"
        self._cursor_read = 0  # bytes of the cursor log taken in, up to a line's end
        self._cursor_last = (-1, None)  # the last (number, position) taken in
        self.proc = subprocess.Popen([qvx.WINE_RUN, exe, "wheel.log", "cursor.log", "240"], cwd=self.dir,
                                     stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL, start_new_session=True)
        self.wait_lines(["ready"], timeout=90)

    def lines(self):
        try:
            return self.log.read_text().splitlines()
        except FileNotFoundError:
            return []

    def wait_lines(self, want, start=0, timeout=20):
        """Waits until the lines in `want` have appeared, in that order, among
        the lines from index `start` on; returns those lines."""
        since = time.monotonic()
        deadline = until(timeout)
        while True:
            lines = self.lines()[start:]
            it = iter(lines)
            if all(any(w == line for line in it) for w in want):
                return lines
            if self.proc.poll() is not None or time.monotonic() >= deadline:
                raise Failure(f"window recorded {lines}, want {want} in this order, {waited(since)}")
            time.sleep(0.05)

    def _new_readings(self):
        """The complete cursor lines written since the last call, as (number, (x, y))."""
        try:
            with open(self.cursor_log, "rb") as f:
                f.seek(self._cursor_read)
                data = f.read()
        except FileNotFoundError:
            return []
        whole = data[:data.rfind(b"\n") + 1]
        self._cursor_read += len(whole)
        readings = []
        for line in whole.decode().splitlines():
            _, n, x, y = line.split()
            readings.append((int(n), (int(x), int(y))))
        if readings:
            self._cursor_last = readings[-1]
        return readings

    def wait_cursor(self, want, timeout=60):
        """Waits until GetCursorPos answers `want` in a reading that began
        after this call. Each reading starts once the one before it is in the
        file, so one numbered two past the last reading in the file now began
        after this look; an earlier one may predate a move just made."""
        self._new_readings()
        first = self._cursor_last[0] + 2
        since = time.monotonic()
        deadline = until(timeout)
        while True:
            if any(n >= first and at == want for n, at in self._new_readings()):
                return
            if self.proc.poll() is not None or time.monotonic() >= deadline:
                raise Failure(f"Wine's cursor at {self._cursor_last[1]} (reading {self._cursor_last[0]}, "
                              f"from {first} on counted), want {want}, {waited(since)}")
            time.sleep(0.02)

    def close(self):
        import shutil
        import signal
        if self.proc.poll() is None:
            try:
                os.killpg(self.proc.pid, signal.SIGKILL)
            except OSError:
                pass
            try:
                self.proc.wait(30)
            except subprocess.TimeoutExpired:
                pass
        shutil.rmtree(self.dir, ignore_errors=True)




def put_pointer(rec, at):
    """Moves the pointer from outside Wine, and waits until X and then Wine
    itself show it there."""
    move_pointer(*at)
    wait_pointer(at)
    rec.wait_cursor(at)


def send(s, text):
    s.sendall(qvx.frame(text.encode()))
    check_eq(qvx.recv_exact(s, len(ACK), what=f"acknowledgement of {text!r}"), ACK, f"acknowledgement of {text!r}")


# On the 1280 x 1024 screen of with-xvfb: (pointer before, touchmove, pointer
# after). A target more than 100 pixels beyond an edge wraps to the opposite
# edge; one up to 100 pixels beyond is passed on, and X keeps the pointer on
# the screen. Targets are multiples of 5 in x: the move is an absolute one
# normalised to 65536 / 1280 units a pixel, exact only there (elsewhere the
# conversion back may land one pixel short).
TOUCHMOVES = [
    ((400, 300), (25, -15), (425, 285)),
    ((640, 512), (-140, 60), (500, 572)),
    ((10, 500), (-111, 0), (1279, 500)),
    ((10, 500), (-110, 0), (0, 500)),
    ((600, 1015), (0, 110), (600, 0)),
    ((600, 1015), (0, 109), (600, 1023)),
    ((1270, 5), (111, -106), (0, 1023)),
]

# (commands of one message, lines the window records for it, in order)
WINDOW_CASES = [
    ("scroll 0,12", ["wheel 12 keys=0 ctrl=0"]),
    ("scroll 0,-7", ["wheel -7 keys=0 ctrl=0"]),
    ("scroll 30,2", ["hwheel 30 keys=0 ctrl=0"]),
    ("scroll -45,10", ["hwheel -45 keys=0 ctrl=0"]),
    ("zoom 1", ["wheel 1 keys=8 ctrl=1", "wheel 0 keys=8 ctrl=1"]),
    ("zoom -3", ["wheel -3 keys=8 ctrl=1", "wheel 0 keys=8 ctrl=1"]),
    ("scroll 0,5", ["wheel 5 keys=0 ctrl=0"]),  # the zoom key was released again
    ("down L\nup L", ["button Ldown", "button Lup"]),
    ("down R, up R", ["button Rdown", "button Rup"]),
    ("down M,\nup M", ["button Mdown", "button Mup"]),
    ("touchmove 0,0, scroll 0,9", ["wheel 9 keys=0 ctrl=0"]),
]


def main():
    args = qvx.arguments({"--wheelrec": {"required": True}})
    check("DISPLAY" in os.environ, "run this under scripts/with-xvfb")
    rc = 0
    rec = Recorder(args.wheelrec)
    try:
        with Program(args.exe) as p:
            p.wait_banner()
            tasks = Tasks(p)
            s, _ = tasks.open()
            try:
                # A case stops at its first failure: once one wait has run
                # out, the next would most likely run out too.
                def touchmove():
                    for start, delta, want in TOUCHMOVES:
                        try:
                            put_pointer(rec, start)
                            send(s, f"touchmove {delta[0]},{delta[1]}")
                            wait_pointer(want)
                        except Failure as e:
                            raise Failure(f"[from {start} by {delta}] {e}") from None

                def window():
                    # The zoom and "touchmove 0,0" read the cursor too.
                    put_pointer(rec, (300, 200))
                    for text, want in WINDOW_CASES:
                        before = len(rec.lines())
                        send(s, text)
                        try:
                            got = rec.wait_lines(want, before)
                            check_eq(got, want, f"lines recorded for {text!r}")
                        except Failure as e:
                            raise Failure(f"[{text!r}] {e}") from None

                def draft76():
                    # A draft-76 client's messages are executed, not only acknowledged.
                    d, _ = tasks.open(qvx.REQ_76, qvx.REPLY_76, ack=qvx.ACK_76)
                    try:
                        for start, delta in (((700, 400), (-35, 21)), ((100, 900), (65, -128))):
                            put_pointer(rec, start)
                            d.sendall(b"\x00touchmove %d,%d\xff" % delta)
                            check_eq(qvx.recv_exact(d, len(qvx.ACK_76), what="acknowledgement"), qvx.ACK_76, "ack")
                            wait_pointer((start[0] + delta[0], start[1] + delta[1]))
                        before = len(rec.lines())
                        d.sendall(b"\x00scroll 0,3\xff\x00zoom 2\xff")
                        check_eq(qvx.recv_exact(d, len(qvx.ACK_76), what="acknowledgement"), qvx.ACK_76, "ack")
                        want = ["wheel 3 keys=0 ctrl=0", "wheel 2 keys=8 ctrl=1", "wheel 0 keys=8 ctrl=1"]
                        check_eq(rec.wait_lines(want, before), want, "lines recorded for a draft-76 batch")
                    finally:
                        d.close()

                rc = qvx.run_cases([("touchmove moves the pointer", touchmove),
                                    ("scroll, zoom and buttons reach the window", window),
                                    ("draft-76 messages are executed", draft76)], args.case)
            finally:
                s.close()
            rc = qvx.quit_by_esc(p, rc)
    finally:
        rec.close()
    sys.exit(rc)


if __name__ == "__main__":
    main()
