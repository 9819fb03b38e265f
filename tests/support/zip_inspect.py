#!/usr/bin/env python3
"""Describes a ZIP archive as JSON for tests, read with Python's own zipfile (an independent
reader) plus the raw local headers, which zipfile does not expose.

    zip_inspect.py ARCHIVE

Prints {"comment": HEX, "entries": [{"name", "method", "date_time", "extra", "local_extra",
"local_time", "local_date", "external_attr", "internal_attr", "create_system", "comment",
"size", "sha256"}, ...]} in archive order; exits 1 with the reason on stderr when the archive
cannot be read or a member fails its CRC check.
"""

import hashlib
import json
import struct
import sys
import zipfile


def main():
    path = sys.argv[1]
    try:
        with zipfile.ZipFile(path) as archive, open(path, "rb") as raw:
            bad = archive.testzip()
            if bad is not None:
                raise zipfile.BadZipFile("bad CRC in " + bad)
            entries = []
            for info in archive.infolist():
                raw.seek(info.header_offset)
                header = raw.read(30)
                (signature, _, _, _, local_time, local_date, _, _, _, name_length,
                 extra_length) = struct.unpack("<IHHHHHIIIHH", header)
                if signature != 0x04034B50:
                    raise zipfile.BadZipFile("no local header for " + info.filename)
                raw.seek(name_length, 1)
                local_extra = raw.read(extra_length)
                data = archive.read(info)
                entries.append({
                    "name": info.filename,
                    "method": info.compress_type,
                    "date_time": list(info.date_time),
                    "extra": info.extra.hex(),
                    "local_extra": local_extra.hex(),
                    "local_time": local_time,
                    "local_date": local_date,
                    "external_attr": info.external_attr,
                    "internal_attr": info.internal_attr,
                    "create_system": info.create_system,
                    "comment": info.comment.hex(),
                    "size": len(data),
                    "sha256": hashlib.sha256(data).hexdigest(),
                })
            print(json.dumps({"comment": archive.comment.hex(), "entries": entries}))
    except (OSError, zipfile.BadZipFile) as e:
        print(str(e), file=sys.stderr)
        sys.exit(1)


if __name__ == "__main__":
    main()
