"""The program's resident memory under a long stream of pointer moves: run
under scripts/with-xvfb, so that every move reaches a real X pointer. Under
Wine a thread that injects input has the pointer's X events queued for it
until it reads its messages; a reader that never did grew by some 200 bytes
a move. The clients are ordinary ones, each with one message outstanding at
a time, answered by its acknowledgement before the next goes out."""

import os
import sys
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

import qvx
from qvx import ACK, Failure, Program, Tasks, check

MOVES = 100_000
PER_MESSAGE = 20
CONNECTIONS = 4
WARM_UP = 1_000  # moves per connection before the first reading, so that what they set up is in it
BOUND_KB = 4_000  # with the drain, a few tens of kB; without it, 11 to 22 MB


def program_pid(p):
    """The Linux process of the program itself: the one in scripts/wine-run's
    session that bears the executable's name."""
    name = Path(p.exe).name[:15]
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            stat = Path(f"/proc/{entry}/stat").read_text()
        except OSError:
            continue
        # pid (comm) state ppid pgrp session ...
        comm = stat[stat.index("(") + 1:stat.rindex(")")]
        session = int(stat[stat.rindex(")") + 2:].split()[3])
        if comm == name and session == p.proc.pid:
            return int(entry)
    raise Failure(f"no process named {name} in the session of scripts/wine-run (pid {p.proc.pid})")


def resident_kb(pid):
    for line in Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith("VmRSS:"):
            return int(line.split()[1])
    raise Failure(f"no VmRSS in /proc/{pid}/status")


# Moves that always change the pointer's position and bring it back.
MESSAGE = qvx.frame("\n".join("touchmove 3,3" if i % 2 == 0 else "touchmove -3,-3"
                              for i in range(PER_MESSAGE)).encode())


def moves(s, count):
    for _ in range(count // PER_MESSAGE):
        s.sendall(MESSAGE)
        got = qvx.recv_exact(s, len(ACK), what="an acknowledgement")
        if got != ACK:
            raise Failure(f"acknowledgement {got!r}")


def case_moves(p, tasks):
    pid = program_pid(p)
    conns = []
    try:
        for _ in range(CONNECTIONS):
            conns.append(tasks.open()[0])
        # Each connection has a reader of its own, with a queue of its own;
        # they move at once, so that the moves take less time.
        with ThreadPoolExecutor(CONNECTIONS) as pool:
            list(pool.map(lambda s: moves(s, WARM_UP), conns))
            before = resident_kb(pid)
            list(pool.map(lambda s: moves(s, MOVES // CONNECTIONS), conns))
            after = resident_kb(pid)
    finally:
        for s in conns:
            s.close()
    grown = after - before
    print(f"resident memory {before} kB before {MOVES} moves, {after} kB after ({grown:+d} kB)", flush=True)
    check(grown <= BOUND_KB,
          f"resident memory grew by {grown} kB over {MOVES} pointer moves ({before} -> {after} kB), more than "
          f"{BOUND_KB} kB: do the readers read their threads' messages?")


def main():
    args = qvx.arguments()
    check("DISPLAY" in os.environ, "run this under scripts/with-xvfb")
    check(len(MESSAGE) <= 4095, "a message fits into one receive")
    with Program(args.exe) as p:
        p.wait_banner()
        tasks = Tasks(p)
        rc = qvx.run_cases([("pointer moves leave the resident memory flat", lambda: case_moves(p, tasks))],
                           args.case)
        rc = qvx.quit_by_esc(p, rc)
    sys.exit(rc)


if __name__ == "__main__":
    main()
