#!/usr/bin/env python3
"""The Windows installer under Wine: a silent install puts the program, the Start-menu entry and
the uninstaller registered with Windows in place, the installed console program (ordelt-tool.com,
beside the window program ordelt-tool.exe) answers --version, and a
silent uninstall removes all of it. An install into a folder of the user's choice (/D=) is
updated in that folder by the next install. While the window program runs (its single-instance
name held by TESTS, the Windows test program), a silent install ends with exit code 2 and
installs nothing.

Usage: installer_test.py INSTALLER VERSION TESTS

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


def holding_the_window_name(tests):
    """The Windows test program holding the window program's name, once it says so."""
    wine64 = os.environ.get("ORDELT_WINE64") or "/usr/lib/wine/wine64"
    holder = subprocess.Popen(
        [wine64, tests, "--gtest_filter=WindowInstanceHelper.HoldsTheNameUntilEnded"],
        stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
        env=dict(os.environ, WINEDEBUG="-all", ORDELT_TEST_HOLD_INSTANCE="1"))
    seen = b""
    while b"holding" not in seen:
        line = holder.stdout.readline()
        if not line:
            raise Failed("the name holder ended: " + seen.decode(errors="replace"))
        seen += line
    return holder


def main():
    installer, version, tests = sys.argv[1], sys.argv[2], sys.argv[3]
    drive_c = os.path.join(os.environ["WINEPREFIX"], "drive_c")
    folder = os.path.join(drive_c, "Program Files", "Ordelt Tool")
    # Without a space: Wine quotes an argument that has one, and /D= must come unquoted.
    chosen = os.path.join(drive_c, "Инструменты")
    link = os.path.join(drive_c, "ProgramData", "Microsoft", "Windows", "Start Menu", "Programs",
                        "Ordelt Tool.lnk")
    program = r"C:\Program Files\Ordelt Tool\ordelt-tool.exe"
    # What a technician types in a console runs this one.
    console_program = r"C:\Program Files\Ordelt Tool\ordelt-tool.com"
    uninstaller = r"C:\Program Files\Ordelt Tool\uninstall.exe"

    def removed(where):
        return not os.path.exists(where) and not os.path.exists(link) and registry_values() is None

    def uninstall(where=folder, uninstall_exe=uninstaller):
        # The uninstaller copies itself to the temporary folder and returns at once; the copy
        # removes the rest.
        wine(uninstall_exe, "/S")
        deadline = time.monotonic() + UNINSTALL_TIMEOUT_S
        while not removed(where):
            if time.monotonic() > deadline:
                raise Failed("the silent uninstall left: " + ", ".join(
                    what for what, left in [(where, os.path.exists(where)),
                                            (link, os.path.exists(link)),
                                            (KEY, registry_values() is not None)] if left))
            time.sleep(0.2)

    # What an interrupted earlier run of this prefix left.
    if os.path.exists(os.path.join(chosen, "uninstall.exe")):
        uninstall(chosen, r"C:\Инструменты\uninstall.exe")
    if os.path.exists(os.path.join(folder, "uninstall.exe")):
        uninstall()

    # The window program runs: nothing is installed, and the installer says so by its exit code.
    holder = holding_the_window_name(tests)
    try:
        refused = wine(installer, "/S", "/CLOSEWAIT=1", check=False)
    finally:
        holder.kill()
        holder.wait()
    if refused.returncode != 2:
        raise Failed(f"an install beside the running program ended with {refused.returncode}")
    if os.path.exists(folder) or registry_values() is not None:
        raise Failed("an install beside the running program changed the machine")

    # A folder of the user's choice, and the update that follows without /D.
    wine(installer, "/S", r"/D=C:\Инструменты")
    try:
        wine(installer, "/S")
        if not os.path.isfile(os.path.join(chosen, "ordelt-tool.exe")):
            raise Failed(f"not installed in the chosen folder {chosen}")
        if os.path.exists(folder):
            raise Failed(f"the update went to {folder} instead of the chosen folder")
    finally:
        uninstall(chosen, r"C:\Инструменты\uninstall.exe")

    wine(installer, "/S")
    try:
        for name in ("ordelt-tool.exe", "ordelt-tool.com", "uninstall.exe"):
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

        answered = wine(console_program, "--version").stdout.decode()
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
