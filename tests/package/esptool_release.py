#!/usr/bin/env python3
"""An esptool release asset as esptool's release workflow lays it out, holding a stand-in, and a
pin file for it: the Windows asset is esptool-v<version>-windows-amd64.zip with
esptool-windows-amd64/esptool.exe, LICENSE and README.md; the Linux one is
esptool-v<version>-linux-amd64.tar.gz with esptool-linux-amd64/esptool and the same texts.

    esptool_release.py PLATFORM EXECUTABLE OUTDIR

writes OUTDIR/<asset> and OUTDIR/pin.json (the version of resources/esptool-release.json, the
asset's own SHA-256). The tests import make_asset and write_pin for archives of their own.
"""

import hashlib
import io
import json
import os
import sys
import tarfile
import zipfile

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
REAL_PIN = os.path.join(ROOT, "resources", "esptool-release.json")
LICENCE = b"GNU GENERAL PUBLIC LICENSE, Version 2 (the stand-in's copy)\n"


def pinned():
    with open(REAL_PIN, encoding="utf-8") as f:
        return json.load(f)


def layout(platform, executable_bytes, licence=LICENCE):
    """The archive's members as (name, bytes), in the release's folder."""
    folder = f"esptool-{platform}"
    exe = "esptool.exe" if platform.startswith("windows") else "esptool"
    return [(f"{folder}/{exe}", executable_bytes), (f"{folder}/LICENSE", licence),
            (f"{folder}/README.md", b"# esptool\n")]


def make_asset(path, members, symlinks=()):
    """A zip or tar.gz (by path's name) of members; symlinks are (name, target) for the tar."""
    if path.endswith(".zip"):
        with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as z:
            for name, data in members:
                z.writestr(name, data)
        return
    with tarfile.open(path, "w:gz") as t:
        for name, data in members:
            info = tarfile.TarInfo(name)
            info.size = len(data)
            info.mode = 0o755
            t.addfile(info, io.BytesIO(data))
        for name, target in symlinks:
            info = tarfile.TarInfo(name)
            info.type = tarfile.SYMTYPE
            info.linkname = target
            t.addfile(info)


def sha256_of(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


def write_pin(path, platform, asset_path, sha256=None, version=None):
    """A pin file naming asset_path's file for platform, with its digest unless sha256 is given."""
    real = pinned()
    entry = dict(real["platforms"][platform])
    entry["asset"] = os.path.basename(asset_path)
    entry["url"] = "https://github.com/espressif/esptool/releases/download/v{0}/{1}".format(
        real["version"], entry["asset"])
    entry["sha256"] = sha256_of(asset_path) if sha256 is None else sha256
    pin = {"version": version or real["version"], "platforms": {platform: entry}}
    with open(path, "w", encoding="utf-8") as f:
        json.dump(pin, f, indent=2)


def main():
    platform, executable, outdir = sys.argv[1:4]
    entry = pinned()["platforms"][platform]
    os.makedirs(outdir, exist_ok=True)
    with open(executable, "rb") as f:
        exe = f.read()
    asset = os.path.join(outdir, entry["asset"])
    make_asset(asset, layout(platform, exe))
    write_pin(os.path.join(outdir, "pin.json"), platform, asset)


if __name__ == "__main__":
    main()
