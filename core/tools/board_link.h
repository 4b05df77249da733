#pragma once

// The serial connection to one board across the tool runs of an operation.
// Each esptool run normally resets the chip, syncs with its ROM and uploads
// the flasher stub; a run that leaves the stub running (--after
// no-reset-stub) lets the next one talk to it straight away (--before
// no-reset-no-sync). The link decides, run by run, what each is told:
// - the stub is kept after every esptool run that does not start the
//   firmware (--after hard-reset stays as asked);
// - a run reuses it only while no eFuse was burned since it started: after
//   a burn the next esptool run resets, since nothing says the chip takes
//   new eFuses without one (espefuse's reads may still use the stub);
// - never in Secure Download Mode, which has no stub.
// A run that reused the stub and failed means the stub is gone (the board
// reset by hand, unplugged, another board plugged in): the runner connects
// anew once, and the MAC of every run is held against the first one seen.

#include <QString>
#include <QStringList>
#include <memory>
#include <utility>

#include "core/tools/process_runner.h"
#include "core/tools/tool_set.h"

namespace skarvel {

class BoardLink {
  public:
    // `baud`: the link's rate, which a kept stub listens at (empty: the
    // tools' default, which then means no reuse: the stub's rate would not
    // be known).
    BoardLink(QString port, QString baud);
    // The link an operation on `port` uses; none without a port, or with
    // SKARVEL_CONNECT_EACH_RUN=1: every run then resets and connects, as the
    // tools do by default (for an adapter on which a kept stub misbehaves).
    static std::shared_ptr<BoardLink> for_port(const QString& port, const QString& baud);

    // Whether the tools chosen can talk to a kept stub: esptool reads the
    // stub's two status bytes without a sync only from 5.0.0 on (earlier,
    // and in 5.0's development builds, it expects the ROM's four and
    // fails). Off until the tools are known; runs are then as given.
    void allow_reuse(bool allowed) { reuse_ = allowed; }
    static bool tools_keep_stub(const QString& esptool_version, const QString& espefuse_version);

    // Whether `args` of `tool` are a run on this link's board.
    bool on_board(Tool tool, const QStringList& args) const;
    // The arguments the run is given, as the link stands now.
    QStringList args(Tool tool, const QStringList& given) const;
    // Whether `args` (as args() gave them) talk to a kept stub.
    static bool reuses(const QStringList& args);
    // What a run with `args` (as args() gave them) left. `burned`: an
    // espefuse run that burned eFuses. Returns a problem where the run
    // connected to another board than the link's first one.
    QString ran(Tool tool, const QStringList& args, const RunOutcome& outcome, bool burned);
    // The stub is not known to run any more.
    void lost();

    // Whether a run had to connect anew after a kept connection failed,
    // since the last clear_reconnected().
    bool reconnected() const { return reconnected_; }
    void set_reconnected() { reconnected_ = true; }
    void clear_reconnected() { reconnected_ = false; }
    // Whether the board runs the flasher stub (or its ROM): left in its
    // bootloader, not its firmware.
    bool in_bootloader() const { return in_bootloader_; }
    // The log's line for a board left in its bootloader; empty otherwise.
    QString left_note() const;
    QString mac() const { return mac_; }
    // True the first time only: for a hint said once per operation.
    bool first_silence() { return !std::exchange(silence_seen_, true); }

  private:
    QString port_;
    QString baud_;
    bool reuse_ = false;
    bool stub_ = false;    // the flasher stub runs, at baud_
    bool burned_ = false;  // an eFuse was burned since the stub started
    bool secure_download_ = false;
    bool reconnected_ = false;
    bool in_bootloader_ = false;
    bool silence_seen_ = false;
    QString mac_;  // the first MAC a run on this link reported
};

}  // namespace skarvel
