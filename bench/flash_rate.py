#!/usr/bin/python3
"""A verified install through the built program, at esptool's ROM rate and at the default faster
rate, side by side. The peer is the same install at 115200 baud, as every install ran before the
faster rate; target: at least 2.5 times faster at the default rate.

    bench/flash_rate.py [APP_MEGABYTES] [WIRE_FACTOR]      (BUILD_DIR defaults to build)

`ordelt-tool --cli --operation flash` installs a release of three images (a bootloader, the
partition table and an application of APP_MEGABYTES, default 1.5, about as compressible as a
real one) served by the loopback release server, onto the esptool stand-in as the board's flash
and the virtual board as its serial console. The stand-in models the serial wire: every transfer
takes its bytes x 10 / rate seconds times WIRE_FACTOR (default 1, real time): the stub's upload
at 115200 for each esptool run, the compressed bytes of the write and the bytes of the read-back
at the transfer rate. The start check after the install records the board's console for its
fixed 25 seconds at either rate.

Prints, per rate, the whole install and its parts (write, read-back, start check) in seconds.
"""

import json
import os
import random
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
SUPPORT = os.path.join(ROOT, "tests", "support")
RELEASE_PATH = "/repos/ordelt/ordelt-firmware/releases/tags/v2026.3.4"


def application(size):
    """Bytes that deflate to about three quarters, as the release measured on a real board did."""
    rng = random.Random(20261215)
    words = [bytes(rng.randrange(256) for _ in range(rng.randrange(2, 12))) for _ in range(400)]
    out = bytearray()
    while len(out) < size:
        if rng.random() < 0.45:
            out += rng.randbytes(256)
        else:
            for _ in range(24):
                out += rng.choice(words)
    return bytes(out[:size])


def start_release_server(work, images):
    routes = {}
    assets = []
    for name, data in images:
        path = "/assets/" + name
        routes[path] = {"body_hex": data.hex()}
        assets.append({"name": name, "size": len(data), "digest": "sha256:{sha256:%s}" % path,
                       "browser_download_url": "{base}" + path})
    routes[RELEASE_PATH] = {"body_json": {"tag_name": "v2026.3.4", "draft": False,
                                          "name": "2026.3.4", "assets": assets}}
    scenario = os.path.join(work, "release.json")
    with open(scenario, "w", encoding="utf-8") as f:
        json.dump({"routes": routes}, f)
    server = subprocess.Popen([sys.executable, os.path.join(SUPPORT, "release_server.py"),
                               "--scenario", scenario], stdin=subprocess.PIPE,
                              stdout=subprocess.PIPE, text=True)
    port = server.stdout.readline().strip()
    return server, "http://127.0.0.1:%s" % port


def start_board(work):
    link = os.path.join(work, "ttyBOARD")
    board = subprocess.Popen([sys.executable, os.path.join(SUPPORT, "virtual_board.py"),
                              "--link", link, "--json", '{"steps": [{"boot": true}]}'],
                             stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    board.stdout.readline()  # the link
    board.stdout.readline()  # "ready"
    return board, link


def write_launcher(work, factor, build):
    """The built esptool stand-in, linked into `work` with its settings file beside it."""
    path = os.path.join(work, "esptool")
    with open(path + ".json", "w", encoding="utf-8") as f:
        json.dump({"FLASH": os.path.join(work, "flash.bin"),
                   "LOG": os.path.join(work, "esptool-calls.jsonl"),
                   "WIRE_FACTOR": str(factor)}, f)
    stand_in = os.path.join(build, "tests", "ordelt-fake-esptool")
    try:
        os.link(stand_in, path)
    except OSError:
        shutil.copy(stand_in, path)
    return path


MARKS = (("write", "[info] Записываю firmware во flash"),
         ("read-back", "[info] Запись завершена, читаю flash обратно"),
         ("start check", "[success] Сверка завершена"))


def install(tool, work, env, setting):
    """One verified install; returns (total, {part: seconds}) or raises on failure."""
    env = dict(env)
    env.pop("ESPTOOL_BAUD", None)
    env.pop("ORDELT_FLASH_BAUD", None)
    if setting:
        env["ORDELT_FLASH_BAUD"] = setting
    shutil.rmtree(os.path.join(work, "config"), ignore_errors=True)
    started = time.monotonic()
    seen = {}
    proc = subprocess.Popen([tool, "--cli", "--operation", "flash", "--port",
                             os.path.join(work, "ttyBOARD"), "--confirm", "FLASH"],
                            env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    output = []
    for line in proc.stdout:
        output.append(line)
        for name, prefix in MARKS:
            if name not in seen and line.startswith(prefix):
                seen[name] = time.monotonic() - started
    code = proc.wait()
    total = time.monotonic() - started
    if code != 0 or len(seen) != len(MARKS):
        sys.stdout.write("".join(output[-30:]))
        raise SystemExit("the install failed (exit %d)" % code)
    parts = {"write": seen["read-back"] - seen["write"],
             "read-back": seen["start check"] - seen["read-back"],
             "start check": total - seen["start check"]}
    return total, parts


def main():
    megabytes = float(sys.argv[1]) if len(sys.argv) > 1 else 1.5
    factor = float(sys.argv[2]) if len(sys.argv) > 2 else 1.0
    build = os.environ.get("BUILD_DIR", os.path.join(ROOT, "build"))
    tool = os.path.join(build, "ordelt-tool")
    if not os.access(tool, os.X_OK):
        subprocess.run(["cmake", "--build", build, "--target", "ordelt-tool"], check=True)

    app = application(int(megabytes * 1024 * 1024))
    images = [("bootloader_s3.bin", application(21 * 1024)),
              ("partitions_s3.bin", b"\xaa" * 3072),
              ("firmware_s3.bin", app)]
    work = tempfile.mkdtemp(prefix="ordelt-flash-bench-")
    server = board = None
    try:
        os.makedirs(os.path.join(work, "home"))
        server, base = start_release_server(work, images)
        board, _ = start_board(work)
        launcher = write_launcher(work, factor, build)
        env = dict(os.environ, HOME=os.path.join(work, "home"),
                   XDG_CONFIG_HOME=os.path.join(work, "config"), TMPDIR=work,
                   ORDELT_ESPTOOL=launcher, ORDELT_GITHUB_API_URL=base, no_proxy="*")
        print("application: %d bytes, %d deflated (%.0f %%); wire factor %g" %
              (len(app), len(zlib.compress(app, 9)), 100.0 * len(zlib.compress(app, 9)) /
               len(app), factor))
        print("%-22s %9s %9s %11s %13s" % ("rate", "total s", "write s", "read-back s",
                                          "start check s"))
        results = {}
        for label, setting in (("115200 (setting)", "115200"), ("default", None)):
            total, parts = install(tool, work, env, setting)
            results[label] = total
            print("%-22s %9.1f %9.1f %11.1f %13.1f" % (label, total, parts["write"],
                                                     parts["read-back"], parts["start check"]),
                  flush=True)
            results[label + " transfers"] = parts["write"] + parts["read-back"]
        slow, fast = results["115200 (setting)"], results["default"]
        print("verified install: default %.1f s, 115200 %.1f s, %.2f times faster "
              "(target >= 2.5: %s)" % (fast, slow, slow / fast,
                                       "met" if slow >= 2.5 * fast else "MISSED"))
        print("write and read-back: default %.1f s, 115200 %.1f s, %.2f times faster" %
              (results["default transfers"], results["115200 (setting) transfers"],
               results["115200 (setting) transfers"] / results["default transfers"]))
    finally:
        for proc in (server, board):
            if proc is not None:
                proc.send_signal(signal.SIGTERM)
                try:
                    proc.wait(timeout=10)
                except subprocess.TimeoutExpired:
                    proc.kill()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
