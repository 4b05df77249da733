// An operation page's output: the busy row with its Cancel, the run's
// summary, and the log pane with Copy, Save Log and Clear Log.

#include <QDateTime>
#include <QDir>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QPushButton>
#include <QTextEdit>
#include <QVBoxLayout>

#include "ui/dialogs.h"
#include "ui/log_feed.h"
#include "ui/main_window.h"
#include "ui/run_progress.h"
#include "ui/settings_keys.h"
#include "ui/theme.h"

namespace skarvel {

LogFeed* MainWindow::feed_for(QTextEdit* pane) const {
    return pane == fw_log ? fw_feed_ : ops_feed_;
}

void MainWindow::log_now(QTextEdit* pane, const QString& line) {
    LogFeed* feed = feed_for(pane);
    feed->append(line);
    feed->flush();
}

QWidget* MainWindow::output_section(const QString& title, QTextEdit*& pane, LogFeed*& feed,
                                    RunProgress*& busy, QPushButton*& cancel,
                                    RunSummary& summary, bool clearable) {
    auto* output = new QWidget;
    auto* column = new QVBoxLayout(output);
    column->setContentsMargins(0, 0, 0, 0);
    column->addLayout(busy_row(busy, cancel));
    column->addWidget(summary_box(summary));
    auto* group = new QGroupBox(title);
    auto* group_layout = new QVBoxLayout(group);
    pane = new QTextEdit;
    pane->setObjectName(QStringLiteral("log"));
    pane->setReadOnly(true);
    pane->setMinimumHeight(LOG_MINIMUM_HEIGHT);
    group_layout->addWidget(pane);
    feed = new LogFeed(pane, this);
    QPushButton* clear = nullptr;
    if (clearable) {
        clear = new QPushButton(QStringLiteral("Clear Log"));
        clear->setObjectName(QStringLiteral("ghost"));
        connect(clear, &QPushButton::clicked, feed, &LogFeed::reset);
    }
    group_layout->addLayout(log_buttons(pane, clear));
    column->addWidget(group, 1);
    return output;
}

QHBoxLayout* MainWindow::log_buttons(QTextEdit* pane, QPushButton* extra) {
    auto* row = new QHBoxLayout;
    row->addStretch(1);
    auto* copy = new QPushButton(QStringLiteral("Copy"));
    copy->setObjectName(QStringLiteral("ghost"));
    copy->setToolTip(QStringLiteral("Copy the selected lines, or the whole log"));
    connect(copy, &QPushButton::clicked, this, [this, pane] { copy_log(pane); });
    row->addWidget(copy);
    auto* save = new QPushButton(QStringLiteral("Save Log..."));
    save->setObjectName(QStringLiteral("ghost"));
    connect(save, &QPushButton::clicked, this, [this, pane] { save_log(pane); });
    row->addWidget(save);
    if (extra != nullptr) {
        row->addWidget(extra);
    }
    return row;
}

void MainWindow::save_log(QTextEdit* pane) {
    const QString name = QStringLiteral("skarvel-log-%1.txt")
                             .arg(QDateTime::currentDateTime().toString(
                                 QStringLiteral("yyyyMMdd-HHmmss")));
    const QString folder = last_folder(settings_keys::LAST_FOLDER_LOG);
    const QString path = dialogs::choose_save_file(
        this, QStringLiteral("Save Log"), folder.isEmpty() ? name : QDir(folder).filePath(name),
        QStringLiteral("Text files (*.txt);;All files (*)"));
    if (path.isEmpty()) {
        return;
    }
    remember_folder(settings_keys::LAST_FOLDER_LOG, path);
    QString error;
    if (!feed_for(pane)->save_to(path, &error)) {
        dialogs::message(this, QMessageBox::Critical, QStringLiteral("Save Log"),
                         QStringLiteral("The log could not be saved to %1:\n%2").arg(path, error));
    }
}

QHBoxLayout* MainWindow::busy_row(RunProgress*& busy, QPushButton*& cancel) {
    auto* row = new QHBoxLayout;
    busy = new RunProgress;
    cancel = new QPushButton(QStringLiteral("Cancel"));
    cancel->setObjectName(QStringLiteral("ghost"));
    cancel->hide();
    connect(cancel, &QPushButton::clicked, this, &MainWindow::_cancel_operation);
    row->addWidget(busy, 1);
    row->addWidget(cancel);
    return row;
}

}  // namespace skarvel
