#pragma once

// The Settings page's device tools: every set found, in the order of
// trust, with each tool's version, its form, where it lives and why it
// cannot serve; the one operations run; and the user's choice (a listed
// set pinned, or a path), which always wins. Looking and probing run off
// the window's thread; the list fills when they are done.

#include <QGroupBox>
#include <QList>

#include "core/cancel_token.h"
#include "core/installs/install_choice.h"

class QLabel;
class QLineEdit;
class QThread;
class QTreeWidget;

namespace skarvel {

class ToolSetList : public QGroupBox {
    Q_OBJECT

  public:
    explicit ToolSetList(QWidget* parent = nullptr);
    ~ToolSetList() override;  // waits for a look in progress

    // The user's choice: a path as --tools takes it; empty: the best found.
    // A new choice is looked at at once once the first look was asked for.
    QString chosen() const;
    void set_chosen(const QString& path);

    // Looks again, with the tool folders of Settings as the older choice.
    void look(const QString& esptool_dir, const QString& espefuse_dir);
    bool looking() const;

    QTreeWidget* list() const { return list_; }
    QLabel* verdict() const { return verdict_; }

  signals:
    // After each look: whether a set can serve every operation on a board,
    // and if not why, with what to run to get one.
    void looked(bool usable, const QString& problem);

  private:
    void show_found();
    void use_selected();

    QTreeWidget* list_ = nullptr;
    QLabel* verdict_ = nullptr;
    QLabel* details_ = nullptr;
    QLineEdit* choice_ = nullptr;
    QThread* thread_ = nullptr;
    CancelToken cancel_;  // raised when the list goes: its look stops
    bool again_ = false;
    bool started_ = false;  // look() was asked for  // asked for while a look ran: looked at once it ends
    QString esptool_dir_;
    QString espefuse_dir_;
    // Written by the look's thread, read once it has finished.
    QList<ToolCandidate> found_;
    ToolChoice in_use_;
};

}  // namespace skarvel
