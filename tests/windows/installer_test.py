#!/usr/bin/env python3
"""The Windows installer under Wine: a silent install puts the program, the Start-menu entry and
the uninstaller registered with Windows in place, the installed console program (ordelt-tool.com,
beside the window program ordelt-tool.exe) answers --version, and a silent uninstall removes all
of it. An install into a folder of the user's choice (/D=) is
updated in that folder by the next install. While the window program runs (its single-instance
name held by TESTS, the Windows test program), a silent install ends with exit code 2 and
installs nothing.

Usage: installer_test.py INSTALLER VERSION TESTS

With --carried, the installer of a program that carries esptool (the stand-in, from a release
asset): a silent install puts esptool's licence text beside the program, --version names the
carried esptool after the program's own version, the self-test runs the carried esptool from
the program's resources (no other esptool is in the prefix), and a silent uninstall removes all.

Usage: installer_test.py --carried INSTALLER VERSION ESPTOOL_VERSION LICENSE

Runs in the prefix of WINEPREFIX with Wine's server running (scripts/wine-ctest); wine64 is
ORDELT_WINE64 or /usr/lib/wine/wine64. Exits 0 when every check holds, else 1 naming the first
that did not.
"""

import json
import os
import subprocess
import sys
import tempfile
import time

KEY = r"HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall\Ordelt Tool"
UNINSTALL_TIMEOUT_S = 60


class Failed(Exception):
    pass


def wine(*args, check=True, env=None):
    wine64 = os.environ.get("ORDELT_WINE64") or "/usr/lib/wine/wine64"
    done = subprocess.run([wine64, *args], capture_output=True, timeout=120,
                          env=dict(env or os.environ, WINEDEBUG="-all"))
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


class Prefix:
    """The test prefix's install places, and the silent uninstall that waits until it is done."""

    def __init__(self):
        drive_c = os.path.join(os.environ["WINEPREFIX"], "drive_c")
        self.folder = os.path.join(drive_c, "Program Files", "Ordelt Tool")
        # Without a space: Wine quotes an argument that has one, and /D= must come unquoted.
        self.chosen = os.path.join(drive_c, "Инструменты")
        self.link = os.path.join(drive_c, "ProgramData", "Microsoft", "Windows", "Start Menu",
                                 "Programs", "Ordelt Tool.lnk")
        self.program = r"C:\Program Files\Ordelt Tool\ordelt-tool.exe"
        # What a technician types in a console runs this one.
        self.console_program = r"C:\Program Files\Ordelt Tool\ordelt-tool.com"
        self.uninstaller = r"C:\Program Files\Ordelt Tool\uninstall.exe"

    def removed(self, where):
        return (not os.path.exists(where) and not os.path.exists(self.link)
                and registry_values() is None)

    def uninstall(self, where=None, uninstall_exe=None):
        where = where or self.folder
        # The uninstaller copies itself to the temporary folder and returns at once; the copy
        # removes the rest.
        wine(uninstall_exe or self.uninstaller, "/S")
        deadline = time.monotonic() + UNINSTALL_TIMEOUT_S
        while not self.removed(where):
            if time.monotonic() > deadline:
                raise Failed("the silent uninstall left: " + ", ".join(
                    what for what, left in [(where, os.path.exists(where)),
                                            (self.link, os.path.exists(self.link)),
                                            (KEY, registry_values() is not None)] if left))
            time.sleep(0.2)

    def clean(self):
        """What an interrupted earlier run of this prefix left."""
        if os.path.exists(os.path.join(self.chosen, "uninstall.exe")):
            self.uninstall(self.chosen, r"C:\Инструменты\uninstall.exe")
        if os.path.exists(os.path.join(self.folder, "uninstall.exe")):
            self.uninstall()


def check_carried(installer, version, esptool_version, licence):
    prefix = Prefix()
    prefix.clean()
    wine(installer, "/S")
    try:
        installed_licence = os.path.join(prefix.folder, "esptool-LICENSE.txt")
        if not os.path.isfile(installed_licence):
            raise Failed(f"esptool's licence is not installed: {installed_licence}")
        with open(licence, "rb") as want, open(installed_licence, "rb") as got:
            if got.read() != want.read():
                raise Failed("the installed esptool-LICENSE.txt is not esptool's licence")
        answered = wine(prefix.console_program, "--version").stdout.decode()
        if answered != f"{version}\nesptool {esptool_version}\n":
            raise Failed(f"the installed program answered {answered!r} to --version")

        # The stand-in writes a line per call: proof that the carried one ran, not another.
        with tempfile.TemporaryDirectory(prefix="carried-esptool-") as calls:
            log = os.path.join(calls, "calls.jsonl")
            env = {k: v for k, v in os.environ.items() if not k.startswith("ORDELT_")}
            env["ORDELT_FAKE_LOG"] = "Z:" + log.replace("/", "\\")
            done = wine(prefix.console_program, "--self-test", env=env, check=False)
            out = done.stdout.decode("utf-8", errors="replace")
            if done.returncode != 0 or out != "Манифест загрузки firmware и встроенный esptool " \
                                              "проверены\n":
                raise Failed(f"the self-test ended with {done.returncode}: {out}"
                             f"{done.stderr.decode('utf-8', errors='replace')}")
            if not os.path.exists(log):
                raise Failed("the self-test did not run the carried esptool")
            with open(log, encoding="utf-8") as f:
                calls_made = [json.loads(line)["args"] for line in f if line.strip()]
            if not calls_made or calls_made[0] != ["version"] or len(calls_made) != 8:
                raise Failed(f"the carried esptool got {calls_made}")
    except Failed:
        try:
            prefix.uninstall()
        except Failed:
            pass
        raise
    prefix.uninstall()


def main():
    if sys.argv[1] == "--carried":
        check_carried(*sys.argv[2:6])
        return
    installer, version, tests = sys.argv[1], sys.argv[2], sys.argv[3]
    prefix = Prefix()
    folder, chosen, link = prefix.folder, prefix.chosen, prefix.link
    program, uninstaller, uninstall = prefix.program, prefix.uninstaller, prefix.uninstall
    prefix.clean()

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

        answered = wine(prefix.console_program, "--version").stdout.decode()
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
