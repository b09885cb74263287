"""scripts/wine-run: a program under it gets the standard streams it was given
and its bytes arrive unchanged; a start that Wine gives up is named in one line
after Wine's own messages; and a start whose loader heap runs over the page
that Windows fixes for the shared user data still runs the program."""

import argparse
import subprocess
import sys
import tempfile
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "e2e"))
from qvx import Failure, Program, check, check_eq, run_cases  # noqa: E402

WINE_RUN = str(Path(__file__).resolve().parents[2] / "scripts" / "wine-run")
PROBE_ERR = b"wine: a line of the program's own\r\nno line end \0\xff"
SHARED_USER_DATA = 0x7FFE0000
NAMED = b"wine-run: Wine could not start "


def run(cmd, stdout_kind, stderr_kind, stderr_before=b""):
    """Runs cmd with each standard stream a pipe or a file, as asked (a file
    for stderr holding stderr_before already); returns (exit code, stdout
    bytes, stderr bytes)."""
    with tempfile.TemporaryFile() as out_file, tempfile.TemporaryFile() as err_file:
        out = out_file if stdout_kind == "file" else subprocess.PIPE
        err = err_file if stderr_kind == "file" else subprocess.PIPE
        err_file.write(stderr_before)
        err_file.flush()
        r = subprocess.run(cmd, stdin=subprocess.DEVNULL, stdout=out, stderr=err, timeout=120)
        out_file.seek(0)
        err_file.seek(0)
        return (r.returncode, r.stdout if r.stdout is not None else out_file.read(),
                r.stderr if r.stderr is not None else err_file.read())


def streams_unchanged(probe):
    # A file may hold an earlier program's failed start: only what this one
    # writes is read back.
    earlier = b"0024:err:module:LdrInitializeThunk Importing dlls for L\"x.exe\" failed, status c0000135\n"
    for out_kind, err_kind, code, before in (("pipe", "pipe", 0, b""), ("pipe", "file", 3, b""),
                                             ("file", "pipe", 3, b""), ("file", "file", 0, b""),
                                             ("pipe", "file", 1, earlier)):
        what = f"stdout {out_kind}, stderr {err_kind}, exit {code}, {len(before)} bytes before"
        rc, out, err = run([WINE_RUN, probe, "streams", str(code)], out_kind, err_kind, before)
        check_eq(rc, code, f"exit code ({what})")
        check_eq(out, f"stdout {out_kind}, stderr {err_kind}\n".encode(), f"stdout ({what})")
        check_eq(err, before + PROBE_ERR, f"stderr ({what})")


def start_failure_named(needs_absent):
    for err_kind in ("pipe", "file"):
        rc, out, err = run([WINE_RUN, needs_absent], "pipe", err_kind)
        check(rc != 0, f"the program started (stderr {err_kind}): {err!r}")
        check_eq(out, b"", f"stdout (stderr {err_kind})")
        lines = err.replace(b"\r\n", b"\n").splitlines()
        check(any(b"err:module:LdrInitializeThunk Importing dlls for" in l for l in lines),
              f"Wine's loader message (stderr {err_kind}): {err!r}")
        named = [l for l in lines if l.startswith(NAMED)]
        check_eq(len(named), 1, f"lines that name the start failure (stderr {err_kind}): {err!r}")
        check_eq(lines[-1], named[0], f"last line (stderr {err_kind})")
        check(named[0].startswith(NAMED + needs_absent.encode() + b"; none of its code ran. Wine said: ")
              and b"wine_run_absent.dll" in named[0], f"the line (stderr {err_kind}): {named[0]!r}")
    # An end-to-end test that waits for the program's console says so first.
    failure = None
    with Program(needs_absent) as p:
        try:
            p.wait_banner(timeout=60)
        except Failure as e:
            failure = str(e)
    check(failure is not None and failure.startswith((NAMED + needs_absent.encode()).decode()),
          f"the end-to-end failure: {failure}")


def heap_start(pid):
    """Where the kernel began the heap (brk) of a process: field 47 of its
    stat, counted after the name, which is in parentheses and may hold blanks."""
    stat = Path(f"/proc/{pid}/stat").read_text()
    return int(stat[stat.rindex(")") + 2:].split()[47 - 3])


def heap_over_shared_user_data(probe):
    # Without address randomisation the heap begins right after the loader,
    # and a first allocation padded to 256 MB asks for a heap over the page.
    pad = 256 << 20
    cmd = ["setarch", "-R", "env", f"GLIBC_TUNABLES=glibc.malloc.top_pad={pad}", WINE_RUN, probe, "wait"]
    # With its standard error a pipe, wine-run becomes the Wine process.
    p = subprocess.Popen(cmd, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    try:
        first = p.stdout.readline()
        start = heap_start(p.pid) if first == b"started\n" else None
        p.stdin.close()
        err = p.stderr.read()
        p.wait(120)
    finally:
        p.kill()
        p.wait()
    check_eq((first, p.returncode, err), (b"started\n", 0, b""), "first line, exit code and stderr")
    check(start <= SHARED_USER_DATA < start + pad,
          f"the heap asked for, {start:#x} on, does not cover {SHARED_USER_DATA:#x}")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--probe", required=True)
    ap.add_argument("--needs-absent", required=True)
    ap.add_argument("--case", default=None)
    args = ap.parse_args()
    return run_cases([
        ("streams_unchanged", lambda: streams_unchanged(args.probe)),
        ("start_failure_named", lambda: start_failure_named(args.needs_absent)),
        ("heap_over_shared_user_data", lambda: heap_over_shared_user_data(args.probe)),
    ], args.case)


if __name__ == "__main__":
    sys.exit(main())
