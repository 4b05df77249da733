/*
 * Answers help and version requests on standard output, and otherwise returns nothing so that the
 * caller can go on to the window. A plain scan of argv decides first, so the Qt application and
 * parser exist only when an answer is due.
 */
#include "app/window_options.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <cstdio>
#include <cstring>

#include "core/constants.h"

namespace skarvel {

std::optional<int> answer_without_window(int argc, char** argv) {
    bool asked = false;
    for (int i = 1; i < argc; ++i) {
        for (const char* option : {"-h", "--help", "-v", "--version"}) {
            asked = asked || std::strcmp(argv[i], option) == 0;
        }
    }
    if (!asked) {
        return std::nullopt;
    }
    // A core application only: no display is opened for an answer.
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("skarvel"));
    QCoreApplication::setApplicationVersion(VERSION);
    QCommandLineParser parser;
    parser.setApplicationDescription(
        QStringLiteral("%1 %2: flash encryption for ESP32-family boards, in a window.\n"
                       "The same operations without a window: pellmark_cli_v3 --help.")
            .arg(APP_NAME, VERSION));
    parser.addHelpOption();
    const QCommandLineOption version = parser.addVersionOption();
    // Qt's own window options (-platform, -style, ...) are not errors here.
    parser.setOptionsAfterPositionalArgumentsMode(QCommandLineParser::ParseAsOptions);
    // parse(), unlike process(), does not exit on an unknown option; its result is ignored, so
    // other options beside --help do no harm.
    parser.parse(QCoreApplication::arguments());
    // Checked first, so the version wins when both are asked for.
    if (parser.isSet(version)) {
        std::printf("skarvel %s\n", qPrintable(VERSION));
        return 0;
    }
    std::fputs(qPrintable(parser.helpText()), stdout);
    return 0;
}

}  // namespace skarvel
