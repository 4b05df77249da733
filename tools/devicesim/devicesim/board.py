"""Simulated boards, kept as files in the folder named by SKARVEL_SIM_DIR.

Each board has a JSON record (chip, MAC, eFuses, protections, fault,
history of tool runs) and a 4 MiB flash image, erased to 0xFF. A tool run
holds the board's lock file for its whole length; a second run meanwhile
finds the port busy, as with a real serial port.
"""

import hashlib
import json
import os
import re

from . import crypto, link
from .chips import CHIPS, FLASH_SIZE, find_efuse, find_key_block, write_protect_group

# The partition table's place and the bytes read of it; NVS's data subtype.
TABLE_ADDRESS = 0x8000
TABLE_BYTES = 0xC00
NVS_SUBTYPE = 0x02

try:
    import fcntl
except ImportError:  # Windows
    fcntl = None
    import msvcrt

SIM_DIR_VARIABLE = "SKARVEL_SIM_DIR"
FAULTS = ("none", "hang", "die-mid-write", "stall-mid-write", "garbage", "flood", "busy",
          "script", "burn", "silent-boot", "unplug", "die", "restart")
# What a "burn" fault does at the burn it names (see the README).
BURN_FAULT_MODES = ("die-before", "die-after", "garbage-after", "hang-after", "pause-before",
                    "pause-after", "split", "unplug-before", "unplug-after")


class SimError(Exception):
    """A problem with the simulator itself (not something a real tool would say)."""


def sim_dir():
    path = os.environ.get(SIM_DIR_VARIABLE, "")
    return path or None


def _slug(port):
    safe = re.sub(r"[^A-Za-z0-9]+", "_", port).strip("_")[:40] or "port"
    return f"{safe}-{hashlib.sha256(port.encode()).hexdigest()[:8]}"


def _paths(port):
    base = os.path.join(sim_dir(), "boards", _slug(port))
    return base + ".json", base + ".flash", base + ".lock"


def board_ports():
    """Ports of all boards, sorted."""
    folder = sim_dir()
    if not folder:
        return []
    boards = os.path.join(folder, "boards")
    if not os.path.isdir(boards):
        return []
    ports = []
    for name in os.listdir(boards):
        if name.endswith(".json"):
            with open(os.path.join(boards, name), encoding="utf-8") as f:
                ports.append(json.load(f)["port"])
    return sorted(ports)


def _marker(port, name):
    return os.path.join(sim_dir(), "boards", _slug(port) + "." + name)


def paused_marker(port):
    """Exists while a tool run waits at a "pause" fault."""
    return _marker(port, "paused")


def resume_marker(port):
    """Created to let a paused tool run go on."""
    return _marker(port, "resume")


def _environment_path():
    return os.path.join(sim_dir(), "environment.jsonl")


def record_environment(record):
    """Notes what a tool run saw around it: its working folder, the ESPTOOL_*
    variables and the configuration file it would read."""
    if not sim_dir():
        return
    os.makedirs(sim_dir(), exist_ok=True)
    with open(_environment_path(), "a", encoding="utf-8") as f:
        f.write(json.dumps(record) + "\n")


def environment_history():
    if not sim_dir() or not os.path.exists(_environment_path()):
        return []
    with open(_environment_path(), encoding="utf-8") as f:
        return [json.loads(line) for line in f if line.strip()]


def _offline_history_path():
    return os.path.join(sim_dir(), "offline-history.jsonl")


def record_offline(argv):
    """Records a tool run that names no port (offline encryption)."""
    if not sim_dir():
        return
    os.makedirs(sim_dir(), exist_ok=True)
    with open(_offline_history_path(), "a", encoding="utf-8") as f:
        f.write(json.dumps(list(argv)) + "\n")


def offline_history():
    if not sim_dir() or not os.path.exists(_offline_history_path()):
        return []
    with open(_offline_history_path(), encoding="utf-8") as f:
        return [json.loads(line) for line in f if line.strip()]


def default_mac(port):
    digest = hashlib.sha256(("mac:" + port).encode()).digest()
    # 0x02: a locally administered address, never a real device's.
    return ":".join(f"{b:02x}" for b in (0x02,) + tuple(digest[:5]))


def fresh_state(port, chip_id, mac=None, crystal=40, chip_type=None):
    chip = CHIPS[chip_id]
    return {
        "port": port,
        "chip": chip_id,
        "chip_type": chip_type,
        "mac": mac or default_mac(port),
        "crystal": crystal,
        "efuses": {fuse.name: 0 for fuse in chip.efuses},
        "blocks": {block.name: "00" * 32 for block in chip.key_blocks},
        "read_protected": [],
        "write_protected": [],
        "fault": {"kind": "none"},
        "history": [],
        # What the chip runs and what the tools did to it (link.py).
        "link": link.fresh(),
    }


def create(port, chip_id, mac=None, replace=False, crystal=40, chip_type=None):
    if not sim_dir():
        raise SimError(f"{SIM_DIR_VARIABLE} is not set")
    if chip_id not in CHIPS:
        raise SimError(f"unknown chip {chip_id!r}; one of: {', '.join(CHIPS)}")
    state_path, flash_path, _ = _paths(port)
    if os.path.exists(state_path) and not replace:
        raise SimError(f"a board already exists on {port}")
    os.makedirs(os.path.dirname(state_path), exist_ok=True)
    with open(flash_path, "wb") as f:
        f.write(b"\xff" * FLASH_SIZE)
    _write_json(state_path, fresh_state(port, chip_id, mac, crystal, chip_type))


def remove(port):
    for path in _paths(port):
        if os.path.exists(path):
            os.remove(path)


def _write_json(path, data):
    tmp = path + ".tmp"
    with open(tmp, "w", encoding="utf-8") as f:
        json.dump(data, f, indent=1)
    os.replace(tmp, path)


class PortBusy(Exception):
    pass


class Board:
    """An open board. Use as a context manager: holds the port's lock."""

    def __init__(self, port):
        self.port = port
        self.state_path, self.flash_path, self.lock_path = _paths(port)
        self._lock = None
        with open(self.state_path, encoding="utf-8") as f:
            self.state = json.load(f)
        self.chip = CHIPS[self.state["chip"]]

    @staticmethod
    def exists(port):
        return bool(sim_dir()) and os.path.exists(_paths(port)[0])

    @classmethod
    def open(cls, port, lock=True):
        """The board on `port`, locked; None if there is none. Raises PortBusy."""
        if not cls.exists(port):
            return None
        board = cls(port)
        if lock:
            board._acquire()
        return board

    def _acquire(self):
        handle = open(self.lock_path, "a+b")
        try:
            if fcntl:
                fcntl.flock(handle, fcntl.LOCK_EX | fcntl.LOCK_NB)
            else:
                msvcrt.locking(handle.fileno(), msvcrt.LK_NBLCK, 1)
        except OSError:
            handle.close()
            raise PortBusy(self.port)
        self._lock = handle
        # Re-read: the holder before us may have changed the board.
        with open(self.state_path, encoding="utf-8") as f:
            self.state = json.load(f)

    def close(self):
        if self._lock:
            self._lock.close()
            self._lock = None

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def save(self):
        _write_json(self.state_path, self.state)

    def save_link(self):
        """Saves what the chip runs and the link's counters, and nothing
        else: what a run changed in memory without saving it (a burn
        answered with anything but BURN) stays unsaved."""
        try:
            with open(self.state_path, encoding="utf-8") as f:
                saved = json.load(f)
        except (OSError, ValueError):
            return
        if saved.get("port") != self.port:
            return
        saved["link"] = link.state_of(self.state)
        _write_json(self.state_path, saved)

    # -- records ------------------------------------------------------------

    def record(self, argv):
        self.state["history"].append(list(argv))
        self.save()

    # The sub-command of the tool run holding the board (set by the tool), so
    # that a fault given `--command` hits only that sub-command.
    command = None

    @property
    def fault(self):
        fault = self.state.get("fault", {"kind": "none"})
        if fault.get("command") and fault["command"] != self.command:
            return {"kind": "none"}
        return fault

    # -- eFuses -------------------------------------------------------------

    def efuse(self, name):
        fuse = find_efuse(self.chip, name)
        return self.state["efuses"].get(fuse.name, 0)

    def set_efuse(self, name, value):
        fuse = find_efuse(self.chip, name)
        self.state["efuses"][fuse.name] = value

    def block_bytes(self, name):
        block = find_key_block(self.chip, name)
        return bytes.fromhex(self.state["blocks"][block.name])

    def set_block(self, name, data):
        block = find_key_block(self.chip, name)
        self.state["blocks"][block.name] = data.hex()

    def is_read_protected(self, name):
        block = find_key_block(self.chip, name)
        if block is not None and block.rd_dis_bits:
            value = self.efuse("RD_DIS")
            return all(value >> bit & 1 for bit in block.rd_dis_bits)
        return name in self.state["read_protected"]

    def read_protected_names(self):
        return [b.name for b in self.chip.key_blocks if self.is_read_protected(b.name)]

    def is_write_protected(self, name):
        # The write-disable bit is shared: any eFuse of the group protected
        # (also in a state saved before groups were modelled) protects all.
        listed = self.state["write_protected"]
        return any(member in listed for member in write_protect_group(self.chip, name))

    def write_protected_names(self):
        """Every write-protected name, the whole group of each protection."""
        names = []
        for listed in self.state["write_protected"]:
            for member in (listed,) + write_protect_group(self.chip, listed):
                if member not in names:
                    names.append(member)
        return names

    def protect(self, name, read=False, write=False):
        block = find_key_block(self.chip, name)
        if read and block is not None and block.rd_dis_bits:
            value = self.efuse("RD_DIS")
            for bit in block.rd_dis_bits:
                value |= 1 << bit
            self.set_efuse("RD_DIS", value)
        elif read and name not in self.state["read_protected"]:
            self.state["read_protected"].append(name)
        if write:
            # Setting the write-disable bit protects every eFuse that shares it.
            for member in write_protect_group(self.chip, name):
                if member not in self.state["write_protected"]:
                    self.state["write_protected"].append(member)

    def block_in_use(self, name):
        block = find_key_block(self.chip, name)
        return self.is_read_protected(block.name) or any(self.block_bytes(block.name))

    def purpose_of(self, block):
        """Purpose name of a key block, "USER" when unset."""
        if not block.purpose_efuse:
            return None
        value = self.state["efuses"].get(block.purpose_efuse, 0)
        for name, number in self.chip.key_purposes.items():
            if number == value:
                return name
        return f"UNKNOWN({value})"

    def encryption_enabled(self):
        return bin(self.efuse(self.chip.crypt_cnt)).count("1") % 2 == 1

    def download_disabled(self):
        return self.efuse(self.chip.download_dis) == 1

    def usb_port_gone(self):
        """A board whose only port is the chip's own USB-Serial-JTAG (marked
        with `usb-only`) loses it for good with DIS_USB_SERIAL_JTAG."""
        return bool(self.state.get("usb_only")) and \
            find_efuse(self.chip, "DIS_USB_SERIAL_JTAG") is not None and \
            self.efuse("DIS_USB_SERIAL_JTAG") == 1

    def secure_download_mode(self):
        """Secure Download Mode, switched on for good by ENABLE_SECURITY_DOWNLOAD."""
        return find_efuse(self.chip, "ENABLE_SECURITY_DOWNLOAD") is not None and \
            self.efuse("ENABLE_SECURITY_DOWNLOAD") == 1

    def flash_crypt_config_ok(self):
        """The classic ESP32 takes encrypted writes only with FLASH_CRYPT_CONFIG 0xF."""
        return self.chip.scheme != "esp32" or self.efuse("FLASH_CRYPT_CONFIG") == 0xF

    def manual_encrypt_disabled(self):
        name = "DISABLE_DL_ENCRYPT" if self.chip.scheme == "esp32" else \
            "DIS_DOWNLOAD_MANUAL_ENCRYPT"
        return self.efuse(name) == 1

    def base_mac(self):
        return self.state["mac"]

    def mac_line_value(self):
        """What follows "MAC:": ESP32-C6 and H2 print the 8-byte EUI-64."""
        mac = self.state["mac"]
        if self.chip.chip_id in ("esp32c6", "esp32h2"):
            parts = mac.split(":")
            return ":".join(parts[:3] + ["ff", "fe"] + parts[3:])
        return mac

    def burn_key_state(self, key, stage="half-burned"):
        """Puts the board straight into a state a burn sequence can leave
        behind (a test set-up): "half-burned" is the key block written,
        protected and given its purpose with encryption still off;
        "block-only" is the key block written and nothing else (a burn that
        stopped between eFuse blocks)."""
        chip = self.chip
        block = chip.key_blocks[0]
        self.set_block(block.name, key[::-1])
        if stage == "block-only":
            return
        if chip.chip_id == "esp32c2":
            self.set_efuse("XTS_KEY_LENGTH_256", 1)
        elif block.purpose_efuse:
            self.set_efuse(block.purpose_efuse, chip.key_purposes["XTS_AES_128_KEY"])
            self.protect(block.purpose_efuse, write=True)
        self.protect(block.name, read=True, write=True)
    def flash_encryption_key(self):
        """The key the chip's flash encryption uses, or None if none is programmed."""
        chip = self.chip
        if chip.scheme == "esp32":
            block = self.block_bytes("BLOCK1")
            return block[::-1] if any(block) else None
        if chip.chip_id == "esp32c2":
            block = self.block_bytes("BLOCK_KEY0")
            if self.efuse("XTS_KEY_LENGTH_256") and any(block):
                return block[::-1]
            return None
        for block in chip.key_blocks:
            if self.purpose_of(block) == "XTS_AES_128_KEY":
                data = self.block_bytes(block.name)
                if any(data):
                    return data[::-1]
        return None

    # -- flash --------------------------------------------------------------

    def read_flash(self, address, size):
        with open(self.flash_path, "rb") as f:
            f.seek(address)
            return f.read(size)

    def write_flash(self, address, data):
        # A write inside the NVS partition of the table on the flash (written
        # before it in the same run, as esptool writes in address order)
        # damages what the firmware keeps there.
        for entry in self.partition_table():
            if (entry["type"], entry["subtype"]) == (1, NVS_SUBTYPE) and \
                    address < entry["offset"] + entry["size"] and \
                    entry["offset"] < address + len(data):
                damage = self.state.setdefault("nvs_damage", [])
                damage.append({"partition": entry["label"], "offset": f"{entry['offset']:#x}",
                               "write": f"{address:#x}"})
        with open(self.flash_path, "r+b") as f:
            f.seek(address)
            f.write(data)

    def erase_all(self):
        with open(self.flash_path, "wb") as f:
            f.write(b"\xff" * FLASH_SIZE)
        self.state.pop("cut_images", None)
        self.state.pop("nvs_damage", None)

    def partition_table(self, as_bootloader=False):
        """The entries of the table at 0x8000; [] when none decodes. As the
        bootloader reads it: through the decryption when encryption is on.
        Otherwise as it lies, or encrypted with the burned key (written
        encrypted before the counter was burned)."""
        data = self.read_flash(TABLE_ADDRESS, TABLE_BYTES)
        key = self.flash_encryption_key()
        if as_bootloader:
            if not self.encryption_enabled():
                return _table_entries(data)
            return _table_entries(crypto.decrypt(self.chip.scheme, key, TABLE_ADDRESS, data)
                                  if key is not None else b"")
        entries = _table_entries(data)
        if not entries and key is not None:
            entries = _table_entries(crypto.decrypt(self.chip.scheme, key, TABLE_ADDRESS, data))
        return entries

    def write_started(self, address, size):
        """An image's write begins: until write_ended, the image is cut."""
        cut = self.state.setdefault("cut_images", {})
        cut[f"{address:#x}"] = size
        self.save()

    def write_ended(self, address):
        self.state.get("cut_images", {}).pop(f"{address:#x}", None)
        self.save()

    # -- boot ---------------------------------------------------------------

    def restarted(self):
        """A reset into the firmware (esptool's hard reset): counted, so that a
        boot-log server (`serve-boot`) plays the board's boot log."""
        self.state["resets"] = self.state.get("resets", 0) + 1
        self.save()

    def boot_log(self):
        """The lines the board prints on its serial port at a reset."""
        fault = self.fault["kind"]
        if fault in ("silent-boot", "unplug") or self.usb_port_gone():
            return []
        if fault == "garbage":
            return [b"\xff\xfe\xc3\x28\x80\x81 \xfe\xff\xc3"]
        chip = self.chip
        banner = [f"ESP-ROM:{chip.chip_id}-20230113".encode(), b"Build:Jan 13 2023",
                  b"rst:0x1 (POWERON),boot:0x8 (SPI_FAST_FLASH_BOOT)"]
        ok, _ = self.boot_check()
        if not ok:
            failure = (b"flash read err, 1000" if chip.scheme == "esp32"
                       else b"invalid header: 0xffffffff")
            return (banner + [failure]) * 4
        lines = banner + [b"I (31) boot: ESP-IDF v5.1.2 2nd stage bootloader"]
        if self.encryption_enabled():
            # As the bootloader counts: two more bits a reflash, none once the
            # counter is write-protected.
            width = find_efuse(chip, chip.crypt_cnt).bits
            used = bin(self.efuse(chip.crypt_cnt)).count("1")
            left = 0 if self.is_write_protected(chip.crypt_cnt) else max(0, (width - used) // 2)
            lines.append(f"I (45) flash_encrypt: flash encryption is enabled ({left} plaintext "
                         f"flashes left)".encode())
        for damage in self.state.get("nvs_damage", [])[:1]:
            # As the Arduino core's start does with an NVS it cannot read:
            # the partition is erased, and what it held is gone.
            lines.append(f"E (98) nvs: partition '{damage['partition']}' at {damage['offset']} "
                         f"does not read as NVS (written over at {damage['write']}): erased, "
                         f"Preferences and Wi-Fi credentials lost".encode())
        lines.append(b"I (120) app_main: Hello from the simulated application")
        return lines

    def boot_check(self):
        """(boots, reason): what the chip would do at its next reset."""
        chip = self.chip
        encrypted = self.encryption_enabled()
        key = self.flash_encryption_key() if encrypted else None
        if encrypted and key is None:
            return False, "flash encryption is enabled but no flash encryption key is programmed"
        for address in sorted(self.state.get("cut_images", {}), key=lambda a: int(a, 16)):
            return False, (f"the image at {address} was cut short: its write never finished, "
                           f"and the bootloader's check of its length and hash fails")

        def plain(address, size):
            data = self.read_flash(address, size)
            return crypto.decrypt(chip.scheme, key, address, data) if encrypted else data

        where = " (after decryption with the eFuse key)" if encrypted else ""
        image = lambda header: _looks_like_image(header, chip.security_chip_id)
        checks = [
            (chip.bootloader_addr, "bootloader", image),
            (TABLE_ADDRESS, "partition table", _looks_like_partition_table),
        ]
        for address, what, test in checks:
            header = plain(address, 128)
            if not test(header):
                if _looks_like_image(header, None):
                    return False, f"the {what} at {address:#x} is an image for another chip"
                return False, f"no valid {what} at {address:#x}{where}"
        # The application the bootloader starts: ota_0 where OTA data is
        # written (boot_app0, the OTA data of an Arduino build, selects it),
        # else the factory partition, else ota_0. (Assumed: OTA data whose
        # first word is not erased selects ota_0; its sequence number and CRC
        # are not read, so another slot is never selected.)
        table = self.partition_table(as_bootloader=True)

        def first(kind, subtype):
            return next((e for e in table if (e["type"], e["subtype"]) == (kind, subtype)), None)

        otadata, ota_0, factory = first(1, 0x00), first(0, 0x10), first(0, 0x00)
        selected = None
        if otadata is not None and ota_0 is not None and \
                self.read_flash(otadata["offset"], 4) != b"\xff\xff\xff\xff":
            selected = ota_0
        selected = selected or factory or ota_0
        if selected is None:
            return False, "the partition table has no factory or ota_0 application partition"
        address = selected["offset"]
        header = plain(address, 128)
        if not image(header):
            if _looks_like_image(header, None):
                return False, f"the application at {address:#x} is an image for another chip"
            return False, f"no valid application at {address:#x}{where}"
        if encrypted:
            return True, "boots: flash encryption is enabled and the images decrypt with the eFuse key"
        return True, "boots: plaintext firmware, flash encryption is disabled"


def _looks_like_image(header, chip_id):
    # Magic byte, a plausible segment count and SPI flash mode; the chip id of
    # the extended header when one is asked for.
    if len(header) < 14 or header[0] != 0xE9 or not 1 <= header[1] <= 16 or header[2] > 5:
        return False
    return chip_id is None or int.from_bytes(header[12:14], "little") == chip_id


def _looks_like_partition_table(data):
    return data[:2] == b"\xaa\x50"


def _table_entries(data):
    """The 0xAA50 entries at the start of `data`, up to the first that is not one."""
    entries = []
    for offset in range(0, len(data) - 31, 32):
        entry = data[offset:offset + 32]
        if entry[:2] != b"\xaa\x50":
            break
        entries.append({"type": entry[2], "subtype": entry[3],
                        "offset": int.from_bytes(entry[4:8], "little"),
                        "size": int.from_bytes(entry[8:12], "little"),
                        "label": entry[12:28].split(b"\0")[0].decode("latin-1"),
                        "flags": int.from_bytes(entry[28:32], "little")})
    return entries


def reset(port):
    """Back to a fresh board: eFuses, flash, fault and history cleared."""
    with Board.open(port) as board:
        state = fresh_state(port, board.state["chip"], board.state["mac"],
                            board.state.get("crystal", 40), board.state.get("chip_type"))
        board.state = state
        board.erase_all()
        board.save()
