#!/usr/bin/env python3
"""A virtual ESP32 board for tests: plays the board's serial console on a pseudo-terminal.

Usage:
    virtual_board.py --link PATH [--scenario FILE.json | --json TEXT]

It creates a pseudo-terminal, points the symbolic link PATH at its slave side, prints PATH and
then "ready" on standard output (one line each), and waits. Each time a reader opens the port it
plays the scenario's steps into it. Opens are seen through inotify on the slave's device node
(every one, even a close followed at once by a new open), or where inotify is missing through the
master's hang-up state (no slave descriptor open). Later status lines on standard output, for tests that want to
synchronise: "open N" (the N-th open was seen), "closed" (the reader went away mid-scenario),
"vanished", "returned", "done" (all steps played).

It exits on SIGTERM or SIGINT, and when its standard input is a pipe that closes (so that a test
that dies does not leave it running). On exit it removes the link if it still points at its own
pseudo-terminal.

Scenario (a JSON object; every key is optional):
    "steps":          list of steps, played in order after an open (default: [{"boot": true}])
    "chunk":          write in pieces of this many bytes (default 0: each step in one write);
                      1 splits every Cyrillic letter
    "chunk_delay_ms": pause between pieces (default 2 when "chunk" is set, else 0)
    "open_delay_ms":  pause after an open is seen before the first step (default 100), so that
                      the reader has set up its line first
    "replay":         play the steps again from the start at every new open (default true);
                      false plays them once, later opens get silence
    "record":         a file to which every byte written to the port is appended
    "link":           the link path, when --link is not given
    "own_terminal":   the board starts a session of its own and makes each pseudo-terminal its
                      controlling terminal (default false), so that no reader takes it as its
                      own: a reader that leads a session without a terminal, as Wine's server
                      does, would otherwise get it, and a SIGHUP each time the board vanishes

Steps (objects; each has one action key):
    {"boot": true} or {"boot": {...}}   a boot log: ROM lines, the banner
                      "[Boot] Firmware <firmware>, env <env>", a separator of 30 "=" signs and
                      device lines. Options: "firmware" (default "2026.3.4"), "env" (default
                      "esp32s3-wt32"), "rom" (ROM lines, default true), "separator" (default
                      true), "lines" (device lines, default a few Russian and English ones)
    {"text": "..."}                     UTF-8 text as it is
    {"line": "..."}                     the text followed by CR LF
    {"lines": ["...", ...]}             each followed by CR LF
    {"hex": "ff fe 41"}                 raw bytes (invalid UTF-8 welcome)
    {"can_timeout": true}               "[CAN] send_frame 0x123 ошибка: ESP_ERR_TIMEOUT" CR LF
    {"guru": true}                      a "Guru Meditation Error" panic line
    {"brownout": true}                  "Brownout detector was triggered"
    {"sleep_ms": N}                     silence for N ms
    {"vanish_ms": N}                    the board disappears: the pseudo-terminal is closed (the
                      reader sees the port lost) and the link removed (opens fail); after N ms a
                      new pseudo-terminal appears behind the link and, once a reader has opened
                      it, the next steps follow
    {"vanish_forever": true}            disappears and never returns
    {"set": {"chunk": N, "chunk_delay_ms": M}}   changes the write pieces for later steps
A step with text may also carry "chunk" and "chunk_delay_ms" for itself alone.
"""

import argparse
import ctypes
import errno
import fcntl
import json
import os
import select
import signal
import stat
import struct
import sys
import termios
import time
import tty

BANNER = "[Boot] Firmware {firmware}, env {env}"
SEPARATOR = "=" * 30
ROM_LINES = [
    "ESP-ROM:esp32s3-20210327",
    "Build:Mar 27 2021",
    "rst:0x1 (POWERON),boot:0x8 (SPI_FAST_FLASH_BOOT)",
    "SPIWP:0xee",
    "mode:DIO, clock div:1",
    "load:0x3fce3808,len:0x44c",
    "entry 0x403c9880",
]
DEVICE_LINES = [
    "[CAN] Шина запущена, 500 кбит/с",
    "[Sensor] Температура платы 36.6 °C",
    "[Net] Wi-Fi station started",
    "[App] Готово к работе",
]
CAN_TIMEOUT = "[CAN] send_frame 0x123 ошибка: ESP_ERR_TIMEOUT"
GURU = "Guru Meditation Error: Core  1 panic'ed (LoadProhibited). Exception was unhandled."
BROWNOUT = "Brownout detector was triggered"
POLL_SLICE_MS = 20


class Stop(Exception):
    """The board is told to exit."""


class ReaderGone(Exception):
    """The reader closed the port in the middle of a write."""


def status(text):
    sys.stdout.write(text + "\n")
    sys.stdout.flush()


class Board:
    def __init__(self, link, scenario):
        self.link = link
        self.scenario = scenario
        self.chunk = int(scenario.get("chunk", 0))
        self.chunk_delay_ms = int(scenario.get("chunk_delay_ms", 2 if self.chunk else 0))
        self.master = -1
        self.slave_name = ""
        self.inotify = None
        self.opens = 0  # opens seen since the start, over every pseudo-terminal
        self.open_count = 0  # descriptors of the current slave open now (inotify only)
        self.present = False
        self.current = 0  # the open the scenario is playing to
        self.record = scenario.get("record")
        self.own_terminal = bool(scenario.get("own_terminal", False))
        self.watch_stdin = is_pipe(sys.stdin.fileno())

    # --- waiting -----------------------------------------------------------------------------

    def pause(self, ms):
        """Sleeps, but leaves at once when standard input closes."""
        deadline = time.monotonic() + ms / 1000.0
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                return
            if self.watch_stdin:
                ready, _, _ = select.select([sys.stdin.fileno()], [], [], left)
                if ready:
                    try:
                        data = os.read(sys.stdin.fileno(), 4096)
                    except OSError:
                        data = b""
                    if not data:
                        raise Stop()
            else:
                time.sleep(left)

    def refresh(self):
        """Brings `present` (a reader has the port open) and `opens` (opens seen) up to date.

        inotify on the slave's device node reports every open and close, even a close followed
        at once by a new open. Without inotify the master's hang-up state is used: a pty master
        reports a hang-up exactly while no slave descriptor is open, which misses a quick
        close and reopen."""
        if self.inotify is not None:
            for is_open in self.inotify.events():
                if is_open:
                    self.opens += 1
                    self.open_count += 1
                else:
                    self.open_count -= 1
            present = self.open_count > 0
        poller = select.poll()
        poller.register(self.master, select.POLLIN)
        events = 0
        for _, ev in poller.poll(0):
            events |= ev
        if events & select.POLLIN:
            # Whatever a reader writes is not interesting; reading it keeps the queue empty.
            try:
                os.read(self.master, 4096)
            except OSError:
                pass
        if self.inotify is None:
            present = not events & select.POLLHUP
            if present and not self.present:
                self.opens += 1
        self.present = present

    def reader_still_there(self, seen):
        """True while the reader of open number `seen` has the port and nobody opened it since."""
        self.refresh()
        return self.present and self.opens == seen

    def wait_for_reader(self, seen):
        """Waits for an open after the first `seen` ones; returns the new count."""
        while True:
            self.refresh()
            if self.opens > seen and self.present:
                status("open %d" % self.opens)
                return self.opens
            self.pause(POLL_SLICE_MS)

    # --- the pseudo-terminal -----------------------------------------------------------------

    def appear(self):
        master, slave = os.openpty()
        # Raw from the start, so that nothing is echoed or translated before the reader sets
        # its own line up; the settings stay with the terminal while the master is open.
        tty.setraw(slave)
        if self.own_terminal:
            fcntl.ioctl(slave, termios.TIOCSCTTY, 0)
        os.set_blocking(master, False)
        self.master = master
        self.slave_name = os.ttyname(slave)
        self.inotify = OpenWatch.create(self.slave_name)
        self.open_count = 1  # this program's own descriptor, closed below
        self.present = False
        temporary = "%s.%d.tmp" % (self.link, os.getpid())
        try:
            os.unlink(temporary)
        except FileNotFoundError:
            pass
        os.symlink(self.slave_name, temporary)
        os.replace(temporary, self.link)
        # The slave was held open until now so that the master's hang-up state is defined from
        # here on: no hang-up means that a reader has the port open.
        os.close(slave)

    def vanish(self):
        self.remove_link()
        if self.inotify is not None:
            self.inotify.close()
            self.inotify = None
        if self.master >= 0:
            os.close(self.master)
            self.master = -1

    def remove_link(self):
        try:
            if os.readlink(self.link) == self.slave_name:
                os.unlink(self.link)
        except OSError:
            pass

    # --- writing -----------------------------------------------------------------------------

    def write(self, data, chunk=None, delay_ms=None):
        chunk = self.chunk if chunk is None else int(chunk)
        delay_ms = self.chunk_delay_ms if delay_ms is None else int(delay_ms)
        pieces = [data] if chunk <= 0 else [data[i:i + chunk] for i in range(0, len(data), chunk)]
        for index, piece in enumerate(pieces):
            if index > 0 and delay_ms > 0:
                self.pause(delay_ms)
            self.write_all(piece)

    def write_all(self, data):
        while data:
            if not self.reader_still_there(self.current):
                raise ReaderGone()
            try:
                written = os.write(self.master, data)
            except OSError as e:
                if e.errno in (errno.EAGAIN, errno.EINTR):
                    self.pause(POLL_SLICE_MS)
                    continue
                if e.errno == errno.EIO:
                    raise ReaderGone()
                raise
            if self.record:
                with open(self.record, "ab") as out:
                    out.write(data[:written])
            data = data[written:]

    # --- the scenario ------------------------------------------------------------------------

    def play(self, steps):
        """Plays the steps; returns normally when all are played."""
        for step in steps:
            self.play_step(step)

    def play_step(self, step):
        chunk = step.get("chunk")
        delay = step.get("chunk_delay_ms")

        def text(value):
            self.write(value.encode("utf-8"), chunk, delay)

        if "boot" in step:
            text(boot_log(step["boot"] if isinstance(step["boot"], dict) else {}))
        elif "text" in step:
            text(step["text"])
        elif "line" in step:
            text(step["line"] + "\r\n")
        elif "lines" in step:
            text("".join(line + "\r\n" for line in step["lines"]))
        elif "hex" in step:
            self.write(bytes.fromhex(step["hex"]), chunk, delay)
        elif "can_timeout" in step:
            text(CAN_TIMEOUT + "\r\n")
        elif "guru" in step:
            text(GURU + "\r\n\r\nCore  1 register dump:\r\nPC      : 0x42008a3c\r\n")
        elif "brownout" in step:
            text("\r\n" + BROWNOUT + "\r\n\r\n")
        elif "sleep_ms" in step:
            self.pause(int(step["sleep_ms"]))
        elif "vanish_ms" in step:
            self.vanish()
            status("vanished")
            self.pause(int(step["vanish_ms"]))
            self.appear()
            status("returned")
            self.current = self.wait_for_reader(self.current)
            self.pause(int(self.scenario.get("open_delay_ms", 100)))
        elif "vanish_forever" in step:
            self.vanish()
            status("vanished")
            while True:
                self.pause(1000)
        elif "set" in step:
            settings = step["set"]
            if "chunk" in settings:
                self.chunk = int(settings["chunk"])
            if "chunk_delay_ms" in settings:
                self.chunk_delay_ms = int(settings["chunk_delay_ms"])
        else:
            raise ValueError("unknown step: %s" % json.dumps(step, ensure_ascii=False))

    def run(self):
        steps = self.scenario.get("steps", [{"boot": True}])
        replay = bool(self.scenario.get("replay", True))
        open_delay_ms = int(self.scenario.get("open_delay_ms", 100))
        if self.own_terminal:
            # The terminal's hang-up as the board vanishes is the board's own to ignore.
            signal.signal(signal.SIGHUP, signal.SIG_IGN)
            if os.getsid(0) != os.getpid():
                os.setsid()
        self.appear()
        status(self.link)
        status("ready")
        played = False
        while True:
            self.current = self.wait_for_reader(self.current)
            if not played or replay:
                played = True
                try:
                    self.pause(open_delay_ms)
                    self.play(steps)
                    status("done")
                except ReaderGone:
                    status("closed")
                    continue
            # Silence until this reader leaves or another open comes; that one starts over.
            while self.reader_still_there(self.current):
                self.pause(POLL_SLICE_MS)


class OpenWatch:
    """Opens and closes of one device node, through inotify (by ctypes: no module needed)."""

    IN_CLOSE_WRITE = 0x08
    IN_CLOSE_NOWRITE = 0x10
    IN_OPEN = 0x20
    EVENT = struct.Struct("iIII")

    @classmethod
    def create(cls, path):
        try:
            libc = ctypes.CDLL(None, use_errno=True)
            fd = libc.inotify_init1(os.O_NONBLOCK | os.O_CLOEXEC)
            if fd < 0:
                return None
            mask = cls.IN_OPEN | cls.IN_CLOSE_WRITE | cls.IN_CLOSE_NOWRITE
            if libc.inotify_add_watch(fd, os.fsencode(path), mask) < 0:
                os.close(fd)
                return None
        except (OSError, AttributeError):
            return None
        return cls(fd)

    def __init__(self, fd):
        self.fd = fd

    def events(self):
        """True for each open, False for each close, in order, of what has happened so far."""
        out = []
        while True:
            try:
                data = os.read(self.fd, 65536)
            except BlockingIOError:
                return out
            offset = 0
            while offset + self.EVENT.size <= len(data):
                _, mask, _, name_size = self.EVENT.unpack_from(data, offset)
                offset += self.EVENT.size + name_size
                if mask & self.IN_OPEN:
                    out.append(True)
                if mask & (self.IN_CLOSE_WRITE | self.IN_CLOSE_NOWRITE):
                    out.append(False)

    def close(self):
        os.close(self.fd)


def boot_log(options):
    lines = []
    if options.get("rom", True):
        lines += ROM_LINES
    lines.append(BANNER.format(firmware=options.get("firmware", "2026.3.4"),
                               env=options.get("env", "esp32s3-wt32")))
    if options.get("separator", True):
        lines.append(SEPARATOR)
    lines += options.get("lines", DEVICE_LINES)
    return "".join(line + "\r\n" for line in lines)


def is_pipe(fd):
    try:
        mode = os.fstat(fd).st_mode
    except OSError:
        return False
    return stat.S_ISFIFO(mode) or stat.S_ISSOCK(mode)


def main():
    parser = argparse.ArgumentParser(description="A virtual ESP32 board on a pseudo-terminal.")
    parser.add_argument("--link", help="path of the symbolic link to the port")
    parser.add_argument("--scenario", help="scenario file (JSON)")
    parser.add_argument("--json", help="scenario as JSON text")
    args = parser.parse_args()

    scenario = {}
    if args.scenario:
        with open(args.scenario, encoding="utf-8") as f:
            scenario = json.load(f)
    elif args.json:
        scenario = json.loads(args.json)
    if not isinstance(scenario, dict):
        parser.error("the scenario must be a JSON object")
    link = args.link or scenario.get("link")
    if not link:
        parser.error("no link path: give --link or \"link\" in the scenario")

    def on_signal(signum, frame):
        raise Stop()

    signal.signal(signal.SIGTERM, on_signal)
    signal.signal(signal.SIGINT, on_signal)
    signal.signal(signal.SIGPIPE, signal.SIG_DFL)

    board = Board(os.path.abspath(link), scenario)
    try:
        board.run()
    except Stop:
        pass
    finally:
        board.vanish()
    return 0


if __name__ == "__main__":
    sys.exit(main())
