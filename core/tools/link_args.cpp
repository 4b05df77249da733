#include "core/tools/link_args.h"

namespace skarvel {

QStringList linked_args(Tool tool, const QStringList& args, const QString& baud) {
    // espefuse talks to the ROM at its own rate; espsecure never to a board.
    if (tool != Tool::Esptool || baud.isEmpty()) {
        return args;
    }
    const qsizetype port = args.indexOf(QStringLiteral("-p"));
    if (port < 0 || port + 1 >= args.size() || args.contains(QStringLiteral("--baud")) ||
        args.contains(QStringLiteral("-b"))) {
        return args;
    }
    QStringList linked = args;
    set_global_option(linked, QStringLiteral("--baud"), baud);
    return linked;
}

void set_global_option(QStringList& args, const QString& option, const QString& value) {
    if (const qsizetype at = args.indexOf(option); at >= 0 && at + 1 < args.size()) {
        args[at + 1] = value;
        return;
    }
    const qsizetype port = args.indexOf(QStringLiteral("-p"));
    args.insert(port + 2, value);
    args.insert(port + 2, option);
}

}  // namespace skarvel
