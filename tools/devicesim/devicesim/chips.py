"""Per-chip facts of the simulated boards: names, addresses and eFuses."""

from dataclasses import dataclass, field


@dataclass(frozen=True)
class Efuse:
    name: str
    block: int
    bits: int
    description: str
    category: str = "config"
    aliases: tuple = ()


@dataclass(frozen=True)
class KeyBlock:
    name: str           # BLOCK_KEY0, or BLOCK1 on the classic ESP32
    block: int          # physical block number
    description: str
    aliases: tuple = ()
    purpose_efuse: str = ""  # KEY_PURPOSE_n, empty where keys have no purpose
    rd_dis_bits: tuple = ()  # the bits of RD_DIS that read-protect this block


@dataclass(frozen=True)
class Chip:
    chip_id: str
    name: str            # as in "Connected to ESP32-S3 on ..."
    chip_type: str       # the "Chip type:" description
    features: str
    usb_mode: str
    bootloader_addr: int
    scheme: str          # "esp32" or "xts"
    security_chip_id: int
    crypt_cnt: str       # eFuse that enables flash encryption
    download_dis: str    # eFuse that disables UART download mode
    efuses: tuple = ()
    key_blocks: tuple = ()
    key_purposes: dict = field(default_factory=dict)  # name -> value


FLASH_SIZE = 4 * 1024 * 1024

# Values of KEY_PURPOSE_n.
PURPOSES_XTS_256 = {
    "USER": 0, "RESERVED": 1, "XTS_AES_256_KEY_1": 2, "XTS_AES_256_KEY_2": 3,
    "XTS_AES_128_KEY": 4, "HMAC_DOWN_ALL": 5, "HMAC_DOWN_JTAG": 6,
    "HMAC_DOWN_DIGITAL_SIGNATURE": 7, "HMAC_UP": 8, "SECURE_BOOT_DIGEST0": 9,
    "SECURE_BOOT_DIGEST1": 10, "SECURE_BOOT_DIGEST2": 11,
}
PURPOSES_XTS_128 = {k: v for k, v in PURPOSES_XTS_256.items() if "256" not in k}
PURPOSES_C2 = {"USER": 0, "XTS_AES_128_KEY": 1, "SECURE_BOOT_DIGEST": 2}


def _flag(name, description):
    return Efuse(name, 0, 1, description, "security")


# Own names, as espefuse 5.3.1's summary knows them (the facts, and
# tests/fixtures/efuse_names/names.json); descriptions are this simulator's.
DIS_DOWNLOAD_MODE = _flag("DIS_DOWNLOAD_MODE", "Set this bit to disable all download boot modes")
SPI_BOOT_CRYPT_CNT = Efuse(
    "SPI_BOOT_CRYPT_CNT", 0, 3,
    "Enables flash encryption when 1 or 3 bits are set and disabled otherwise", "security")
DIS_USB_JTAG = _flag("DIS_USB_JTAG", "Set this bit to disable the USB-Serial-JTAG's JTAG")
DIS_DOWNLOAD_ICACHE = _flag("DIS_DOWNLOAD_ICACHE", "Disables the icache in download mode")
DIS_DOWNLOAD_DCACHE = _flag("DIS_DOWNLOAD_DCACHE", "Disables the dcache in download mode")
DIS_ICACHE = _flag("DIS_ICACHE", "Set this bit to disable the icache")
DIS_USB_SERIAL_JTAG = _flag("DIS_USB_SERIAL_JTAG", "Set this bit to disable USB-Serial-JTAG")
SPI_DOWNLOAD_MSPI_DIS = _flag("SPI_DOWNLOAD_MSPI_DIS",
                              "Set this bit to disable accessing MSPI flash in download mode")
XTS_DPA_PSEUDO_LEVEL = Efuse("XTS_DPA_PSEUDO_LEVEL", 0, 2,
                             "Sets the pseudo-round level of the XTS-AES anti-DPA", "security")
# Modelled besides the own names of the facts (see the README): secure boot's
# switch, which nothing here burns.
SECURE_BOOT_EN = _flag("SECURE_BOOT_EN", "Set this bit to enable secure boot")


def _direct_boot(*aliases):
    return Efuse("DIS_DIRECT_BOOT", 0, 1, "Disables direct boot mode", "security",
                 aliases=aliases)


def _xts_efuses(jtag_efuses, more, purposes=True):
    fuses = [DIS_DOWNLOAD_MODE, SPI_BOOT_CRYPT_CNT, SECURE_BOOT_EN, RD_DIS_XTS,
             DIS_DOWNLOAD_MANUAL_ENCRYPT, ENABLE_SECURITY_DOWNLOAD]
    fuses += jtag_efuses
    fuses += more
    if purposes:
        for n in range(6):
            fuses.append(Efuse(f"KEY_PURPOSE_{n}", 0, 4, f"Purpose of Key{n}", "security"))
    return tuple(fuses)


def _xts_key_blocks():
    return tuple(
        KeyBlock(f"BLOCK_KEY{n}", 4 + n, f"Key{n} or user data", (f"BLOCK{4 + n}",),
                 f"KEY_PURPOSE_{n}", (n,))
        for n in range(6))


def _xts_chip(chip_id, name, chip_type, features, usb_mode, bootloader, security_id, jtag,
              more, purposes):
    return Chip(chip_id, name, chip_type, features, usb_mode, bootloader, "xts", security_id,
                "SPI_BOOT_CRYPT_CNT", "DIS_DOWNLOAD_MODE", _xts_efuses(jtag, more),
                _xts_key_blocks(), purposes)


# Read protection of the key blocks (assumed layout, see the README): one bit
# per key block on the XTS chips, BLOCK1..3 in bits 0..2 on the ESP32, the
# two halves of BLOCK_KEY0 in bits 0 and 1 on the ESP32-C2.
RD_DIS_XTS = Efuse("RD_DIS", 0, 7, "Disable reading from BlOCK4-10", "security")
DIS_DOWNLOAD_MANUAL_ENCRYPT = Efuse(
    "DIS_DOWNLOAD_MANUAL_ENCRYPT", 0, 1,
    "Set this bit to disable flash encryption when in download boot modes", "security")
ENABLE_SECURITY_DOWNLOAD = Efuse("ENABLE_SECURITY_DOWNLOAD", 0, 1,
                                 "Set this bit to enable secure UART download mode", "security")

HARD_DIS_JTAG = Efuse("HARD_DIS_JTAG", 0, 1, "Set this bit to disable JTAG in the hard way",
                      "security")
DIS_PAD_JTAG = Efuse("DIS_PAD_JTAG", 0, 1,
                     "Set this bit to disable JTAG in the hard way. JTAG is disabled permanently",
                     "security")
# On the S3, HARD_DIS_JTAG is only another name of DIS_PAD_JTAG: burn-efuse
# takes it, the summary does not.
DIS_PAD_JTAG_S3 = Efuse("DIS_PAD_JTAG", 0, 1,
                        "Set this bit to disable JTAG in the hard way. JTAG is disabled "
                        "permanently", "security", aliases=("HARD_DIS_JTAG",))

CHIPS = {
    "esp32": Chip(
        "esp32", "ESP32", "ESP32-D0WD-V3 (revision v3.1)",
        "Wi-Fi, BT, Dual Core + LP Core, 240MHz, Vref calibration in eFuse, Coding Scheme None",
        "", 0x1000, "esp32", 0, "FLASH_CRYPT_CNT", "UART_DOWNLOAD_DIS",
        (
            Efuse("FLASH_CRYPT_CNT", 0, 7,
                  "Flash encryption is enabled if this field has an odd number of bits set",
                  "security"),
            Efuse("FLASH_CRYPT_CONFIG", 0, 4, "Flash encryption config (key tweak bits)",
                  "security"),
            Efuse("UART_DOWNLOAD_DIS", 0, 1, "Disable UART download mode", "security"),
            Efuse("JTAG_DISABLE", 0, 1, "Disable JTAG", "security"),
            Efuse("ABS_DONE_0", 0, 1, "Secure boot V1 is enabled for bootloader image",
                  "security"),
            Efuse("RD_DIS", 0, 4, "Disable reading from BlOCK1-3", "security"),
            Efuse("DISABLE_DL_ENCRYPT", 0, 1,
                  "Disable flash encryption in UART bootloader", "security"),
            _flag("DISABLE_DL_DECRYPT", "Disable flash decryption in UART bootloader"),
            _flag("DISABLE_DL_CACHE", "Disable flash cache in UART bootloader"),
            _flag("DIS_CACHE", "Disable cache"),
            _flag("CONSOLE_DEBUG_DISABLE", "Disable ROM BASIC interpreter fallback"),
        ),
        (
            KeyBlock("BLOCK1", 1, "Flash encryption key", ("flash_encryption",), "", (0,)),
            KeyBlock("BLOCK2", 2, "Secure boot key", ("secure_boot_v1", "secure_boot_v2"), "",
                     (1,)),
            KeyBlock("BLOCK3", 3, "Variable Block 3", (), "", (2,)),
        ),
        {},
    ),
    "esp32s2": _xts_chip("esp32s2", "ESP32-S2", "ESP32-S2FNR2 (revision v0.0)",
                         "Wi-Fi, Embedded Flash 4MB, Embedded PSRAM 2MB, ADC and temperature "
                         "sensor calibration in BLK2 of efuse V2", "USB-OTG", 0x1000, 2,
                         [HARD_DIS_JTAG],
                         [DIS_DOWNLOAD_ICACHE, DIS_DOWNLOAD_DCACHE,
                          _flag("DIS_LEGACY_SPI_BOOT", "Disables the legacy SPI boot mode"),
                          _flag("DIS_BOOT_REMAP", "Disables the capability to remap the "
                                "RAM to ROM address space"), DIS_ICACHE],
                         PURPOSES_XTS_256),
    "esp32s3": _xts_chip("esp32s3", "ESP32-S3", "ESP32-S3 (QFN56) (revision v0.2)",
                         "Wi-Fi, BT 5 (LE), Dual Core + LP Core, 240MHz, Embedded PSRAM 8MB "
                         "(AP_3v3)", "USB-Serial/JTAG", 0x0, 9, [DIS_PAD_JTAG_S3],
                         [DIS_USB_JTAG, DIS_DOWNLOAD_ICACHE, DIS_DOWNLOAD_DCACHE,
                          _direct_boot("DIS_LEGACY_SPI_BOOT"), DIS_ICACHE, DIS_USB_SERIAL_JTAG],
                         PURPOSES_XTS_256),
    "esp32c2": Chip(
        "esp32c2", "ESP32-C2", "ESP32-C2 (QFN24) (revision v1.0)",
        "Wi-Fi, BT 5 (LE), Single Core, 120MHz", "", 0x0, "xts", 12, "SPI_BOOT_CRYPT_CNT",
        "DIS_DOWNLOAD_MODE",
        (
            DIS_DOWNLOAD_MODE,
            SPI_BOOT_CRYPT_CNT,
            SECURE_BOOT_EN,
            DIS_PAD_JTAG,
            Efuse("XTS_KEY_LENGTH_256", 0, 1, "Flash encryption key length", "security"),
            Efuse("RD_DIS", 0, 2, "Disable reading from BlOCK3", "security"),
            DIS_DOWNLOAD_MANUAL_ENCRYPT,
            ENABLE_SECURITY_DOWNLOAD,
            DIS_DOWNLOAD_ICACHE,
            _direct_boot(),
        ),
        (KeyBlock("BLOCK_KEY0", 3, "BLOCK_KEY0 - 256-bits. 256-bit key of Flash Encryption",
                  ("BLOCK3",), "", (0, 1)),),
        PURPOSES_C2,
    ),
    "esp32c3": _xts_chip("esp32c3", "ESP32-C3", "ESP32-C3 (QFN32) (revision v0.4)",
                         "Wi-Fi, BT 5 (LE), Single Core, 160MHz, Embedded Flash 4MB (XMC)",
                         "USB-Serial/JTAG", 0x0, 5, [DIS_PAD_JTAG],
                         [DIS_USB_JTAG, DIS_DOWNLOAD_ICACHE, _direct_boot("DIS_LEGACY_SPI_BOOT"),
                          DIS_ICACHE, DIS_USB_SERIAL_JTAG],
                         PURPOSES_XTS_128),
    "esp32c6": _xts_chip("esp32c6", "ESP32-C6", "ESP32-C6 (QFN40) (revision v0.1)",
                         "Wi-Fi 6, BT 5 (LE), IEEE802.15.4, Single Core + LP Core, 160MHz",
                         "USB-Serial/JTAG", 0x0, 13, [DIS_PAD_JTAG],
                         [DIS_USB_JTAG, DIS_DOWNLOAD_ICACHE, _direct_boot(), DIS_ICACHE,
                          DIS_USB_SERIAL_JTAG, SPI_DOWNLOAD_MSPI_DIS],
                         PURPOSES_XTS_128),
    "esp32h2": _xts_chip("esp32h2", "ESP32-H2", "ESP32-H2 (revision v0.1)",
                         "BT 5 (LE), IEEE802.15.4, Single Core, 96MHz", "USB-Serial/JTAG", 0x0,
                         16, [DIS_PAD_JTAG],
                         [DIS_USB_JTAG, _direct_boot(), SPI_DOWNLOAD_MSPI_DIS,
                          XTS_DPA_PSEUDO_LEVEL, DIS_ICACHE],
                         PURPOSES_XTS_128),
    "esp32p4": _xts_chip("esp32p4", "ESP32-P4", "ESP32-P4 (revision v1.0)",
                         "Dual Core + LP Core, 400MHz", "USB-Serial/JTAG", 0x2000, 18,
                         [DIS_PAD_JTAG],
                         [DIS_USB_JTAG, _direct_boot(), SPI_DOWNLOAD_MSPI_DIS,
                          XTS_DPA_PSEUDO_LEVEL],
                         PURPOSES_XTS_256),
}

# What --chip accepts, as the real tools do (more chips than are simulated).
CHIP_CHOICES = ("auto", "esp8266", "esp32", "esp32s2", "esp32s3", "esp32c2", "esp32c3",
                "esp32c5", "esp32c6", "esp32c61", "esp32h2", "esp32h21", "esp32h4",
                "esp32p4")

DISPLAY_NAMES = {
    "esp8266": "ESP8266", "esp32c5": "ESP32-C5", "esp32c61": "ESP32-C61",
    "esp32h21": "ESP32-H21", "esp32h4": "ESP32-H4",
    **{c.chip_id: c.name for c in CHIPS.values()},
}


# eFuses that share a write-disable bit of WR_DIS, read from espefuse 5.3.1's
# eFuse definitions (efuse_defs/<chip>.yaml, field wr_dis; the ESP32-P4's from
# esp32p4_v3.0.yaml, the only one with XTS_DPA_PSEUDO_LEVEL), keyed by the
# bit. Write-protecting any one of them sets the bit, so all of them become
# unwritable at once. Each group holds only the eFuses modelled here, in
# espefuse's order (the order of its "Permanently write-disabling eFuses"
# line); a modelled eFuse in no group here has a bit of its own.
_S3_C3_DOWNLOAD = ("DIS_DOWNLOAD_MODE", "DIS_DIRECT_BOOT", "ENABLE_SECURITY_DOWNLOAD")
WRITE_PROTECT_GROUPS = {
    "esp32": {
        3: ("MAC", "DIS_CACHE"),
        2: ("FLASH_CRYPT_CNT", "UART_DOWNLOAD_DIS"),
        15: ("CONSOLE_DEBUG_DISABLE", "DISABLE_DL_ENCRYPT", "DISABLE_DL_DECRYPT",
             "DISABLE_DL_CACHE"),
    },
    "esp32s2": {
        2: ("DIS_ICACHE", "DIS_DOWNLOAD_ICACHE", "DIS_DOWNLOAD_DCACHE", "DIS_BOOT_REMAP",
            "HARD_DIS_JTAG", "DIS_DOWNLOAD_MANUAL_ENCRYPT"),
        18: ("DIS_DOWNLOAD_MODE", "DIS_LEGACY_SPI_BOOT", "ENABLE_SECURITY_DOWNLOAD"),
    },
    "esp32s3": {
        2: ("DIS_ICACHE", "DIS_DOWNLOAD_ICACHE", "DIS_DOWNLOAD_DCACHE", "DIS_PAD_JTAG",
            "DIS_DOWNLOAD_MANUAL_ENCRYPT", "DIS_USB_JTAG", "DIS_USB_SERIAL_JTAG"),
        18: _S3_C3_DOWNLOAD,
    },
    "esp32c2": {
        1: ("DIS_PAD_JTAG", "DIS_DOWNLOAD_ICACHE"),
        2: ("DIS_DOWNLOAD_MANUAL_ENCRYPT", "SPI_BOOT_CRYPT_CNT", "XTS_KEY_LENGTH_256",
            "SECURE_BOOT_EN"),
        3: _S3_C3_DOWNLOAD,
    },
    "esp32c3": {
        2: ("DIS_ICACHE", "DIS_USB_JTAG", "DIS_DOWNLOAD_ICACHE", "DIS_USB_SERIAL_JTAG",
            "DIS_PAD_JTAG", "DIS_DOWNLOAD_MANUAL_ENCRYPT"),
        18: _S3_C3_DOWNLOAD,
    },
    "esp32h2": {
        2: ("DIS_ICACHE", "DIS_USB_JTAG", "SPI_DOWNLOAD_MSPI_DIS", "DIS_PAD_JTAG",
            "DIS_DOWNLOAD_MANUAL_ENCRYPT"),
        18: _S3_C3_DOWNLOAD,
    },
    "esp32p4": {
        2: ("DIS_USB_JTAG", "SPI_DOWNLOAD_MSPI_DIS", "DIS_PAD_JTAG",
            "DIS_DOWNLOAD_MANUAL_ENCRYPT"),
        18: _S3_C3_DOWNLOAD,
    },
}
# The C6 shares the C3's groups (its SPI_DOWNLOAD_MSPI_DIS has a bit of its own).
WRITE_PROTECT_GROUPS["esp32c6"] = WRITE_PROTECT_GROUPS["esp32c3"]


def write_protect_group(chip, name):
    """Own names of the eFuses that share `name`'s write-disable bit, `name`
    among them; just `name` where it has a bit of its own."""
    for group in WRITE_PROTECT_GROUPS.get(chip.chip_id, {}).values():
        if name in group:
            return group
    return (name,)


def write_protectable(chip, name):
    """The own name write-protect-efuse takes `name` for, or None. Like
    espefuse it takes every eFuse's own name and aliases, MAC, and the key
    blocks by their own names (BLOCK4 names a block, not an eFuse)."""
    fuse = find_efuse(chip, name)
    if fuse is not None:
        return fuse.name
    if name == "MAC" or any(block.name == name for block in chip.key_blocks):
        return name
    return None


def own_efuse(chip, name):
    """The eFuse whose own name is `name`, or None: what summary matches."""
    for fuse in chip.efuses:
        if name == fuse.name:
            return fuse
    return None


def find_efuse(chip, name):
    """The eFuse called `name` (or one of its aliases), or None."""
    for fuse in chip.efuses:
        if name == fuse.name or name in fuse.aliases:
            return fuse
    return None


def find_key_block(chip, name):
    for block in chip.key_blocks:
        if name == block.name or name in block.aliases:
            return block
    return None
