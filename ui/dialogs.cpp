#include "ui/dialogs.h"

#include <QCheckBox>

#include <QDesktopServices>
#include <QFileDialog>
#include <QFileIconProvider>
#include <QPushButton>
#include <memory>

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

UrlHook& url_hook() {
    static UrlHook hook;
    return hook;
}

// Icons and type names from the name alone. Qt's own provider reads a file
// whose name says nothing of its type (a ledger's .sqlite, its -wal and
// -shm) to guess it, and closing that read drops every POSIX lock this
// process holds on the file: SQLite's among them. Another process then
// takes the ledger for unused, checkpoints it and deletes the live -wal and
// -shm under this one, and the next record lands in a deleted file.
class NamesOnlyIcons : public QFileIconProvider {
  public:
    QIcon icon(const QFileInfo& info) const override {
        return QFileIconProvider::icon(info.isDir() ? Folder : File);
    }
    QString type(const QFileInfo& info) const override {
        if (info.isDir()) {
            return QStringLiteral("Folder");
        }
        const QString suffix = info.suffix();
        return suffix.isEmpty() ? QStringLiteral("File")
                                : QStringLiteral("%1 File").arg(suffix.toUpper());
    }
};

}  // namespace

QFileDialog* make_file_dialog(QWidget* parent, const FileDialogRequest& request) {
    static NamesOnlyIcons icons;
    auto* dialog = new QFileDialog(parent, request.title, request.start_path, request.filter);
    // A desktop's own dialog (GTK's, KDE's) runs inside this process and
    // guesses types by reading files too; Qt's, with the provider above,
    // reads none.
    dialog->setOption(QFileDialog::DontUseNativeDialog);
    dialog->setIconProvider(&icons);
    switch (request.kind) {
        case FileDialogKind::OpenFile:
            dialog->setFileMode(QFileDialog::ExistingFile);
            break;
        case FileDialogKind::SaveFile:
            dialog->setAcceptMode(QFileDialog::AcceptSave);
            dialog->setFileMode(QFileDialog::AnyFile);
            break;
        case FileDialogKind::Directory:
            dialog->setFileMode(QFileDialog::Directory);
            dialog->setOption(QFileDialog::ShowDirsOnly);
            break;
    }
    return dialog;
}

void set_url_hook(UrlHook hook) {
    url_hook() = std::move(hook);
}

void open_url(const QUrl& url) {
    if (url_hook()) {
        url_hook()(url);
        return;
    }
    QDesktopServices::openUrl(url);
}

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
    if (!request.detailed_text.isEmpty()) {
        box.setDetailedText(request.detailed_text);
    }
    QList<QAbstractButton*> actions;
    for (const QString& label : request.action_buttons) {
        actions.append(box.addButton(label, QMessageBox::ActionRole));
    }
    box.setStandardButtons(request.standard_buttons);
    if (request.default_button != QMessageBox::NoButton) {
        box.setDefaultButton(request.default_button);
    }
    QCheckBox* check = nullptr;
    if (!request.check_box.isEmpty()) {
        check = new QCheckBox(request.check_box);
        box.setCheckBox(check);  // the box owns it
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
    answer.checked = check != nullptr && check->isChecked();
    return answer;
}

QString show_file_dialog(QWidget* parent, const FileDialogRequest& request) {
    if (file_dialog_hook()) {
        return file_dialog_hook()(request);
    }
    const std::unique_ptr<QFileDialog> dialog(make_file_dialog(parent, request));
    if (dialog->exec() != QDialog::Accepted) {
        return {};
    }
    return dialog->selectedFiles().value(0);
}

void message(QWidget* parent, QMessageBox::Icon icon, const QString& title, const QString& text) {
    MessageBoxRequest request;
    request.icon = icon;
    request.title = title;
    request.text = text;
    show_message_box(parent, request);
}

bool ask_yes_no(QWidget* parent, const QString& title, const QString& text) {
    MessageBoxRequest request;
    request.icon = QMessageBox::Warning;
    request.title = title;
    request.text = text;
    request.text_format = Qt::PlainText;
    request.standard_buttons = QMessageBox::Yes | QMessageBox::No;
    request.default_button = QMessageBox::No;
    return show_message_box(parent, request).standard == QMessageBox::Yes;
}

QString choose_open_file(QWidget* parent, const QString& title, const QString& filter,
                         const QString& start) {
    return show_file_dialog(parent, {FileDialogKind::OpenFile, title, start, filter});
}

QString choose_save_file(QWidget* parent, const QString& title, const QString& start,
                         const QString& filter) {
    return show_file_dialog(parent, {FileDialogKind::SaveFile, title, start, filter});
}

QString choose_directory(QWidget* parent, const QString& title, const QString& start) {
    return show_file_dialog(parent, {FileDialogKind::Directory, title, start, QString()});
}

}  // namespace skarvel::dialogs
