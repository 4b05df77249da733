#include "ledger/ledger_export.h"

#include <QSaveFile>

#include "ledger/key_backup.h"

namespace skarvel {

namespace {

// An invalid time gives an empty cell, not a made-up date.
QString when(const QDateTime& time) {
    return time.isValid() ? time.toUTC().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss 'UTC'"))
                          : QString();
}

QString csv_field(const QString& text) {
    // A cell that a spreadsheet would run as a formula is written as text.
    QString cell = text;
    // This comes before the quoting, so that the apostrophe lands inside the quotes and is the
    // first character of the cell's text: =A1,B1 becomes '=A1,B1 and then "'=A1,B1".
    if (!cell.isEmpty() && QStringLiteral("=+-@").contains(cell.front())) {
        cell.prepend(QLatin1Char('\''));
    }
    if (cell.contains(QLatin1Char(',')) || cell.contains(QLatin1Char('"')) ||
        cell.contains(QLatin1Char('\n')) || cell.contains(QLatin1Char('\r'))) {
        // Inner quotes are doubled before the outer pair is added; the other way round the outer
        // pair would be doubled too.
        cell.replace(QLatin1Char('"'), QLatin1String("\"\""));
        cell = QLatin1Char('"') + cell + QLatin1Char('"');
    }
    return cell;
}

}  // namespace

QString board_state_text(const BoardRecord& board) {
    if (!board.encryption_on) {
        return QStringLiteral("unknown");
    }
    QStringList parts;
    if (board.mode.startsWith(QLatin1String("release"))) {
        parts << board.mode + QStringLiteral(" mode");
    }
    if (*board.encryption_on) {
        parts << QStringLiteral("encryption ON");
    } else if (board.burn_finished == false) {
        parts << QStringLiteral("half-burned: key burned, encryption off");
    } else if (board.burn_finished == true) {
        parts << QStringLiteral("encryption switched off");
    } else {
        parts << QStringLiteral("no key");
    }
    if (!board.protections.isEmpty()) {
        parts << board.protections;
    }
    if (*board.encryption_on && board.reflashes_left) {
        parts << QStringLiteral("%1 reflash(es) left").arg(*board.reflashes_left);
    }
    return parts.join(QStringLiteral(", "));
}

QStringList board_columns() {
    return {QStringLiteral("MAC"),       QStringLiteral("Chip"),
            QStringLiteral("State"),     QStringLiteral("Key SHA-256"),
            QStringLiteral("Key file"),  QStringLiteral("Last operation"),
            QStringLiteral("Outcome"),   QStringLiteral("When"),
            QStringLiteral("Station")};
}

QStringList board_cells(const BoardRecord& board, const QString& station, bool whole_key) {
    const KeyFileStatus status = key_file_status(board, station);
    QString key_file = board.key_path;
    // Present and None leave the recorded path as it is; the other statuses add what a reader of
    // the bare path would get wrong.
    if (status == KeyFileStatus::Missing || status == KeyFileStatus::Differs) {
        key_file = QStringLiteral("%1 (%2)").arg(board.key_path, key_status_text(status));
    } else if (status == KeyFileStatus::Elsewhere) {
        key_file = QStringLiteral("%1 on %2").arg(board.key_path, board.key_station);
    }
    // Same order as board_columns(). The outcome stays empty without a last operation, since
    // last_success alone would show such a board as failed.
    return {mac_display(board.mac),
            board.chip_description.isEmpty() ? board.chip : board.chip_description,
            board_state_text(board),
            whole_key ? board.key_sha256 : board.key_sha256.left(16),
            key_file,
            board.last_operation,
            board.last_operation.isEmpty()
                ? QString()
                : (board.last_success ? QStringLiteral("success") : QStringLiteral("failed")),
            when(board.last_seen),
            board.last_station};
}

int export_boards_csv(SqlLedger& ledger, const QString& path, const QString& station,
                      QString* error) {
    // QSaveFile writes to a temporary file, so each return before commit() leaves an earlier
    // export at this path as it was.
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly)) {
        *error = QStringLiteral("%1: %2").arg(path, file.errorString());
        return -1;
    }
    const auto line = [&file](const QStringList& cells) {
        QStringList fields;
        for (const QString& cell : cells) {
            fields << csv_field(cell);
        }
        // The result of write() is not looked at here: QSaveFile remembers a failed write, and
        // commit() then returns false.
        file.write((fields.join(QLatin1Char(',')) + QStringLiteral("\r\n")).toUtf8());
    };
    line(board_columns());
    int count = 0;
    const QString failure = ledger.for_each_board([&](const BoardRecord& board) {
        line(board_cells(board, station, true));
        ++count;
        return true;
    });
    // The ledger can fail after some rows are written. Returning without a commit drops them, so a
    // partial list is not left looking like a full one.
    if (!failure.isEmpty()) {
        *error = failure;
        return -1;
    }
    if (!file.commit()) {
        *error = QStringLiteral("%1: %2").arg(path, file.errorString());
        return -1;
    }
    return count;
}

QString operation_line(const OperationRecord& op) {
    // A write's start is a record of its own, not an outcome.
    const bool start = op.proof == QLatin1String(write_proof::STARTED);
    QString line = QStringLiteral("%1  %2  %3 on %4: %5")
                       .arg(when(op.started), op.operation,
                            start        ? QStringLiteral("write started")
                            : op.success ? QStringLiteral("success")
                                         : QStringLiteral("FAILED"),
                            op.station, op.message);
    if (!start && !op.proof.isEmpty()) {
        line += QStringLiteral(" [write %1]").arg(op.proof);
    }
    if (!op.key_sha256.isEmpty()) {
        line += QStringLiteral(" [key %1...]").arg(op.key_sha256.left(16));
    }
    for (const ImageRecord& image : op.images) {
        line += QStringLiteral("\n      0x%1 %2 (%3 bytes, SHA-256 %4...)%5")
                    .arg(image.address, 5, 16, QLatin1Char('0'))
                    .arg(image.file_name)
                    .arg(image.size)
                    .arg(image.sha256.left(16))
                    .arg(start            ? QString()
                         : image.verified ? QStringLiteral(", verified")
                                          : QStringLiteral(", NOT verified"));
    }
    if (!op.coverage.isEmpty()) {
        line += QStringLiteral("\n      %1").arg(op.coverage);
    }
    return line;
}

}  // namespace skarvel
