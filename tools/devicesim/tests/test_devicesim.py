"""The simulator's own tests: its command-line grammar, the per-chip
differences it reproduces, and when a board boots."""

import hashlib
import json
import os
import subprocess
import time
import sys
import tempfile
import unittest

from devicesim.chips import CHIPS

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
PORT = "SIM-TEST"
FLASH_SIZE = 4 * 1024 * 1024  # every simulated board's flash


CHIP_IDS = {"esp32": 0, "esp32s2": 2, "esp32s3": 9, "esp32c2": 12, "esp32c3": 5,
            "esp32c6": 13, "esp32h2": 16, "esp32p4": 18}


def image(size, seed=1, chip="esp32s3"):
    """An application-like image: magic, segment count, SPI mode, the chip id
    at bytes 12-13, then data."""
    body = bytearray((seed * 31 + i * 7) % 256 for i in range(size - 4))
    body[8:10] = CHIP_IDS[chip].to_bytes(2, "little")
    return bytes([0xE9, 4, 2, 0x20]) + bytes(body)


def partition_table(rows=None):
    """A table of (label, type, subtype, offset, size) rows; by default
    otadata at 0xe000 and the one app, ota_0, at 0x10000."""
    rows = rows or [("otadata", 1, 0x00, 0xE000, 0x2000), ("app0", 0, 0x10, 0x10000, 0x140000)]
    table = b"".join(b"\xaa\x50" + bytes([kind, subtype]) + offset.to_bytes(4, "little") +
                     size.to_bytes(4, "little") + label.encode().ljust(16, b"\0") + bytes(4)
                     for label, kind, subtype, offset, size in rows)
    return table + b"\xff" * (3072 - len(table))


class Sim(unittest.TestCase):
    chip = "esp32s3"

    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.addCleanup(self.tmp.cleanup)
        self.env = dict(os.environ, SKARVEL_SIM_DIR=os.path.join(self.tmp.name, "sim"),
                        PYTHONPATH=ROOT, NO_COLOR="1")
        self.control("create", "--port", PORT, "--chip", self.chip)
        self.key = self.write("key.bin", bytes(range(32)))

    def path(self, name):
        return os.path.join(self.tmp.name, name)

    def write(self, name, data):
        with open(self.path(name), "wb") as f:
            f.write(data)
        return self.path(name)

    def run_module(self, module, *args, stdin=subprocess.DEVNULL):
        result = subprocess.run([sys.executable, "-m", module, *args], env=self.env,
                                stdin=stdin, capture_output=True, timeout=60)
        # Decoded by hand: text mode would turn the progress lines' "\r" into "\n".
        result.stdout = result.stdout.decode("utf-8", "replace")
        result.stderr = result.stderr.decode("utf-8", "replace")
        return result

    def control(self, *args):
        result = self.run_module("devicesim", *args)
        self.assertIn(result.returncode, (0, 1), result.stderr)
        return result

    def tool(self, tool, *args, status=0):
        result = self.run_module(tool, *args)
        self.assertEqual(result.returncode, status,
                         f"{tool} {' '.join(args)}\n{result.stdout}\n{result.stderr}")
        return result

    def esptool(self, *args, status=0):
        return self.tool("esptool", "--chip", self.chip, "-p", PORT, *args, status=status)

    def espefuse(self, *args, status=0):
        return self.tool("espefuse", "--chip", self.chip, "-p", PORT, "--do-not-confirm", *args,
                         status=status)

    def burn_key(self, status=0):
        if self.chip == "esp32":
            return self.espefuse("burn-key", "flash_encryption", self.key, status=status)
        return self.espefuse("burn-key", "BLOCK_KEY0", self.key, "XTS_AES_128_KEY",
                             status=status)

    def crypt_cnt(self):
        return "FLASH_CRYPT_CNT" if self.chip == "esp32" else "SPI_BOOT_CRYPT_CNT"

    def enable_encryption(self):
        self.espefuse("burn-efuse", self.crypt_cnt(), "1")

    def firmware(self):
        boot_addr = {"esp32": 0x1000, "esp32s2": 0x1000, "esp32p4": 0x2000}.get(self.chip, 0)
        return [(boot_addr, self.write("boot.bin", image(8192, 2, self.chip))),
                (0x8000, self.write("part.bin", partition_table())),
                (0x10000, self.write("app.bin", image(70000, 3, self.chip)))]

    def flash(self, images, *options):
        args = []
        for address, path in images:
            args += [hex(address), path]
        return self.esptool("write-flash", *options, *args)

    def boots(self):
        result = self.control("boots", PORT)
        return result.returncode == 0, result.stdout.strip()

    def link(self):
        """What the board's chip runs and the link's counters (`show`)."""
        return json.loads(self.control("show", PORT, "--json").stdout)["link"]

    def run_steps(self, steps):
        """Runs each (tool, args...) step on the board, "control" for the
        simulator's own commands; every step must succeed."""
        for tool, *args in steps:
            if tool == "control":
                self.control(*args)
            else:
                self.tool(tool, "--chip", self.chip, "-p", PORT, *args)

    def measured_run(self, tool, *args, status=0):
        """One run after the counters are zeroed: its output and the link after it."""
        self.control("link-reset", PORT)
        result = self.tool(tool, "--chip", self.chip, "-p", PORT, *args, status=status)
        return result, self.link()

    def offline_copies(self, images, key):
        scheme = ["--flash-crypt-conf", "0xf"] if self.chip == "esp32" else ["--aes-xts"]
        copies = []
        for address, path in images:
            copy = path.replace(".bin", ".enc.bin")
            self.tool("espsecure", "encrypt-flash-data", "--keyfile", key, "--address",
                      hex(address), "--output", copy, *scheme, path)
            copies.append((address, copy))
        return copies

    def prepare_board(self, chip, steps, other_key=None):
        """A fresh board of `chip` taken through `steps` (a key burned,
        encryption switched on, firmware written one way or another); returns
        the plaintext images."""
        self.chip = chip
        self.control("create", "--port", PORT, "--chip", chip, "--replace")
        images = self.firmware()
        for step in steps:
            if step == "key":
                self.burn_key()
            elif step == "enable":
                self.enable_encryption()
            elif step == "counter-3":
                self.espefuse("burn-efuse", "SPI_BOOT_CRYPT_CNT", "3")
            elif step == "counter-max":  # release mode's counter: every bit set
                self.espefuse("burn-efuse", self.crypt_cnt(), "127" if chip == "esp32" else "7")
            elif step == "manual-off":  # encrypted download off, as in release mode
                self.espefuse("burn-efuse", "DISABLE_DL_ENCRYPT" if chip == "esp32" else
                              "DIS_DOWNLOAD_MANUAL_ENCRYPT", "1")
            elif step == "secure-download":
                self.espefuse("burn-efuse", "ENABLE_SECURITY_DOWNLOAD", "1")
            elif step == "plain":
                self.flash(images)
            elif step == "plain-no-app":
                self.flash(images[:2])
            elif step == "encrypt":
                self.flash(images, "--encrypt")
            elif step == "offline":
                self.flash(self.offline_copies(images, self.key), "--force", "--no-compress")
            elif step == "offline-other":
                self.flash(self.offline_copies(images, other_key), "--force", "--no-compress")
            elif step == "plain-forced":
                self.flash(images, "--force")
            else:
                raise AssertionError(f"unknown step {step}")
        return images


class Grammar(Sim):
    def test_command_lines(self):
        app = self.write("app.bin", image(4096))
        cases = [
            # (tool, args, status, text that must appear in stdout+stderr)
            ("esptool", ["--chip", "esp32s3", "-p", PORT, "chip-id"], 0, "has no chip ID"),
            ("esptool", ["-p", PORT, "chip-id"], 0, "Detecting chip type... ESP32-S3"),
            ("esptool", ["--chip", "esp32s3", "-p", PORT, "version"], 0, "5.3.1"),
            ("esptool", ["chip-id", "--chip", "esp32s3"], 2, "No such option: --chip"),
            ("esptool", ["--chip", "esp9999", "-p", PORT, "chip-id"], 2, "Invalid value"),
            ("esptool", ["--chip", "esp32s3", "-p", PORT, "erase-everything"], 2,
             "No such command"),
            ("esptool", ["--chip", "esp32s3", "-p", PORT, "--after", "sideways", "chip-id"], 2,
             "'sideways' is not one of"),
            ("esptool", ["--chip", "esp32s3", "-p", PORT, "--after", "no_reset", "chip-id"], 0,
             "Warning: Deprecated: Choice 'no_reset' for option '--after' is deprecated. "
             "Use 'no-reset' instead."),
            ("esptool", ["--chip", "esp32s3", "-p", PORT, "write_flash", "0x10000", app], 0,
             "Warning: Deprecated: Command 'write_flash' is deprecated. "
             "Use 'write-flash' instead."),
            ("esptool", ["--chip", "esp32s3", "-p", PORT, "write-flash", "0x10000"], 2,
             "Must be pairs"),
            ("esptool", ["--chip", "esp32s3", "-p", PORT, "write-flash", "0x10000",
                         self.path("missing.bin")], 2, "No such file or directory"),
            ("esptool", ["--chip", "esp32s3", "-p", PORT, "write-flash", "--compress",
                         "--no-compress", "0x10000", app], 2, "mutually exclusive"),
            ("esptool", ["--chip", "esp32s3", "-p", PORT, "write-flash", "--no_compress",
                         "0x10000", app], 2, "No such option: --no_compress"),
            ("espefuse", ["--chip", "esp32s3", "-p", PORT, "--do_not_confirm", "summary"], 2,
             "No such option: --do_not_confirm"),
            ("espefuse", ["--chip", "esp32s3", "-p", PORT, "burn-efuse", "DIS_DOWNLOAD_MODE",
                          "1", "--do-not-confirm"], 2, "No such option: --do-not-confirm"),
            ("espsecure", ["encrypt-flash-data", "--address", "0x0", "--output",
                           self.path("o.bin"), app], 2, "Missing option '--keyfile'"),
        ]
        for tool, args, status, text in cases:
            with self.subTest(tool=tool, args=args):
                result = self.run_module(tool, *args)
                self.assertEqual(result.returncode, status, result.stdout + result.stderr)
                self.assertIn(text, result.stdout + result.stderr)

    def test_after_write_flash_dash_p_means_no_progress(self):
        app = self.write("app.bin", image(70000))
        quiet = self.esptool("write-flash", "-p", "0x10000", app)
        self.assertNotIn("Writing at", quiet.stdout)
        loud = self.esptool("write-flash", "0x10000", app)
        self.assertIn("\rWriting at 0x00010000 [", loud.stdout)

    def test_missing_and_busy_ports_fail_like_real_ports(self):
        for port, errno in (("/dev/ttyNOPE", "[Errno 2]"), (PORT, "[Errno 16]")):
            with self.subTest(port=port):
                if port == PORT:
                    self.control("fault", PORT, "busy")
                result = self.run_module("esptool", "--chip", "esp32s3", "-p", port, "chip-id")
                self.assertEqual(result.returncode, 2)
                self.assertEqual(result.stdout.splitlines()[-1], f"Serial port {port}:")
                lines = result.stderr.splitlines()
                self.assertEqual(lines[0], "")
                self.assertEqual(lines[1], f"A fatal error occurred: Could not open {port}, the "
                                           "port is busy or doesn't exist.")
                self.assertIn(errno, lines[2])
                self.assertEqual(lines[-1], "Hint: Check if the port is correct and ESP connected")

    def test_a_board_in_use_by_another_run_is_busy(self):
        self.control("fault", PORT, "hang")
        holder = subprocess.Popen([sys.executable, "-m", "esptool", "-p", PORT, "chip-id"],
                                  env=self.env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                  stderr=subprocess.DEVNULL)
        try:
            # Once it has connected it holds the port, and never answers.
            while b"Connecting" not in holder.stdout.readline():
                pass
            result = self.run_module("esptool", "-p", PORT, "chip-id")
            self.assertEqual(result.returncode, 2)
            self.assertIn("[Errno 16]", result.stderr)
        finally:
            holder.kill()
            holder.wait()
        self.control("fault", PORT, "none")
        self.esptool("chip-id")

    def test_noisy_faults(self):
        self.control("fault", PORT, "flood", "--lines", "500")
        result = self.esptool("chip-id")
        self.assertEqual(result.stdout.count("Flood line"), 500)
        self.control("fault", PORT, "garbage")
        raw = subprocess.run([sys.executable, "-m", "esptool", "-p", PORT, "chip-id"],
                             env=self.env, capture_output=True, timeout=60)
        self.assertEqual(raw.returncode, 0)
        self.assertIn(b"\xff\xfe", raw.stdout)

    def test_runs_are_recorded_with_their_exact_arguments(self):
        self.esptool("--after", "no-reset", "get-security-info")
        self.run_module("esptool", "-p", PORT, "bogus-command")
        history = [line for line in self.control("history", PORT).stdout.splitlines()]
        self.assertEqual(history, [
            '["esptool", "--chip", "esp32s3", "-p", "SIM-TEST", "--after", "no-reset", '
            '"get-security-info"]',
            '["esptool", "-p", "SIM-TEST", "bogus-command"]',
        ])

    def test_every_tool_says_it_is_a_simulator(self):
        for tool in ("esptool", "espefuse", "espsecure"):
            result = self.run_module(tool, "-p", PORT, "version")
            self.assertIn("simulated board, not real hardware", result.stdout)


class PerChip(Sim):
    def test_wrong_chip_argument(self):
        result = self.tool("esptool", "--chip", "esp32s2", "-p", PORT, "chip-id", status=2)
        self.assertIn("A fatal error occurred: This chip is ESP32-S3, not ESP32-S2. Wrong chip "
                      "argument?", result.stderr)

    def test_jtag_and_download_efuse_names(self):
        cases = [
            ("esp32", "JTAG_DISABLE", 0), ("esp32", "HARD_DIS_JTAG", 2),
            ("esp32", "UART_DOWNLOAD_DIS", 0), ("esp32", "DIS_DOWNLOAD_MODE", 2),
            ("esp32s2", "HARD_DIS_JTAG", 0), ("esp32s2", "DIS_PAD_JTAG", 2),
            ("esp32s3", "HARD_DIS_JTAG", 0), ("esp32s3", "DIS_PAD_JTAG", 0),
            ("esp32c2", "DIS_PAD_JTAG", 0), ("esp32c3", "HARD_DIS_JTAG", 2),
            ("esp32c6", "HARD_DIS_JTAG", 2), ("esp32h2", "DIS_PAD_JTAG", 0),
            ("esp32p4", "DIS_DOWNLOAD_MODE", 0), ("esp32p4", "HARD_DIS_JTAG", 2),
        ]
        for chip, name, status in cases:
            with self.subTest(chip=chip, name=name):
                port = f"{PORT}-{chip}-{name}"
                self.control("create", "--port", port, "--chip", chip)
                result = self.tool("espefuse", "--chip", chip, "-p", port, "--do-not-confirm",
                                   "burn-efuse", name, "1", status=status)
                if status:
                    self.assertIn(f"Invalid eFuse name '{name}'", result.stderr)

    def test_key_size_and_reburn_are_refused(self):
        short = self.write("short.bin", bytes(16))
        result = self.espefuse("burn-key", "BLOCK_KEY0", short, "XTS_AES_128_KEY", status=2)
        self.assertIn("Incorrect key file size 16. Key file must be 32 bytes (256 bits)",
                      result.stderr)
        self.burn_key()
        result = self.burn_key(status=2)
        self.assertIn("A fatal error occurred: \tBLOCK_KEY0 is read-protected.", result.stderr)

    def test_encrypted_write_needs_a_programmed_key(self):
        app = self.write("app.bin", image(4096))
        result = self.esptool("write-flash", "--encrypt", "0x10000", app, status=2)
        self.assertIn("Flash encryption key is not programmed.", result.stdout)
        self.assertIn("Can't perform encrypted flash write", result.stderr)

    def test_security_info_per_chip(self):
        cases = [
            ("esp32s3", 0, ["  BLOCK_KEY0 - XTS_AES_128_KEY", "Flash Encryption: Enabled"]),
            ("esp32c2", 0, ["Flash Encryption: Enabled"]),
            ("esp32", 2, ["Failed to get security info (result was FF00: Command not "
                          "implemented)"]),
        ]
        for chip, status, texts in cases:
            with self.subTest(chip=chip):
                self.chip = chip
                self.control("create", "--port", PORT, "--chip", chip, "--replace")
                self.burn_key()
                self.enable_encryption()
                result = self.esptool("--after", "no-reset", "get-security-info", status=status)
                for text in texts:
                    self.assertIn(text, result.stdout + result.stderr)
                if chip == "esp32c2":
                    self.assertNotIn("Key Purposes", result.stdout)
                    self.assertNotIn("XTS_AES_128", result.stdout)

    def test_write_protect_groups(self):
        # (chip, name given, every eFuse of its write-disable bit as espefuse
        #  lists them, one of them burned afterwards, an eFuse outside the group)
        cases = [
            ("esp32", "DIS_CACHE", ["MAC", "DIS_CACHE"], "DIS_CACHE", "JTAG_DISABLE"),
            ("esp32", "UART_DOWNLOAD_DIS", ["FLASH_CRYPT_CNT", "UART_DOWNLOAD_DIS"],
             "FLASH_CRYPT_CNT", "FLASH_CRYPT_CONFIG"),
            ("esp32", "DISABLE_DL_CACHE", ["CONSOLE_DEBUG_DISABLE", "DISABLE_DL_ENCRYPT",
                                           "DISABLE_DL_DECRYPT", "DISABLE_DL_CACHE"],
             "DISABLE_DL_ENCRYPT", "JTAG_DISABLE"),
            ("esp32s2", "DIS_ICACHE", ["DIS_ICACHE", "DIS_DOWNLOAD_ICACHE", "DIS_DOWNLOAD_DCACHE",
                                       "DIS_BOOT_REMAP", "HARD_DIS_JTAG",
                                       "DIS_DOWNLOAD_MANUAL_ENCRYPT"],
             "HARD_DIS_JTAG", "DIS_LEGACY_SPI_BOOT"),
            # An alias names its eFuse, and the eFuse is listed by its own name.
            ("esp32s3", "HARD_DIS_JTAG", ["DIS_ICACHE", "DIS_DOWNLOAD_ICACHE",
                                          "DIS_DOWNLOAD_DCACHE", "DIS_PAD_JTAG",
                                          "DIS_DOWNLOAD_MANUAL_ENCRYPT", "DIS_USB_JTAG",
                                          "DIS_USB_SERIAL_JTAG"],
             "DIS_USB_SERIAL_JTAG", "SPI_BOOT_CRYPT_CNT"),
            ("esp32c2", "SPI_BOOT_CRYPT_CNT", ["DIS_DOWNLOAD_MANUAL_ENCRYPT", "SPI_BOOT_CRYPT_CNT",
                                               "XTS_KEY_LENGTH_256", "SECURE_BOOT_EN"],
             "XTS_KEY_LENGTH_256", "DIS_PAD_JTAG"),
            ("esp32c2", "DIS_DOWNLOAD_ICACHE", ["DIS_PAD_JTAG", "DIS_DOWNLOAD_ICACHE"],
             "DIS_PAD_JTAG", "DIS_DIRECT_BOOT"),
            ("esp32c3", "DIS_ICACHE", ["DIS_ICACHE", "DIS_USB_JTAG", "DIS_DOWNLOAD_ICACHE",
                                       "DIS_USB_SERIAL_JTAG", "DIS_PAD_JTAG",
                                       "DIS_DOWNLOAD_MANUAL_ENCRYPT"],
             "DIS_DOWNLOAD_MANUAL_ENCRYPT", "SPI_BOOT_CRYPT_CNT"),
            ("esp32c6", "ENABLE_SECURITY_DOWNLOAD", ["DIS_DOWNLOAD_MODE", "DIS_DIRECT_BOOT",
                                                     "ENABLE_SECURITY_DOWNLOAD"],
             "DIS_DOWNLOAD_MODE", "SPI_DOWNLOAD_MSPI_DIS"),
            ("esp32h2", "DIS_ICACHE", ["DIS_ICACHE", "DIS_USB_JTAG", "SPI_DOWNLOAD_MSPI_DIS",
                                       "DIS_PAD_JTAG", "DIS_DOWNLOAD_MANUAL_ENCRYPT"],
             "SPI_DOWNLOAD_MSPI_DIS", "XTS_DPA_PSEUDO_LEVEL"),
            ("esp32h2", "XTS_DPA_PSEUDO_LEVEL", ["XTS_DPA_PSEUDO_LEVEL"], "XTS_DPA_PSEUDO_LEVEL",
             "DIS_ICACHE"),
            ("esp32p4", "DIS_PAD_JTAG", ["DIS_USB_JTAG", "SPI_DOWNLOAD_MSPI_DIS", "DIS_PAD_JTAG",
                                         "DIS_DOWNLOAD_MANUAL_ENCRYPT"],
             "SPI_DOWNLOAD_MSPI_DIS", "DIS_DIRECT_BOOT"),
        ]
        for chip, name, group, burned, outsider in cases:
            with self.subTest(chip=chip, name=name):
                self.chip = chip
                self.control("create", "--port", PORT, "--chip", chip, "--replace")
                out = self.espefuse("write-protect-efuse", name).stdout
                plural = "s" if len(group) > 1 else ""
                self.assertIn(f"Permanently write-disabling eFuse{plural} {', '.join(group)}\n",
                              out)
                self.assertTrue(out.endswith("Checking eFuses...\nSuccessful.\n"), out)
                json_path = self.path("wp.json")
                self.espefuse("summary", *group, outsider, "--format", "json", "--file",
                              json_path)
                with open(json_path, encoding="utf-8") as f:
                    entries = json.load(f)
                self.assertEqual({n: entries[n]["writeable"] for n in group + [outsider]},
                                 {**{n: False for n in group}, outsider: True})
                text = self.espefuse("summary", *group, outsider).stdout.splitlines()
                for member in group:
                    line = next(l for l in text if l.startswith(member + " ("))
                    self.assertRegex(line, r" R/-( |$)", member)
                shown = json.loads(self.control("show", PORT, "--json").stdout)
                self.assertEqual(sorted(shown["write_protected"]), sorted(group))
                # Every eFuse of the bit is locked, whichever was named.
                result = self.espefuse("burn-efuse", burned, "1", status=2)
                self.assertIn(f"A fatal error occurred: \t{burned} is write-protected. Burn is "
                              "not possible.", result.stderr)
                self.assertEqual(json.loads(self.control("show", PORT, "--json").stdout)
                                 ["efuses"][burned], 0)

    def test_summary_per_chip(self):
        cases = [
            ("esp32s3", ["KEY_PURPOSE_0 (BLOCK0)", "= XTS_AES_128_KEY R/- (0x4)",
                         "BLOCK_KEY0 (BLOCK4)", "  Purpose: XTS_AES_128_KEY", "-/- "], True),
            ("esp32c2", ["XTS_KEY_LENGTH_256 (BLOCK0)", "= 256 bits key R/W (0b1)",
                         "BLOCK_KEY0 (BLOCK3)", "?? ?? ?? ?? -/- "], False),
            ("esp32", ["FLASH_CRYPT_CNT (BLOCK0)", "= 1 R/W (0b0000001)",
                       "FLASH_CRYPT_CONFIG (BLOCK0)", "= 15 R/W (0xf)", "BLOCK1 (BLOCK1)",
                       "?? ?? ?? -/- "], False),
        ]
        for chip, texts, has_marker in cases:
            with self.subTest(chip=chip):
                self.chip = chip
                self.control("create", "--port", PORT, "--chip", chip, "--replace")
                self.burn_key()
                self.enable_encryption()
                if chip == "esp32":
                    self.espefuse("burn-efuse", "FLASH_CRYPT_CONFIG", "15")
                out = self.espefuse("summary").stdout
                for text in texts:
                    self.assertIn(text, out)
                self.assertEqual("XTS_AES_128" in out, has_marker)
                self.assertNotIn("Flash Encryption: Enabled", out)

    def test_disabled_download_mode_refuses_every_later_connect(self):
        self.espefuse("burn-efuse", "DIS_DOWNLOAD_MODE", "1")
        for tool, args in (("esptool", ["chip-id"]), ("espefuse", ["summary"])):
            with self.subTest(tool=tool):
                result = self.tool(tool, "--chip", "esp32s3", "-p", PORT, *args, status=2)
                self.assertIn("A fatal error occurred: Failed to connect to ESP32-S3: No serial "
                              "data received.", result.stderr)

    def test_burns_ask_unless_told_not_to(self):
        result = self.tool("espefuse", "--chip", "esp32s3", "-p", PORT, "burn-efuse",
                           "SPI_BOOT_CRYPT_CNT", "1", status=0)
        self.assertIn("Aborting.", result.stdout)
        self.assertIn('"flash_encryption_enabled": false',
                      self.control("show", PORT, "--json").stdout)

    def test_offline_encryption_rules(self):
        odd = self.write("odd.bin", image(4100))
        out = self.path("odd.enc.bin")
        result = self.tool("espsecure", "encrypt-flash-data", "--keyfile", self.key, "--address",
                           "0x10000", "--output", out, "--aes-xts", odd, status=2)
        self.assertIn("Input data length (4100) must be a multiple of 16.", result.stderr)
        self.assertFalse(os.path.exists(out))
        result = self.tool("espsecure", "encrypt-flash-data", "--keyfile", self.key, "--address",
                           "0x10000", "--output", out, "--flash-crypt-conf", "0xf", odd)
        self.assertIn("Note: Padding with 12 bytes of random data", result.stdout)
        self.assertEqual(os.path.getsize(out), 4112)
        self.tool("espsecure", "encrypt-flash-data", "--keyfile", self.key, "--address", "0x8",
                  "--output", out, "--aes-xts", self.write("ok.bin", image(4096)), status=2)
        twin = self.write("twin.bin", bytes(16) * 2)
        result = self.tool("espsecure", "encrypt-flash-data", "--keyfile", twin, "--address",
                           "0x0", "--output", out, "--aes-xts", self.path("ok.bin"), status=1)
        self.assertIn("ValueError: In XTS mode duplicated keys are not allowed", result.stderr)

    def test_encrypt_then_decrypt_gives_the_input_back(self):
        data = image(8192)
        plain = self.write("plain.bin", data)
        for scheme in (["--aes-xts"], ["--flash-crypt-conf", "0xf"]):
            with self.subTest(scheme=scheme):
                self.tool("espsecure", "encrypt-flash-data", "-k", self.key, "-a", "0x10000",
                          "-o", self.path("e.bin"), *scheme, plain)
                self.tool("espsecure", "decrypt-flash-data", "-k", self.key, "-a", "0x10000",
                          "-o", self.path("d.bin"), *scheme, self.path("e.bin"))
                with open(self.path("e.bin"), "rb") as f:
                    self.assertNotEqual(f.read(), data)
                with open(self.path("d.bin"), "rb") as f:
                    self.assertEqual(f.read(), data)


    def test_secure_download_mode_runs_without_a_stub(self):
        # (chip, baud changes in two runs at 460800, the baud the ROM stays
        #  at, exit status of a run without a SYNC at 460800 afterwards)
        cases = [("esp32s3", 2, 460800, 0), ("esp32c2", 0, 115200, 2)]
        kept = "Warning: Baud rate change is not supported in secure download mode. " \
               "Keeping 115200 baud."
        for chip, changes, rom_baud, reuse_status in cases:
            with self.subTest(chip=chip):
                self.chip = chip
                self.control("create", "--port", PORT, "--chip", chip, "--replace")
                self.control("set-efuse", PORT, "ENABLE_SECURITY_DOWNLOAD", "1")
                self.control("link-reset", PORT)
                # Every run resets and syncs: no stub is left to find.
                for _ in range(2):
                    out = self.esptool("-b", "460800", "get-security-info").stdout
                    self.assertNotIn("Stub flasher running", out)
                    self.assertEqual(kept in out, chip == "esp32c2")
                link = self.link()
                self.assertEqual({k: link[k] for k in ("resets", "syncs", "stub_uploads",
                                                       "baud_changes", "app_starts")},
                                 {"resets": 2, "syncs": 2, "stub_uploads": 0,
                                  "baud_changes": changes, "app_starts": 2})
                # no-reset-stub leaves the ROM, in download mode, at its baud.
                result, link = self.measured_run("esptool", "-b", "460800", "--after",
                                                 "no-reset-stub", "get-security-info")
                self.assertIn("Staying in flasher stub.", result.stdout)
                self.assertEqual((link["running"], link["baud"], link["stub_uploads"]),
                                 ("rom", rom_baud, 0))
                result, link = self.measured_run("esptool", "-b", "460800", "--before",
                                                 "no-reset-no-sync", "get-security-info",
                                                 status=reuse_status)
                self.assertEqual((link["resets"], link["syncs"], link["stub_uploads"]),
                                 (0, 0, 0))
                # espefuse refuses to read eFuses, after its reset and SYNC.
                result, link = self.measured_run("espefuse", "summary", status=2)
                self.assertIn("Secure Download Mode is enabled.", result.stderr)
                self.assertEqual((link["resets"], link["syncs"], link["running"]), (1, 1, "rom"))

    def test_after_modes_leave_the_chip_running(self):
        closed = "serial.serialutil.PortNotOpenError: Attempting to use a port that is not open"
        # (name, chip, tool and arguments, exit status, texts in stdout+stderr,
        #  what runs afterwards and at which baud)
        cases = [
            ("hard reset", "esptool", "esp32s3", ["-b", "460800", "chip-id"], 0,
             ["Hard resetting via RTS pin..."], ("app", None)),
            ("no reset: the stub back to the ROM", "esptool", "esp32s3",
             ["-b", "460800", "--after", "no-reset", "chip-id"], 0,
             ["Staying in bootloader."], ("rom", None)),
            ("no reset on the ROM: it keeps its baud", "esptool", "esp32s3",
             ["-b", "460800", "--no-stub", "--after", "no-reset", "chip-id"], 0,
             ["Changing baud rate to 460800..."], ("rom", 460800)),
            ("the stub stays", "esptool", "esp32s3",
             ["-b", "460800", "--after", "no-reset-stub", "chip-id"], 0,
             ["Staying in flasher stub."], ("stub", 460800)),
            ("a soft reset of the stub", "esptool", "esp32s3", ["--after", "soft-reset",
                                                                "chip-id"], 2,
             ["Soft resetting...", "A fatal error occurred: Soft resetting is currently only "
              "supported on ESP8266"], ("stub", 115200)),
            ("a soft reset of the ROM", "esptool", "esp32s3",
             ["--no-stub", "--after", "soft-reset", "chip-id"], 0, ["Soft resetting..."],
             ("app", None)),
            ("a watchdog reset", "esptool", "esp32s3", ["--after", "watchdog-reset", "chip-id"],
             0, ["Hard resetting with a watchdog..."], ("app", None)),
            ("no watchdog reset on the ESP32", "esptool", "esp32",
             ["--after", "watchdog-reset", "chip-id"], 0,
             ["Note: Watchdog hard reset is not supported on ESP32, attempting classic hard "
              "reset instead.\nHard resetting via RTS pin..."], ("app", None)),
            ("the ROM has no chip erase", "esptool", "esp32s3", ["--no-stub", "erase-flash"], 2,
             ["A fatal error occurred: ESP32-S3 ROM does not support function erase_flash."],
             ("rom", 115200)),
            ("espefuse leaves the ROM", "espefuse", "esp32s3", ["summary", "MAC"], 0, [],
             ("rom", 115200)),
            ("espefuse's hard reset", "espefuse", "esp32s3",
             ["--after", "hard-reset", "summary", "MAC"], 0, ["Hard resetting via RTS pin..."],
             ("app", None)),
            ("espefuse's soft reset on the closed port", "espefuse", "esp32s3",
             ["--after", "soft-reset", "summary", "MAC"], 1, ["Soft resetting...", closed],
             ("rom", 115200)),
            ("espefuse's watchdog reset on the closed port", "espefuse", "esp32c3",
             ["--after", "watchdog-reset", "summary", "MAC"], 1,
             ["Hard resetting with a watchdog...", closed], ("rom", 115200)),
            ("espefuse on the C2: a hard reset instead", "espefuse", "esp32c2",
             ["--after", "watchdog-reset", "summary", "MAC"], 0,
             ["Note: Watchdog hard reset is not supported on ESP32-C2"], ("app", None)),
        ]
        for name, tool, chip, args, status, texts, running in cases:
            with self.subTest(name):
                self.chip = chip
                self.control("create", "--port", PORT, "--chip", chip, "--replace")
                result, link = self.measured_run(tool, *args, status=status)
                for text in texts:
                    self.assertIn(text, result.stdout + result.stderr)
                self.assertEqual((link["running"], link["baud"]), running)


class Boot(Sim):
    def test_truth_table(self):
        other_key = self.write("other.bin", bytes(range(100, 132)))
        # (name, chip, steps, boots, reason fragment)
        cases = [
            ("fresh board", "esp32s3", [], False, "no valid bootloader at 0x0"),
            ("plaintext, encryption off", "esp32s3", ["plain"], True, "plaintext"),
            ("plaintext, encryption on", "esp32s3", ["key", "plain", "enable"], False,
             "after decryption"),
            ("on-chip encrypted, encryption on", "esp32s3", ["key", "enable", "encrypt"], True,
             "decrypt with the eFuse key"),
            ("on-chip encrypted, encryption off", "esp32s3", ["key", "encrypt"], False,
             "no valid bootloader"),
            ("offline copies, same key", "esp32s3", ["key", "enable", "offline"], True,
             "decrypt"),
            ("offline copies, other key", "esp32s3", ["key", "enable", "offline-other"], False,
             "after decryption"),
            ("encryption on without a key", "esp32s3", ["plain", "enable"], False,
             "no flash encryption key"),
            ("application missing", "esp32s3", ["plain-no-app"], False, "application at 0x10000"),
            ("P4 bootloader at 0x2000", "esp32p4", ["key", "enable", "encrypt"], True, "decrypt"),
            ("classic ESP32, offline copies", "esp32", ["key", "enable", "offline"], True,
             "decrypt"),
            ("C2, on-chip encrypted", "esp32c2", ["key", "enable", "encrypt"], True, "decrypt"),
            # Release mode: the counter at its maximum, encrypted download off;
            # only images encrypted with the board's key, written with --force.
            ("release mode, offline copies", "esp32s3",
             ["key", "counter-max", "manual-off", "offline"], True, "decrypt"),
            ("release mode, plaintext forced over it", "esp32s3",
             ["key", "counter-max", "encrypt", "manual-off", "plain-forced"], False,
             "after decryption"),
            ("release mode and Secure Download Mode, offline copies", "esp32c3",
             ["key", "counter-max", "manual-off", "secure-download", "offline"], True, "decrypt"),
            ("classic ESP32 release mode, offline copies", "esp32",
             ["key", "counter-max", "manual-off", "offline"], True, "decrypt"),
            ("classic ESP32 release mode, plaintext forced over it", "esp32",
             ["key", "counter-max", "manual-off", "offline", "plain-forced"], False,
             "after decryption"),
        ]
        for name, chip, steps, boots, reason in cases:
            with self.subTest(name):
                self.prepare_board(chip, steps, other_key)
                ok, why = self.boots()
                self.assertEqual(ok, boots, why)
                self.assertIn(reason, why)

    def test_on_chip_and_offline_encryption_write_the_same_bytes(self):
        self.burn_key()
        app = self.write("app.bin", image(4096))
        self.esptool("write-flash", "--encrypt", "0x10000", app)
        self.control("read-flash", PORT, "--address", "0x10000", "--size", "4096", "--output",
                     self.path("onchip.bin"))
        self.tool("espsecure", "encrypt-flash-data", "-k", self.key, "-a", "0x10000", "-o",
                  self.path("offline.bin"), "--aes-xts", app)
        with open(self.path("onchip.bin"), "rb") as a, open(self.path("offline.bin"), "rb") as b:
            self.assertEqual(a.read(), b.read())

    def test_the_sample_firmware_boots(self):
        folder = self.path("sample")
        self.control("sample-firmware", "--output", folder)
        names = ["Sketch.ino.bootloader.bin", "Sketch.ino.partitions.bin", "boot_app0.bin",
                 "Sketch.ino.bin"]
        addresses = [0x0, 0x8000, 0xE000, 0x10000]
        self.flash([(a, os.path.join(folder, n)) for a, n in zip(addresses, names)])
        self.assertTrue(self.boots()[0])

    def test_the_bootloader_starts_the_tables_first_app(self):
        moved = [("nvs", 1, 0x02, 0x9000, 0x9000), ("otadata", 1, 0x00, 0x12000, 0x2000),
                 ("app0", 0, 0x10, 0x20000, 0x180000)]
        # Both kinds of app: without OTA data the factory one boots.
        factory_and_ota = [("app0", 0, 0x10, 0x20000, 0x100000),
                           ("factory", 0, 0x00, 0x10000, 0x10000)]
        only_ota_1 = [("app1", 0, 0x11, 0x10000, 0x100000)]
        # (name, table rows, where the app is written, boots, reason fragment)
        cases = [
            ("app where the table puts it", moved, 0x20000, True, "plaintext"),
            ("app at 0x10000, the table's at 0x20000", moved, 0x10000, False,
             "no valid application at 0x20000"),
            ("no OTA data: the factory app", factory_and_ota, 0x10000, True, "plaintext"),
            ("no OTA data: not ota_0", factory_and_ota, 0x20000, False,
             "no valid application at 0x10000"),
            ("no factory or ota_0", only_ota_1, 0x10000, False, "no factory or ota_0"),
        ]
        for name, rows, app_address, boots, reason in cases:
            with self.subTest(name):
                self.control("create", "--port", PORT, "--chip", self.chip, "--replace")
                images = self.firmware()
                self.flash([images[0], (0x8000, self.write("t.bin", partition_table(rows))),
                            (app_address, images[2][1])])
                ok, why = self.boots()
                self.assertEqual(ok, boots, why)
                self.assertIn(reason, why)

    def test_ota_data_selects_ota_0_over_the_factory_app(self):
        rows = [("otadata", 1, 0x00, 0xD000, 0x2000), ("factory", 0, 0x00, 0x10000, 0x100000),
                ("ota_0", 0, 0x10, 0x110000, 0x100000)]
        images = self.firmware()
        otadata = self.write("ota.bin", b"\x01\x00\x00\x00" + b"\xff" * 8188)
        self.flash([images[0], (0x8000, self.write("t.bin", partition_table(rows))),
                    (0x10000, images[2][1])])
        self.assertTrue(self.boots()[0])  # erased OTA data: the factory app
        self.flash([(0xD000, otadata)])
        ok, why = self.boots()
        self.assertFalse(ok)
        self.assertIn("no valid application at 0x110000", why)
        self.flash([(0x110000, images[2][1])])
        self.assertTrue(self.boots()[0])

    def test_a_write_inside_nvs_is_reported(self):
        rows = [("nvs", 1, 0x02, 0x9000, 0x9000), ("otadata", 1, 0x00, 0x12000, 0x2000),
                ("app0", 0, 0x10, 0x20000, 0x180000)]
        images = self.firmware()
        table = (0x8000, self.write("t.bin", partition_table(rows)))
        otadata = self.write("ota.bin", b"\x01\x00\x00\x00" + b"\xff" * 8188)

        def board():
            return json.loads(self.control("show", PORT, "--json").stdout)

        # Where the table puts them: nothing is reported.
        self.flash([images[0], table, (0x12000, otadata), (0x20000, images[2][1])])
        self.assertEqual(board()["nvs_damage"], [])
        # boot_app0.bin at the usual 0xe000 lands inside nvs: reported, and
        # the firmware's start says what it lost; it still boots.
        self.flash([(0xE000, otadata)])
        self.assertEqual(board()["nvs_damage"],
                         [{"partition": "nvs", "offset": "0x9000", "write": "0xe000"}])
        self.assertTrue(self.boots()[0])
        log = self.control("boots", PORT, "--log").stdout
        self.assertIn("does not read as NVS (written over at 0xe000)", log)
        # An erase leaves an empty NVS, which the firmware starts afresh.
        self.esptool("erase-flash")
        self.assertEqual(board()["nvs_damage"], [])

    def test_a_write_that_dies_leaves_a_partial_image(self):
        images = self.firmware()
        self.flash(images)
        self.assertTrue(self.boots()[0])
        self.control("fault", PORT, "die-mid-write")
        result = self.esptool("write-flash", hex(images[2][0]), images[2][1], status=2)
        self.assertIn("Serial data stream stopped", result.stderr)
        # The same image as before, cut short: the board does not boot
        # until it is written whole again.
        boots, why = self.boots()
        self.assertFalse(boots)
        self.assertIn(f"the image at {images[2][0]:#x} was cut short", why)
        self.control("fault", PORT, "none")
        self.esptool("write-flash", hex(images[2][0]), images[2][1])
        self.assertTrue(self.boots()[0])


class Faults(Sim):
    """The eFuse JSON summary, burns stopped at a named step, states made
    directly, the preconditions of encrypted writes and verify-flash."""

    def summary_json(self, *names):
        out = self.path("summary.json")
        self.espefuse("summary", *names, "--format", "json", "--file", out)
        with open(out, encoding="utf-8") as f:
            return json.load(f)

    def board(self):
        return json.loads(self.control("show", PORT, "--json").stdout)

    def test_json_summary_per_chip(self):
        # (chip, names, expected {name: {field: value}} after the key burn and enable)
        cases = [
            ("esp32s3", ["SPI_BOOT_CRYPT_CNT", "KEY_PURPOSE_0", "RD_DIS", "BLOCK_KEY0"],
             {"SPI_BOOT_CRYPT_CNT": {"value": "Enable", "raw_value": "0x1", "bit_len": 3},
              "KEY_PURPOSE_0": {"value": "XTS_AES_128_KEY", "raw_value": "0x4"},
              "RD_DIS": {"raw_value": "0x1"},
              "BLOCK_KEY0": {"readable": False, "writeable": False}}),
            ("esp32c2", ["XTS_KEY_LENGTH_256", "RD_DIS", "BLOCK_KEY0"],
             {"XTS_KEY_LENGTH_256": {"value": "256 bits key"}, "RD_DIS": {"raw_value": "0x3"},
              "BLOCK_KEY0": {"readable": False}}),
            ("esp32", ["FLASH_CRYPT_CNT", "FLASH_CRYPT_CONFIG", "RD_DIS", "UART_DOWNLOAD_DIS",
                       "BLOCK1"],
             {"FLASH_CRYPT_CNT": {"value": 1}, "FLASH_CRYPT_CONFIG": {"value": 15},
              "RD_DIS": {"raw_value": "0x1"}, "UART_DOWNLOAD_DIS": {"value": False},
              "BLOCK1": {"readable": False}}),
        ]
        for chip, names, expected in cases:
            with self.subTest(chip=chip):
                self.chip = chip
                self.control("create", "--port", PORT, "--chip", chip, "--replace")
                before = self.summary_json(*names)
                self.assertTrue(before[names[-1]]["readable"])
                self.burn_key()
                self.enable_encryption()
                if chip == "esp32":
                    self.espefuse("burn-efuse", "FLASH_CRYPT_CONFIG", "15")
                entries = self.summary_json(*names)
                self.assertEqual(sorted(entries), sorted(names))
                for name, fields in expected.items():
                    for field, value in fields.items():
                        self.assertEqual(entries[name][field], value, (name, field))
                self.assertTrue(set(entries[names[-1]]["value"].split()) == {"??"})

    def test_json_summary_arguments(self):
        out = self.path("s.json")
        result = self.espefuse("summary", "--format", "json", "--file", out, "RD_DIS", status=2)
        self.assertIn("unexpected extra argument (RD_DIS)", result.stderr)

    def test_summary_matches_own_names_only_and_burns_take_aliases(self):
        # On the S3, HARD_DIS_JTAG is another name of DIS_PAD_JTAG: the
        # summary leaves it out without a word, in its JSON and its text, as
        # it does a name the chip does not have; burn-efuse takes it.
        self.assertEqual(self.summary_json("HARD_DIS_JTAG", "NO_SUCH_FUSE"), {})
        self.assertEqual(sorted(self.summary_json("DIS_PAD_JTAG", "HARD_DIS_JTAG")),
                         ["DIS_PAD_JTAG"])
        text = self.espefuse("summary", "HARD_DIS_JTAG").stdout
        self.assertNotIn("JTAG", text.split('=== Run "summary" command ===')[1])
        self.assertIn("DIS_PAD_JTAG (BLOCK0)", self.espefuse("summary", "DIS_PAD_JTAG").stdout)
        self.espefuse("burn-efuse", "HARD_DIS_JTAG", "1")
        self.assertIs(self.summary_json("DIS_PAD_JTAG")["DIS_PAD_JTAG"]["value"], True)
        # A name the chip does not have is refused by a burn.
        result = self.espefuse("burn-efuse", "DIS_LEGACY_SPI_BOOT_X", "1", status=2)
        self.assertIn("Invalid eFuse name", result.stderr)

    def test_the_chips_names_are_the_measured_ones(self):
        # Every own name the facts list per chip, none that they say a chip
        # lacks, no alias as an own name; eFuses modelled beyond the facts
        # are listed in the README.
        with open(os.path.join(ROOT, "..", "..", "tests", "fixtures", "efuse_names",
                               "names.json"), encoding="utf-8") as f:
            facts = json.load(f)["chips"]
        beyond = {"SECURE_BOOT_EN", "ABS_DONE_0"}
        for chip_id, chip in CHIPS.items():
            with self.subTest(chip=chip_id):
                own = {"MAC"} | {fuse.name for fuse in chip.efuses}
                self.assertEqual(own - beyond, set(facts[chip_id]["own"]))
                aliases = {alias: fuse.name for fuse in chip.efuses for alias in fuse.aliases}
                self.assertEqual(aliases, facts[chip_id]["aliases"])

    def test_a_tool_set_before_5_3_writes_no_raw_value_and_takes_no_espefuse_after(self):
        for version, raw, after_status in (("5.1.0", False, 2), ("5.3.1", True, 0)):
            with self.subTest(version=version):
                self.env["SKARVEL_SIM_TOOL_VERSION"] = version
                self.burn_key()
                self.enable_encryption()
                entries = self.summary_json("SPI_BOOT_CRYPT_CNT", "RD_DIS", "MAC")
                self.assertEqual(entries["SPI_BOOT_CRYPT_CNT"]["value"], "Enable")
                for entry in entries.values():
                    self.assertEqual("raw_value" in entry, raw, entry)
                self.assertIn(f"espefuse v{version}", self.espefuse("summary", "MAC").stdout)
                self.tool("espefuse", "--chip", self.chip, "-p", PORT, "--after", "no-reset",
                          "summary", "MAC", status=after_status)
                self.control("create", "--port", PORT, "--chip", self.chip, "--replace")

    def test_burn_faults_stop_at_the_named_step(self):
        # (mode, exit status, counter burned, text in the output)
        cases = [
            ("die-before", -9, 0, None),
            ("die-after", -9, 1, None),
            ("garbage-after", 0, 1, "\ufffd"),
            ("pause-after", 0, 1, "Successful."),
            ("unplug-before", 1, 0, None),
            ("unplug-after", 1, 1, None),
        ]
        for mode, status, burned, text in cases:
            with self.subTest(mode=mode):
                self.control("create", "--port", PORT, "--chip", self.chip, "--replace")
                self.control("fault", PORT, "burn", "--at", "SPI_BOOT_CRYPT_CNT", "--mode", mode)
                args = [sys.executable, "-m", "espefuse", "--chip", self.chip, "-p", PORT,
                        "--do-not-confirm", "burn-efuse", "SPI_BOOT_CRYPT_CNT", "1"]
                child = subprocess.Popen(args, env=self.env, stdout=subprocess.PIPE,
                                         stderr=subprocess.PIPE)
                if mode.startswith("pause"):
                    self.control("wait-paused", PORT, "--timeout", "30")
                    self.control("resume", PORT)
                out, err = child.communicate(timeout=60)
                self.assertEqual(child.returncode, status)
                self.assertEqual(self.board()["efuses"]["SPI_BOOT_CRYPT_CNT"], burned)
                self.assertEqual("Successful." in out.decode("utf-8", "replace"),
                                 status == 0)
                if text:
                    self.assertIn(text, out.decode("utf-8", "replace"))
                if mode.startswith("unplug"):
                    # The port stays gone until the board is plugged back.
                    self.assertIn("returned no data", err.decode())
                    self.espefuse("summary", status=2)
                    self.control("fault", PORT, "none")
                # The fault fired once: the next run is a normal one.
                self.assertEqual(self.board()["fault"], "none")

    def test_a_split_key_burn_leaves_the_block_written_and_nothing_else(self):
        self.control("fault", PORT, "burn", "--at", "burn-key", "--mode", "split")
        self.burn_key(status=-9)
        board = self.board()
        self.assertEqual(board["key_blocks"]["BLOCK_KEY0"], "set")
        self.assertEqual(board["efuses"]["KEY_PURPOSE_0"], 0)
        self.assertEqual(board["efuses"]["RD_DIS"], 0)
        self.assertEqual(board["read_protected"], [])

    def test_a_batch_is_burned_in_two_parts_from_4_8_and_split_between_them(self):
        # From 4.8 the counter goes in a second BLOCK0 burn after the rest;
        # a tool killed between the two leaves the rest burned, the counter
        # not. 4.7 burns the batch at once: killed, it leaves all of it.
        # (version, counter after a split, the postponed burn said)
        cases = [("5.3.1", 0, True), ("4.8.1", 0, True), ("4.7.0", 1, False)]
        for version, counter, postponed in cases:
            with self.subTest(version=version):
                command = "burn-efuse" if version.startswith("5") else "burn_efuse"
                batch = [command, "DIS_DOWNLOAD_ICACHE", "1", "SPI_BOOT_CRYPT_CNT", "1"]
                self.env["SKARVEL_SIM_TOOL_VERSION"] = version
                self.control("create", "--port", PORT, "--chip", self.chip, "--replace")
                self.control("fault", PORT, "burn", "--at", "SPI_BOOT_CRYPT_CNT", "--mode",
                             "split")
                self.espefuse(*batch, status=-9)
                efuses = self.board()["efuses"]
                self.assertEqual(efuses["DIS_DOWNLOAD_ICACHE"], 1)
                self.assertEqual(efuses["SPI_BOOT_CRYPT_CNT"], counter)
                self.control("create", "--port", PORT, "--chip", self.chip, "--replace")
                said = self.espefuse(*batch).stdout
                self.assertEqual("Burn postponed eFuses from BLOCK0." in said, postponed)
                # Alone, a postponed eFuse is burned in one go.
                self.control("create", "--port", PORT, "--chip", self.chip, "--replace")
                alone = self.espefuse(command, "SPI_BOOT_CRYPT_CNT", "1").stdout
                self.assertNotIn("postponed", alone)
        del self.env["SKARVEL_SIM_TOOL_VERSION"]

    def test_a_usb_only_board_loses_its_port_with_dis_usb_serial_jtag(self):
        # (eFuse burned, whether the port stays)
        cases = [("DIS_USB_JTAG", True), ("DIS_PAD_JTAG", True), ("DIS_USB_SERIAL_JTAG", False)]
        for name, stays in cases:
            with self.subTest(name=name):
                self.control("create", "--port", PORT, "--chip", "esp32c3", "--replace")
                self.chip = "esp32c3"
                self.control("usb-only", PORT)
                self.espefuse("burn-efuse", name, "1")
                result = self.espefuse("summary", status=0 if stays else 2)
                if not stays:
                    self.assertIn("No such file or directory", result.stdout + result.stderr)

    def test_a_half_burned_board_made_directly(self):
        for chip in ("esp32s3", "esp32c2", "esp32"):
            with self.subTest(chip=chip):
                self.chip = chip
                self.control("create", "--port", PORT, "--chip", chip, "--replace")
                self.control("burn-state", PORT, "half-burned", "--key", self.key)
                board = self.board()
                self.assertTrue(board["key_programmed"])
                self.assertFalse(board["flash_encryption_enabled"])
                self.assertIn("is read-protected", self.burn_key(status=2).stderr)

    def test_write_protect_efuse_edge_cases(self):
        self.burn_key()
        # (arguments, exit status, text in stdout+stderr, write_protected afterwards)
        key_protections = ["KEY_PURPOSE_0", "BLOCK_KEY0"]
        cases = [
            # burn-key's own protections stay as they were, one bit each.
            (["KEY_PURPOSE_0"], 0, "Efuse KEY_PURPOSE_0 is already write protected.\n",
             key_protections),
            (["BLOCK_KEY1"], 0, "Permanently write-disabling eFuse BLOCK_KEY1\n",
             key_protections + ["BLOCK_KEY1"]),
            # A block's other name is no eFuse name; nor is a name the chip lacks.
            (["BLOCK5"], 2, "Invalid value for 'EFUSE_NAME...': 'BLOCK5' is not one of",
             key_protections + ["BLOCK_KEY1"]),
            (["JTAG_DISABLE"], 2, "'JTAG_DISABLE' is not one of", key_protections + ["BLOCK_KEY1"]),
            (["DIS_USB_JTAG", "DIS_USB_JTAG"], 2,
             "Found repeated ['DIS_USB_JTAG'] in the name list.", key_protections + ["BLOCK_KEY1"]),
            ([], 2, "Missing argument 'EFUSE_NAME...'.", key_protections + ["BLOCK_KEY1"]),
        ]
        for args, status, text, protected in cases:
            with self.subTest(args=args):
                result = self.espefuse("write-protect-efuse", *args, status=status)
                self.assertIn(text, result.stdout + result.stderr)
                self.assertEqual(self.board()["write_protected"], protected)
        # An eFuse already protected (its group's bit set by another name) is
        # no error and burns nothing: no question is asked.
        self.espefuse("write-protect-efuse", "DIS_ICACHE")
        result = self.tool("espefuse", "--chip", self.chip, "-p", PORT, "write-protect-efuse",
                           "DIS_USB_JTAG")
        self.assertIn("Efuse DIS_USB_JTAG is already write protected.\n", result.stdout)
        self.assertIn("Nothing to burn, see messages above.\nChecking eFuses...\nSuccessful.\n",
                      result.stdout)
        self.assertNotIn("BURN", result.stdout)

    def test_write_protect_efuse_in_version_4(self):
        self.env["SKARVEL_SIM_TOOL_VERSION"] = "4.7.0"
        result = self.espefuse("write-protect-efuse", "DIS_ICACHE", status=2)
        self.assertIn("invalid choice: 'write-protect-efuse'", result.stderr)
        out = self.espefuse("write_protect_efuse", "DIS_ICACHE", "DIS_PAD_JTAG").stdout
        group = ("DIS_ICACHE, DIS_DOWNLOAD_ICACHE, DIS_DOWNLOAD_DCACHE, DIS_PAD_JTAG, "
                 "DIS_DOWNLOAD_MANUAL_ENCRYPT, DIS_USB_JTAG, DIS_USB_SERIAL_JTAG")
        # Judged on the eFuses before the burn: both names write-disable the bit.
        self.assertEqual(out.count(f"Permanently write-disabling efuses {group}\n"), 2)
        self.assertTrue(out.endswith("Checking efuses...\nSuccessful\n"), out)
        out = self.espefuse("write_protect_efuse", "DIS_USB_JTAG").stdout
        self.assertIn("Efuse DIS_USB_JTAG is already write protected\n", out)

    def test_burn_efuse_batches(self):
        # (name, chip, eFuses set before, burn-efuse pairs, exit status, texts in
        #  stdout+stderr, eFuse values afterwards)
        cases = [
            ("release set, counter to its maximum", "esp32c3", {"SPI_BOOT_CRYPT_CNT": 1},
             ["SPI_BOOT_CRYPT_CNT", "7", "DIS_DOWNLOAD_ICACHE", "1", "DIS_PAD_JTAG", "1",
              "DIS_USB_JTAG", "1", "DIS_DIRECT_BOOT", "1", "DIS_DOWNLOAD_MANUAL_ENCRYPT", "1"], 0,
             ["(Enables flash encryption when 1 or 3 bits are set and disabled otherwise) "
              "0b001 -> 0b111\n", "\n     - DIS_DOWNLOAD_MANUAL_ENCRYPT\n", "Successful.\n"],
             {"SPI_BOOT_CRYPT_CNT": 7, "DIS_DOWNLOAD_ICACHE": 1, "DIS_PAD_JTAG": 1,
              "DIS_USB_JTAG": 1, "DIS_DIRECT_BOOT": 1, "DIS_DOWNLOAD_MANUAL_ENCRYPT": 1}),
            ("classic ESP32 release set", "esp32", {"FLASH_CRYPT_CNT": 1},
             ["FLASH_CRYPT_CNT", "127", "DISABLE_DL_ENCRYPT", "1", "FLASH_CRYPT_CONFIG", "15"],
             0, ["0b0000001 -> 0b1111111\n", "0x0 -> 0xf\n", "Successful.\n"],
             {"FLASH_CRYPT_CNT": 127, "DISABLE_DL_ENCRYPT": 1, "FLASH_CRYPT_CONFIG": 15}),
            ("one of them at its value already", "esp32s3", {"DIS_PAD_JTAG": 1},
             ["DIS_PAD_JTAG", "1", "SPI_BOOT_CRYPT_CNT", "7"], 0,
             ["0b1 -> 0b1\n\tThe same value for DIS_PAD_JTAG is already burned. Do not change "
              "the eFuse.\n", "Successful.\n"],
             {"DIS_PAD_JTAG": 1, "SPI_BOOT_CRYPT_CNT": 7}),
            ("a value that would clear a bit", "esp32s3", {"SPI_BOOT_CRYPT_CNT": 3},
             ["DIS_USB_JTAG", "1", "SPI_BOOT_CRYPT_CNT", "4"], 2,
             ["A fatal error occurred: \tNew value contains some bits that cannot be cleared "
              "(value will be 0b111)"],
             {"SPI_BOOT_CRYPT_CNT": 3, "DIS_USB_JTAG": 0}),
            # Bits all burned already but another value asked: "the same value",
            # then espefuse's read-back fails.
            ("fewer bits than burned", "esp32s3", {"SPI_BOOT_CRYPT_CNT": 7},
             ["SPI_BOOT_CRYPT_CNT", "1"], 2,
             ["\tThe same value for SPI_BOOT_CRYPT_CNT is already burned.",
              "0b111 -> 0b001 Efuse SPI_BOOT_CRYPT_CNT failed to burn. Protected?",
              "A fatal error occurred: The burn was not successful."],
             {"SPI_BOOT_CRYPT_CNT": 7}),
        ]
        for name, chip, before, pairs, status, texts, after in cases:
            with self.subTest(name):
                self.chip = chip
                self.control("create", "--port", PORT, "--chip", chip, "--replace")
                for fuse, value in before.items():
                    self.control("set-efuse", PORT, fuse, str(value))
                result = self.espefuse("burn-efuse", *pairs, status=status)
                for text in texts:
                    self.assertIn(text, result.stdout + result.stderr)
                efuses = self.board()["efuses"]
                self.assertEqual({fuse: efuses[fuse] for fuse in after}, after)

    def test_a_burn_of_values_held_already_asks_nothing(self):
        for version, said, ends in (("5.3.1", "Do not change the eFuse.", "Successful.\n"),
                                    ("4.7.0", "Do not change the efuse.", "Successful\n")):
            with self.subTest(version=version):
                self.env["SKARVEL_SIM_TOOL_VERSION"] = version
                self.control("create", "--port", PORT, "--chip", self.chip, "--replace")
                self.control("set-efuse", PORT, "SPI_BOOT_CRYPT_CNT", "7")
                command = "burn-efuse" if version.startswith("5") else "burn_efuse"
                # No --do-not-confirm: a question would read the empty input and abort.
                result = self.tool("espefuse", "--chip", self.chip, "-p", PORT, command,
                                   "SPI_BOOT_CRYPT_CNT", "7")
                self.assertIn(said, result.stdout)
                self.assertIn("Nothing to burn, see messages above.", result.stdout)
                self.assertTrue(result.stdout.endswith(ends), result.stdout)
                self.assertNotIn("BURN", result.stdout)

    def test_espefuse_switching_secure_download_mode_on(self):
        # (version, sub-commands, the lines after the burn, where fatal errors go)
        cases = [
            ("5.3.1", ("burn-efuse", "summary", "write-protect-efuse", "burn-key"),
             ["Established a connection with the chip.", "Secure download mode is enabled.",
              "espefuse can not continue to work in Secure download mode.",
              "ENABLE_SECURITY_DOWNLOAD is enabled.", "Successful."], "stderr"),
            ("4.7.0", ("burn_efuse", "summary", "write_protect_efuse", "burn_key"),
             ["Established a connection with the chip", "Secure download mode is enabled",
              "espefuse tool can not continue to work in Secure download mode",
              "ENABLE_SECURITY_DOWNLOAD is enabled", "Successful"], "stdout"),
        ]
        for version, commands, ending, errors in cases:
            with self.subTest(version=version):
                self.env["SKARVEL_SIM_TOOL_VERSION"] = version
                self.control("create", "--port", PORT, "--chip", self.chip, "--replace")
                burn, summary, protect, key = commands
                result = self.espefuse(burn, "ENABLE_SECURITY_DOWNLOAD", "1",
                                       "DIS_DOWNLOAD_ICACHE", "1")
                lines = result.stdout.splitlines()
                self.assertIn("ENABLE_SECURITY_DOWNLOAD -> 1: eFuses will not be read back for "
                              "confirmation because this mode disables any SRAM and register "
                              "operations.", lines)
                self.assertIn("                               espefuse will not work.", lines)
                # It reads nothing back: it ends as soon as it meets the mode.
                self.assertEqual(lines[-len(ending):], ending)
                self.assertNotIn("Reading updated eFuses...", lines)
                board = self.board()
                self.assertEqual([board["efuses"]["ENABLE_SECURITY_DOWNLOAD"],
                                  board["efuses"]["DIS_DOWNLOAD_ICACHE"]], [1, 1])
                # From now on espefuse refuses every run, before its command.
                for args in ([summary], [burn, "DIS_PAD_JTAG", "1"], [protect, "DIS_ICACHE"],
                             [key, "BLOCK_KEY0", self.key, "XTS_AES_128_KEY"]):
                    result = self.espefuse(*args, status=2)
                    self.assertIn("A fatal error occurred: Secure Download Mode is enabled. The "
                                  "tool can not read eFuses.", getattr(result, errors))
                    self.assertNotIn("=== Run", result.stdout)
                self.assertEqual(self.board()["efuses"], board["efuses"])
                self.assertEqual(self.board()["write_protected"], [])

    def test_encrypted_write_preconditions(self):
        app = self.write("app.bin", image(4096, chip="esp32"))
        self.chip = "esp32"
        self.control("create", "--port", PORT, "--chip", "esp32", "--replace")
        self.control("burn-state", PORT, "half-burned", "--key", self.key)
        result = self.esptool("write-flash", "--encrypt", "0x10000", app, status=2)
        self.assertIn("Unexpected FLASH_CRYPT_CONFIG value: 0x0", result.stdout)
        self.assertIn("Can't perform encrypted flash write", result.stderr)
        self.espefuse("burn-efuse", "FLASH_CRYPT_CONFIG", "15")
        # The crypt counter is not checked: still 0 here.
        self.esptool("write-flash", "--encrypt", "0x10000", app)
        self.espefuse("burn-efuse", "DISABLE_DL_ENCRYPT", "1")
        result = self.esptool("write-flash", "--encrypt", "0x10000", app, status=2)
        self.assertIn("encrypt functionality in UART download mode disabled", result.stderr)

    def test_verify_flash_compares_the_raw_flash(self):
        app = self.write("app.bin", image(4096))
        other = self.write("other.bin", image(4096, seed=9))
        self.esptool("write-flash", "0x10000", app)
        result = self.esptool("--after", "no-reset", "verify-flash", "0x10000", app)
        self.assertIn("Verification successful (digest matched).", result.stdout)
        self.assertIn("Staying in bootloader.", result.stdout)
        result = self.esptool("verify-flash", "0x10000", app, "0x10000", other, status=2)
        self.assertIn("Verification failed (digest mismatch).", result.stdout)
        self.assertIn("A fatal error occurred: Verification failed.", result.stderr)

    def test_mac_lines(self):
        for chip, base in (("esp32s3", False), ("esp32c6", True), ("esp32h2", True)):
            with self.subTest(chip=chip):
                self.chip = chip
                self.control("create", "--port", PORT, "--chip", chip, "--replace", "--mac",
                             "02:11:22:33:44:55")
                out = self.esptool("chip-id").stdout
                if base:
                    self.assertIn("MAC:                02:11:22:ff:fe:33:44:55", out)
                    self.assertIn("BASE MAC:           02:11:22:33:44:55", out)
                else:
                    self.assertIn("MAC:                02:11:22:33:44:55", out)
                    self.assertNotIn("BASE MAC:", out)

    def test_only_esptool_says_what_chip_it_connected_to(self):
        self.chip = "esp32"
        self.control("create", "--port", PORT, "--chip", "esp32", "--replace", "--chip-type",
                     "ESP32-D0WDQ6 (revision v1.0)")
        out = self.esptool("chip-id").stdout
        self.assertIn("Connected to ESP32 on", out)
        self.assertIn("Chip type:          ESP32-D0WDQ6 (revision v1.0)", out)
        self.control("reset", PORT)
        self.assertIn("(revision v1.0)", self.esptool("read-mac").stdout)
        summary = self.espefuse("summary", "MAC").stdout
        for line in ("Connected to", "Chip type:", "Stub flasher running."):
            self.assertNotIn(line, summary)
        # The wrong chip is refused by espefuse's connect all the same.
        wrong = self.tool("espefuse", "--chip", "esp32s3", "-p", PORT, "summary", status=2)
        self.assertIn("This chip is ESP32, not ESP32-S3.", wrong.stderr)

    def test_secure_download_mode_allows_only_a_few_commands(self):
        self.espefuse("burn-efuse", "ENABLE_SECURITY_DOWNLOAD", "1")
        self.esptool("get-security-info")
        result = self.esptool("chip-id", status=2)
        self.assertIn("The 'chip-id' command is not available in Secure Download Mode.",
                      result.stderr)
        self.espefuse("summary", "--format", "json", "--file", self.path("s.json"), status=2)

    def test_each_run_notes_what_it_saw_around_it(self):
        folder = self.path("cwd")
        os.makedirs(folder)
        with open(os.path.join(folder, "esptool.cfg"), "w") as f:
            f.write("[esptool]\nconnect_attempts = 1\n")
        env = dict(self.env, ESPTOOL_BAUD="9600")
        subprocess.run([sys.executable, "-m", "esptool", "version"], env=env, cwd=folder,
                       capture_output=True, check=True)
        record = json.loads(self.control("environment").stdout.splitlines()[-1])
        self.assertEqual(record["esptool_variables"], {"ESPTOOL_BAUD": "9600"})
        self.assertEqual(record["config_file"], os.path.join(folder, "esptool.cfg"))
        self.assertEqual(record["config_settings"], ["connect_attempts = 1"])
        self.assertEqual(record["cwd_entries"], ["esptool.cfg"])


    def test_a_running_stub_is_reused_or_not_found(self):
        fast = "460800"
        leave = ("esptool", "-b", fast, "--after", "no-reset-stub", "chip-id")
        leave4 = ("esptool", "-b", fast, "--after", "no_reset_stub", "chip_id")
        at_115200 = ("esptool", "--after", "no-reset-stub", "chip-id")
        reuse = ("esptool", "-b", fast, "--before", "no-reset-no-sync", "chip-id")
        no_reply = "A fatal error occurred: No serial data received."
        no_sync = "A fatal error occurred: Failed to connect to ESP32-S3: No serial data received."
        gone = {"resets": 0, "syncs": 0, "stub_uploads": 0, "failed_connects": 1,
                "running": "app"}
        # (name, version, steps before, the run, its exit status, texts in
        #  stdout+stderr, the link after it: counters of that run alone)
        cases = [
            ("a normal run", "5.3.1", [], ("esptool", "-b", fast, "chip-id"), 0,
             ["Stub flasher running.", "Changing baud rate to 460800...\nChanged.",
              "Hard resetting via RTS pin..."],
             {"runs": 1, "resets": 1, "syncs": 1, "stub_uploads": 1, "baud_changes": 1,
              "app_starts": 1, "running": "app", "baud": None}),
            # Without a SYNC esptool cannot tell the stub runs: it uploads it
            # again, through the running one, at the run's baud.
            ("the stub reused at its baud", "5.3.1", [leave],
             ("esptool", "-b", fast, "--before", "no-reset-no-sync", "--after", "no-reset-stub",
              "flash-id"), 0,
             ['Note: Pre-connection option "no-reset-no-sync" was selected. Connection may fail '
              "if the chip is not in bootloader or flasher stub mode.", "Stub flasher running.",
              "Manufacturer: c8", "Staying in flasher stub."],
             {"resets": 0, "syncs": 0, "stub_uploads": 1, "baud_changes": 0,
              "failed_connects": 0, "running": "stub", "baud": 460800}),
            ("the stub at another baud", "5.3.1", [leave],
             ("esptool", "--before", "no-reset-no-sync", "chip-id"), 2, [no_reply],
             {"resets": 0, "syncs": 0, "stub_uploads": 0, "failed_connects": 1,
              "running": "stub", "baud": 460800}),
            ("a stub left at 115200, found by the SYNC", "5.3.1", [at_115200],
             ("esptool", "-b", fast, "--before", "no-reset", "--after", "no-reset-stub",
              "chip-id"), 0,
             ["Stub flasher is already running. No upload is necessary.",
              "Changing baud rate to 460800..."],
             {"resets": 0, "syncs": 1, "stub_uploads": 0, "baud_changes": 1,
              "running": "stub", "baud": 460800}),
            # esptool syncs at 115200 at most: a stub at 460800 never hears it.
            ("a stub left at 460800, not found by the SYNC", "5.3.1", [leave],
             ("esptool", "-b", fast, "--before", "no-reset", "chip-id"), 2,
             [no_sync, "For troubleshooting steps visit:"],
             {"syncs": 0, "failed_connects": 1, "running": "stub", "baud": 460800}),
            ("the firmware answers no SYNC", "5.3.1", [],
             ("esptool", "--before", "no-reset", "chip-id"), 2, [no_sync], gone),
            ("the stub gone with the board's reset", "5.3.1", [leave, ("control", "reset", PORT)],
             reuse, 2, [no_reply], gone),
            ("another board on the port", "5.3.1",
             [leave, ("control", "create", "--port", PORT, "--chip", "esp32s3", "--replace")],
             reuse, 2, [no_reply], gone),
            ("the board unplugged and plugged back", "5.3.1",
             [leave, ("control", "fault", PORT, "unplug"), ("control", "fault", PORT, "none")],
             reuse, 2, [no_reply], gone),
            # The chip restarted on its own (a watchdog) just before the run.
            ("the chip restarted before this run", "5.3.1",
             [leave, ("control", "fault", PORT, "restart", "--command", "chip-id")],
             reuse, 2, [no_reply], gone),
            ("no-reset takes the chip back to its ROM", "5.3.1",
             [("esptool", "-b", fast, "--after", "no-reset", "chip-id")],
             ("esptool", "-b", fast, "--before", "no-reset", "chip-id"), 0,
             ["Stub flasher running."],
             {"resets": 0, "syncs": 1, "stub_uploads": 1, "baud_changes": 1, "running": "app"}),
            ("espefuse uses the stub the SYNC finds", "5.3.1", [at_115200],
             ("espefuse", "--before", "no-reset", "summary", "MAC"), 0, ['=== Run "summary"'],
             {"resets": 0, "syncs": 1, "stub_uploads": 0, "running": "stub", "baud": 115200}),
            ("espefuse talks to the stub without a SYNC", "5.3.1", [leave],
             ("espefuse", "-b", fast, "--before", "no-reset-no-sync", "--do-not-confirm",
              "burn-efuse", "DIS_USB_JTAG", "1"), 0, ["Successful."],
             {"resets": 0, "syncs": 0, "stub_uploads": 0, "running": "stub", "baud": 460800}),
            ("espefuse at another baud than the stub's", "5.3.1", [leave],
             ("espefuse", "--before", "no-reset", "summary"), 2,
             [no_sync, "Please make sure you specified the right port with --port."],
             {"syncs": 0, "failed_connects": 1, "running": "stub", "baud": 460800}),
            ("espefuse resets into the ROM and leaves it there", "5.3.1", [],
             ("espefuse", "summary", "MAC"), 0, [],
             {"resets": 1, "syncs": 1, "stub_uploads": 0, "running": "rom", "baud": 115200}),
            ("4.x: the stub reused at its baud", "4.7.0", [leave4],
             ("esptool", "-b", fast, "--before", "no_reset_no_sync", "--after", "no_reset_stub",
              "flash_id"), 0,
             ['WARNING: Pre-connection option "no_reset_no_sync" was selected. Connection may '
              "fail if the chip is not in bootloader or flasher stub mode.",
              "Uploading stub...\nRunning stub...\nStub running...", "Staying in flasher stub."],
             {"resets": 0, "syncs": 0, "stub_uploads": 1, "running": "stub", "baud": 460800}),
            ("4.x: the stub at another baud", "4.7.0", [leave4],
             ("esptool", "--before", "no_reset_no_sync", "chip_id"), 2, [no_reply],
             {"syncs": 0, "failed_connects": 1, "running": "stub"}),
            ("4.x: a stub found by the SYNC", "4.7.0",
             [("esptool", "--after", "no_reset_stub", "chip_id")],
             ("esptool", "-b", fast, "--before", "no_reset", "chip_id"), 0,
             ["Stub is already running. No upload is necessary.", "Changing baud rate to "
              "460800\nChanged."],
             {"resets": 0, "syncs": 1, "stub_uploads": 0, "baud_changes": 1, "running": "app"}),
            ("4.x: espefuse at another baud than the stub's", "4.7.0", [leave4],
             ("espefuse", "--before", "no_reset", "summary"), 2,
             [no_sync, "Please make sure that you have specified the right port with the "
              "--port argument"],
             {"failed_connects": 1, "running": "stub"}),
            ("4.x refuses the dashed spelling", "4.7.0", [],
             ("esptool", "--before", "no-reset-no-sync", "chip_id"), 2,
             ["invalid choice: 'no-reset-no-sync'"], {"runs": 0, "running": "app"}),
        ]
        for name, version, steps, (tool, *args), status, texts, after in cases:
            with self.subTest(name):
                self.env["SKARVEL_SIM_TOOL_VERSION"] = version
                self.control("create", "--port", PORT, "--chip", self.chip, "--replace")
                self.run_steps(steps)
                result, link = self.measured_run(tool, *args, status=status)
                for text in texts:
                    self.assertIn(text, result.stdout + result.stderr)
                self.assertEqual({key: link[key] for key in after}, after)
                del self.env["SKARVEL_SIM_TOOL_VERSION"]


class Readback(Sim):
    """Reading the flash back, erasing it, the board's identity, the header
    rewrite and the boot log on a pseudo-terminal."""

    def whole_flash(self):
        out = self.path("whole.bin")
        self.control("read-flash", PORT, "--address", "0x0", "--size", hex(FLASH_SIZE),
                     "--output", out)
        with open(out, "rb") as f:
            return f.read()

    def flash_digest(self):
        return hashlib.sha256(self.whole_flash()).hexdigest()

    def fuses_and_keys(self):
        """Everything `show` reports but the count of runs and the link
        (what the chip runs, and what the runs did and cost)."""
        state = json.loads(self.control("show", PORT, "--json").stdout)
        del state["runs"]
        del state["link"]
        return state

    def test_erase_flash(self):
        refusal = ("A fatal error occurred: Active security features detected, erasing flash "
                   "is disabled as a safety measure. Use --force to override, please use with "
                   "caution, otherwise it may brick your device!")
        # (name, chip, set-up steps, arguments after the port, exit status, text in
        #  stdout+stderr, whether the flash ends erased)
        cases = [
            ("plain board", "esp32s3", ["plain"], ["erase-flash"], 0,
             "Hard resetting via RTS pin...", True),
            ("old spelling", "esp32c3", ["plain"], ["--after", "no-reset", "erase_flash"], 0,
             "Warning: Deprecated: Command 'erase_flash' is deprecated. "
             "Use 'erase-flash' instead.", True),
            # Two bits of the counter set: encryption is off again, no --force needed.
            ("counter switched off", "esp32s3", ["key", "plain", "counter-3"], ["erase-flash"],
             0, "Erasing flash memory", True),
            ("encrypted", "esp32s3", ["key", "enable", "encrypt"], ["erase-flash"], 2, refusal,
             False),
            ("classic ESP32, encrypted", "esp32", ["plain", "key", "enable"], ["erase-flash"], 2,
             refusal, False),
            ("encrypted, forced", "esp32s3", ["key", "enable", "encrypt"],
             ["erase-flash", "--force"], 0, "Hard resetting via RTS pin...", True),
            ("Secure Download Mode, even forced", "esp32s3", ["plain", "secure-download"],
             ["erase-flash", "--force"], 2,
             "A fatal error occurred: The 'erase-flash' command is not available in Secure "
             "Download Mode.", False),
            ("extra argument", "esp32s3", ["plain"], ["erase-flash", "0x0"], 2,
             "Error: Got unexpected extra argument (0x0)", False),
            ("write-flash's option", "esp32s3", ["plain"], ["erase-flash", "--no-progress"], 2,
             "Error: No such option: --no-progress", False),
        ]
        erased = b"\xff" * FLASH_SIZE
        for name, chip, steps, args, status, text, erases in cases:
            with self.subTest(name):
                self.prepare_board(chip, steps)
                # Data in the last sector too: only an erase of the whole flash clears it.
                # The size named, as a board in Secure Download Mode takes 2 MB.
                self.esptool("--after", "no-reset", "write-flash", "--flash-size", "4MB",
                             hex(FLASH_SIZE - 0x1000),
                             self.write("last.bin", bytes(range(256)) * 16))
                flash_before = self.whole_flash()
                self.assertNotEqual(flash_before, erased)
                fuses_before = self.fuses_and_keys()
                boots_before = self.boots()[0]

                result = self.esptool(*args, status=status)
                self.assertIn(text, result.stdout + result.stderr)
                # An erase never touches the eFuses or the key blocks.
                self.assertEqual(self.fuses_and_keys(), fuses_before)
                if erases:
                    self.assertEqual(self.whole_flash(), erased)
                    ok, why = self.boots()
                    self.assertFalse(ok, why)
                    self.assertIn("no valid bootloader", why)
                else:
                    self.assertEqual(self.whole_flash(), flash_before)
                    self.assertEqual(self.boots()[0], boots_before)
                if status:
                    self.assertNotIn("Erasing flash memory", result.stdout)
                    continue
                # After the connect lines: no progress, the two lines, the --after line.
                self.assertNotIn("\r", result.stdout)
                lines = result.stdout.splitlines()
                tail = lines[lines.index("Stub flasher running.") + 2:]
                self.assertEqual(tail[0], "Erasing flash memory (this may take a while)...")
                self.assertRegex(tail[1], r"^Flash memory erased successfully in \d+\.\d "
                                          r"seconds\.$")
                after = "Staying in bootloader." if "no-reset" in args else \
                    "Hard resetting via RTS pin..."
                self.assertEqual(tail[2:], [after])

    def test_a_reset_after_an_erase_shows_the_boot_loop(self):
        port = self.serve("esp32s3")
        self.assertIn("Hello from the simulated application", self.boot_log(port, "esp32s3"))
        log = self.port_output(port, "esp32s3", "erase-flash")
        self.assertEqual(log.count("invalid header: 0xffffffff"), 4)
        self.assertNotIn("Hello from the simulated application", log)

    def test_the_price_of_known_runs(self):
        # The model's figures (README, "The price model"), written out here:
        # 10 bits a byte, 2 ms adapter latency per request.
        reset, sync, hard, latency = 0.15, 0.1, 0.1, 0.002

        def wire(size, baud):
            return size * 10 / baud

        def requests(count, baud, sent=14, answered=14):
            return count * (wire(sent + answered, baud) + latency)

        fast = 460800
        stub = wire(5928 + 5928 // 128 + 198, 115200) + 5 * latency  # the S3's stub
        synced = reset + sync + wire(46 + 8 * 14, 115200) + latency
        connect = synced + requests(8, 115200) + stub + requests(1, 115200, 18, 14) + 0.05
        efuses = requests(1 + 84, 115200)  # the security info, then every word
        burn0 = requests(6 + 4, 115200, 26, 14)  # BLOCK0's words, then programmed
        written = self.write("image.bin", image(32768))
        # 32 KiB uncompressed: two 16 KiB packets with their headers and answers.
        data = wire(32768 + 32768 / 128 + 2 * (26 + 14), fast) + 2 * latency
        md5 = requests(1, fast, 26, 28)
        leave = ("esptool", "-b", str(fast), "--after", "no-reset-stub", "chip-id")
        leave4 = ("esptool", "--after", "no_reset_stub", "chip_id")
        # (name, version, steps before, the tool and its arguments, exit status, price)
        cases = [
            ("chip-id", "5.3.1", [], ["esptool", "-b", str(fast), "chip-id"], 0,
             connect + requests(2, fast) + hard),
            ("chip-id on the stub left running, without a SYNC", "5.3.1", [leave],
             ["esptool", "-b", str(fast), "--before", "no-reset-no-sync", "--after",
              "no-reset-stub", "chip-id"], 0,
             requests(8, fast) + wire(5928 + 5928 // 128 + 198, fast) + 5 * latency
             + requests(2, fast)),
            ("write-flash of 32 KiB, not compressed", "5.3.1", [],
             ["esptool", "-b", str(fast), "write-flash", "--no-compress", "0x10000", written], 0,
             connect + requests(1, fast, 26, 14) + data + md5 + hard),
            ("verify-flash of a file not written: failed, no --after", "5.3.1", [],
             ["esptool", "-b", str(fast), "verify-flash", "0x10000", written], 2, connect + md5),
            ("espefuse summary", "5.3.1", [], ["espefuse", "summary"], 0, synced + efuses),
            ("espefuse burn-efuse: BLOCK0 burned, all read back", "5.3.1", [],
             ["espefuse", "--do-not-confirm", "burn-efuse", "SPI_BOOT_CRYPT_CNT", "1"], 0,
             synced + efuses + burn0 + requests(84, 115200)),
            ("espefuse burn-efuse, the counter postponed: BLOCK0 twice", "5.3.1", [],
             ["espefuse", "--do-not-confirm", "burn-efuse", "DIS_USB_JTAG", "1",
              "SPI_BOOT_CRYPT_CNT", "1"], 0,
             synced + efuses + 2 * burn0 + requests(84, 115200)),
            ("the firmware answers no SYNC: 7 attempts of 5", "5.3.1", [],
             ["esptool", "--before", "no-reset", "chip-id"], 2, 7 * 5 * (0.1 + 0.05)),
            ("no download mode: a reset before each attempt", "5.3.1",
             [("control", "set-efuse", PORT, "DIS_DOWNLOAD_MODE", "1")], ["esptool", "chip-id"], 2,
             7 * (reset + 5 * (0.1 + 0.05))),
            ("no answer without a SYNC: two time-outs", "5.3.1", [leave],
             ["esptool", "--before", "no-reset-no-sync", "chip-id"], 2, 2 * 3.0),
            ("4.x: one time-out", "4.7.0", [leave4],
             ["esptool", "-b", str(fast), "--before", "no_reset_no_sync", "chip_id"], 2, 3.0),
        ]
        for name, version, steps, (tool, *args), status, price in cases:
            with self.subTest(name):
                self.env["SKARVEL_SIM_TOOL_VERSION"] = version
                self.control("create", "--port", PORT, "--chip", self.chip, "--replace")
                self.run_steps(steps)
                _, link = self.measured_run(tool, *args, status=status)
                self.assertAlmostEqual(link["seconds"], price, delta=1e-4)
                del self.env["SKARVEL_SIM_TOOL_VERSION"]

    def test_read_flash_returns_the_raw_flash(self):
        self.burn_key()
        app = self.write("app.bin", image(4096))
        self.esptool("write-flash", "--encrypt", "0x10000", app)
        out = self.path("back.bin")
        result = self.esptool("read-flash", "0x10000", "4096", out)
        self.assertIn("Read 4096 bytes from 0x00010000", result.stdout)
        self.assertIn("Reading from 0x", result.stdout)
        with open(out, "rb") as f, open(app, "rb") as g:
            self.assertNotEqual(f.read(), g.read())  # as stored: encrypted

    def test_a_fault_can_hit_one_sub_command_only(self):
        app = self.write("app.bin", image(4096))
        cases = [
            ("unplug", 2, "Could not open"),
            ("die", 1, "Traceback"),
        ]
        for kind, status, said in cases:
            with self.subTest(kind=kind):
                self.control("fault", PORT, kind, "--command", "verify-flash")
                self.esptool("write-flash", "0x10000", app)  # not this one
                result = self.esptool("verify-flash", "0x10000", app, status=status)
                self.assertIn(said, result.stderr)
        # The old underscore spelling is the same sub-command.
        self.control("fault", PORT, "unplug", "--command", "read-mac")
        self.esptool("read_mac", status=2)
        self.esptool("chip-id")

    def test_crystal_and_secure_download_writes(self):
        self.control("create", "--port", PORT, "--chip", "esp32c2", "--replace", "--crystal", "26")
        self.chip = "esp32c2"
        self.assertIn("Crystal frequency:  26MHz", self.esptool("read-mac").stdout)
        self.espefuse("burn-efuse", "ENABLE_SECURITY_DOWNLOAD", "1")
        out = self.esptool("write-flash", "0x10000", self.write("a.bin", image(4096, 1, "esp32c2")))
        self.assertIn("Cannot verify written data if encrypted or in secure download mode.",
                      out.stdout)
        self.assertNotIn("Hash of data verified.", out.stdout)

    def test_writes_to_boards_in_release_mode(self):
        sdm = ["Detected flash encryption and secure download mode enabled.",
               "Flashing plaintext binary may brick your device! Use the force argument to "
               "override the warning."]
        manual = ["Detected flash encryption enabled and download manual encrypt disabled.",
                  "Data must be encrypted appropriately before flashing.",
                  "Flashing plaintext data may brick your device! Use the force argument to "
                  "override the warning."]
        no_encrypt = ["This chip has encrypt functionality in UART download mode disabled. This "
                      "is the Flash Encryption configuration for Production mode instead of "
                      "Development mode."]
        release = ["key", "counter-max", "encrypt", "manual-off"]
        classic = ["key", "counter-max", "manual-off", "offline"]
        # (name, version, chip, set-up steps, images written (plaintext or encrypted
        #  on the computer with the board's key), options, exit status, lines in
        #  stdout+stderr, whether the board boots afterwards)
        cases = [
            ("Secure Download Mode, plaintext", "5.3.1", "esp32s3", release + ["secure-download"],
             "plain", [], 2, sdm, True),
            ("development mode and Secure Download Mode, plaintext", "5.3.1", "esp32c3",
             ["key", "enable", "encrypt", "secure-download"], "plain", [], 2, sdm, True),
            ("release mode, plaintext", "5.3.1", "esp32s3", release, "plain", [], 2, manual, True),
            ("classic ESP32 release mode, plaintext", "5.3.1", "esp32", classic, "plain", [], 2,
             manual, True),
            ("release mode, encrypted by the chip", "5.3.1", "esp32s3", release, "plain",
             ["--encrypt"], 2, no_encrypt, True),
            ("Secure Download Mode, encrypted by the chip", "5.3.1", "esp32c3",
             release + ["secure-download"], "plain", ["--encrypt"], 2, no_encrypt, True),
            ("Secure Download Mode, encrypted copies forced", "5.3.1", "esp32c3",
             release + ["secure-download"], "offline", ["--force"], 0,
             ["Cannot verify written data if encrypted or in secure download mode."], True),
            ("classic ESP32 release mode, encrypted copies forced", "5.3.1", "esp32", classic,
             "offline", ["--force"], 0, ["Hash of data verified."], True),
            ("release mode, plaintext forced", "5.3.1", "esp32s3", release, "plain", ["--force"],
             0, ["Hash of data verified."], False),
            ("5.2 words it without the data line", "5.2.0", "esp32s3", release, "plain", [], 2,
             ["Detected flash encryption enabled and download manual encrypt disabled.\n"
              "Flashing plaintext binary may brick your device! Use the force argument"], True),
            ("5.1 warns first", "5.1.0", "esp32s3", release + ["secure-download"], "plain", [], 2,
             ["WARNING: Detected flash encryption and secure download mode enabled."], True),
            ("version 4, Secure Download Mode", "4.7.0", "esp32s3", release + ["secure-download"],
             "plain", [], 2, ["WARNING: Detected flash encryption and secure download mode "
                              "enabled.", "Flashing plaintext binary may brick your device! Use "
                              "--force to override the warning."], True),
            ("version 4, release mode", "4.7.0", "esp32c3", release, "plain", [], 2,
             ["WARNING: Detected flash encryption enabled and download manual encrypt "
              "disabled.", "Use --force to override the warning."], True),
        ]
        for name, version, chip, steps, kind, options, status, lines, boots in cases:
            with self.subTest(name):
                images = self.prepare_board(chip, steps)
                if kind == "offline":
                    images = self.offline_copies(images, self.key)
                before = self.flash_digest()
                self.env["SKARVEL_SIM_TOOL_VERSION"] = version
                command = "write_flash" if version.startswith("4") else "write-flash"
                args = [command, *options]
                for address, path in images:
                    args += [hex(address), path]
                result = self.esptool(*args, status=status)
                del self.env["SKARVEL_SIM_TOOL_VERSION"]
                for line in lines:
                    self.assertIn(line, result.stdout + result.stderr)
                if status:
                    self.assertNotIn("Flash will be erased", result.stdout)
                    self.assertEqual(self.flash_digest(), before)
                else:
                    self.assertEqual(result.stdout.count("Wrote "), len(images))
                ok, why = self.boots()
                self.assertEqual(ok, boots, why)

    def test_flash_size_in_secure_download_mode(self):
        block = bytes(range(256)) * 256  # 64 KiB
        path = self.write("block.bin", block)
        past = "Failed to enter flash download mode (result was 0106: Message is ok, but the " \
               "running result is wrong)"
        # (name, version, options, addresses, exit status, lines in stdout+stderr,
        #  texts absent, the addresses that hold the block afterwards)
        cases = [
            ("kept: up to the ROM's 2 MB", "5.3.1", [], [0x1F0000], 0,
             ["Configuring flash size...", "Note: In case of failure, please set a specific "
              "flash size.", "Warning: Security features enabled, so not changing any flash "
              "settings."], [], [0x1F0000]),
            ("kept: past 2 MB, after an image below", "5.3.1", [], [0x10000, 0x200000], 2,
             [f"A fatal error occurred: {past}"], ["Wrote 65536 bytes at 0x00200000"], [0x10000]),
            ("4 MB named", "5.3.1", ["--flash-size", "4MB"], [0x200000], 0,
             ["Configuring flash size..."], ["Note:"], [0x200000]),
            ("2 MB named, the image past it", "5.3.1", ["--flash-size", "2MB"], [0x1F8000], 2,
             ["will not fit in 2097152 bytes of flash"], ["Flash will be erased"], []),
            ("detect", "5.3.1", ["--flash-size", "detect"], [0x10000], 2,
             ["A fatal error occurred: Detecting flash size is not supported in secure download "
              "mode. Need to manually specify flash size."], ["Flash will be erased"], []),
            ("5.0's meaning of the answer", "5.0.0", [], [0x200000], 2,
             ["Failed to enter flash download mode (result was 0106: Operation or feature not "
              "supported)"], [], []),
            ("version 4", "4.7.0", [], [0x200000], 2,
             ["A fatal error occurred: Failed to enter Flash download mode (result was 0106: "
              "Operation or feature not supported)"],
             ["Note:", "Security features", "Cannot verify"], []),
        ]
        for name, version, options, addresses, status, lines, absent, holding in cases:
            with self.subTest(name):
                self.prepare_board("esp32c3", ["secure-download"])
                self.env["SKARVEL_SIM_TOOL_VERSION"] = version
                command = "write_flash" if version.startswith("4") else "write-flash"
                args = [command, *options]
                for address in addresses:
                    args += [hex(address), path]
                result = self.esptool(*args, status=status)
                del self.env["SKARVEL_SIM_TOOL_VERSION"]
                for line in lines:
                    self.assertIn(line, result.stdout + result.stderr)
                for text in absent:
                    self.assertNotIn(text, result.stdout + result.stderr)
                flash = self.whole_flash()
                for address in addresses:
                    held = flash[address:address + len(block)]
                    self.assertEqual(held == block, address in holding, hex(address))
                    if address not in holding:
                        self.assertTrue(held == b"\xff" * len(block), hex(address))
        # Nor is the bootloader's header rewritten there: the chip's flash
        # cannot be asked.
        boot = self.write("boot.bin", image(4096, chip="esp32c3"))
        self.esptool("write-flash", "--flash-mode", "dout", "--flash-size", "4MB", "0x0", boot)
        self.assertEqual(self.whole_flash()[:4], image(4096, chip="esp32c3")[:4])

    def test_secure_download_mode_refusals_per_version(self):
        self.prepare_board("esp32s3", ["plain", "secure-download"])
        app, back = self.firmware()[2][1], self.path("back.bin")
        refused = "command is not available in Secure Download Mode."
        rom = "esptool.util.UnsupportedCommandError: This command ({}) is not supported in " \
              "Secure Download Mode"
        # (version, arguments after the port, exit status, lines in stdout+stderr)
        cases = [
            ("5.3.1", ["read-mac"], 2, [f"A fatal error occurred: The 'read-mac' {refused}"]),
            ("5.3.1", ["flash-id"], 2, [f"The 'flash-id' {refused}"]),
            ("5.3.1", ["read-flash", "0x0", "0x1000", back], 2, [f"The 'read-flash' {refused}"]),
            ("5.3.1", ["verify-flash", "0x10000", app], 2, [f"The 'verify-flash' {refused}"]),
            ("5.3.1", ["get-security-info"], 0,
             ["Warning: Stub flasher is not supported in Secure Download Mode, it has been "
              "disabled. Set --no-stub to suppress this warning.", "Flags: 0x00000004 (0b100)"]),
            ("4.7.0", ["read_mac"], 1, [rom.format("0xa"), "Traceback (most recent call last)"]),
            ("4.7.0", ["chip_id"], 1,
             ["Warning: ESP32-S3 has no Chip ID. Reading MAC instead.", rom.format("0xa")]),
            ("4.7.0", ["flash_id"], 1, [rom.format("0xa")]),
            ("4.7.0", ["read_flash", "0x0", "0x1000", back], 1, [rom.format("0xe")]),
            ("4.7.0", ["verify_flash", "0x10000", app], 1,
             ["Verifying 0x11170 (70000) bytes @ 0x00010000", rom.format("0x13")]),
            ("4.7.0", ["erase_flash"], 2,
             ["Erasing flash (this may take a while)...",
              "A fatal error occurred: ESP32-S3 ROM does not support function erase_flash."]),
            ("4.7.0", ["get_security_info"], 0,
             ["WARNING: Stub loader is not supported in Secure Download Mode, setting --no-stub",
              "Flags: 0x00000004 (0b100)"]),
        ]
        flash_before = self.flash_digest()
        for version, args, status, lines in cases:
            with self.subTest(version=version, args=args):
                self.env["SKARVEL_SIM_TOOL_VERSION"] = version
                result = self.esptool(*args, status=status)
                for line in lines:
                    self.assertIn(line, result.stdout + result.stderr)
                # The ROM reads no registers: no description, features or MAC.
                said = "Chip type:          ESP32-S3 in Secure Download Mode" \
                    if version.startswith("5") else "Chip is ESP32-S3 in Secure Download Mode"
                self.assertIn(said, result.stdout)
                for absent in ("MAC:", "Features:", "Crystal", "Stub flasher running"):
                    self.assertNotIn(absent, result.stdout)
                self.assertFalse(os.path.exists(back))
        del self.env["SKARVEL_SIM_TOOL_VERSION"]
        self.assertEqual(self.flash_digest(), flash_before)
        self.assertNotIn("Warning: Stub", self.esptool("--no-stub", "get-security-info").stdout)

    def test_security_info_flags(self):
        # (eFuses burned, version, flags line, the lines they add)
        cases = [
            ([], "5.3.1", "Flags: 0x00000000 (0b0)", []),
            (["DIS_PAD_JTAG", "DIS_DOWNLOAD_ICACHE", "DIS_DOWNLOAD_DCACHE"], "5.3.1",
             "Flags: 0x00000680 (0b11010000000)",
             ["Dcache in UART download mode: Disabled", "Icache in UART download mode: Disabled",
              "JTAG: Permanently Disabled"]),
            (["DIS_PAD_JTAG", "ENABLE_SECURITY_DOWNLOAD"], "4.7.0",
             "Flags: 0x00000084 (0b10000100)", ["JTAG: Permenantly Disabled"]),
        ]
        for burned, version, flags, lines in cases:
            with self.subTest(burned=burned, version=version):
                self.control("create", "--port", PORT, "--chip", self.chip, "--replace")
                for name in burned:
                    self.control("set-efuse", PORT, name, "1")
                self.env["SKARVEL_SIM_TOOL_VERSION"] = version
                command = "get_security_info" if version.startswith("4") else "get-security-info"
                out = self.esptool(command).stdout.splitlines()
                self.assertIn(flags, out)
                # The flags' own lines follow the counter's.
                after = out[next(i for i, l in enumerate(out) if "Crypt Count" in l) + 1:]
                ends = ("", "Hard resetting via RTS pin...")
                self.assertEqual(after[:next(i for i, l in enumerate(after) if l in ends)], lines)

    def test_read_mac_and_flash_id(self):
        self.control("create", "--port", PORT, "--chip", "esp32c6", "--replace", "--mac",
                     "02:11:22:33:44:55")
        self.chip = "esp32c6"
        out = self.esptool("read-mac").stdout
        self.assertEqual(out.count("BASE MAC:           02:11:22:33:44:55"), 2)
        out = self.esptool("flash-id").stdout
        for line in ("Manufacturer: c8", "Device: 4016", "Detected flash size: 4MB"):
            self.assertIn(line, out)

    def test_the_bootloader_header_is_rewritten_unless_kept(self):
        boot = bytearray(image(4096))
        boot[3] = 0x30  # built for 8 MB
        path = self.write("boot.bin", bytes(boot))
        cases = [
            (["--flash-size", "detect"], bytes([0x02, 0x20])),
            (["--flash-mode", "keep", "--flash-freq", "keep", "--flash-size", "keep"],
             bytes([0x02, 0x30])),
            (["--flash-mode", "dout"], bytes([0x03, 0x30])),
        ]
        for options, header in cases:
            with self.subTest(options=options):
                self.esptool("write-flash", *options, "0x0", path)
                self.control("read-flash", PORT, "--address", "0x0", "--size", "4",
                             "--output", self.path("head.bin"))
                with open(self.path("head.bin"), "rb") as f:
                    self.assertEqual(f.read()[2:4], header)

    def serve(self, chip):
        server = subprocess.Popen([sys.executable, "-m", "devicesim", "serve-boot", "--chip",
                                   chip], env=self.env, stdout=subprocess.PIPE, text=True)
        self.addCleanup(server.stdout.close)
        self.addCleanup(server.wait)
        self.addCleanup(server.terminate)
        return server.stdout.readline().strip()

    def boot_log(self, port, chip, *write_options):
        images = []
        boot_addr = {"esp32": 0x1000}.get(chip, 0)
        for address, name, data in ((boot_addr, "b.bin", image(8192, 2, chip)),
                                    (0x8000, "p.bin", partition_table()),
                                    (0x10000, "a.bin", image(8192, 3, chip))):
            images += [hex(address), self.write(name, data)]
        return self.port_output(port, chip, "write-flash", *write_options, *images)

    def port_output(self, port, chip, *esptool_args):
        """What the board's port shows in the 3 s after an esptool run."""
        import select
        fd = os.open(port, os.O_RDONLY | os.O_NOCTTY | os.O_NONBLOCK)
        try:
            self.tool("esptool", "--chip", chip, "-p", port, *esptool_args)
            received = b""
            deadline = time.monotonic() + 3
            while time.monotonic() < deadline:
                if select.select([fd], [], [], 0.1)[0]:
                    received += os.read(fd, 4096)
            return received.decode("utf-8", "replace")
        finally:
            os.close(fd)

    def test_a_reset_plays_the_boot_log_on_the_port(self):
        port = self.serve("esp32s3")
        log = self.boot_log(port, "esp32s3")
        self.assertIn("Hello from the simulated application", log)
        self.assertNotIn("flash encryption is enabled", log)
        # Encrypted: the bootloader says how many plaintext reflashes are left.
        self.tool("espefuse", "--chip", "esp32s3", "-p", port, "--do-not-confirm", "burn-key",
                  "BLOCK_KEY0", self.key, "XTS_AES_128_KEY")
        self.tool("espefuse", "--chip", "esp32s3", "-p", port, "--do-not-confirm", "burn-efuse",
                  "SPI_BOOT_CRYPT_CNT", "1")
        log = self.boot_log(port, "esp32s3", "--encrypt")
        self.assertIn("flash encryption is enabled (1 plaintext flashes left)", log)
        # Plaintext on an encrypted board: a boot loop.
        log = self.boot_log(port, "esp32s3")
        self.assertEqual(log.count("invalid header: 0xffffffff"), 4)
        # A board that says nothing.
        self.control("fault", port, "silent-boot")
        self.assertEqual(self.boot_log(port, "esp32s3").strip(), "")


    def test_the_boot_log_of_a_board_in_release_mode(self):
        # (chip, the counter with every bit set, what its ROM says of flash it cannot read)
        cases = [("esp32s3", "7", "invalid header: 0xffffffff"),
                 ("esp32", "127", "flash read err, 1000")]
        for chip, counter, failure in cases:
            with self.subTest(chip=chip):
                self.chip = chip
                port = self.serve(chip)
                espefuse = ["espefuse", "--chip", chip, "-p", port, "--do-not-confirm"]
                if chip == "esp32":
                    self.tool(*espefuse, "burn-key", "flash_encryption", self.key)
                else:
                    self.tool(*espefuse, "burn-key", "BLOCK_KEY0", self.key, "XTS_AES_128_KEY")
                self.tool(*espefuse, "burn-efuse", self.crypt_cnt(), counter,
                          "DIS_DOWNLOAD_MANUAL_ENCRYPT" if chip != "esp32" else
                          "DISABLE_DL_ENCRYPT", "1")
                boot = 0x1000 if chip == "esp32" else 0x0
                plain = [(boot, self.write("b.bin", image(8192, 2, chip))),
                         (0x8000, self.write("p.bin", partition_table())),
                         (0x10000, self.write("a.bin", image(8192, 3, chip)))]
                for images, says in ((self.offline_copies(plain, self.key),
                                      "flash encryption is enabled (0 plaintext flashes left)"),
                                     (plain, failure)):
                    args = []
                    for address, path in images:
                        args += [hex(address), path]
                    log = self.port_output(port, chip, "write-flash", "--force", *args)
                    self.assertIn(says, log)
                    self.assertEqual("Hello from the simulated application" in log,
                                     images is not plain)
                self.assertEqual(log.count(failure), 4)

if __name__ == "__main__":
    unittest.main()
