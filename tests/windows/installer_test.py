#!/usr/bin/env python3
"""The Windows installer under Wine: a silent install puts the program, the Start-menu entry and
the uninstaller registered with Windows in place, the installed program answers --version, and a
silent uninstall removes all of it.

Usage: installer_test.py INSTALLER VERSION

Runs in the prefix of WINEPREFIX with Wine's server running (scripts/wine-ctest); wine64 is
ORDELT_WINE64 or /usr/lib/wine/wine64. Exits 0 when every check holds, else 1 naming the first
that did not.
"""

import os
import subprocess
import sys
import time

KEY = r"HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall\Ordelt Tool"
UNINSTALL_TIMEOUT_S = 60


class Failed(Exception):
    pass


def wine(*args, check=True):
    wine64 = os.environ.get("ORDELT_WINE64") or "/usr/lib/wine/wine64"
    done = subprocess.run([wine64, *args], capture_output=True, timeout=120,
                          env=dict(os.environ, WINEDEBUG="-all"))
    if check and done.returncode != 0:
        raise Failed(f"{' '.join(args)}: exit status {done.returncode}: "
                     f"{done.stdout.decode(errors='replace')}{done.stderr.decode(errors='replace')}")
    return done


def registry_values():
    """The uninstall key's values by name, or None when the key is missing."""
    done = wine("reg", "query", KEY, check=False)
    if done.returncode != 0:
        return None
    values = {}
    for line in done.stdout.decode("utf-8", errors="replace").splitlines():
        parts = line.strip().split("    ")
        if len(parts) == 3:
            values[parts[0]] = parts[2]
    return values


def main():
    installer, version = sys.argv[1], sys.argv[2]
    drive_c = os.path.join(os.environ["WINEPREFIX"], "drive_c")
    folder = os.path.join(drive_c, "Program Files", "Ordelt Tool")
    link = os.path.join(drive_c, "ProgramData", "Microsoft", "Windows", "Start Menu", "Programs",
                        "Ordelt Tool.lnk")
    program = r"C:\Program Files\Ordelt Tool\ordelt-tool.exe"
    uninstaller = r"C:\Program Files\Ordelt Tool\uninstall.exe"

    def removed():
        return not os.path.exists(folder) and not os.path.exists(link) and registry_values() is None

    def uninstall():
        # The uninstaller copies itself to the temporary folder and returns at once; the copy
        # removes the rest.
        wine(uninstaller, "/S")
        deadline = time.monotonic() + UNINSTALL_TIMEOUT_S
        while not removed():
            if time.monotonic() > deadline:
                raise Failed("the silent uninstall left: " + ", ".join(
                    what for what, left in [(folder, os.path.exists(folder)),
                                            (link, os.path.exists(link)),
                                            (KEY, registry_values() is not None)] if left))
            time.sleep(0.2)

    # What an interrupted earlier run of this prefix left.
    if os.path.exists(os.path.join(folder, "uninstall.exe")):
        uninstall()

    wine(installer, "/S")
    try:
        for name in ("ordelt-tool.exe", "uninstall.exe"):
            if not os.path.isfile(os.path.join(folder, name)):
                raise Failed(f"not installed: {name} in {folder}")
        if not os.path.isfile(link):
            raise Failed(f"no Start-menu entry: {link}")
        with open(link, "rb") as f:
            if "ordelt-tool.exe".encode("utf-16-le") not in f.read():
                raise Failed("the Start-menu entry does not name ordelt-tool.exe")
        values = registry_values()
        expected = {
            "DisplayName": "Ordelt Tool",
            "DisplayVersion": version,
            "Publisher": "Ordelt Tool",
            "DisplayIcon": program,
            "InstallLocation": r"C:\Program Files\Ordelt Tool",
            "UninstallString": f'"{uninstaller}"',
            "QuietUninstallString": f'"{uninstaller}" /S',
        }
        if values is None:
            raise Failed(f"no uninstall entry: {KEY}")
        for name, value in expected.items():
            if values.get(name) != value:
                raise Failed(f"{KEY} {name}: {values.get(name)!r}, expected {value!r}")

        answered = wine(program, "--version").stdout.decode()
        if answered != version + "\n":
            raise Failed(f"the installed program answered {answered!r} to --version")
    except Failed:
        # Leaves the prefix as it was; the check that failed is what the run reports.
        try:
            uninstall()
        except Failed:
            pass
        raise
    uninstall()


if __name__ == "__main__":
    try:
        main()
    except (Failed, subprocess.TimeoutExpired) as e:
        print(f"installer_test: {e}", file=sys.stderr)
        sys.exit(1)
