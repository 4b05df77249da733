#include "core/tools/board_link.h"

#include "core/tools/link_args.h"
#include "core/tools/tool_dialect.h"
#include "core/tools/tool_output.h"

namespace skarvel {

namespace {

const QString BEFORE = QStringLiteral("--before");
const QString AFTER = QStringLiteral("--after");
const QString KEEP_STUB = QStringLiteral("no-reset-stub");
const QString NO_SYNC = QStringLiteral("no-reset-no-sync");
const QString HARD_RESET = QStringLiteral("hard-reset");

QString value_of(const QStringList& args, const QString& option) {
    const qsizetype at = args.indexOf(option);
    return at >= 0 ? args.value(at + 1) : QString();
}

}  // namespace

BoardLink::BoardLink(QString port, QString baud) : port_(std::move(port)), baud_(std::move(baud)) {}

bool BoardLink::on_board(Tool tool, const QStringList& args) const {
    if (tool == Tool::Espsecure) {
        return false;
    }
    const qsizetype port = args.indexOf(QStringLiteral("-p"));
    return port >= 0 && args.value(port + 1) == port_;
}

std::shared_ptr<BoardLink> BoardLink::for_port(const QString& port, const QString& baud) {
    if (port.isEmpty() || qEnvironmentVariable("SKARVEL_CONNECT_EACH_RUN") == QLatin1String("1")) {
        return nullptr;
    }
    return std::make_shared<BoardLink>(port, baud);
}

bool BoardLink::tools_keep_stub(const QString& esptool_version,
                                const QString& espefuse_version) {
    const auto released_5 = [](const QString& version) {
        const auto number = major_minor(version);
        if (!number) {
            return false;
        }
        const auto [major, minor] = *number;
        return major > 5 || (major == 5 && (minor > 0 || !version.contains(QLatin1String("dev"))));
    };
    return released_5(esptool_version) &&
           (espefuse_version.isEmpty() || released_5(espefuse_version));
}

QStringList BoardLink::args(Tool tool, const QStringList& given) const {
    if (!reuse_ || !on_board(tool, given) || secure_download_ || baud_.isEmpty()) {
        return given;
    }
    QStringList args = given;
    if (tool == Tool::Esptool) {
        if (value_of(given, AFTER) != HARD_RESET) {
            set_global_option(args, AFTER, KEEP_STUB);
        }
        if (stub_ && !burned_) {
            set_global_option(args, BEFORE, NO_SYNC);
        }
    } else if (stub_) {
        // espefuse reads and burns through the kept stub, at its rate.
        set_global_option(args, BEFORE, NO_SYNC);
        set_global_option(args, QStringLiteral("--baud"), baud_);
    }
    return args;
}

bool BoardLink::reuses(const QStringList& args) {
    return value_of(args, BEFORE) == NO_SYNC;
}

QString BoardLink::ran(Tool tool, const QStringList& args, const RunOutcome& outcome,
                       bool burned) {
    const QString text = outcome.result
                             ? outcome.result->stdout_text + outcome.result->stderr_text
                             : QString();
    // esptool's "... in Secure Download Mode", or espefuse having just
    // switched it on ("Secure download mode is enabled.").
    if (text.contains(QLatin1String(" in Secure Download Mode")) ||
        text.contains(QLatin1String("Secure download mode is enabled"))) {
        secure_download_ = true;
        stub_ = false;
    }
    if (tool == Tool::Esptool) {
        const QString after = value_of(args, AFTER);
        stub_ = outcome.success && after == KEEP_STUB && !secure_download_;
        // A run that connected anew started a stub that knows every eFuse.
        burned_ = burned_ && !outcome.success;
        in_bootloader_ = !outcome.success || after != HARD_RESET;
    } else {
        if (!outcome.success) {
            stub_ = false;
        }
        burned_ = burned_ || burned;
        in_bootloader_ = true;  // espefuse leaves the chip where it talked to it
    }
    // The one check a kept connection needs: the board is still the one
    // the operation began with.
    const QString mac = tool == Tool::Esptool ? base_mac_from_output(text) : QString();
    if (!mac.isEmpty() && !mac_.isEmpty() && mac != mac_) {
        stub_ = false;
        return QStringLiteral("the board on %1 is not the one this operation began with (MAC "
                              "%2, not %3)")
            .arg(port_, mac, mac_);
    }
    if (mac_.isEmpty()) {
        mac_ = mac;
    }
    return {};
}

QString BoardLink::left_note() const {
    if (!in_bootloader_) {
        return {};
    }
    return QStringLiteral("The board on %1 is left in its bootloader: its firmware runs once it "
                          "is reset (EN button) or plugged in again.")
        .arg(port_);
}

void BoardLink::lost() {
    stub_ = false;
}

}  // namespace skarvel
