// The window's device ledger: opening it (and mending what this station's
// record log can mend), its Settings row, and a fresh ledger on the user's
// word where a lost one cannot be made again whole.

#include <QFileInfo>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include "core/clock.h"
#include "core/board/key_files.h"
#include "ledger/ledger_session.h"
#include "ui/devices_tab.h"
#include "ui/dialogs.h"
#include "ui/production_tab.h"
#include "ui/main_window.h"
#include "ui/settings_keys.h"

namespace skarvel {

namespace keys = settings_keys;

// Adds the row, the status line and the button to the caller's layout. They are kept in members
// because show_ledger rewrites the status and shows or hides the button whenever the ledger
// changes.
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
    ledger_fresh = new QPushButton(QStringLiteral("Start a Fresh Ledger..."));
    ledger_fresh->setToolTip(QStringLiteral(
        "Go on with a new ledger that holds what this station's record log holds of the lost "
        "one. Boards prepared before that are unknown to it."));
    ledger_fresh->hide();
    layout->addWidget(ledger_fresh, 0, Qt::AlignLeft);
    // editingFinished comes on Enter and also when the field loses focus, so apply_ledger_setting
    // has to cope with an unchanged name.
    connect(ledger_edit, &QLineEdit::editingFinished, this, &MainWindow::apply_ledger_setting);
    connect(ledger_fresh, &QPushButton::clicked, this, &MainWindow::start_fresh_ledger);
}

void MainWindow::apply_ledger_setting() {
    const QString text = ledger_edit->text().trimmed();
    // The same name again opens a ledger that is not available again.
    if (text == settings.value(keys::LEDGER).toString() && ledger_ &&
        ledger_->read_problem().isEmpty()) {
        show_ledger();  // a refusal of another text under the field is over
        return;
    }
    QString error;
    if (!parse_ledger_location(text, &error)) {
        ledger_status->setText(QStringLiteral("Not used: %1").arg(error));
        return;
    }
    settings.setValue(keys::LEDGER, text);
    ledger_mended_ = false;
    if (idle()) {
        open_ledger();
    } else {
        // The running operation keeps the ledger it started with.
        ledger_changed_ = true;
        ledger_status->setText(QStringLiteral("Used once the running operation has ended."));
    }
}

// Replaces the ledger with the one chosen and hands it on through show_ledger. It reads
// key_folder_edit and key_edit, so the pages must exist by then: the constructor calls it after
// _build_ui.
void MainWindow::open_ledger(bool check_whole) {
    const QString text = chosen_ledger_text({}, settings.value(keys::LEDGER).toString());
    QString error;
    // The old ledger is let go before the new one is opened, so the window does not hold both,
    // even when the name is the same.
    ledger_.reset();
    // Where earlier versions left records waiting: beside every key folder
    // this window knows (the Production tab's too).
    QStringList folders{QFileInfo(default_key_location()).absolutePath(),
                        key_folder_edit->text().trimmed(),
                        settings.value(keys::PRODUCTION_KEYS).toString().trimmed()};
    if (!key_edit->text().trimmed().isEmpty()) {
        folders << QFileInfo(key_edit->text().trimmed()).absolutePath();
    }
    ledger_ = open_station_ledger(
        text, [this](const QString& line) { log_now(log_area, stamped_line(line)); }, &error,
        folders, check_whole);
    if (!ledger_) {
        // A ledger was named and refused: burns wait until it is mended.
        ledger_ = SqlLedger::unavailable(QStringLiteral("the ledger's name is refused: %1").arg(error));
    }
    // ledger_ is set on both paths, opened or unavailable, and show_ledger uses it without a null
    // check. The tabs are handed a raw pointer, so a replaced ledger has to be followed by this
    // call.
    show_ledger();
}

void MainWindow::show_ledger() {
    const QString problem = ledger_->read_problem();
    if (ledger_status != nullptr) {
        QString status = problem.isEmpty()
                             ? QStringLiteral("In use: %1").arg(ledger_->where())
                             : QStringLiteral("Not available: %1. Nothing is burned until a "
                                              "ledger can take the records.")
                                   .arg(problem);
        // A ledger that can be read but not written has no read problem: the status gives the
        // write problem instead, and the Devices tab still gets the ledger.
        if (problem.isEmpty() && ledger_->read_only()) {
            status = ledger_->write_problem();
        }
        if (!qEnvironmentVariable(LEDGER_ENV).trimmed().isEmpty()) {
            status += QStringLiteral(" (named by %1, which wins over this field)")
                          .arg(QLatin1String(LEDGER_ENV));
        }
        ledger_status->setText(status);
        ledger_fresh->setVisible(ledger_->awaits_fresh_choice());
    }
    if (devices != nullptr) {
        // Devices gets null and the reason when the ledger cannot be read; Production below gets
        // the object in either case.
        devices->set_ledger(problem.isEmpty() ? ledger_.get() : nullptr, problem);
    }
    if (production != nullptr) {
        production->set_ledger(ledger_.get());
    }
}

// Makes one attempt at a lost ledger: the first loss sets ledger_mended_ and opens it again with
// check_whole; a second loss, with the mark still set, puts an unavailable ledger in its place.
void MainWindow::mend_ledger() {
    if (!ledger_ || !ledger_->lost()) {
        return;
    }
    if (!idle()) {
        return;  // mended once the run has ended
    }
    if (ledger_mended_) {
        // Lost again since it was mended, with no record written since: not
        // set aside and made again over and over.
        ledger_ = SqlLedger::unavailable(
            QStringLiteral("the ledger %1 was found damaged or gone again after it was mended: "
                           "check its disk, then choose the ledger again in Settings")
                .arg(ledger_->where()),
            ledger_->location());
        show_ledger();
        return;
    }
    ledger_mended_ = true;
    open_ledger(true);
}

void MainWindow::start_fresh_ledger() {
    // Worked out as in open_ledger, so that the fresh ledger is chosen for the same name the last
    // call here opens.
    const QString text = chosen_ledger_text({}, settings.value(keys::LEDGER).toString());
    if (!dialogs::ask_yes_no(
            this, QStringLiteral("Start a Fresh Ledger"),
            QStringLiteral("%1\n\nStart a fresh ledger there? It takes in what this station's "
                           "record log holds; boards prepared before that are unknown to it, so "
                           "a cloned MAC among them would not be caught, and their keys are not "
                           "protected from being replaced.")
                .arg(ledger_->read_problem()))) {
        return;
    }
    ledger_mended_ = false;
    // An empty string means success; otherwise the window keeps the ledger it had.
    if (const QString problem = choose_fresh_ledger(text); !problem.isEmpty()) {
        dialogs::message(this, QMessageBox::Critical, QStringLiteral("No fresh ledger"), problem);
        return;
    }
    open_ledger();
}

}  // namespace skarvel
