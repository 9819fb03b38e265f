#!/usr/bin/env python3
"""The Windows program in a profile whose folders have Cyrillic names, on a Russian Windows: the
prefix's shell folders (application data, local application data) and the temporary folder
point into "C:\\users\\Техник", and Wine runs with the Russian locale, whose ANSI code page is
1251, so that a narrow path read in the ANSI code page would come out mangled. A dry-run erase
leaves its records there, the support archive is built there and named as it is, and the
operation leaves nothing in the temporary folder.

Usage: cyrillic_profile_test.py PROGRAM

Runs in the prefix of WINEPREFIX with Wine's server running (scripts/wine-ctest); wine64 is
ORDELT_WINE64 or /usr/lib/wine/wine64. Exits 0 when every check holds, 77 (a skip) where the
machine has no ru_RU.UTF-8 locale (scripts/setup makes it), else 1 naming the first check that
did not hold. The shell folders are given back to the prefix's own user at the end.
"""

import json
import os
import shutil
import subprocess
import sys
import zipfile

SHELL_FOLDERS = r"HKEY_CURRENT_USER\Software\Microsoft\Windows\CurrentVersion\Explorer\User Shell Folders"
USER = "Техник"
LOCALE = "ru_RU.UTF-8"


class Failed(Exception):
    pass


def wine(*args, env=None):
    wine64 = os.environ.get("ORDELT_WINE64") or "/usr/lib/wine/wine64"
    return subprocess.run([wine64, *args], capture_output=True, timeout=120,
                          env=dict(os.environ, WINEDEBUG="-all", **(env or {})))


def set_shell_folders(drive_c, values):
    """Writes the shell folders through a registry file in UTF-16: a command line would pass the
    Cyrillic names through a code page first."""
    lines = ["Windows Registry Editor Version 5.00", "", f"[{SHELL_FOLDERS}]"]
    for name, value in values.items():
        escaped = value.replace("\\", "\\\\")
        lines.append(f'"{name}"="{escaped}"')
    path = os.path.join(drive_c, "ordelt-profile-test.reg")
    with open(path, "wb") as out:
        out.write(b"\xff\xfe" + ("\r\n".join(lines) + "\r\n").encode("utf-16-le"))
    try:
        done = wine("regedit", "/S", r"C:\ordelt-profile-test.reg")
        if done.returncode != 0:
            raise Failed(f"regedit: exit status {done.returncode}")
    finally:
        os.remove(path)


def restore_shell_folders():
    # The prefix's own values, which name no Cyrillic folder.
    for name, value in (("AppData", r"%USERPROFILE%\AppData\Roaming"),
                        ("Local AppData", r"%USERPROFILE%\AppData\Local")):
        wine("reg", "add", SHELL_FOLDERS, "/v", name, "/t", "REG_EXPAND_SZ", "/d", value, "/f")


def run(program, temp, *args):
    done = wine(program, *args, env={"LC_ALL": LOCALE, "TEMP": temp, "TMP": temp})
    return done.returncode, done.stdout.decode("utf-8", errors="replace"), \
        done.stderr.decode("utf-8", errors="replace")


def check(program, drive_c):
    home = os.path.join(drive_c, "users", USER)
    shutil.rmtree(home, ignore_errors=True)
    roaming = os.path.join(home, "AppData", "Roaming")
    temp = os.path.join(home, "Temp")
    for folder in (roaming, os.path.join(home, "AppData", "Local"), temp):
        os.makedirs(folder, exist_ok=True)
    shown = "C:\\users\\" + USER
    set_shell_folders(drive_c, {"AppData": shown + r"\AppData\Roaming",
                                "Local AppData": shown + r"\AppData\Local"})
    diagnostics = os.path.join(roaming, "Ordelt Tool", "diagnostics")

    code, out, err = run(program, shown + r"\Temp", "--cli", "--operation", "erase", "--port",
                         "COM9", "--confirm", "ERASE", "--dry-run")
    if code != 0:
        raise Failed(f"the dry-run erase ended with {code}: {out}{err}")
    records = [os.path.join(root, name) for root, _, names in os.walk(diagnostics)
               for name in names if name == "operation.json"]
    if len(records) != 1:
        raise Failed(f"expected one operation.json under {diagnostics}, found {records}")
    with open(records[0], encoding="utf-8") as f:
        record = json.load(f)
    if record.get("success") is not True:
        raise Failed(f"the dry run's record says it failed: {record}")

    code, out, err = run(program, shown + r"\Temp", "--cli", "--operation", "support", "--json")
    if code != 0:
        raise Failed(f"the support archive ended with {code}: {out}{err}")
    result = json.loads(out)
    archive = result.get("archive", "")
    prefix = shown + r"\AppData\Roaming\Ordelt Tool\diagnostics" + "\\"
    if not archive.startswith(prefix) or not archive.endswith(".zip"):
        raise Failed(f"the archive is not named in the Cyrillic profile: {out}")
    on_disk = os.path.join(diagnostics, archive[len(prefix):])
    if not os.path.isfile(on_disk):
        raise Failed(f"the archive it named is not there: {on_disk}")
    with zipfile.ZipFile(on_disk) as z:
        if not any(name.endswith("session.log") for name in z.namelist()):
            raise Failed(f"the archive holds no session.log: {z.namelist()}")

    left = os.listdir(temp)
    if left:
        raise Failed(f"left in the temporary folder: {left}")


def main():
    program = sys.argv[1]
    listed = subprocess.run(["locale", "-a"], capture_output=True, text=True).stdout.split()
    if not any(name.lower().replace("-", "") == "ru_ru.utf8" for name in listed):
        print(f"SKIP: no {LOCALE} locale on this machine (scripts/setup makes it)")
        return 77
    drive_c = os.path.join(os.environ["WINEPREFIX"], "drive_c")
    try:
        check(program, drive_c)
    except Failed as failure:
        print(f"FAIL: {failure}")
        return 1
    finally:
        restore_shell_folders()
        shutil.rmtree(os.path.join(drive_c, "users", USER), ignore_errors=True)
    print("PASS")
    return 0


if __name__ == "__main__":
    sys.exit(main())
