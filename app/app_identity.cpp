#include "app/app_identity.h"

#include <QGuiApplication>
#include <QIcon>

#include "core/constants.h"
#include "core/tools/launch_config.h"

namespace skarvel {

void set_application_identity() {
    QGuiApplication::setApplicationName(APP_NAME);
    QGuiApplication::setOrganizationName(COMPANY);
    QGuiApplication::setApplicationVersion(VERSION);
    // Wayland and the task bars match the window to skarvel.desktop by this.
    QGuiApplication::setDesktopFileName(QStringLiteral("skarvel"));
    const QIcon own(PROJECT_DIR() + QStringLiteral("/assets/skarvel_logo.png"));
    QGuiApplication::setWindowIcon(QIcon::fromTheme(QStringLiteral("skarvel"), own));
}

}  // namespace skarvel
