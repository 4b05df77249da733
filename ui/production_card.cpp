/*
 * Shows one board's run on a card and follows it from waiting through running to succeeded or
 * failed. start() opens the run, log lines fill in the chip and the MAC, progress snapshots move
 * the step and the bar, and finish() writes the outcome. The labels and the bar hold what is
 * shown, and the text getters read it back from them.
 */
#include "ui/production_card.h"

#include <QGridLayout>
#include <QLabel>
#include <QProgressBar>
#include <QRegularExpression>

#include "core/operations/batch.h"
#include "ui/theme.h"

namespace skarvel {

namespace {

// "MAC: 02:5a:..." and "Chip type: ESP32-C3 (QFN32) ..." as esptool prints them.
const QRegularExpression MAC_LINE(QStringLiteral("\\bMAC:\\s*([0-9A-Fa-f]{2}(?::[0-9A-Fa-f]{2}){5})"));
// The capture stops at the first character that is neither a word character nor a hyphen, so the
// line quoted above gives "ESP32-C3" without the package.
const QRegularExpression CHIP_LINE(QStringLiteral("Chip type:\\s*(ESP32[-\\w]*)"));

// The message's first sentence, as the command line's table gives it.
QString first_sentence(QString message) {
    // Keeps the full stop and drops the rest: "Done. Unplug it." becomes "Done.". A message
    // without a full stop and space is returned whole.
    if (const qsizetype end = message.indexOf(QLatin1String(". ")); end > 0) {
        message.truncate(end + 1);
    }
    return message;
}

}  // namespace

ProductionCard::ProductionCard(const QString& port, QWidget* parent)
    : QFrame(parent),
      port_(port),
      chip_(new QLabel(QStringLiteral("-"))),
      mac_(new QLabel(QStringLiteral("-"))),
      step_(new QLabel(QStringLiteral("Waiting"))),
      bar_(new QProgressBar),
      result_(new QLabel) {
    setObjectName(QStringLiteral("card"));
    setFrameShape(QFrame::StyledPanel);
    auto* grid = new QGridLayout(this);
    // The label is rich text, so the port name is escaped to keep characters such as "<" or "&"
    // from being read as markup.
    auto* name = new QLabel(QStringLiteral("<b>%1</b>").arg(port.toHtmlEscaped()));
    name->setTextFormat(Qt::RichText);
    grid->addWidget(name, 0, 0);
    grid->addWidget(chip_, 0, 1);
    grid->addWidget(mac_, 0, 2);
    grid->addWidget(step_, 1, 0, 1, 3);
    grid->addWidget(bar_, 2, 0, 1, 3);
    grid->addWidget(result_, 3, 0, 1, 3);
    for (QLabel* label : {step_, result_}) {
        label->setWordWrap(true);
        label->setTextInteractionFlags(Qt::TextSelectableByMouse);
    }
    mac_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    bar_->setRange(0, 100);
    bar_->setValue(0);
    bar_->setTextVisible(true);
    setMinimumWidth(260);
}

void ProductionCard::start() {
    status_ = Status::Running;
    step_->setText(QStringLiteral("Starting"));
    bar_->setRange(0, 0);  // to and fro until something can be measured
    result_->clear();
    result_->setStyleSheet(QString());
}

void ProductionCard::take_line(const QString& line) {
    if (const auto mac = MAC_LINE.match(line); mac.hasMatch()) {
        mac_->setText(mac.captured(1).toLower());
    }
    if (const auto chip = CHIP_LINE.match(line); chip.hasMatch()) {
        chip_->setText(chip.captured(1));
    }
}

void ProductionCard::show_progress(const ProgressSnapshot& progress) {
    // A snapshot that comes before start() or after finish() is ignored, so it cannot overwrite
    // the ending shown.
    if (status_ != Status::Running) {
        return;
    }
    step_->setText(progress.text());
    // A negative percentage means the step cannot be measured; the range 0 to 0 then makes Qt show
    // a busy bar.
    if (progress.percent >= 0) {
        bar_->setRange(0, 100);
        bar_->setValue(progress.percent);
    } else {
        bar_->setRange(0, 0);
    }
}

void ProductionCard::finish(const BoardRun& run) {
    status_ = run.result.success ? Status::Succeeded : Status::Failed;
    if (!run.result.board_mac.isEmpty()) {
        mac_->setText(run.result.board_mac);
    }
    bar_->setRange(0, 100);
    // A failed run does not fill the bar: one that stops at 40 percent stays at 40.
    bar_->setValue(run.result.success ? 100 : bar_->value());
    // Rounds to the nearest second: 1499 ms gives 1, 1500 ms gives 2.
    step_->setText(QStringLiteral("Ended after %1 s").arg((run.elapsed_ms + 500) / 1000));
    const QString sentence = first_sentence(run.result.message);
    // A skipped board counts as a success, but its message already opens with "Skipped:", so it
    // gets no "Success:" in front. The full message stays in the tooltip.
    result_->setText(run.result.success && !sentence.startsWith(QLatin1String("Skipped:"))
                         ? QStringLiteral("Success: %1").arg(sentence)
                         : run.result.success ? sentence
                                              : QStringLiteral("Failed: %1").arg(sentence));
    result_->setToolTip(run.result.message);
    result_->setStyleSheet(QStringLiteral("color: %1;").arg(
        QLatin1String(run.result.success ? COLORS.success : COLORS.error)));
}

QString ProductionCard::chip_text() const {
    return chip_->text();
}
QString ProductionCard::mac_text() const {
    return mac_->text();
}
QString ProductionCard::step_text() const {
    return step_->text();
}
QString ProductionCard::result_text() const {
    return result_->text();
}
int ProductionCard::percent() const {
    // A maximum of 0 is the busy bar, reported as -1 in line with the negative percentage that
    // show_progress() takes.
    return bar_->maximum() == 0 ? -1 : bar_->value();
}

}  // namespace skarvel
