#pragma once

// Whether a folder holds the device tools' Python packages, read from the
// file system alone.

#include <QString>
#include <QStringList>

namespace skarvel {

// The device tools (of "esptool", "espsecure", "espefuse") that `folder`
// does not hold as Python packages or modules; all of them when the folder
// does not exist. What an installed Skarvel checks in its bundle at start,
// without running anything.
QStringList tools_missing_from(const QString& folder, const QStringList& tools);

}  // namespace skarvel
