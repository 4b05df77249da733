#pragma once

// Every modal message box and file dialog of the window goes through here,
// so that tests can answer them instead of a user (the window shows some of
// them from its constructor). Without a hook the real Qt dialogs are shown.

#include <QMessageBox>
#include <QString>
#include <QStringList>
#include <QUrl>
#include <functional>

class QFileDialog;
class QWidget;

namespace skarvel {

// The confirmation's buttons, named after what they do; Cancel beside them
// is the default.
inline constexpr char BURN_ACTION[] = "Burn eFuses";
inline constexpr char WRITE_ACTION[] = "Write unverified";
inline constexpr char ERASE_ACTION[] = "Erase Flash";
inline constexpr char NEW_KEY_ACTION[] = "Write New Key";

}  // namespace skarvel

namespace skarvel::dialogs {

struct MessageBoxRequest {
    QMessageBox::Icon icon = QMessageBox::NoIcon;
    QString title;
    QString text;
    QString informative_text;
    QString detailed_text;  // behind the box's "Show Details..." button; empty: none
    Qt::TextFormat text_format = Qt::AutoText;
    // Buttons with the action role, shown first, by their labels.
    QStringList action_buttons;
    QMessageBox::StandardButtons standard_buttons = QMessageBox::Ok;
    QMessageBox::StandardButton default_button = QMessageBox::NoButton;
    QString check_box;  // a check box's label under the text; empty: none
};

// Which button closed the box: a standard button, or the label of an action
// button. Both empty when the box was dismissed otherwise.
struct MessageBoxAnswer {
    QMessageBox::StandardButton standard = QMessageBox::NoButton;
    QString action;
    bool checked = false;  // the check box, where there is one
};

MessageBoxAnswer show_message_box(QWidget* parent, const MessageBoxRequest& request);

enum class FileDialogKind { OpenFile, SaveFile, Directory };

struct FileDialogRequest {
    FileDialogKind kind = FileDialogKind::OpenFile;
    QString title;
    QString start_path;
    QString filter;
};

// The chosen path, or empty text when the dialog was cancelled.
QString show_file_dialog(QWidget* parent, const FileDialogRequest& request);
// The dialog show_file_dialog runs (the caller owns it): Qt's own, whose
// listing never opens a file it shows.
QFileDialog* make_file_dialog(QWidget* parent, const FileDialogRequest& request);

// Shorthands for the usual boxes and dialogs.
void message(QWidget* parent, QMessageBox::Icon icon, const QString& title, const QString& text);
// Yes/No with No as the default; true only for Yes.
bool ask_yes_no(QWidget* parent, const QString& title, const QString& text);
// `start`: the folder (or file) the dialog opens at; empty: the dialog's own choice.
QString choose_open_file(QWidget* parent, const QString& title, const QString& filter,
                         const QString& start = {});
QString choose_save_file(QWidget* parent, const QString& title, const QString& start,
                         const QString& filter);
QString choose_directory(QWidget* parent, const QString& title, const QString& start = {});

// Opens a web address with the desktop's handler.
void open_url(const QUrl& url);

using MessageBoxHook = std::function<MessageBoxAnswer(const MessageBoxRequest&)>;
using FileDialogHook = std::function<QString(const FileDialogRequest&)>;
using UrlHook = std::function<void(const QUrl&)>;

// Test seam: while a hook is set it answers in place of the real dialog.
// Pass an empty function to restore the real dialogs.
void set_message_box_hook(MessageBoxHook hook);
void set_file_dialog_hook(FileDialogHook hook);
void set_url_hook(UrlHook hook);

}  // namespace skarvel::dialogs
