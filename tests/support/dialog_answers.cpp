/*
 * Answers message boxes and file dialogs through hooks, so that tests need no user. Each request
 * is recorded and takes the front of its own queue; boxes and file dialogs are queued apart, so
 * their order relative to each other is not checked. Destruction installs the failing hooks, not
 * those in force before, so DialogAnswers objects should not be nested.
 */
#include "tests/support/dialog_answers.h"

#include <gtest/gtest.h>

namespace skarvel::testing {

void fail_on_unexpected_dialogs() {
    dialogs::set_message_box_hook([](const dialogs::MessageBoxRequest& request) {
        ADD_FAILURE() << "unexpected message box \"" << request.title.toStdString()
                      << "\": " << request.text.toStdString();
        // ADD_FAILURE does not stop the test, so the calling code still needs an answer to go on
        // with.
        return dialogs::MessageBoxAnswer{};
    });
    dialogs::set_file_dialog_hook([](const dialogs::FileDialogRequest& request) {
        ADD_FAILURE() << "unexpected file dialog \"" << request.title.toStdString() << "\"";
        return QString();
    });
}

DialogAnswers::DialogAnswers() {
    dialogs::set_message_box_hook([this](const dialogs::MessageBoxRequest& request) {
        // Recorded before the queue is looked at, so boxes() also holds a request that had no
        // answer.
        boxes_.append(request);
        if (box_answers_.empty()) {
            ADD_FAILURE() << "no answer queued for message box \"" << request.title.toStdString()
                          << "\": " << request.text.toStdString();
            return dialogs::MessageBoxAnswer{};
        }
        const dialogs::MessageBoxAnswer answer = box_answers_.front();
        box_answers_.pop_front();
        return answer;
    });
    dialogs::set_file_dialog_hook([this](const dialogs::FileDialogRequest& request) {
        file_dialogs_.append(request);
        if (file_answers_.empty()) {
            ADD_FAILURE() << "no answer queued for file dialog \"" << request.title.toStdString()
                          << "\"";
            return QString();
        }
        const QString answer = file_answers_.front();
        file_answers_.pop_front();
        return answer;
    });
}

DialogAnswers::~DialogAnswers() {
    // EXPECT carries on after a failure, so both queues are reported and the hooks are still
    // replaced.
    EXPECT_TRUE(box_answers_.empty()) << box_answers_.size() << " message box answer(s) unused";
    EXPECT_TRUE(file_answers_.empty()) << file_answers_.size() << " file dialog answer(s) unused";
    // The hooks installed by the constructor hold `this` and must not outlive the object.
    fail_on_unexpected_dialogs();
}

void DialogAnswers::message_box(QMessageBox::StandardButton button, bool checked) {
    box_answers_.push_back({button, QString(), checked});
}

void DialogAnswers::message_box_action(const QString& action_label, bool checked) {
    // NoButton leaves the label to identify the choice; message_box() does the reverse, with an
    // empty label.
    box_answers_.push_back({QMessageBox::NoButton, action_label, checked});
}

void DialogAnswers::file_dialog(const QString& path) {
    file_answers_.push_back(path);
}

}  // namespace skarvel::testing
