#include "ui/dialogs.h"

#include <QFileDialog>
#include <QPushButton>

namespace skarvel::dialogs {

namespace {

MessageBoxHook& message_box_hook() {
    static MessageBoxHook hook;
    return hook;
}

FileDialogHook& file_dialog_hook() {
    static FileDialogHook hook;
    return hook;
}

}  // namespace

void set_message_box_hook(MessageBoxHook hook) {
    message_box_hook() = std::move(hook);
}

void set_file_dialog_hook(FileDialogHook hook) {
    file_dialog_hook() = std::move(hook);
}

MessageBoxAnswer show_message_box(QWidget* parent, const MessageBoxRequest& request) {
    if (message_box_hook()) {
        return message_box_hook()(request);
    }
    QMessageBox box(parent);
    box.setIcon(request.icon);
    box.setWindowTitle(request.title);
    box.setTextFormat(request.text_format);
    box.setText(request.text);
    if (!request.informative_text.isEmpty()) {
        box.setInformativeText(request.informative_text);
    }
    QList<QAbstractButton*> actions;
    for (const QString& label : request.action_buttons) {
        actions.append(box.addButton(label, QMessageBox::ActionRole));
    }
    box.setStandardButtons(request.standard_buttons);
    if (request.default_button != QMessageBox::NoButton) {
        box.setDefaultButton(request.default_button);
    }
    box.exec();

    MessageBoxAnswer answer;
    QAbstractButton* clicked = box.clickedButton();
    const qsizetype index = actions.indexOf(clicked);
    if (index >= 0) {
        answer.action = request.action_buttons.at(index);
    } else if (clicked != nullptr) {
        answer.standard = box.standardButton(clicked);
    }
    return answer;
}

QString show_file_dialog(QWidget* parent, const FileDialogRequest& request) {
    if (file_dialog_hook()) {
        return file_dialog_hook()(request);
    }
    switch (request.kind) {
        case FileDialogKind::OpenFile:
            return QFileDialog::getOpenFileName(parent, request.title, request.start_path,
                                                request.filter);
        case FileDialogKind::SaveFile:
            return QFileDialog::getSaveFileName(parent, request.title, request.start_path,
                                                request.filter);
        case FileDialogKind::Directory:
            return QFileDialog::getExistingDirectory(parent, request.title, request.start_path);
    }
    return {};
}

}  // namespace skarvel::dialogs
