#include "core/tool_run.h"

#include "core/cancel_token.h"
#include "core/tool_commands.h"

namespace skarvel {

bool cancelled(const EngineOptions& options) {
    return options.cancel != nullptr && options.cancel->requested();
}

bool looks_like_old_tool(const RunOutcome& outcome) {
    if (outcome.success || !outcome.result) {
        return false;
    }
    const QString text = outcome.result->stdout_text + outcome.result->stderr_text;
    // argparse in the 4.x tools: "invalid choice: 'write-flash'",
    // "unrecognized arguments: --do-not-confirm"; the 5.x wording for a
    // name it does not know: "No such command", "No such option".
    for (const char* marker :
         {"invalid choice", "unrecognized arguments", "No such command", "No such option"}) {
        if (text.contains(QLatin1String(marker))) {
            return true;
        }
    }
    return false;
}

RunOutcome run_tool(const ToolRun& run, const EngineOptions& options) {
    const LogFn log = run.log ? options.log_fn : LogFn();
    // Whether a burn starts is for its caller to decide; once started it runs
    // to its end.
    if (!run.burn && cancelled(options)) {
        if (log) {
            log(QStringLiteral("ERROR: Cancelled"));
        }
        return {false, std::nullopt};
    }
    ToolCommand command;
    switch (run.tool) {
        case Tool::Esptool:
            command = build_esptool_cmd(run.args, options.esptool_path);
            break;
        case Tool::Espsecure:
            command = build_espsecure_cmd(run.args, options.esptool_path);
            break;
        case Tool::Espefuse:
            command = build_espefuse_cmd(run.args, options.espefuse_path);
            break;
    }
    RunOptions runner;
    runner.log_fn = log;
    runner.timeout = run.timeout;
    runner.env = command.env;
    runner.stream = run.stream;
    runner.cancel = options.cancel;
    runner.ignore_cancel = run.burn;
    const CancelToken::Uninterruptible marked(run.burn ? options.cancel : nullptr);
    const RunOutcome outcome = run_cmd(command.argv, runner);
    if (log && looks_like_old_tool(outcome)) {
        log(
            QStringLiteral("ERROR: The device tool does not know this command line: Skarvel "
                           "needs esptool 5 or later (pip install \"esptool>=5\")."));
    }
    return outcome;
}

}  // namespace skarvel
