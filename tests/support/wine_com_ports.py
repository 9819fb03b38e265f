#!/usr/bin/env python3
"""Virtual boards behind COM names of a Wine prefix, for the serial tests of the Windows build.

Usage:
    wine_com_ports.py start STATE_DIR BOARDS.json
    wine_com_ports.py stop STATE_DIR BOARDS.json

BOARDS.json is an object {"COM41": {scenario}, ...}: one virtual board (virtual_board.py, whose
header documents the scenarios) for each COM name, with its link at
$WINEPREFIX/dosdevices/com41 (~/.wine without WINEPREFIX), which is where Wine looks the name
"\\\\.\\COM41" up: a Windows program opens the board's pseudo-terminal by that name.

"start" returns once every board is ready (exit 0), or says why not on standard error (exit 1,
nothing left running). The boards run under a keeper process in a session of its own, so that
they outlive "start" without holding its output open. The keeper ends them, and itself, on
"stop", on SIGTERM or SIGINT, and when the process that ran "start" (CTest) ends, so that an
interrupted test run leaves nothing behind. Each board's standard input is a pipe from the
keeper, so boards end with the keeper even when it is killed. Links left behind are removed by
the keeper as it ends and by "stop". STATE_DIR holds the keeper's pid and log and each board's
output; a keeper left there by an earlier "start" is stopped first.
"""

import json
import os
import select
import signal
import subprocess
import sys
import time

BOARD = os.path.join(os.path.dirname(os.path.abspath(__file__)), "virtual_board.py")
READY_TIMEOUT_S = 30
STOP_TIMEOUT_S = 5


class Stop(Exception):
    """The keeper is told to end."""


class Failed(Exception):
    """A board did not come up."""


def links(boards_file):
    with open(boards_file, encoding="utf-8") as f:
        boards = json.load(f)
    prefix = os.environ.get("WINEPREFIX") or os.path.join(os.path.expanduser("~"), ".wine")
    dosdevices = os.path.join(prefix, "dosdevices")
    return {name: (os.path.join(dosdevices, name.lower()), scenario)
            for name, scenario in boards.items()}


def remove_links(boards_file):
    for link, _ in links(boards_file).values():
        if os.path.islink(link):
            os.unlink(link)


def pid_file(state):
    return os.path.join(state, "keeper.pid")


def keeper_pid(state):
    """The pid of this state directory's keeper while it runs, else None. The command line is
    checked so that a pid reused by another program is never signalled."""
    try:
        with open(pid_file(state), encoding="utf-8") as f:
            pid = int(f.read().strip())
        with open("/proc/%d/cmdline" % pid, "rb") as f:
            args = f.read().split(b"\0")
    except (OSError, ValueError):
        return None
    wanted = [os.fsencode(os.path.abspath(__file__)), b"keep", os.fsencode(state)]
    return pid if all(a in args for a in wanted) else None


def wait_gone(pid, timeout_s):
    """True once `pid` has ended (it need not be our child), False after the time-out."""
    try:
        fd = os.pidfd_open(pid)
    except ProcessLookupError:
        return True
    try:
        ready, _, _ = select.select([fd], [], [], timeout_s)
        return bool(ready)
    finally:
        os.close(fd)


def stop(state, boards_file):
    pid = keeper_pid(state)
    if pid is not None:
        try:
            os.kill(pid, signal.SIGTERM)
            if not wait_gone(pid, STOP_TIMEOUT_S):
                os.kill(pid, signal.SIGKILL)
                wait_gone(pid, STOP_TIMEOUT_S)
        except ProcessLookupError:
            pass
    try:
        os.unlink(pid_file(state))
    except FileNotFoundError:
        pass
    remove_links(boards_file)
    return 0


def start(state, boards_file):
    state = os.path.abspath(state)
    os.makedirs(state, exist_ok=True)
    stop(state, boards_file)
    report_read, report_write = os.pipe()
    with open(os.path.join(state, "keeper.log"), "wb") as log:
        keeper = subprocess.Popen(
            [sys.executable, os.path.abspath(__file__), "keep", state, boards_file,
             str(os.getppid()), str(report_write)],
            stdin=subprocess.DEVNULL, stdout=log, stderr=log, pass_fds=[report_write],
            start_new_session=True)
    os.close(report_write)
    # The keeper's word: "ready", or why not; the pipe closes either way.
    report = b""
    deadline = time.monotonic() + READY_TIMEOUT_S + STOP_TIMEOUT_S
    while time.monotonic() < deadline:
        ready, _, _ = select.select([report_read], [], [], deadline - time.monotonic())
        if not ready:
            break
        data = os.read(report_read, 4096)
        if not data:
            break
        report += data
    os.close(report_read)
    if report == b"ready\n":
        return 0
    keeper.kill()
    keeper.wait()
    remove_links(boards_file)
    sys.stderr.write((report.decode("utf-8", "replace") or "the keeper did not report") + "\n")
    return 1


def keep(state, boards_file, watched_pid, report_fd):
    def on_signal(signum, frame):
        raise Stop()

    signal.signal(signal.SIGTERM, on_signal)
    signal.signal(signal.SIGINT, on_signal)
    with open(pid_file(state), "w", encoding="utf-8") as f:
        f.write("%d\n" % os.getpid())
    boards = []
    try:
        watched = os.pidfd_open(watched_pid)
        for name, (link, scenario) in links(boards_file).items():
            out = os.path.join(state, name + ".out")
            with open(out, "wb") as stdout, open(os.path.join(state, name + ".err"), "wb") as err:
                board = subprocess.Popen(
                    [sys.executable, BOARD, "--link", link, "--json", json.dumps(scenario)],
                    stdin=subprocess.PIPE, stdout=stdout, stderr=err, start_new_session=True)
            boards.append((name, board, out))
        deadline = time.monotonic() + READY_TIMEOUT_S
        for name, board, out in boards:
            while True:
                with open(out, "rb") as f:
                    if b"ready" in f.read().split(b"\n"):
                        break
                if board.poll() is not None:
                    with open(os.path.join(state, name + ".err"), "rb") as f:
                        raise Failed("the board of %s ended: %s" % (name, f.read().decode()))
                if time.monotonic() > deadline:
                    raise Failed("the board of %s did not report ready" % name)
                time.sleep(0.02)
        os.write(report_fd, b"ready\n")
        os.close(report_fd)
        report_fd = -1
        select.select([watched], [], [])
    except Stop:
        pass
    except (Failed, OSError) as e:
        if report_fd >= 0:
            os.write(report_fd, str(e).encode())
    finally:
        signal.signal(signal.SIGTERM, signal.SIG_IGN)
        signal.signal(signal.SIGINT, signal.SIG_IGN)
        for _, board, _ in boards:
            board.stdin.close()
            board.terminate()
        for _, board, _ in boards:
            try:
                board.wait(STOP_TIMEOUT_S)
            except subprocess.TimeoutExpired:
                board.kill()
                board.wait()
        remove_links(boards_file)
        try:
            os.unlink(pid_file(state))
        except FileNotFoundError:
            pass
    return 0


def main():
    if len(sys.argv) == 4 and sys.argv[1] == "start":
        return start(sys.argv[2], sys.argv[3])
    if len(sys.argv) == 4 and sys.argv[1] == "stop":
        return stop(os.path.abspath(sys.argv[2]), sys.argv[3])
    if len(sys.argv) == 6 and sys.argv[1] == "keep":
        return keep(sys.argv[2], sys.argv[3], int(sys.argv[4]), int(sys.argv[5]))
    sys.stderr.write(__doc__)
    return 2


if __name__ == "__main__":
    sys.exit(main())
