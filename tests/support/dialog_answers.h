#pragma once

// Answers the window's message boxes and file dialogs in tests.
//
//   DialogAnswers answers;
//   answers.message_box(QMessageBox::Yes);         // next box: "Yes"
//   answers.file_dialog("/tmp/x/key.bin");          // next file dialog
//   ... code that shows them ...
//   EXPECT_EQ(answers.boxes().at(0).title, "Permanent change");
//
// A box or dialog with no queued answer fails the test. On destruction the
// answers still queued fail the test too, and the failing hooks return.

#include <QList>
#include <QString>
#include <deque>

#include "ui/dialogs.h"

namespace skarvel::testing {

// Installs hooks that fail the running test for any dialog at all.
void fail_on_unexpected_dialogs();

class DialogAnswers {
  public:
    DialogAnswers();
    ~DialogAnswers();
    DialogAnswers(const DialogAnswers&) = delete;
    DialogAnswers& operator=(const DialogAnswers&) = delete;

    // `checked`: the box's check box, where it has one, is ticked.
    void message_box(QMessageBox::StandardButton button, bool checked = false);
    void message_box_action(const QString& action_label, bool checked = false);
    void file_dialog(const QString& path);  // empty text: cancelled

    const QList<dialogs::MessageBoxRequest>& boxes() const { return boxes_; }
    const QList<dialogs::FileDialogRequest>& file_dialogs() const { return file_dialogs_; }

  private:
    std::deque<dialogs::MessageBoxAnswer> box_answers_;
    std::deque<QString> file_answers_;
    QList<dialogs::MessageBoxRequest> boxes_;
    QList<dialogs::FileDialogRequest> file_dialogs_;
};

}  // namespace skarvel::testing
