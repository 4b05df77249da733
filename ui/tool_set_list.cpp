#include "ui/tool_set_list.h"

#include <QDir>
#include <QFont>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QThread>
#include <QTreeWidget>
#include <QVBoxLayout>
#include <utility>

#include "ui/dialogs.h"

namespace skarvel {

namespace {

enum Column { SET, STATE, VERSIONS, FORM, PLACE, COLUMNS };

}  // namespace

ToolSetList::ToolSetList(QWidget* parent) : QGroupBox(QStringLiteral("Device Tools"), parent) {
    auto* layout = new QVBoxLayout(this);
    verdict_ = new QLabel(QStringLiteral("Looking for the device tools..."));
    verdict_->setObjectName(QStringLiteral("tool_verdict"));
    verdict_->setWordWrap(true);
    verdict_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    layout->addWidget(verdict_);

    list_ = new QTreeWidget;
    list_->setObjectName(QStringLiteral("tool_sets"));
    list_->setColumnCount(COLUMNS);
    list_->setHeaderLabels({QStringLiteral("Tool set"), QStringLiteral("State"),
                            QStringLiteral("Versions"), QStringLiteral("Form"),
                            QStringLiteral("Where")});
    list_->setRootIsDecorated(false);
    list_->setSelectionMode(QAbstractItemView::SingleSelection);
    list_->header()->setStretchLastSection(true);
    list_->setMinimumHeight(110);
    layout->addWidget(list_);
    // The chosen row's whole state: why a set is not usable.
    details_ = new QLabel;
    details_->setObjectName(QStringLiteral("tool_details"));
    details_->setWordWrap(true);
    details_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    layout->addWidget(details_);
    connect(list_, &QTreeWidget::currentItemChanged, this, [this](QTreeWidgetItem* item) {
        const QString problem =
            item != nullptr ? item->data(STATE, Qt::UserRole).toString() : QString();
        details_->setText(item == nullptr ? QString()
                          : problem.isEmpty()
                              ? QStringLiteral("%1: %2").arg(item->text(SET), item->text(PLACE))
                              : QStringLiteral("%1 is not usable: %2").arg(item->text(SET), problem));
    });

    auto* row = new QHBoxLayout;
    row->addWidget(new QLabel(QStringLiteral("Use")));
    choice_ = new QLineEdit;
    choice_->setObjectName(QStringLiteral("tool_choice"));
    choice_->setPlaceholderText(QStringLiteral("the best set found (automatic)"));
    choice_->setToolTip(QStringLiteral(
        "A Python environment (or its interpreter), a folder of the tools' packages, or a "
        "folder of their programs. Empty: the best set found."));
    row->addWidget(choice_, 1);
    auto* browse = new QPushButton(QStringLiteral("Browse"));
    connect(browse, &QPushButton::clicked, this, [this] {
        const QString folder =
            dialogs::choose_directory(this, QStringLiteral("Select the Device Tools"), chosen());
        if (!folder.isEmpty()) {
            set_chosen(folder);
        }
    });
    row->addWidget(browse);
    layout->addLayout(row);
    auto* buttons = new QHBoxLayout;
    auto* use = new QPushButton(QStringLiteral("Use Selected"));
    use->setObjectName(QStringLiteral("use_tool_set"));
    connect(use, &QPushButton::clicked, this, &ToolSetList::use_selected);
    buttons->addWidget(use);
    auto* automatic = new QPushButton(QStringLiteral("Automatic"));
    connect(automatic, &QPushButton::clicked, this, [this] { set_chosen({}); });
    buttons->addWidget(automatic);
    auto* again = new QPushButton(QStringLiteral("Look Again"));
    again->setObjectName(QStringLiteral("look_again"));
    // Probed anew: a module installed since changes none of a set's files.
    connect(again, &QPushButton::clicked, this, [this] {
        forget_tool_probes();
        look(esptool_dir_, espefuse_dir_);
    });
    buttons->addWidget(again);
    buttons->addStretch(1);
    layout->addLayout(buttons);
    // A choice typed and left: looked at at once.
    connect(choice_, &QLineEdit::editingFinished, this, [this] {
        if (started_) {
            look(esptool_dir_, espefuse_dir_);
        }
    });
}

ToolSetList::~ToolSetList() {
    // A look still running (or ended, its list not shown yet) ends here:
    // its tool runs are stopped rather than waited for.
    cancel_.request();
    if (thread_ != nullptr) {
        thread_->wait();
        delete thread_;
    }
}

QString ToolSetList::chosen() const {
    return choice_->text().trimmed();
}

void ToolSetList::set_chosen(const QString& path) {
    choice_->setText(path);
    if (started_) {
        look(esptool_dir_, espefuse_dir_);
    }
}

bool ToolSetList::looking() const {
    return thread_ != nullptr;
}

void ToolSetList::look(const QString& esptool_dir, const QString& espefuse_dir) {
    esptool_dir_ = esptool_dir;
    espefuse_dir_ = espefuse_dir;
    started_ = true;
    if (thread_ != nullptr) {
        again_ = true;
        return;
    }
    const ToolChoices choices{chosen(), esptool_dir, espefuse_dir};
    verdict_->setText(QStringLiteral("Looking for the device tools..."));
    thread_ = QThread::create([this, choices] {
        EngineOptions quiet;
        quiet.cancel = &cancel_;
        // Listed first: the choice then finds the answers remembered.
        found_ = list_tool_sets(choices, quiet);
        in_use_ = choose_tools(choices, every_operation(), quiet);
    });
    connect(thread_, &QThread::finished, this, [this] {
        thread_->deleteLater();
        thread_ = nullptr;
        show_found();
        if (std::exchange(again_, false)) {
            look(esptool_dir_, espefuse_dir_);
        }
    });
    thread_->start();
}

void ToolSetList::show_found() {
    list_->clear();
    details_->clear();
    const ToolNeeds all = every_operation();
    for (const ToolCandidate& candidate : found_) {
        const QString problem = unfit_for(candidate.probe, all);
        const bool in_use = in_use_.set && in_use_.set->identity() == candidate.set.identity();
        auto* item = new QTreeWidgetItem(
            QStringList{candidate.set.label,
                        in_use ? QStringLiteral("in use")
                               : problem.isEmpty() ? QStringLiteral("usable")
                                                   : QStringLiteral("not usable"),
                        versions_text(candidate.probe, all.tools), tool_form_name(candidate.set.form),
                        QDir::toNativeSeparators(candidate.set.place)});
        item->setToolTip(PLACE, QDir::toNativeSeparators(candidate.set.place));
        item->setData(SET, Qt::UserRole, choice_path(candidate.set));
        item->setToolTip(STATE, problem);
        item->setData(STATE, Qt::UserRole, problem);
        if (in_use) {
            QFont bold = item->font(SET);
            bold.setBold(true);
            for (int column = 0; column < COLUMNS; ++column) {
                item->setFont(column, bold);
            }
        }
        list_->addTopLevelItem(item);
    }
    for (int column = 0; column < COLUMNS; ++column) {
        list_->resizeColumnToContents(column);
    }
    verdict_->setText(in_use_.set ? QStringLiteral("Operations on a board run: %1 (%2)")
                                        .arg(in_use_.set->label,
                                             chosen().isEmpty() ? QStringLiteral("the best found")
                                                                : QStringLiteral("your choice"))
                                  : in_use_.problem);
    emit looked(bool(in_use_.set), in_use_.problem);
}

void ToolSetList::use_selected() {
    const QTreeWidgetItem* item = list_->currentItem();
    if (item == nullptr) {
        return;
    }
    const QString path = item->data(SET, Qt::UserRole).toString();
    if (path.isEmpty()) {
        verdict_->setText(QStringLiteral("%1 is chosen by its own setting (SKARVEL_PYTHON, or the "
                                         "tool folders below), not here.")
                              .arg(item->text(SET)));
        return;
    }
    set_chosen(path);
}

}  // namespace skarvel
