"""python3 -m devicesim: create, inspect and fault simulated boards.

  create --port P --chip C [--mac M] [--crystal MHZ] [--replace]
  list                         one line per board
  show P [--json]              chip, eFuses, protections, fault, history size, and under
                               "link" what the chip runs (app, rom, stub, off) at which baud,
                               the resets, syncs, stub uploads, baud changes and tool runs,
                               and "seconds", the priced time of all runs
  link-reset P                 the link's counters back to zero (what runs stays)
  history P                    the argument list of every tool run, one JSON array per line
  offline-history              the same for runs that name no port (espsecure)
  reset P                      fresh eFuses and erased flash; history and fault cleared
  remove P
  fault P KIND [--script FILE] [--lines N] [--at NAME --mode MODE [--times N]]
               [--command SUB]
                               KIND: none, hang, die-mid-write, stall-mid-write, garbage, flood,
                               busy, silent-boot (prints no boot log), unplug (the port is
                               gone), die (the tool crashes after connecting), restart
                               (the chip restarts into its firmware just before the run,
                               once: a stub left running is gone), script,
                               burn (at the burn of eFuse NAME, or "burn-key"; MODE: die-before,
                               die-after, garbage-after, hang-after, pause-before, pause-after,
                               split, unplug-before, unplug-after); with --command only
                               runs of that sub-command
                               (e.g. verify-flash) meet the fault
  burn-state P STATE --key F   put the board straight into a state a burn can leave:
                               half-burned (key burned and protected, encryption off) or
                               block-only (key block written, nothing else)
  wait-paused P [--timeout S]  wait until a tool run stops at a pause fault
  resume P                     let a paused tool run go on
  wait-idle P [--timeout S]    wait until no tool run holds the board
  environment                  what each tool run saw: working folder, ESPTOOL_* variables,
                               configuration file; one JSON object per line
  serve-boot --chip C [--mac M] [--crystal MHZ]
                               a board whose port is a pseudo-terminal (its name printed
                               first) that shows the board's boot log after each reset
  serve-boot --existing [--follow]
                               every existing board's boot log, each on a pseudo-terminal
                               linked from SKARVEL_SIM_DIR/tty/PORT (--follow: each board
                               created while it runs too)
  set-efuse P NAME VALUE [--write-protect]
                               set an eFuse directly (test set-up); write-protected, later
                               burns of another value fail
  usb-only P                   the board's only port is its chip's USB-Serial-JTAG: once
                               DIS_USB_SERIAL_JTAG is burned, the port is gone for good
  read-flash P --address A --size N --output F
  boots P [--log]              exit 0 if the board would boot, else 1; one line why
                               (with --log, then the boot log it would print)
  sample-firmware --output DIR [--chip C]
                               write a small Arduino-like build (four images) that the
                               simulated boards of chip C (default esp32s3) can boot

Boards live in the folder named by SKARVEL_SIM_DIR.
"""

import argparse
import json
import os
import sys

from . import board as boards, link as links
from .board import Board, SimError
from .chips import CHIPS, FLASH_SIZE, find_efuse


def _open(port):
    found = Board.open(port, lock=False)
    if found is None:
        raise SimError(f"no board on {port}")
    return found


def _cmd_create(args):
    boards.create(args.port, args.chip, args.mac, args.replace, args.crystal, args.chip_type)
    print(f"simulated {CHIPS[args.chip].name} board on {args.port}")


def _cmd_list(_args):
    for port in boards.board_ports():
        b = _open(port)
        state = "encrypted" if b.encryption_enabled() else "plain"
        print(f"{port}\t{b.chip.chip_id}\t{state}")


def _summary(b):
    chip = b.chip
    return {
        "port": b.port,
        "chip": chip.chip_id,
        "mac": b.state["mac"],
        "efuses": b.state["efuses"],
        "key_blocks": {name: ("read-protected" if b.is_read_protected(name)
                              else ("empty" if not any(bytes.fromhex(value)) else "set"))
                       for name, value in b.state["blocks"].items()},
        "read_protected": b.read_protected_names(),
        "write_protected": b.write_protected_names(),
        "key_programmed": b.flash_encryption_key() is not None,
        "flash_encryption_enabled": b.encryption_enabled(),
        "download_mode_disabled": b.download_disabled(),
        "fault": b.fault["kind"],
        "runs": len(b.state["history"]),
        "link": dict(links.state_of(b.state)),
        "nvs_damage": b.state.get("nvs_damage", []),
    }


def _cmd_show(args):
    info = _summary(_open(args.port))
    if args.json:
        print(json.dumps(info, indent=1))
        return
    for key, value in info.items():
        print(f"{key}: {value}")


def _cmd_history(args):
    for argv in _open(args.port).state["history"]:
        print(json.dumps(argv))


def _cmd_offline_history(_args):
    for argv in boards.offline_history():
        print(json.dumps(argv))


def _cmd_reset(args):
    _open(args.port)
    boards.reset(args.port)


def _cmd_link_reset(args):
    with Board.open(args.port) as b:
        links.zero_counters(b.state)
        b.save()


def _cmd_remove(args):
    _open(args.port)
    boards.remove(args.port)


def _cmd_fault(args):
    fault = {"kind": args.kind}
    if args.kind == "script":
        if not args.script:
            raise SimError("fault script needs --script FILE (a JSON list of steps)")
        with open(args.script, encoding="utf-8") if args.script != "-" else sys.stdin as f:
            fault["steps"] = json.load(f)
    if args.kind == "flood":
        fault["lines"] = args.lines
    if args.kind == "burn":
        if not args.at:
            raise SimError("a burn fault needs --at NAME (an eFuse name or burn-key)")
        fault.update(at=args.at, mode=args.mode, times=args.times)
    if args.command:
        fault["command"] = args.command
    with Board.open(args.port) as b:
        # Unplugged, the chip loses what it ran; plugged back, it boots.
        if args.kind == "unplug":
            links.power_off(b.state)
        elif b.state.get("fault", {}).get("kind") == "unplug":
            links.power_on(b.state)
        b.state["fault"] = fault
        b.save()
    # A run killed while it waited leaves its marker behind: a new fault
    # starts with none.
    for marker in (boards.paused_marker(args.port), boards.resume_marker(args.port)):
        try:
            os.remove(marker)
        except OSError:
            pass


def _cmd_burn_state(args):
    with open(args.key, "rb") as f:
        key = f.read()
    with Board.open(args.port) as b:
        b.burn_key_state(key, args.state)
        b.save()


def _cmd_wait_paused(args):
    import os
    import time
    _open(args.port)
    deadline = time.monotonic() + args.timeout
    while not os.path.exists(boards.paused_marker(args.port)):
        if time.monotonic() > deadline:
            raise SimError(f"no tool run paused on {args.port} within {args.timeout} s")
        time.sleep(0.02)


def _cmd_wait_idle(args):
    import time
    deadline = time.monotonic() + args.timeout
    while True:
        try:
            with Board.open(args.port):
                return
        except boards.PortBusy:
            if time.monotonic() > deadline:
                raise SimError(f"{args.port} is still in use after {args.timeout} s")
            time.sleep(0.02)


def _cmd_resume(args):
    _open(args.port)
    with open(boards.resume_marker(args.port), "w", encoding="utf-8"):
        pass


def _cmd_environment(_args):
    for record in boards.environment_history():
        print(json.dumps(record))


def _cmd_serve_boot(args):
    from . import bootlog
    if args.existing:
        return bootlog.serve_existing(follow=args.follow)
    if not args.chip:
        raise SimError("serve-boot needs --chip C or --existing")
    return bootlog.serve(args.chip, args.mac, args.crystal)


def _cmd_set_efuse(args):
    with Board.open(args.port) as b:
        fuse = find_efuse(b.chip, args.name)
        if fuse is None:
            raise SimError(f"{b.chip.name} has no eFuse {args.name}")
        b.set_efuse(fuse.name, int(args.value, 0))
        if args.write_protect:
            b.protect(fuse.name, write=True)
        b.save()


def _cmd_usb_only(args):
    with Board.open(args.port) as b:
        b.state["usb_only"] = True
        b.save()


def _cmd_read_flash(args):
    address, size = int(args.address, 0), int(args.size, 0)
    if address < 0 or size < 0 or address + size > FLASH_SIZE:
        raise SimError("the range lies outside the 4 MiB flash")
    data = _open(args.port).read_flash(address, size)
    with open(args.output, "wb") as f:
        f.write(data)


def _cmd_boots(args):
    board = _open(args.port)
    ok, reason = board.boot_check()
    print(reason)
    if args.log:
        for line in board.boot_log():
            print(line.decode("latin-1"))
    return 0 if ok else 1


def _image(size, seed, chip_id):
    """An image with the ESP header: magic, segments, SPI mode, 4 MB flash, and
    the chip's id in the extended header (bytes 12-13)."""
    body = bytearray((seed * 31 + i * 7) % 256 for i in range(size - 4))
    body[8:10] = CHIPS[chip_id].security_chip_id.to_bytes(2, "little")
    return bytes([0xE9, 4, 2, 0x20]) + bytes(body)


def _cmd_sample_firmware(args):
    import hashlib
    import os
    os.makedirs(args.output, exist_ok=True)
    # The Arduino core's default 4 MB table: nvs, otadata, two app slots,
    # spiffs and a core dump, none of them flagged `encrypted`.
    rows = [("nvs", 1, 0x02, 0x9000, 0x5000), ("otadata", 1, 0x00, 0xE000, 0x2000),
            ("app0", 0, 0x10, 0x10000, 0x140000), ("app1", 0, 0x11, 0x150000, 0x140000),
            ("spiffs", 1, 0x82, 0x290000, 0x160000), ("coredump", 1, 0x03, 0x3F0000, 0x10000)]
    entries = b"".join(b"\xaa\x50" + bytes([kind, subtype]) + offset.to_bytes(4, "little") +
                       size.to_bytes(4, "little") + label.encode().ljust(16, b"\0") + bytes(4)
                       for label, kind, subtype, offset, size in rows)
    # As the build tools write it: an MD5 entry after the partitions.
    table = entries + b"\xeb\xeb" + b"\xff" * 14 + hashlib.md5(entries).digest()
    files = {
        "Sketch.ino.bootloader.bin": _image(16384, 1, args.chip),
        "Sketch.ino.partitions.bin": table + b"\xff" * (3072 - len(table)),
        "boot_app0.bin": b"\x01\x00\x00\x00" + b"\xff" * 8188,
        "Sketch.ino.bin": _image(196608, 2, args.chip),
    }
    for name, data in files.items():
        with open(os.path.join(args.output, name), "wb") as f:
            f.write(data)
    print(f"sample Arduino build for {CHIPS[args.chip].name} in {args.output}")


def main(argv=None):
    parser = argparse.ArgumentParser(prog="devicesim", description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    sub = parser.add_subparsers(dest="command", required=True)
    p = sub.add_parser("create")
    p.add_argument("--port", required=True)
    p.add_argument("--chip", required=True, choices=sorted(CHIPS))
    p.add_argument("--mac")
    p.add_argument("--replace", action="store_true")
    p.add_argument("--crystal", type=int, choices=(26, 40), default=40)
    p.add_argument("--chip-type", help='the "Chip type:" description, e.g. '
                   '"ESP32-D0WDQ6 (revision v1.0)"; by default the chip\'s own')
    p.set_defaults(run=_cmd_create)
    sub.add_parser("list").set_defaults(run=_cmd_list)
    sub.add_parser("offline-history").set_defaults(run=_cmd_offline_history)
    sub.add_parser("environment").set_defaults(run=_cmd_environment)
    p = sub.add_parser("show")
    p.add_argument("port")
    p.add_argument("--json", action="store_true")
    p.set_defaults(run=_cmd_show)
    for name, run in (("history", _cmd_history), ("reset", _cmd_reset),
                      ("remove", _cmd_remove), ("boots", _cmd_boots), ("resume", _cmd_resume),
                      ("link-reset", _cmd_link_reset)):
        p = sub.add_parser(name)
        p.add_argument("port")
        if name == "boots":
            p.add_argument("--log", action="store_true")
        p.set_defaults(run=run)
    p = sub.add_parser("fault")
    p.add_argument("port")
    p.add_argument("kind", choices=boards.FAULTS)
    p.add_argument("--script")
    p.add_argument("--lines", type=int, default=100000)
    p.add_argument("--at")
    p.add_argument("--mode", choices=boards.BURN_FAULT_MODES, default="die-after")
    p.add_argument("--times", type=int, default=1)
    p.add_argument("--command", help="only runs of this sub-command meet the fault")
    p.set_defaults(run=_cmd_fault)
    p = sub.add_parser("serve-boot")
    p.add_argument("--chip", choices=sorted(CHIPS))
    p.add_argument("--existing", action="store_true")
    p.add_argument("--follow", action="store_true")
    p.add_argument("--mac")
    p.add_argument("--crystal", type=int, choices=(26, 40), default=40)
    p.set_defaults(run=_cmd_serve_boot)
    p = sub.add_parser("burn-state")
    p.add_argument("port")
    p.add_argument("state", choices=("half-burned", "block-only"))
    p.add_argument("--key", required=True)
    p.set_defaults(run=_cmd_burn_state)
    for name, run in (("wait-paused", _cmd_wait_paused), ("wait-idle", _cmd_wait_idle)):
        p = sub.add_parser(name)
        p.add_argument("port")
        p.add_argument("--timeout", type=float, default=60)
        p.set_defaults(run=run)
    p = sub.add_parser("set-efuse")
    p.add_argument("port")
    p.add_argument("name")
    p.add_argument("value")
    p.add_argument("--write-protect", action="store_true")
    p.set_defaults(run=_cmd_set_efuse)
    p = sub.add_parser("usb-only")
    p.add_argument("port")
    p.set_defaults(run=_cmd_usb_only)
    p = sub.add_parser("sample-firmware")
    p.add_argument("--output", required=True)
    p.add_argument("--chip", choices=sorted(CHIPS), default="esp32s3")
    p.set_defaults(run=_cmd_sample_firmware)
    p = sub.add_parser("read-flash")
    p.add_argument("port")
    p.add_argument("--address", required=True)
    p.add_argument("--size", required=True)
    p.add_argument("--output", required=True)
    p.set_defaults(run=_cmd_read_flash)

    args = parser.parse_args(argv)
    try:
        return args.run(args) or 0
    except (SimError, boards.PortBusy, OSError) as e:
        print(f"devicesim: {e}", file=sys.stderr)
        return 2


if __name__ == "__main__":
    sys.exit(main())
