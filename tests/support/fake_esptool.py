#!/usr/bin/env python3
"""Test stand-in for esptool. Never shipped; tests only.

It accepts exactly the command lines Ordelt Tool issues, keeps the simulated board's flash in a
file and prints esptool's own phrasing, in the current (v5) or the older (v4) style:

    [--chip C] [--port P] [--after A] chip_id
    [--chip C] [--port P] [--after A] flash_id
    [--chip C] [--port P] [--after A] read_flash OFFSET SIZE FILE
    [--chip C] [--port P] [--after A] write_flash [--flash_mode M] [--flash_freq F]
                                      [--flash_size S] OFFSET FILE [OFFSET FILE ...]
    [--chip C] [--port P] [--after A] erase_flash
    version
    COMMAND [write_flash options] --help          (the self-test's forms)

Global options may come in any order, each at most once; --port is required for a device
command. C is auto, esp32, esp32s3 or esp32c3; a chip other than the board's fails like esptool
("This chip is ESP32 not ESP32-S3. Wrong --chip argument?"). A is hard_reset, soft_reset or
no_reset. OFFSET and SIZE are decimal or 0x-hexadecimal. Anything else exits 2 with an
argparse-like usage error on stderr.

Control. Every setting is an environment variable ORDELT_FAKE_<KEY>; a JSON object in the file
named by ORDELT_FAKE_SCENARIO may set the same keys (written as "KEY", "key" or the full variable
name; true counts as "1"); the environment wins.

    FLASH               path of the flash image file (needed by read_flash, write_flash and
                        erase_flash). Created on first use filled with 0xFF (erased) at the
                        board's capacity; a shorter file is extended with 0xFF.
    LOG                 path of a file that gets one JSON line per call, appended before anything
                        else happens: {"args": [...], "pid": N, "term": TERM or null,
                        "no_color": NO_COLOR or null, "esptool_baud": ESPTOOL_BAUD or null}.
    CHIP                ESP32-S3 (default), ESP32 or ESP32-C3.
    FLASH_SIZE          text after "Detected flash size: " (default 16MB for ESP32-S3, 4MB for
                        the others). When it reads <n>MB it is also the flash capacity.
    STYLE               v5 (default) or v4.
                        v5 prints "Chip type:          ESP32-S3 (QFN56) (revision v0.2)" and
                        progress such as "\\rReading from 0x00008c00 [====>   ] 45.2% 1024/3072
                        bytes... " (each begins with a carriage return). While TERM is not
                        "dumb" and NO_COLOR is unset, v5 redraws progress in place (no line
                        feed until the end of the bar), as the real one does.
                        v4 prints "Chip is ESP32-S3 (QFN56) (revision v0.2)",
                        "Writing at 0x00010000... (45 %)" and "1024 (33 %)" while reading.
    EXIT_CODE           fail with this exit code: after its first two lines (version and
                        "Connecting....") a device command prints "A fatal error occurred: <FAIL_MESSAGE>" on stderr; nothing on
                        the board changes.
    FAIL_COMMAND        only this command fails with EXIT_CODE (chip_id, flash_id, read_flash,
                        write_flash, erase_flash, version; a --help form counts as its command).
    FAIL_MESSAGE        text of the fatal error (default "Failed to connect to <chip>: No serial
                        data received.").
    PORTS               comma-separated ports that exist; another --port fails with exit 2 and
                        "Could not open <port>, the port is busy or doesn't exist." Unset: every
                        port exists.
    HANG                "1": every command sleeps for ever after its connection lines; a command
                        name: only that command does.
    LONG_LINE           print one line of this many "A" bytes first ("1" means 1.5 MiB).
    STDERR              "1": after every stdout line, write "Warning: stderr line N" to stderr
                        (N counts from 1); both streams are flushed line by line, so the order
                        on a shared pipe is fixed.
    GRANDCHILD_PID_FILE start a grandchild that sleeps (600 s) with the same stdout, stderr and
                        process group, and write its pid to this file before anything is
                        printed; the stand-in does not wait for it.
    PROGRESS_DELAY_MS   pause between progress lines, in milliseconds (default 0).
    PROGRESS_DELAY_COMMAND  read_flash or write_flash: only that command's progress lines are
                        paused (unset: every command's).
    ERASE_MS            how long erase_flash takes between its two lines, in milliseconds
                        (default 0).
    CORRUPT_READ        read_flash returns the region with its middle byte inverted (the flash
                        itself stays intact): "1" for every read, or an offset (decimal or
                        0x-hexadecimal) for only the read that starts there.
    PAUSE_COMMAND       read_flash or write_flash: that command stops for ever in the middle of
                        its first region, once PAUSE_AFTER_BYTES (default 1) of it have been
                        transferred (written to the flash file, or read) and their progress line
                        printed; the read-back file is not written then. Just before it stops it
                        writes its pid to PAUSE_FILE (through a rename, so the file is whole once
                        it exists), for a test that ends it from outside at that moment.

The link rate. Like esptool, a device command takes the rate of its data transfers from
ESPTOOL_BAUD (decimal or 0x-hexadecimal; absent means 115200): it connects at 115200 and, when
the rate is higher, prints "Changing baud rate to <rate>" (v5: followed by "...") and "Changed."
after the stub's lines. The call log records the variable as "esptool_baud" (null when unset).

    LINK_FAIL_ABOVE     a device command whose rate is above this number fails like esptool on a
                        link that does not hold: after its connection lines and, for write_flash
                        and read_flash, the first progress step (write_flash has by then erased
                        the first image's sectors and written that step, so a partly written
                        region stays behind), it prints "A fatal error occurred: <message>" on
                        stderr and exits 2. 0 makes every rate fail, 115200 every rate above it.
    LINK_FAILURE        which message (default stream_stopped), in esptool's v4 or v5 wording as
                        STYLE says; see LINK_FAILURES below for the names. baud_change fails
                        the rate change itself, before "Changed.".
    LINK_FAIL_COMMAND   only this command fails so (write_flash, read_flash, ...).
    WIRE_FACTOR         models the serial wire: every transfer takes its bytes x 10 / rate
                        seconds times this factor (1 is real time): the stub's upload at 115200
                        for each device command (STUB_BYTES), the compressed bytes of a write
                        and the bytes of a read at the command's rate, spread over its progress
                        steps. Unset or 0: no wire time.

write_flash updates an application image it writes at the board's bootloader offset (0x1000 on
ESP32, 0x0 on ESP32-S3 and ESP32-C3) as esptool does: when the image starts with 0xE9 and is a
valid image (segments within the file, checksum right, an appended SHA-256 right), header byte 2
becomes the --flash_mode code and byte 3 the --flash_size and --flash_freq codes ("keep" or an
absent option keeps a field), printing "Flash parameters set to 0x004f." (v4: "Flash params set
to 0x004f"); when extended-header byte 23 is 1 the appended SHA-256 is recomputed over the
updated image, printing "SHA digest in image updated." (v4 without the full stop).
"""

import hashlib
import json
import os
import re
import subprocess
import sys
import time
import zlib

MIB = 1024 * 1024

CHIPS = {
    "ESP32-S3": {
        "arg": "esp32s3",
        "description": "ESP32-S3 (QFN56) (revision v0.2)",
        "features_v5": "Wi-Fi, BT 5 (LE), Dual Core + LP Core, 240MHz, Embedded PSRAM 8MB (AP_3v3)",
        "features_v4": "WiFi, BLE, Embedded PSRAM 8MB (AP_3v3)",
        "mac": "f4:12:fa:00:00:01",
        "flash_size": "16MB",
        "device": "4018",
        "efuse_flash": True,
    },
    "ESP32": {
        "arg": "esp32",
        "description": "ESP32-D0WD-V3 (revision v3.0)",
        "features_v5": "Wi-Fi, BT, Dual Core + LP Core, 240MHz, Vref calibration in eFuse, "
        "Coding Scheme None",
        "features_v4": "WiFi, BT, Dual Core, 240MHz, VRef calibration in efuse, Coding Scheme None",
        "mac": "24:0a:c4:00:00:02",
        "flash_size": "4MB",
        "device": "4016",
        "efuse_flash": False,
    },
    "ESP32-C3": {
        "arg": "esp32c3",
        "description": "ESP32-C3 (QFN32) (revision v0.4)",
        "features_v5": "Wi-Fi, BT 5 (LE), Single Core, 160MHz, Embedded Flash 4MB (XMC)",
        "features_v4": "WiFi, BLE, Embedded Flash 4MB (XMC)",
        "mac": "84:f7:03:00:00:03",
        "flash_size": "4MB",
        "device": "4016",
        "efuse_flash": True,
    },
}

BOOTLOADER_OFFSETS = {"ESP32": 0x1000, "ESP32-S3": 0x0, "ESP32-C3": 0x0}
MODE_CODES = {"qio": 0, "qout": 1, "dio": 2, "dout": 3}
FREQ_CODES = {"80m": 0xF, "40m": 0x0, "26m": 0x1, "20m": 0x2}
SIZE_CODES = {"1MB": 0x00, "2MB": 0x10, "4MB": 0x20, "8MB": 0x30, "16MB": 0x40, "32MB": 0x50,
              "64MB": 0x60, "128MB": 0x70}

COMMANDS = ("chip_id", "flash_id", "read_flash", "write_flash", "erase_flash")
FLASH_MODES = ("keep", "qio", "qout", "dio", "dout")
FLASH_FREQS = ("keep", "80m", "60m", "48m", "40m", "30m", "26m", "24m", "20m", "16m", "15m",
               "12m")
FLASH_SIZES = ("keep", "detect", "1MB", "2MB", "4MB", "8MB", "16MB", "32MB", "64MB", "128MB")
WRITE_OPTIONS = {"--flash_mode": FLASH_MODES, "--flash_freq": FLASH_FREQS,
                 "--flash_size": FLASH_SIZES}
AFTER = ("hard_reset", "soft_reset", "no_reset")
CHIP_ARGS = ("auto", "esp32", "esp32s3", "esp32c3")
PREFIX = "ORDELT_FAKE_"


class Usage(Exception):
    pass


def load_settings():
    settings = {}
    scenario = os.environ.get(PREFIX + "SCENARIO")
    if scenario:
        with open(scenario, encoding="utf-8") as f:
            data = json.load(f)
        for key, value in data.items():
            key = key.upper()
            if key.startswith(PREFIX):
                key = key[len(PREFIX):]
            if isinstance(value, bool):
                value = "1" if value else ""
            settings[key] = str(value)
    for name, value in os.environ.items():
        if name.startswith(PREFIX) and name != PREFIX + "SCENARIO":
            settings[name[len(PREFIX):]] = value
    return settings


class Output:
    """Line-buffered writer on stdout, optionally interleaving stderr lines."""

    def __init__(self, settings):
        self.mirror_stderr = settings.get("STDERR") == "1"
        self.stderr_count = 0
        self.redraw = False  # a progress bar is being redrawn in place

    def line(self, text):
        self.end_redraw()
        sys.stdout.buffer.write(text.encode("utf-8") + b"\n")
        sys.stdout.buffer.flush()
        if self.mirror_stderr:
            self.stderr_count += 1
            sys.stderr.buffer.write(b"Warning: stderr line %d\n" % self.stderr_count)
            sys.stderr.buffer.flush()

    def raw(self, data):
        sys.stdout.buffer.write(data)
        sys.stdout.buffer.flush()

    def redraw_line(self, text):
        sys.stdout.buffer.write(b"\r" + text.encode("utf-8"))
        sys.stdout.buffer.flush()
        self.redraw = True

    def end_redraw(self):
        if self.redraw:
            self.redraw = False
            sys.stdout.buffer.write(b"\n")
            sys.stdout.buffer.flush()

    def error(self, text):
        self.end_redraw()
        sys.stderr.buffer.write(text.encode("utf-8") + b"\n")
        sys.stderr.buffer.flush()


ROM_BAUD = 115200
# What the ROM loader receives before any transfer: the flasher stub, at the ROM's rate.
STUB_BYTES = 8192

# esptool's own messages for a link that did not hold, as (v4 wording, v5 wording); "{baud}"
# stands for the rate asked for.
LINK_FAILURES = {
    # a timed-out packet: nothing, or only part of one, arrived in time
    "no_data": ("No serial data received.", "No serial data received."),
    "packet_stopped": ("Packet content transfer stopped (received 8 bytes)",
                       "Packet content transfer stopped (received 8 bytes)."),
    # a stopped data stream
    "stream_stopped": ("Serial data stream stopped: Possible serial noise or corruption.",
                       "Serial data stream stopped: Possible serial noise or corruption."),
    "chip_stopped": ("The chip stopped responding.", "The chip stopped responding."),
    # a garbled packet
    "invalid_head": ("Invalid head of packet (0x65): Possible serial noise or corruption.",
                     "Invalid head of packet (0x65): Possible serial noise or corruption."),
    "slip_escape": ("Invalid SLIP escape (0xdb, 0x41)", "Invalid SLIP escape (0xdb, 0x41)."),
    "response_mismatch": ("Response doesn't match request", "Response doesn't match request."),
    "corrupt_data": ("Corrupt data, expected 0x1000 bytes but received 0x400 bytes",
                     "Corrupt data, expected 0x1000 bytes but received 0x400 bytes."),
    "expected_digest": ("Expected digest, got: 6501C0", "Expected digest, got: 6501C0"),
    "digest_mismatch": (
        "Digest mismatch: expected 0C3E8E2E4A1B3AE9D3B1E5F1C0B0A3A1, "
        "got 9A0364B9E99BB480DD25E1F0284C8555",
        "Digest mismatch: expected 0C3E8E2E4A1B3AE9D3B1E5F1C0B0A3A1, "
        "got 9A0364B9E99BB480DD25E1F0284C8555"),
    "read_more": ("Read more than expected", "Read more than expected."),
    "bad_checksum": (
        "Failed to write compressed data to flash after seq 3 (result was C100: Bad data "
        "checksum)",
        "Failed to write compressed data to flash after seq 3 (result was C100: Bad data "
        "checksum)"),
    # a failed rate change
    "baud_change": ("Failed to set baud rate {baud}. The driver may not support this rate.",
                    "Failed to set baud rate {baud}. The driver may not support this rate."),
}


def log_call(settings, argv):
    path = settings.get("LOG")
    if not path:
        return
    record = {"args": argv, "pid": os.getpid(), "term": os.environ.get("TERM"),
              "no_color": os.environ.get("NO_COLOR"),
              "esptool_baud": os.environ.get("ESPTOOL_BAUD")}
    with open(path, "a", encoding="utf-8") as f:
        f.write(json.dumps(record) + "\n")


def parse_number(text, what):
    try:
        value = int(text, 0)
    except ValueError:
        raise Usage("argument %s: invalid arg_auto_int value: '%s'" % (what, text))
    if value < 0:
        raise Usage("argument %s: invalid arg_auto_int value: '%s'" % (what, text))
    return value


def parse_write_options(args):
    """Returns (options, rest) for the options that may follow write_flash."""
    options = {}
    i = 0
    while i < len(args) and args[i] in WRITE_OPTIONS:
        name = args[i]
        if name in options:
            raise Usage("argument %s: given twice" % name)
        if i + 1 >= len(args):
            raise Usage("argument %s: expected one argument" % name)
        value = args[i + 1]
        if value not in WRITE_OPTIONS[name]:
            raise Usage("argument %s: invalid choice: '%s'" % (name, value))
        options[name] = value
        i += 2
    return options, args[i:]


def parse(argv):
    """Returns (command, global options, command arguments, help flag)."""
    if argv == ["version"]:
        return "version", {}, [], False
    if argv and argv[0] in COMMANDS and argv[-1] == "--help":
        command, rest = argv[0], argv[1:-1]
        if command == "write_flash":
            _, rest = parse_write_options(rest)
        if rest:
            raise Usage("unrecognized arguments: %s" % " ".join(rest))
        return command, {}, [], True
    options = {}
    i = 0
    while i < len(argv) and argv[i] in ("--chip", "--port", "--after"):
        name = argv[i]
        if name in options:
            raise Usage("argument %s: given twice" % name)
        if i + 1 >= len(argv):
            raise Usage("argument %s: expected one argument" % name)
        options[name] = argv[i + 1]
        i += 2
    if "--chip" in options and options["--chip"] not in CHIP_ARGS:
        raise Usage("argument --chip/-c: invalid choice: '%s'" % options["--chip"])
    if "--after" in options and options["--after"] not in AFTER:
        raise Usage("argument --after/-a: invalid choice: '%s'" % options["--after"])
    if i >= len(argv):
        raise Usage("the following arguments are required: command")
    command, rest = argv[i], argv[i + 1:]
    if command not in COMMANDS:
        raise Usage("argument command: invalid choice: '%s'" % command)
    if "--port" not in options:
        raise Usage("argument --port/-p is required by this stand-in")
    if command in ("chip_id", "flash_id", "erase_flash") and rest:
        raise Usage("unrecognized arguments: %s" % " ".join(rest))
    if command == "read_flash":
        if len(rest) != 3:
            raise Usage("read_flash: expected <address> <size> <filename>")
        parse_number(rest[0], "address")
        if rest[1] != "ALL":
            parse_number(rest[1], "size")
    if command == "write_flash":
        _, pairs = parse_write_options(rest)
        if not pairs or len(pairs) % 2:
            raise Usage("argument <address> <filename>: Must be pairs of an address and the "
                        "binary filename to write there")
        for offset in pairs[0::2]:
            parse_number(offset, "<address> <filename>")
    return command, options, rest, False


def image_end(data, digest_appended):
    """Length up to and including the checksum byte of a valid image, else None."""
    if len(data) < 24 or data[1] > 16:
        return None
    at = 24
    checksum = 0xEF
    for _ in range(data[1]):
        if len(data) - at < 8:
            return None
        length = int.from_bytes(data[at + 4:at + 8], "little")
        at += 8
        if len(data) - at < length:
            return None
        for byte in data[at:at + length]:
            checksum ^= byte
        at += length
    at += 15 - at % 16
    if at >= len(data) or data[at] != checksum:
        return None
    end = at + 1
    if digest_appended and data[end:end + 32] != hashlib.sha256(data[:end]).digest():
        return None
    return end


def verb_command(verb):
    """The command whose progress lines begin with `verb`."""
    return "write_flash" if verb.startswith("Writing") else "read_flash"


class Board:
    def __init__(self, settings, out):
        self.settings = settings
        self.out = out
        name = settings.get("CHIP") or "ESP32-S3"
        if name not in CHIPS:
            raise Usage("ORDELT_FAKE_CHIP: unknown board chip '%s'" % name)
        self.name = name
        self.chip = CHIPS[name]
        self.v5 = (settings.get("STYLE") or "v5") != "v4"
        self.flash_size_text = settings.get("FLASH_SIZE") or self.chip["flash_size"]
        m = re.fullmatch(r"(\d+)MB", self.flash_size_text)
        self.capacity = int(m.group(1)) * MIB if m else int(self.chip["flash_size"][:-2]) * MIB
        self.delay = int(settings.get("PROGRESS_DELAY_MS") or "0") / 1000.0
        self.redraw = self.v5 and os.environ.get("TERM", "") != "dumb" and \
            "NO_COLOR" not in os.environ
        baud = os.environ.get("ESPTOOL_BAUD")
        try:
            self.baud = int(baud, 0) if baud else ROM_BAUD
        except ValueError:
            raise Usage("argument --baud/-b: invalid arg_auto_int value: '%s'" % baud)
        self.wire_factor = float(settings.get("WIRE_FACTOR") or "0")
        self.command = None  # set by main before the command runs

    # --- the serial link ---
    def wire(self, nbytes, baud):
        """Spends the time `nbytes` take on the wire at `baud` (10 bits a byte), scaled."""
        if self.wire_factor > 0 and nbytes > 0:
            time.sleep(nbytes * 10.0 / baud * self.wire_factor)

    def link_fails(self):
        """The link-failure message this command ends with at its rate, or None."""
        above = self.settings.get("LINK_FAIL_ABOVE")
        if above is None or above == "" or self.baud <= int(above, 0):
            return None
        only = self.settings.get("LINK_FAIL_COMMAND")
        if only and only != self.command:
            return None
        kind = self.settings.get("LINK_FAILURE") or "stream_stopped"
        if kind not in LINK_FAILURES:
            raise Usage("ORDELT_FAKE_LINK_FAILURE: unknown failure '%s'" % kind)
        return LINK_FAILURES[kind][1 if self.v5 else 0].format(baud=self.baud)

    def link_step(self):
        """After a transfer step: ends the command when its link does not hold."""
        message = self.link_fails()
        if message:
            raise Fatal(message)

    def change_baud(self):
        """esptool's rate change after the stub runs, when the rate is above the ROM's."""
        self.wire(STUB_BYTES, ROM_BAUD)
        if self.baud <= ROM_BAUD:
            return
        self.out.line(("Changing baud rate to %d..." if self.v5 else "Changing baud rate to %d")
                      % self.baud)
        message = self.link_fails()
        if message and self.settings.get("LINK_FAILURE") == "baud_change":
            raise Fatal(message)
        self.out.line("Changed.")
        if message and self.command not in ("write_flash", "read_flash"):
            raise Fatal(message)

    # --- flash file ---
    def flash_path(self):
        path = self.settings.get("FLASH")
        if not path:
            raise Usage("ORDELT_FAKE_FLASH is not set")
        size = os.path.getsize(path) if os.path.exists(path) else 0
        if size < self.capacity:
            with open(path, "ab") as f:
                missing = self.capacity - size
                block = b"\xff" * MIB
                while missing > 0:
                    n = min(missing, MIB)
                    f.write(block[:n])
                    missing -= n
        return path

    # --- output pieces ---
    def banner(self, options):
        out, chip = self.out, self.chip
        port = options["--port"]
        if self.v5:
            out.line("esptool v5.0.2")
            out.line("Connecting....")
            out.line("Connected to %s on %s:" % (self.name, port))
            out.line("Chip type:          %s" % chip["description"])
            out.line("Features:           %s" % chip["features_v5"])
            out.line("Crystal frequency:  40MHz")
            out.line("MAC:                %s" % chip["mac"])
            out.line("")
            out.line("Stub flasher running.")
            out.line("")
        else:
            out.line("esptool.py v4.8.1")
            out.line("Serial port %s" % port)
            out.line("Connecting....")
            if options.get("--chip", "auto") == "auto":
                out.line("Detecting chip type... %s" % self.name)
            out.line("Chip is %s" % chip["description"])
            out.line("Features: %s" % chip["features_v4"])
            out.line("Crystal is 40MHz")
            out.line("MAC: %s" % chip["mac"])
            out.line("Uploading stub...")
            out.line("Running stub...")
            out.line("Stub running...")
        self.change_baud()

    def leave(self, options):
        after = options.get("--after", "hard_reset")
        self.out.line("" if self.v5 else "Leaving...")
        if after == "no_reset":
            self.out.line("Staying in bootloader.")
        elif after == "soft_reset":
            self.out.line("Soft resetting...")
        else:
            self.out.line("Hard resetting via RTS pin...")

    def progress(self, verb, address, done, total, v4_text):
        slowed = self.settings.get("PROGRESS_DELAY_COMMAND")
        if self.delay and (not slowed or slowed == verb_command(verb)):
            time.sleep(self.delay)
        if not self.v5:
            self.out.line(v4_text)
            return
        percent = 100.0 * done / total if total else 100.0
        filled = int(30 * done / total) if total else 30
        bar = ("=" * filled + (">" if filled < 30 else "")).ljust(30)
        text = "%s 0x%08x [%s] %5.1f%% %d/%d bytes... " % (verb, address, bar, percent, done,
                                                          total)
        if self.redraw:
            self.out.redraw_line(text)
            if done >= total:
                self.out.end_redraw()
        else:
            self.out.line("\r" + text)

    def pause_here(self, command, done):
        """Stops for ever once `done` bytes of `command` reach PAUSE_AFTER_BYTES."""
        if self.settings.get("PAUSE_COMMAND") != command:
            return
        if done < int(self.settings.get("PAUSE_AFTER_BYTES") or "1"):
            return
        path = self.settings.get("PAUSE_FILE")
        if path:
            tmp = path + ".tmp"
            with open(tmp, "w", encoding="utf-8") as f:
                f.write("%d\n" % os.getpid())
            os.replace(tmp, path)
        hang()

    # --- commands ---
    def chip_id(self, options, args):
        self.banner(options)
        if self.v5:
            self.out.line("Warning: %s has no chip ID. Reading MAC address instead." % self.name)
            self.out.line("MAC:                %s" % self.chip["mac"])
        else:
            self.out.line("Warning: %s has no Chip ID. Reading MAC instead." % self.name)
            self.out.line("MAC: %s" % self.chip["mac"])
        self.leave(options)

    def flash_id(self, options, args):
        self.banner(options)
        out = self.out
        if self.v5:
            out.line("Flash Memory Information:")
            out.line("=========================")
        out.line("Manufacturer: c8")
        out.line("Device: %s" % self.chip["device"])
        out.line("Detected flash size: %s" % self.flash_size_text)
        if self.chip["efuse_flash"]:
            out.line("Flash type set in eFuse: quad (4 data lines)")
            out.line("Flash voltage set by eFuse%s 3.3V" % (":" if self.v5 else " to"))
        self.leave(options)

    def erase_flash(self, options, args):
        self.banner(options)
        path = self.flash_path()
        self.out.line("Erasing flash memory (this may take a while)..." if self.v5 else
                      "Erasing flash (this may take a while)...")
        with open(path, "r+b") as f:
            block = b"\xff" * MIB
            for start in range(0, self.capacity, MIB):
                f.write(block[:min(MIB, self.capacity - start)])
        time.sleep(int(self.settings.get("ERASE_MS") or "0") / 1000.0)
        self.out.line("Flash memory erased successfully in 2.1 seconds." if self.v5 else
                      "Chip erase completed successfully in 2.1s")
        self.leave(options)

    def read_flash(self, options, args):
        self.banner(options)
        path = self.flash_path()
        offset = parse_number(args[0], "address")
        size = self.capacity - offset if args[1] == "ALL" else parse_number(args[1], "size")
        if size == 0 or offset + size > self.capacity:
            raise Fatal("Reading %d bytes at 0x%08x is outside the flash (%d bytes)."
                        % (size, offset, self.capacity))
        with open(path, "rb") as f:
            f.seek(offset)
            data = f.read(size)
        corrupt = self.settings.get("CORRUPT_READ")
        if corrupt and (corrupt == "1" or parse_number(corrupt, "CORRUPT_READ") == offset):
            middle = len(data) // 2
            data = data[:middle] + bytes([data[middle] ^ 0xFF]) + data[middle + 1:]
        step = max(1024, -(-size // 100 // 1024) * 1024)
        done = 0
        while done < size:
            before = done
            done = min(size, done + step)
            self.wire(done - before, self.baud)
            self.progress("Reading from", offset, done, size,
                          "%d (%d %%)" % (done, done * 100 // size))
            self.link_step()
            self.pause_here("read_flash", done)
        with open(args[2], "wb") as f:
            f.write(data)
        if self.v5:
            self.out.line("Read %d bytes from 0x%08x in 0.3 seconds (81.9 kbit/s) to '%s'."
                          % (size, offset, os.path.basename(args[2])))
        else:
            self.out.line("Read %d bytes at 0x%08x in 0.3 seconds (81.9 kbit/s)..."
                          % (size, offset))
        self.leave(options)

    def update_header(self, offset, data, write_options):
        """The image as written: flash parameters from the command, digest recomputed."""
        if offset != BOOTLOADER_OFFSETS[self.name] or len(data) < 8 or data[0] != 0xE9:
            return data
        mode = write_options.get("--flash_mode", "keep")
        freq = write_options.get("--flash_freq", "keep")
        size = write_options.get("--flash_size", "keep")
        if (mode, freq, size) == ("keep", "keep", "keep"):
            return data
        appended = len(data) > 23 and data[23] == 1
        end = image_end(data, appended)
        if end is None:
            return data
        if size == "detect":
            size = self.flash_size_text
        mode_code = data[2] if mode == "keep" else MODE_CODES[mode]
        freq_code = data[3] & 0x0F if freq == "keep" else FREQ_CODES[freq]
        size_code = data[3] & 0xF0 if size == "keep" else SIZE_CODES[size]
        params = bytes([mode_code, size_code | freq_code])
        if params != data[2:4]:
            self.out.line(("Flash parameters set to 0x%04x." if self.v5 else
                           "Flash params set to 0x%04x") % int.from_bytes(params, "big"))
            data = data[:2] + params + data[4:]
        if appended:
            data = data[:end] + hashlib.sha256(data[:end]).digest() + data[end + 32:]
            self.out.line("SHA digest in image updated." if self.v5 else
                          "SHA digest in image updated")
        return data

    def write_flash(self, options, args):
        write_options, pairs = parse_write_options(args)
        images = []
        for offset_text, name in zip(pairs[0::2], pairs[1::2]):
            try:
                with open(name, "rb") as f:
                    data = f.read()
            except OSError as e:
                raise Usage("argument <address> <filename>: [Errno %d] %s: '%s'"
                            % (e.errno, e.strerror, name))
            images.append((parse_number(offset_text, "<address> <filename>"), name, data))
        self.banner(options)
        path = self.flash_path()
        self.out.line("Configuring flash size...")
        for offset, name, data in images:
            if offset + len(data) > self.capacity:
                raise Fatal("File %s (length %d) at offset %d will not fit in %d bytes of "
                            "flash. Change the --flash_size argument, or flashing address."
                            % (name, len(data), offset, self.capacity))
        for offset, _, data in images:
            first = offset - offset % 4096
            last = -(-(offset + max(len(data), 1)) // 4096) * 4096 - 1
            self.out.line("Flash will be erased from 0x%08x to 0x%08x..." % (first, last))
        with open(path, "r+b") as f:
            for offset, name, data in images:
                if self.v5:
                    self.out.line("Writing '%s' at 0x%08x..." % (os.path.basename(name), offset))
                data = self.update_header(offset, data, write_options)
                compressed = len(zlib.compress(data, 9))
                self.out.line("Compressed %d bytes to %d..." % (len(data), compressed))
                # Whole sectors are erased first, as on the device.
                first = offset - offset % 4096
                last = -(-(offset + max(len(data), 1)) // 4096) * 4096
                f.seek(first)
                f.write(b"\xff" * (last - first))
                step = max(0x4000, -(-len(data) // 100 // 0x4000) * 0x4000)
                done = 0
                sent = 0
                while True:
                    address = offset + done
                    # Each piece lands before its progress line, as on the device.
                    f.seek(address)
                    f.write(data[done:done + step])
                    f.flush()
                    done = min(len(data), done + step)
                    shown = compressed * done // len(data) if data else compressed
                    self.wire(shown - sent, self.baud)
                    sent = shown
                    self.progress("Writing at", address, shown, compressed,
                                  "Writing at 0x%08x... (%d %%)"
                                  % (address, done * 100 // len(data) if data else 100))
                    self.link_step()
                    self.pause_here("write_flash", done)
                    if done >= len(data):
                        break
                if self.v5:
                    self.out.line("Wrote %d bytes (%d compressed) at 0x%08x in 0.5 seconds "
                                  "(320.0 kbit/s)." % (len(data), compressed, offset))
                else:
                    self.out.line("Wrote %d bytes (%d compressed) at 0x%08x in 0.5 seconds "
                                  "(effective 320.0 kbit/s)..." % (len(data), compressed, offset))
                self.out.line("Hash of data verified.")
        self.leave(options)


class Fatal(Exception):
    pass


def help_text(command):
    if command == "write_flash":
        return ("usage: esptool write_flash [-h] [--flash_freq {%s}] [--flash_mode {%s}]\n"
                "                           [--flash_size {%s}]\n"
                "                           <address> <filename> [<address> <filename> ...]"
                % (",".join(FLASH_FREQS), ",".join(FLASH_MODES), ",".join(FLASH_SIZES)))
    if command == "read_flash":
        return "usage: esptool read_flash [-h] address size filename"
    return "usage: esptool %s [-h]" % command


def start_grandchild(path):
    child = subprocess.Popen([sys.executable, "-c", "import time; time.sleep(600)"])
    tmp = path + ".tmp"
    with open(tmp, "w", encoding="utf-8") as f:
        f.write("%d\n" % child.pid)
    os.replace(tmp, path)
    # Dropping the handle without waiting: the grandchild is meant to outlive this process.
    child.returncode = 0


def hang():
    while True:
        time.sleep(3600)


def main(argv):
    settings = load_settings()
    log_call(settings, argv)
    out = Output(settings)
    try:
        command, options, args, want_help = parse(argv)
        board = Board(settings, out)
        board.command = command
    except Usage as e:
        out.error("usage: esptool [-h] [--chip {%s}] [--port PORT] [--after {%s}] {%s} ..."
                  % (",".join(CHIP_ARGS), ",".join(AFTER), ",".join(COMMANDS + ("version",))))
        out.error("esptool: error: %s" % e)
        return 2

    if settings.get("GRANDCHILD_PID_FILE"):
        start_grandchild(settings["GRANDCHILD_PID_FILE"])
    long_line = settings.get("LONG_LINE")
    if long_line:
        count = int(MIB * 1.5) if long_line == "1" else int(long_line)
        out.raw(b"A" * count + b"\n")

    exit_code = int(settings.get("EXIT_CODE") or "0")
    fail_command = settings.get("FAIL_COMMAND")
    failing = exit_code != 0 and (not fail_command or fail_command == command)
    hang_setting = settings.get("HANG")
    hanging = hang_setting == "1" or (hang_setting and hang_setting == command)
    fatal = settings.get("FAIL_MESSAGE") or \
        "Failed to connect to %s: No serial data received." % board.name

    if command == "version" or want_help:
        if hanging:
            hang()
        if failing:
            out.error("A fatal error occurred: %s" % fatal)
            return exit_code
        if command == "version":
            out.line("esptool v5.0.2" if board.v5 else "esptool.py v4.8.1")
            out.line("5.0.2" if board.v5 else "4.8.1")
        else:
            for text in help_text(command).split("\n"):
                out.line(text)
        return 0

    ports = settings.get("PORTS")
    if ports and options["--port"] not in [p.strip() for p in ports.split(",")]:
        out.error("A fatal error occurred: Could not open %s, the port is busy or doesn't exist."
                  % options["--port"])
        return 2
    try:
        chip_arg = options.get("--chip", "auto")
        wrong_chip = chip_arg != "auto" and chip_arg != board.chip["arg"]
        if failing or wrong_chip:
            out.line("esptool v5.0.2" if board.v5 else "esptool.py v4.8.1")
            out.line("Connecting....")
        if failing:
            raise Fatal(fatal)
        if wrong_chip:
            wanted = [n for n, c in CHIPS.items() if c["arg"] == chip_arg][0]
            raise Fatal("This chip is %s not %s. Wrong --chip argument?" % (board.name, wanted))
        if hanging:
            board.banner(options)
            hang()
        getattr(board, command)(options, args)
    except Fatal as e:
        out.error("")
        out.error("A fatal error occurred: %s" % e)
        return exit_code if failing else 2
    except Usage as e:
        out.error("esptool: error: %s" % e)
        return 2
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
