#!/usr/bin/env python3
"""scripts/esptool-image and the packaging scripts' esptool step, against release assets in
esptool's own layout holding the esptool stand-in, served by an HTTP server on 127.0.0.1: the
executable and licence come out of an asset whose SHA-256 is the pinned one; a wrong or missing
digest, an entry that leaves the archive's folder, a link, a missing member or a failed download
is refused, with nothing left under the output's name and, for the packaging scripts, nothing
configured or built.

Usage: esptool_image_test.py SOURCE_DIR STAND_IN
"""

import functools
import http.server
import os
import shutil
import subprocess
import sys
import tempfile
import threading
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import esptool_release  # noqa: E402

SOURCE_DIR = None
STAND_IN = None
SCRIPT_TIMEOUT_S = 60


class Quiet(http.server.SimpleHTTPRequestHandler):
    def log_message(self, *args):
        pass


class EsptoolImageTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        with open(STAND_IN, "rb") as f:
            cls.stand_in = f.read()
        cls.served = tempfile.TemporaryDirectory(prefix="esptool-release-")
        handler = functools.partial(Quiet, directory=cls.served.name)
        cls.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
        cls.base_url = f"http://127.0.0.1:{cls.server.server_address[1]}/v5"
        os.mkdir(os.path.join(cls.served.name, "v5"))
        threading.Thread(target=cls.server.serve_forever, daemon=True).start()

    @classmethod
    def tearDownClass(cls):
        cls.server.shutdown()
        cls.server.server_close()
        cls.served.cleanup()

    def setUp(self):
        self.work = tempfile.TemporaryDirectory(prefix="esptool-image-test-")
        self.addCleanup(self.work.cleanup)
        self.out_parent = os.path.join(self.work.name, "tree")
        self.outdir = os.path.join(self.out_parent, "esptool")

    def asset(self, platform, members=None, symlinks=(), name=None):
        """A served asset of platform and a pin file naming its digest."""
        entry = esptool_release.pinned()["platforms"][platform]
        path = os.path.join(self.served.name, "v5", name or entry["asset"])
        self.addCleanup(lambda: os.path.exists(path) and os.remove(path))
        if members is None:
            members = esptool_release.layout(platform, self.stand_in)
        esptool_release.make_asset(path, members, symlinks)
        pin = os.path.join(self.work.name, "pin.json")
        esptool_release.write_pin(pin, platform, path)
        return path, pin

    def run_script(self, *args):
        return subprocess.run([os.path.join(SOURCE_DIR, "scripts", "esptool-image"), *args],
                              capture_output=True, text=True, timeout=SCRIPT_TIMEOUT_S)

    def assert_nothing_left(self):
        left = os.listdir(self.out_parent) if os.path.exists(self.out_parent) else []
        self.assertEqual(left, [], "left behind under the output's parent")

    def test_takes_the_executable_and_licence_out_of_a_pinned_asset(self):
        for platform, exe, by_url in [("windows-amd64", "esptool.exe", True),
                                      ("linux-amd64", "esptool", True),
                                      ("windows-amd64", "esptool.exe", False)]:
            with self.subTest(platform=platform, by_url=by_url):
                path, pin = self.asset(platform)
                source = ["--base-url", self.base_url] if by_url else ["--asset", path]
                done = self.run_script("--pin", pin, *source, platform, self.outdir)
                self.assertEqual(done.returncode, 0, done.stderr)
                self.assertEqual(done.stdout, os.path.join(self.outdir, exe) + "\n")
                self.assertEqual(sorted(os.listdir(self.outdir)), sorted([exe, "LICENSE",
                                                                          "version"]))
                with open(os.path.join(self.outdir, exe), "rb") as f:
                    self.assertEqual(f.read(), self.stand_in)
                self.assertTrue(os.access(os.path.join(self.outdir, exe), os.X_OK))
                with open(os.path.join(self.outdir, "LICENSE"), "rb") as f:
                    self.assertEqual(f.read(), esptool_release.LICENCE)
                with open(os.path.join(self.outdir, "version")) as f:
                    self.assertEqual(f.read(), esptool_release.pinned()["version"] + "\n")
                # Made again over the last one: the folder is replaced, not added to.
                self.assertEqual(os.listdir(self.out_parent), ["esptool"])

    def test_refuses_what_it_must_not_unpack(self):
        win = "windows-amd64"
        folder = "esptool-windows-amd64"
        stand_in = esptool_release.layout(win, b"stand-in")
        cases = [
            ("a digest that is not the pinned one", win, None, (), "0" * 64, "is not the pinned"),
            ("no digest pinned", win, None, (), "", "--print-digest"),
            ("an entry that leaves the folder", win, stand_in + [("../evil", b"x")], (), None,
             "leaves its folder"),
            ("an entry with an absolute path", win, stand_in + [("/etc/evil", b"x")], (), None,
             "absolute path"),
            ("a Windows path with a drive", win, stand_in + [("C:\\evil", b"x")], (), None,
             "absolute path"),
            ("no licence", win, stand_in[:1], (), None, f"holds no {folder}/LICENSE"),
            ("the executable a link", "linux-amd64",
             [("esptool-linux-amd64/LICENSE", b"GPL")], [("esptool-linux-amd64/esptool",
                                                           "/bin/sh")], None,
             "not a regular file"),
        ]
        for what, platform, members, links, sha256, message in cases:
            with self.subTest(what):
                path, pin = self.asset(platform, members, links)
                if sha256 is not None:
                    esptool_release.write_pin(pin, platform, path, sha256=sha256)
                done = self.run_script("--pin", pin, "--base-url", self.base_url, platform,
                                       self.outdir)
                self.assertEqual(done.returncode, 1, done.stdout)
                self.assertIn(message, done.stderr)
                self.assert_nothing_left()

    def test_refuses_a_failed_or_unsafe_download(self):
        path, pin = self.asset("windows-amd64")
        os.remove(path)
        for what, base_url, message in [
                ("not served", self.base_url, "cannot download"),
                ("plain http off this machine", "http://192.0.2.1/v5", "only https"),
                ("another scheme", "file:///etc", "only https")]:
            with self.subTest(what):
                done = self.run_script("--pin", pin, "--base-url", base_url, "windows-amd64",
                                       self.outdir)
                self.assertEqual(done.returncode, 1)
                self.assertIn(message, done.stderr)
                self.assert_nothing_left()

    def test_leaves_a_folder_that_is_not_its_own(self):
        _, pin = self.asset("windows-amd64")
        os.makedirs(self.outdir)
        mine = os.path.join(self.outdir, "notes.txt")
        with open(mine, "w") as f:
            f.write("mine")
        done = self.run_script("--pin", pin, "--base-url", self.base_url, "windows-amd64",
                               self.outdir)
        self.assertEqual(done.returncode, 1)
        self.assertIn("not an esptool image folder", done.stderr)
        self.assertEqual(os.listdir(self.outdir), ["notes.txt"])
        self.assertEqual(os.listdir(self.out_parent), ["esptool"])

    def test_prints_the_digest_for_the_release_machine(self):
        path, pin = self.asset("linux-amd64")
        esptool_release.write_pin(pin, "linux-amd64", path, sha256="")
        done = self.run_script("--pin", pin, "--base-url", self.base_url, "--print-digest",
                               "linux-amd64")
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(done.stdout, esptool_release.sha256_of(path) + "\n")

    def test_the_packaging_scripts_carry_it_or_build_nothing(self):
        for script, platform in [("package-windows", "windows-amd64"),
                                 ("package", "linux-amd64")]:
            with self.subTest(script):
                _, pin = self.asset(platform)
                tree = os.path.join(self.work.name, script)
                command = [os.path.join(SOURCE_DIR, "scripts", script), "--esptool-pin", pin,
                           "--esptool-base-url", self.base_url, "--prepare-only", tree]
                done = subprocess.run(command, capture_output=True, text=True,
                                      timeout=SCRIPT_TIMEOUT_S)
                self.assertEqual(done.returncode, 0, done.stderr)
                exe = "esptool.exe" if platform.startswith("windows") else "esptool"
                self.assertEqual(done.stdout.splitlines(), [
                    f"-DORDELT_ESPTOOL_IMAGE={tree}/esptool/{exe}",
                    f"-DORDELT_ESPTOOL_VERSION={esptool_release.pinned()['version']}",
                    f"-DORDELT_ESPTOOL_LICENSE={tree}/esptool/LICENSE"])

                # A wrong digest ends the script before the tree is configured or built; the
                # command would otherwise go on to build it.
                wrong_tree = tree + "-wrong"
                esptool_release.write_pin(pin, platform, os.path.join(
                    self.served.name, "v5", esptool_release.pinned()["platforms"][platform][
                        "asset"]), sha256="f" * 64)
                refused = subprocess.run(command[:-2] + [wrong_tree], capture_output=True,
                                         text=True, timeout=SCRIPT_TIMEOUT_S)
                self.assertEqual(refused.returncode, 1, refused.stdout)
                self.assertIn("is not the pinned", refused.stderr)
                self.assertFalse(os.path.exists(wrong_tree), "the wrong digest left a tree")

    def test_the_packaging_scripts_read_files_from_where_they_were_started(self):
        path, _ = self.asset("windows-amd64")
        local = os.path.join(self.work.name, "downloads")
        os.mkdir(local)
        shutil.copy(path, local)
        esptool_release.write_pin(os.path.join(local, "pin.json"), "windows-amd64", path)
        tree = os.path.join(self.work.name, "tree")
        asset = os.path.join("downloads", os.path.basename(path))
        done = subprocess.run(
            [os.path.join(SOURCE_DIR, "scripts", "package-windows"), "--esptool-pin",
             "downloads/pin.json", "--esptool-asset", asset, "--prepare-only", tree],
            cwd=self.work.name, capture_output=True, text=True, timeout=SCRIPT_TIMEOUT_S)
        self.assertEqual(done.returncode, 0, done.stderr)
        with open(os.path.join(tree, "esptool", "esptool.exe"), "rb") as f:
            self.assertEqual(f.read(), self.stand_in)


if __name__ == "__main__":
    SOURCE_DIR, STAND_IN = sys.argv[1], sys.argv[2]
    unittest.main(argv=sys.argv[:1], verbosity=2)
