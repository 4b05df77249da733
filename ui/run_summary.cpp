// What a finished run leaves above its log: one short summary (what was
// done, the key file, the board as it was left) and, after a key was made or
// burned, "Copy key file to..." so that a second copy is one click away.

#include <QApplication>
#include <QClipboard>
#include <QDir>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QRegularExpression>
#include <QStatusBar>
#include <QTextEdit>
#include <QVBoxLayout>

#include "core/chip_profiles.h"
#include "core/errors.h"
#include "core/board/key_files.h"
#include "core/operations/operation.h"
#include "ui/dialogs.h"
#include "ui/main_window.h"
#include "ui/settings_keys.h"
#include "ui/worker.h"

namespace skarvel {

QWidget* MainWindow::summary_box(RunSummary& summary) {
    auto* box = new QFrame;
    box->setObjectName(QStringLiteral("summary"));
    auto* row = new QHBoxLayout(box);
    row->setContentsMargins(8, 2, 8, 2);
    summary.text = new QLabel;
    summary.text->setWordWrap(true);
    summary.text->setTextInteractionFlags(Qt::TextSelectableByMouse);
    summary.copy_key = new QPushButton(QStringLiteral("Copy key file to..."));
    summary.copy_key->setObjectName(QStringLiteral("ghost"));
    summary.copy_key->hide();
    RunSummary* kept = &summary;
    connect(summary.copy_key, &QPushButton::clicked, this, [this, kept] {
        copy_key_to(kept->key, kept->key_sha256);
    });
    row->addWidget(summary.text, 1);
    row->addWidget(summary.copy_key, 0, Qt::AlignTop);
    summary.box = box;
    box->hide();
    return box;
}

void MainWindow::show_summary(bool success, bool cancelled, const QString& message) {
    RunSummary& summary = _active_log == fw_log ? fw_summary : ops_summary;
    if (summary.box == nullptr || !worker) {
        return;
    }
    const OperationResult& result = worker->result();
    const QString& op = worker->operation;
    QStringList lines;
    if (worker->dry_run) {
        // "Dry run: it would go ahead ..." as "Preview — Full Process: it would go ahead ...".
        QString said = message;
        said.remove(QRegularExpression(QStringLiteral("^Dry run: ")));
        summary.text->setText(QStringLiteral("Preview \u2014 %1: %2").arg(active_title_, said));
        summary.copy_key->hide();
        summary.box->show();
        return;
    }
    if (success) {
        lines << QStringLiteral("Done \u2014 %1: %2").arg(active_title_, message);
    } else if (result.declined) {
        lines << QStringLiteral("Not confirmed \u2014 %1: nothing was done").arg(active_title_);
    } else if (cancelled) {
        lines << QStringLiteral("Cancelled \u2014 %1 (see the log for what was done)")
                     .arg(active_title_);
    } else {
        lines << QStringLiteral("FAILED \u2014 %1: %2").arg(active_title_, message);
    }
    // The key this run used or made, as the run itself says: the board's
    // own key, the new name a key in boards was kept from; none where the
    // run reached no key.
    summary.key = result.key_file;
    summary.key_sha256 = result.key_sha256;
    if (!result.key_file.isEmpty()) {
        lines << QStringLiteral("Key file: %1 (SHA-256 %2...)")
                     .arg(result.key_file, result.key_sha256.left(16));
    }
    if (!result.board_after.isEmpty()) {
        lines << QStringLiteral("Board: %1 on %2 \u2014 %3")
                     .arg(chip_profile(worker->params.chip).label, worker->params.port,
                          result.board_after);
    }
    summary.text->setText(lines.join(QLatin1Char('\n')));
    // A key just made or burned is the one to keep safe.
    const bool key_news =
        success && operation_in(op, {"generate_key", "burn_key", "encrypt_flash", "full"});
    summary.copy_key->setVisible(key_news && !summary.key.isEmpty());
    summary.box->show();
}

void MainWindow::copy_key_to(const QString& key_file, const QString& key_sha256) {
    if (key_file.isEmpty()) {
        return;
    }
    if (key_file_fingerprint(key_file) != key_sha256) {
        dialogs::message(this, QMessageBox::Critical, QStringLiteral("Key file not copied"),
                         QStringLiteral("%1 is no longer the key this run used (SHA-256 %2...): "
                                        "it was changed or replaced since. Nothing was copied.")
                             .arg(key_file, key_sha256.left(16)));
        return;
    }
    const QString folder = last_folder(settings_keys::LAST_FOLDER_KEY);
    const QString name = QFileInfo(key_file).fileName();
    const QString target = dialogs::choose_save_file(
        this, QStringLiteral("Copy Key File To"),
        folder.isEmpty() ? name : QDir(folder).filePath(name),
        QStringLiteral("Key Files (*.bin);;All Files (*)"));
    if (target.isEmpty()) {
        return;
    }
    remember_folder(settings_keys::LAST_FOLDER_KEY, target);
    try {
        const QString kept = copy_key_file(key_file, target);
        QString text = QStringLiteral("The key file was copied to %1.").arg(target);
        if (!kept.isEmpty()) {
            text += QStringLiteral("\n\nThe file that was there is kept as %1.").arg(kept);
        }
        dialogs::message(this, QMessageBox::Information, QStringLiteral("Key file copied"), text);
    } catch (const EngineError& e) {
        dialogs::message(this, QMessageBox::Critical, QStringLiteral("Key file not copied"),
                         e.description());
    }
}

void MainWindow::copy_log(QTextEdit* pane) {
    // The selection where there is one, else the whole pane.
    const QString selected = pane->textCursor().selectedText();
    QApplication::clipboard()->setText(
        selected.isEmpty() ? pane->toPlainText()
                           : QString(selected).replace(QChar::ParagraphSeparator, QLatin1Char('\n')));
    statusBar()->showMessage(selected.isEmpty() ? QStringLiteral("Log copied")
                                                : QStringLiteral("Selection copied"),
                             3000);
}

}  // namespace skarvel
