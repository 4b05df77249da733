// The window's device ledger: opening it, its Settings row, and the
// journals written into it at start.

#include <QFileInfo>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QVBoxLayout>

#include "core/clock.h"
#include "core/key_files.h"
#include "ledger/ledger_session.h"
#include "ui/devices_tab.h"
#include "ui/production_tab.h"
#include "ui/main_window.h"
#include "ui/settings_keys.h"

namespace skarvel {

namespace keys = settings_keys;

void MainWindow::ledger_setting(QVBoxLayout* layout) {
    auto* row = new QHBoxLayout;
    row->addWidget(new QLabel(QStringLiteral("Device ledger")));
    ledger_edit = new QLineEdit;
    ledger_edit->setPlaceholderText(QStringLiteral("This station's file (or postgresql://user@host/db)"));
    ledger_edit->setToolTip(QStringLiteral(
        "Where every board and every operation is recorded. Empty: a SQLite file on this "
        "station. For several stations: postgresql://user@host:5432/dbname?sslmode=require "
        "(the password comes from ~/.pgpass or PGPASSWORD, never from here)."));
    row->addWidget(ledger_edit, 1);
    layout->addLayout(row);
    ledger_status = new QLabel;
    ledger_status->setWordWrap(true);
    layout->addWidget(ledger_status);
    connect(ledger_edit, &QLineEdit::editingFinished, this, &MainWindow::apply_ledger_setting);
}

void MainWindow::apply_ledger_setting() {
    const QString text = ledger_edit->text().trimmed();
    if (text == settings.value(keys::LEDGER).toString()) {
        return;
    }
    QString error;
    if (!parse_ledger_location(text, &error)) {
        ledger_status->setText(QStringLiteral("Not used: %1").arg(error));
        return;
    }
    settings.setValue(keys::LEDGER, text);
    if (idle()) {
        open_ledger();
    } else {
        // The running operation keeps the ledger it started with.
        ledger_changed_ = true;
        ledger_status->setText(QStringLiteral("Used once the running operation has ended."));
    }
}

void MainWindow::open_ledger() {
    const QString text = chosen_ledger_text({}, settings.value(keys::LEDGER).toString());
    QString error;
    ledger_.reset();
    ledger_ = skarvel::open_ledger(text, &error);
    if (!ledger_) {
        // A ledger was named and refused: burns wait until it is mended.
        ledger_ = SqlLedger::unavailable(QStringLiteral("the ledger's name is refused: %1").arg(error));
    }
    const QString problem = ledger_->read_problem();
    if (ledger_ && problem.isEmpty()) {
        QStringList folders{QFileInfo(default_key_location()).absolutePath()};
        if (!key_edit->text().trimmed().isEmpty()) {
            folders << QFileInfo(key_edit->text().trimmed()).absolutePath();
        }
        folders << key_folder_edit->text().trimmed();
        replay_journals(*ledger_, folders, [this](const QString& line) {
            log_now(log_area, stamped_line(line));
        });
    }
    if (ledger_status != nullptr) {
        QString status = problem.isEmpty()
                             ? QStringLiteral("In use: %1").arg(ledger_->where())
                             : QStringLiteral("Not available: %1. Nothing is burned until a "
                                              "ledger can take the records.")
                                   .arg(problem);
        if (problem.isEmpty() && ledger_->read_only()) {
            status = ledger_->write_problem();
        }
        if (!qEnvironmentVariable(LEDGER_ENV).trimmed().isEmpty()) {
            status += QStringLiteral(" (named by %1, which wins over this field)")
                          .arg(QLatin1String(LEDGER_ENV));
        }
        ledger_status->setText(status);
    }
    if (devices != nullptr) {
        devices->set_ledger(problem.isEmpty() ? ledger_.get() : nullptr, problem);
    }
    if (production != nullptr) {
        production->set_ledger(ledger_.get());
    }
}

}  // namespace skarvel
