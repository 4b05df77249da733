"""Flash encryption as the simulated chips and espsecure do it.

Not the real chips' ciphers bit for bit, but real cryptography used the same
way everywhere in the simulator: offline encryption (espsecure), on-chip
encryption while writing (write-flash --encrypt) and the boot check all go
through these functions, so an image encrypted one way decrypts the other.

- "xts": AES-XTS over 128-byte units, the tweak being the unit's flash
  address (16 bytes, little-endian). A 32-byte key is AES-128-XTS, a 64-byte
  key AES-256-XTS. Data length must be a multiple of 16.
- "esp32" (classic chip): AES-256 per 16-byte block, the block's flash
  address mixed in before and after (an XEX construction).
"""

from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes

XTS_UNIT = 128


def _xts(key, address, data, decrypt):
    out = bytearray()
    for offset in range(0, len(data), XTS_UNIT):
        unit = data[offset:offset + XTS_UNIT]
        tweak = (address + offset).to_bytes(16, "little")
        cipher = Cipher(algorithms.AES(key), modes.XTS(tweak))
        worker = cipher.decryptor() if decrypt else cipher.encryptor()
        out += worker.update(unit) + worker.finalize()
    return bytes(out)


def _tweak(address):
    return (address * 0x9E3779B97F4A7C15 & (2 ** 128 - 1)).to_bytes(16, "little")


def _xex(key, address, data, decrypt):
    cipher = Cipher(algorithms.AES(key), modes.ECB())
    worker = cipher.decryptor() if decrypt else cipher.encryptor()
    out = bytearray()
    for offset in range(0, len(data), 16):
        tweak = _tweak(address + offset)
        block = bytes(a ^ b for a, b in zip(data[offset:offset + 16], tweak))
        block = worker.update(block)
        out += bytes(a ^ b for a, b in zip(block, tweak))
    out += worker.finalize()
    return bytes(out)


def encrypt(scheme, key, address, data):
    return (_xts if scheme == "xts" else _xex)(key, address, data, False)


def decrypt(scheme, key, address, data):
    return (_xts if scheme == "xts" else _xex)(key, address, data, True)
