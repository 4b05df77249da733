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
    linked.insert(port + 2, QStringLiteral("--baud"));
    linked.insert(port + 3, baud);
    return linked;
}

}  // namespace skarvel
