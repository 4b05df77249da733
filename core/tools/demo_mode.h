#pragma once

// Demo mode: Skarvel drives simulated boards instead of real ones. It is on
// exactly when SKARVEL_SIM_DIR is set in the environment (scripts/run.sh
// --demo does that); nothing about it is stored in the settings.

#include <QStringList>

namespace skarvel {

bool demo_mode();

// The ports of the simulated boards, sorted; empty outside demo mode.
QStringList simulated_ports();

// The device that carries `port`'s boot log: in demo mode, the
// pseudo-terminal a simulated board's boot log is served on (named by the
// link SKARVEL_SIM_DIR/tty/<port>); otherwise, and for any port without such
// a link, `port` itself.
QString serial_device(const QString& port);

// In demo mode, the folder of sample builds the demo wrote, one folder per
// chip as the Production tab and `--chip auto` read them
// ($SKARVEL_SIM_DIR/firmware), where it exists; else empty.
QString demo_firmware_folder();
// In demo mode, the sample build the demo wrote for `chip`
// ($SKARVEL_SIM_DIR/firmware/<chip>) where it exists; else empty.
QString demo_build_folder(const QString& chip);

}  // namespace skarvel
