"""What the three simulated tools share: the command-line grammar, the
output conventions, exit statuses, opening the port and connecting."""

import copy
import os
import re
import signal
import sys
import time

from .board import (Board, PortBusy, paused_marker, record_environment, record_offline,
                    resume_marker)
from . import link as links
from .chips import DISPLAY_NAMES
from .dialects import (Refused, Version4Output, asks_help, chip_choices, dialect, help_text,
                       summary_names_refused, version4_argv)

# The version the simulated tools are: SKARVEL_SIM_TOOL_VERSION, for a tool
# set as installed by others (5.0 to 5.2: no raw_value in espefuse's JSON,
# no espefuse --after), else the version the facts were measured with.
TOOL_VERSION = os.environ.get("SKARVEL_SIM_TOOL_VERSION", "").strip() or "5.3.1"


def version_at_least(major, minor):
    parts = [int(p) for p in TOOL_VERSION.split(".")[:2] if p.isdigit()]
    return tuple(parts + [0] * (2 - len(parts))) >= (major, minor)
SIM_NOTE = "Skarvel device simulator: simulated board, not real hardware."
TROUBLESHOOTING = ("For troubleshooting steps visit: "
                   "https://docs.espressif.com/projects/esptool/en/latest/troubleshooting.html")


class UsageError(Exception):
    def __init__(self, message, usage=None):
        super().__init__(message)
        self.usage = usage


class FatalError(Exception):
    """Ends the tool with status 2 and "A fatal error occurred: ..." on stderr."""

    def __init__(self, message, *more_lines):
        super().__init__(message)
        self.more_lines = more_lines


class Aborted(Exception):
    pass


class UnsupportedCommandError(RuntimeError):
    """A request the ROM refuses in Secure Download Mode, as esptool 4.x
    raises it: not a FatalError, so it ends in a traceback, exit status 1."""


# Named as esptool's own, so that the traceback's last line reads as its does.
UnsupportedCommandError.__module__ = "esptool.util"


def out(text=""):
    sys.stdout.write(text + "\n")
    sys.stdout.flush()


def err(text=""):
    sys.stderr.write(text + "\n")
    sys.stderr.flush()


def step_delay():
    """Pause per progress step, so that a demo shows progress; 0 in tests."""
    try:
        return float(os.environ.get("SKARVEL_SIM_DELAY", "0"))
    except ValueError:
        return 0.0


# -- option grammar ----------------------------------------------------------

class Option:
    """One option. kind: "flag", "value", "int" or "choice"."""

    def __init__(self, names, dest, kind="value", choices=(), default=None,
                 deprecated_names=(), deprecated_choices=False):
        self.names = names
        self.dest = dest
        self.kind = kind
        self.choices = choices
        self.default = default
        self.deprecated_names = deprecated_names
        self.deprecated_choices = deprecated_choices

    @property
    def display(self):
        return next((n for n in self.names if n.startswith("--")), self.names[0])


def parse(args, options, *, stop_at_positional, warnings):
    """Parses options out of `args`.

    Returns (values, positionals, rest). A group (global options) stops at its
    first positional, which starts `rest`; a command takes options and
    positionals in any order. Unknown options are usage errors.
    """
    values = {opt.dest: opt.default for opt in options}
    positionals = []
    by_name = {}
    for opt in options:
        for name in opt.names:
            by_name[name] = (opt, False)
        for name in opt.deprecated_names:
            by_name[name] = (opt, True)
    i = 0
    only_positionals = False
    while i < len(args):
        token = args[i]
        if only_positionals or not token.startswith("-") or token == "-":
            if stop_at_positional:
                return values, positionals, args[i:]
            positionals.append(token)
            i += 1
            continue
        if token == "--":
            only_positionals = True
            i += 1
            continue
        name, inline = (token.split("=", 1) + [None])[:2] if token.startswith("--") else (token, None)
        if name not in by_name:
            raise UsageError(f"No such option: {name}")
        opt, deprecated = by_name[name]
        if deprecated:
            warnings.append(f"Warning: Deprecated: Option '{name}' is deprecated. "
                            f"Use '{opt.display}' instead.")
        if opt.kind == "flag":
            if inline is not None:
                raise UsageError(f"Option '{name}' does not take a value.")
            values[opt.dest] = True
            i += 1
            continue
        if inline is None:
            if i + 1 >= len(args):
                raise UsageError(f"Option '{name}' requires an argument.")
            inline = args[i + 1]
            i += 2
        else:
            i += 1
        values[opt.dest] = _convert(opt, name, inline, warnings)
    return values, positionals, []


def _convert(opt, name, text, warnings):
    if opt.kind == "int":
        try:
            return int(text, 0)
        except ValueError:
            raise UsageError(f"Invalid value for '{name}': '{text}' is not a valid integer.")
    if opt.kind == "choice":
        if text in opt.choices:
            return text
        dashed = text.replace("_", "-")
        if opt.deprecated_choices and dashed in opt.choices:
            warnings.append(f"Warning: Deprecated: Choice '{text}' for option '{opt.display}' "
                            f"is deprecated. Use '{dashed}' instead.")
            return dashed
        listed = ", ".join(f"'{c}'" for c in opt.choices)
        raise UsageError(f"Invalid value for '{name}': '{text}' is not one of {listed}.")
    return text


def resolve_command(name, commands, warnings):
    if name in commands:
        return name
    dashed = name.replace("_", "-")
    if "_" in name and dashed in commands:
        warnings.append(f"Warning: Deprecated: Command '{name}' is deprecated. "
                        f"Use '{dashed}' instead.")
        return dashed
    raise UsageError(f"No such command '{name}'.")


def parse_command_line(ctx, global_options, commands):
    """Global options, then the sub-command: (option values, command, its arguments)."""
    values, _, rest = parse(ctx.argv, global_options, stop_at_positional=True,
                            warnings=ctx.warnings)
    ctx.options = values
    if not rest:
        raise UsageError("Missing command.")
    return values, resolve_command(rest[0], commands, ctx.warnings), rest[1:]


def parse_int(text, what):
    try:
        return int(text, 0)
    except ValueError:
        raise UsageError(f"Invalid value for '{what}': '{text}' is not a valid number.")


SECURE_DOWNLOAD_COMMANDS = ("get-security-info", "write-flash", "erase-region")
# Version 4 sends what version 5 refuses in Secure Download Mode, and fails
# at the first request the ROM refuses there: a register read (0x0a: MAC,
# flash id), the ROM's own flash read (0x0e), the flash MD5 (0x13). Erasing
# is the stub's alone, and without the stub it is no function of the ROM.
ROM_FIRST_REQUEST = {"read-mac": 0x0A, "chip-id": 0x0A, "flash-id": 0x0A, "read-flash": 0x0E,
                     "verify-flash": 0x13}
STUB_FUNCTIONS = {"erase-flash": "erase_flash", "erase-region": "erase_region"}

CHIP_OPTION = Option(("-c", "--chip"), "chip", "choice", chip_choices(TOOL_VERSION), "auto")
PORT_OPTION = Option(("-p", "--port"), "port")
# Both tools' default is the ROM's 115200 (ESPLoader.ESP_ROM_BAUD), in 4.x and 5.x.
BAUD_OPTION = Option(("-b", "--baud"), "baud", "int", default=links.ROM_BAUD)
BEFORE_OPTION = Option(("--before",), "before", "choice",
                       ("default-reset", "usb-reset", "no-reset", "no-reset-no-sync"),
                       "default-reset", deprecated_choices=True)


# -- running a tool ------------------------------------------------------------

def run_tool(tool, argv, body, commands=()):
    """Runs `body(ctx)` with the tool's conventions; returns the exit status.
    `commands` are the sub-commands its help lists."""
    given = list(argv)
    _record_surroundings(tool, given)
    # Help touches no port (see dialects.py).
    if asks_help(given):
        out(help_text(tool, TOOL_VERSION, commands))
        return 0
    old = dialect(TOOL_VERSION) == 4
    if old:
        # Version 4: its spelling in, its wording out; the same board work.
        try:
            argv, unfiltered = version4_argv(tool, TOOL_VERSION, given, commands)
        except Refused as e:
            return _refused_as_argparse(tool, str(e))
        if unfiltered:
            return summary_names_refused(unfiltered)
        sys.stdout = Version4Output(sys.stdout, tool, TOOL_VERSION, argv)
    ctx = Context(tool, argv, given)
    try:
        ctx.open_board_early()
        if ctx.board is not None and ctx.board.fault["kind"] == "script":
            return run_script(ctx.board.fault.get("steps", []))
        out(f"{tool}.py v{TOOL_VERSION}" if old else f"{tool} v{TOOL_VERSION}")
        out(SIM_NOTE)
        return body(ctx) or 0
    except UsageError as e:
        if old:
            return _refused_as_argparse(tool, _argparse_words(str(e)))
        usage = e.usage or f"{tool} [OPTIONS] COMMAND [ARGS]..."
        err(f"Usage: {usage}")
        err(f"Try '{tool} -h' for help.")
        err()
        err(f"Error: {e}")
        return 2
    except FatalError as e:
        # Version 4 prints its fatal errors on standard output.
        report = out if old else err
        report()
        report(f"A fatal error occurred: {e}")
        for line in e.more_lines:
            report(line)
        return 2
    except Aborted:
        # espefuse's BURN prompt answered otherwise: it says so and ends
        # without an error, having burned nothing.
        out("Aborting.")
        return 0
    finally:
        if ctx.board is not None:
            ctx.board.save_link()
            ctx.board.close()


def run_script(steps):
    """Plays back a scripted output (a test fault): exact bytes, pauses, status."""
    for step in steps:
        if "stdout" in step:
            sys.stdout.buffer.write(step["stdout"].encode("utf-8"))
            sys.stdout.buffer.flush()
        if "stdout_hex" in step:
            sys.stdout.buffer.write(bytes.fromhex(step["stdout_hex"]))
            sys.stdout.buffer.flush()
        if "stderr" in step:
            sys.stderr.buffer.write(step["stderr"].encode("utf-8"))
            sys.stderr.buffer.flush()
        if "stderr_hex" in step:
            sys.stderr.buffer.write(bytes.fromhex(step["stderr_hex"]))
            sys.stderr.buffer.flush()
        if "close_output" in step:
            os.close(1)
            os.close(2)
        if "sleep" in step:
            time.sleep(float(step["sleep"]))
        if "exit" in step:
            return int(step["exit"])
    return 0


def _has_esptool_section(path):
    try:
        with open(path, encoding="utf-8", errors="replace") as f:
            return any(line.strip() == "[esptool]" for line in f)
    except OSError:
        return False


def config_file():
    """The configuration file the real tools would read: ESPTOOL_CFGFILE when
    it holds an [esptool] section, else the first esptool.cfg, setup.cfg or
    tox.ini with one in the working folder, then in the home folder."""
    named = os.environ.get("ESPTOOL_CFGFILE")
    if named and _has_esptool_section(named):
        return named
    for folder in (os.getcwd(), os.path.expanduser("~")):
        for name in ("esptool.cfg", "setup.cfg", "tox.ini"):
            path = os.path.join(folder, name)
            if _has_esptool_section(path):
                return path
    return None


def _config_settings(path):
    """The settings of the [esptool] section (none in an empty section)."""
    settings = []
    inside = False
    with open(path, encoding="utf-8", errors="replace") as f:
        for line in f:
            stripped = line.strip()
            if stripped.startswith("["):
                inside = stripped == "[esptool]"
            elif inside and stripped and not stripped.startswith(("#", ";")):
                settings.append(stripped)
    return settings


def _record_surroundings(tool, argv):
    config = config_file()
    cwd = os.getcwd()
    record_environment({
        "tool": tool,
        # Which install ran: the tool's own file (a package's __main__.py,
        # or the program itself).
        "program": os.path.abspath(sys.argv[0]) if sys.argv and sys.argv[0] else "",
        "argv": list(argv),
        # The process: runs made in one start of the tool share it.
        "pid": os.getpid(),
        "cwd": cwd,
        "cwd_entries": sorted(os.listdir(cwd)),
        "esptool_variables": {k: v for k, v in os.environ.items()
                              if k.startswith("ESPTOOL_") and k != "ESPTOOL_CFGFILE"},
        "config_file": config,
        "config_settings": _config_settings(config) if config else [],
    })


# -- burn faults ---------------------------------------------------------------

def _pause(board):
    """Waits at a "pause" fault until the test lets the run go on."""
    paused, resume = paused_marker(board.port), resume_marker(board.port)
    with open(paused, "w", encoding="utf-8") as f:
        f.write(str(os.getpid()))
    while not os.path.exists(resume):
        time.sleep(0.02)
    for path in (resume, paused):
        try:
            os.remove(path)
        except OSError:
            pass


def _die():
    """Ends the run as if the tool were killed: no further output, no status."""
    sys.stdout.flush()
    sys.stderr.flush()
    os.kill(os.getpid(), signal.SIGKILL)
    time.sleep(60)


def _unplugged(board):
    """The cable pulled during a burn: the port is gone for this run and
    every later one (until the test plugs the board back with `fault P
    none`), and the tool ends on pyserial's error, uncaught: a traceback,
    exit status 1. (Assumed: the facts give no words for a port lost
    mid-run; these are pyserial's for a vanished tty.)"""
    board.state["fault"] = {"kind": "unplug"}
    links.power_off(board.state)
    board.save()
    sys.stdout.flush()
    raise OSError(5, "device reports readiness to read but returned no data (device "
                     "disconnected or multiple access on port?)")


class BurnFault:
    """The burn fault of a board, when it names this burn.

    Used around the moment the eFuses change (`board.save()`): `before()`
    then the save, then `after()`."""

    def __init__(self, board, names):
        self.board = board
        fault = board.fault
        self.mode = None
        if fault["kind"] == "burn" and fault.get("at") in names:
            self.mode = fault.get("mode", "die-after")
            # Fires a given number of times (once by default), so that the
            # next run finds the board as the fault left it.
            left = int(fault.get("times", 1)) - 1
            cleared = dict(fault, times=left) if left > 0 else {"kind": "none"}
            board.state["fault"] = cleared
            self.original = copy.deepcopy(board.state)

    def before(self, first_part=None):
        """`first_part(board)` burns what a run split in two burns first: a
        burn-key's key block (then BLOCK0 with the purpose and protections),
        or a batch's eFuses that the tool does not postpone."""
        if self.mode == "pause-before":
            _pause(self.board)
        elif self.mode == "die-before":
            self.board.state = self.original
            self.board.save()
            _die()
        elif self.mode == "unplug-before":
            self.board.state = self.original
            _unplugged(self.board)
        elif self.mode == "split" and first_part is not None:
            self.board.state = self.original
            first_part(self.board)
            self.board.save()
            _die()

    def after(self):
        # A run burned in one go has no point between two burns: split
        # there is killed after the burn.
        if self.mode in ("die-after", "split"):
            _die()
        elif self.mode == "unplug-after":
            _unplugged(self.board)
        elif self.mode == "garbage-after":
            sys.stdout.buffer.write(b"BURN BLOCK0  - \xff\xfe\xc3\x28 OK\n")
            sys.stdout.buffer.flush()
        elif self.mode == "hang-after":
            while True:
                time.sleep(3600)
        elif self.mode == "pause-after":
            _pause(self.board)


def _refused_as_argparse(tool, message):
    err(f"usage: {tool} [-h] [--chip CHIP] [--port PORT] [--baud BAUD] ...")
    err(f"{tool}: error: {message}")
    return 2


def _argparse_words(message):
    """A refusal in click's words, as argparse words it."""
    choice = re.match(r"^Invalid value for '([^']+)': '([^']*)' is not one of (.*)\.$", message)
    if choice:
        option = choice.group(1)
        named = "--chip/-c" if option in ("-c", "--chip") else option
        return (f"argument {named}: invalid choice: '{choice.group(2)}' "
                f"(choose from {choice.group(3)})")
    return message


class Context:
    def __init__(self, tool, argv, given=None):
        self.tool = tool
        self.argv = list(argv)
        # As the tool was given it, for the history (version 4's spelling).
        self.given = list(given if given is not None else argv)
        self.board = None
        self.busy = False
        self.warnings = []
        self.options = {}   # the global options, once parsed
        self.link = None    # the line to the chip, once connected
        self.on_stub = False  # whether the run talks to the flasher stub

    def open_board_early(self):
        """Finds the board named by -p among the global options, records the
        run in its history and holds its lock for the run. Runs without a
        port (offline encryption) go to the simulator's offline history."""
        port = _scan_port(self.argv)
        if not port:
            record_offline([self.tool] + self.given)
            return
        if not Board.exists(port):
            return
        try:
            board = Board.open(port)
        except PortBusy:
            self.busy = True
            return
        links.state_of(board.state)["runs"] += 1
        board.record([self.tool] + self.given)
        board.command = _scan_command(self.argv)
        if board.fault["kind"] == "busy":
            board.close()
            self.busy = True
            return
        self.board = board

    def flush_warnings(self):
        for warning in self.warnings:
            out(warning)
        self.warnings.clear()

    def open_port(self, port):
        """The connected board, or the real tools' port errors."""
        if not port:
            raise FatalError("Could not connect to an Espressif device on any of the 0 "
                             "available serial ports.")
        out(f"Serial port {port}:")
        if self.busy:
            _port_error(port, 16, "Device or resource busy")
        if self.board is not None and (self.board.fault["kind"] == "unplug" or
                                       self.board.usb_port_gone()):
            _port_error(port, 2, "No such file or directory")
        if self.board is None or self.board.port != port:
            _port_error(port, 2, "No such file or directory")
        _clear_port_input(port)
        return self.board

    def connect(self, port, chip_arg, announce=True):
        """The board, connected. `announce`: print esptool's lines about the
        chip ("Connected to", "Chip type:", MAC, ...), upload its stub and
        change the baud; espefuse does none of it."""
        board = self.open_port(port)
        before = self.options.get("before") or "default-reset"
        if before in ("no-reset", "no-reset-no-sync"):
            out(f'Note: Pre-connection option "{before}" was selected. Connection may fail '
                "if the chip is not in bootloader or flasher stub mode.")
        out("Connecting....")
        fault = board.fault["kind"]
        if fault == "hang":
            while True:
                time.sleep(3600)
        if fault == "die":
            # An uncaught exception: a traceback and exit status 1.
            raise RuntimeError("simulated crash of the tool")
        if fault == "flood":
            for n in range(int(board.fault.get("lines", 100000))):
                sys.stdout.write(f"Flood line {n} from the simulated board\n")
            sys.stdout.flush()
        if fault == "garbage":
            sys.stdout.buffer.write(b"Noise on the line: \xff\xfe\xc3\x28 \x80\n")
            sys.stdout.buffer.flush()
        if fault == "restart":
            # The chip restarted into its firmware just before this run (a
            # watchdog, the EN button): a stub left running is gone. Once.
            links.power_off(board.state)
            links.power_on(board.state)
            board.state["fault"] = {"kind": "none"}
            board.save()
        requested = DISPLAY_NAMES.get(chip_arg, "Espressif device") if chip_arg != "auto" \
            else "Espressif device"
        baud = self.options.get("baud") or links.ROM_BAUD
        # esptool syncs at 115200 at most and changes the baud after; without
        # a SYNC it talks at --baud from the start, and so does espefuse.
        initial = baud if before == "no-reset-no-sync" or not announce \
            else min(links.ROM_BAUD, baud)
        self.link = links.Link(board)
        # Without a SYNC, version 5 waits for two answers that never come
        # (security info, then the chip's magic register), version 4 for one.
        attempts = self.options.get("connect_attempts")
        failure = self.link.connect(before, initial, 7 if attempts is None else attempts,
                                    2 if dialect(TOOL_VERSION) == 5 else 1)
        if failure:
            raise self._no_answer(failure, requested, chip_arg)
        chip = board.chip
        if chip_arg == "auto":
            out(f"Detecting chip type... {chip.name}")
        elif chip_arg != chip.chip_id:
            raise FatalError(f"This chip is {chip.name}, not {requested}. Wrong chip argument?")
        if not announce:
            self.on_stub = self.link.stub_found
            return board
        out(f"Connected to {chip.name} on {port}:")
        secure_download = board.secure_download_mode()
        if secure_download:
            self.link.request()  # the security info: the ROM answers nothing else there
            self._secure_download_connect(board)
        else:
            self.link.request(count=links.CONNECT_READS)
            out(f"{'Chip type:':<20}{board.state.get('chip_type') or chip.chip_type} [simulated]")
            out(f"{'Features:':<20}{chip.features}")
            out(f"{'Crystal frequency:':<20}{board.state.get('crystal', 40)}MHz")
            if chip.usb_mode:
                out(f"{'USB mode:':<20}{chip.usb_mode}")
            out(f"{'MAC:':<20}{board.mac_line_value()}")
            if board.mac_line_value() != board.base_mac():
                out(f"{'BASE MAC:':<20}{board.base_mac()}")
            out()
        self.on_stub = not secure_download and not self.options.get("no_stub")
        if self.on_stub:
            # Found by the SYNC (answered with 0, as only the stub does), it
            # is used as it is; without a SYNC esptool cannot tell, and
            # uploads it again through the running one, at --baud.
            if self.link.stub_found:
                out("Stub flasher is already running. No upload is necessary.")
            else:
                self.link.upload_stub(chip.chip_id)
                out("Stub flasher running.")
        if baud > initial:
            self._change_baud(board, baud)
        if not secure_download:
            out()
        return board

    def _no_answer(self, failure, requested, chip_arg):
        """esptool's words for a chip that does not answer: no SYNC answered,
        or (no-reset-no-sync) no answer to the first request; espefuse adds
        its hint about the port."""
        if failure == "reply":
            message, more = "No serial data received.", []
        else:
            message = f"Failed to connect to {requested}: No serial data received."
            more = []
            if chip_arg == "esp32c2" and self.link.baud < links.ROM_BAUD:
                more.append("Note: Please set a higher baud rate if ESP32-C2 doesn't connect "
                            "(at least 115200 Bd is recommended).")
            more.append(TROUBLESHOOTING)
        if self.tool == "espefuse":
            more.append("Please make sure you specified the right port with --port.")
        return FatalError(message, *more)

    def _change_baud(self, board, baud):
        if board.chip.chip_id == "esp32c2" and board.secure_download_mode():
            # The C2's ROM cannot change baud there (the facts; worded as
            # 4.11 and 5.2 on word it, assumed for earlier versions).
            out("Warning: Baud rate change is not supported in secure download mode. "
                "Keeping 115200 baud.")
            return
        out(f"Changing baud rate to {baud}...")
        self.link.change_baud(baud)
        out("Changed.")

    def _secure_download_connect(self, board):
        """The ROM in Secure Download Mode answers no register reads: no
        description, features, crystal or MAC, and no stub. Version 5 refuses
        every command but three here, before the stub."""
        out(f"{'Chip type:':<20}{board.chip.name} in Secure Download Mode [simulated]")
        out()
        command = board.command
        if dialect(TOOL_VERSION) == 5 and command not in SECURE_DOWNLOAD_COMMANDS:
            raise FatalError(f"The '{command}' command is not available in Secure Download Mode.")
        if not self.options.get("no_stub"):
            out("Warning: Stub flasher is not supported in Secure Download Mode, it has been "
                "disabled. Set --no-stub to suppress this warning.")

    def require_download_mode(self, board, command):
        """Called where `command` sends its first request to the ROM: in
        Secure Download Mode, version 4 fails there at what the ROM refuses
        (version 5 refused the command when it connected)."""
        if not board.secure_download_mode() or command in SECURE_DOWNLOAD_COMMANDS:
            return
        if command in STUB_FUNCTIONS:
            raise FatalError(f"{board.chip.name} ROM does not support function "
                             f"{STUB_FUNCTIONS[command]}.")
        raise UnsupportedCommandError(f"This command ({ROM_FIRST_REQUEST[command]:#x}) is not "
                                      "supported in Secure Download Mode")


def _clear_port_input(port):
    """esptool empties the port's input when it opens it (pyserial's
    reset_input_buffer while it syncs): what a board printed while nobody
    listened is gone. Modelled on the pseudo-terminal that serves the
    board's boot log, where there is one."""
    import termios
    path = port if port.startswith("/dev/pts/") else os.path.join(
        os.environ.get("SKARVEL_SIM_DIR", ""), "tty", port)
    try:
        fd = os.open(path, os.O_RDONLY | os.O_NONBLOCK | os.O_NOCTTY)
    except OSError:
        return  # no served terminal for this board
    try:
        termios.tcflush(fd, termios.TCIFLUSH)
    except termios.error:
        pass
    finally:
        os.close(fd)


def _scan_command(argv):
    """The sub-command after the global options, in its dashed spelling."""
    takes_value = {"-c", "--chip", "-b", "--baud", "--before", "-a", "--after",
                   "--connect-attempts", "-p", "--port"}
    i = 0
    while i < len(argv):
        token = argv[i]
        if not token.startswith("-"):
            return token.replace("_", "-")
        i += 2 if token in takes_value else 1
    return None


def _scan_port(argv):
    """The -p/--port value among the options before the command, if any."""
    i = 0
    takes_value = {"-c", "--chip", "-b", "--baud", "--before", "-a", "--after",
                   "--connect-attempts"}
    while i < len(argv):
        token = argv[i]
        if not token.startswith("-"):
            return None
        if token in ("-p", "--port"):
            return argv[i + 1] if i + 1 < len(argv) else None
        if token.startswith("--port="):
            return token.split("=", 1)[1]
        i += 2 if token in takes_value else 1
    return None


def _port_error(port, errno, text):
    raise FatalError(
        f"Could not open {port}, the port is busy or doesn't exist.",
        f"([Errno {errno}] could not open port {port}: [Errno {errno}] {text}: '{port}')",
        "",
        "Hint: Check if the port is correct and ESP connected")

