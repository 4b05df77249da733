// A device tool's help, or the error of a --chip it does not know, as a
// real or broken tool prints it, or anything at all: the readers never
// crash; a version is read only with the digits it starts with, a dialect
// is 0, 4 or 5 and is known only with a version, and the chips read are
// each named once, each an Espressif chip's name.

#include <cstdint>
#include <cstdlib>

#include "core/installs/tool_answers.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const QString text = QString::fromUtf8(reinterpret_cast<const char*>(data), qsizetype(size));
    for (const skarvel::Tool tool : skarvel::ALL_TOOLS) {
        const skarvel::ToolAnswer answer = skarvel::read_tool_help(tool, text);
        if (answer.dialect != 0 && answer.dialect != 4 && answer.dialect != 5) {
            std::abort();
        }
        if (answer.dialect != 0 && (answer.version.isEmpty() || !answer.problem.isEmpty())) {
            std::abort();
        }
        if (!answer.version.isEmpty() && !answer.version.front().isDigit()) {
            std::abort();
        }
        if (answer.version.isEmpty() && answer.problem.isEmpty()) {
            std::abort();  // no version always says why
        }
    }
    const QStringList chips = skarvel::read_chip_choices(text);
    for (qsizetype i = 0; i < chips.size(); ++i) {
        if (!chips[i].startsWith(QLatin1String("esp")) || chips.indexOf(chips[i]) != i) {
            std::abort();
        }
    }
    return 0;
}
