#include "core/board/burn_sequence.h"

#include <QThread>

#include "core/chip_profiles.h"
#include "core/board/key_files.h"
#include "core/chip_release.h"
#include "core/tools/tool_run.h"

namespace skarvel {

namespace {

constexpr int BURN_TIMEOUT_SECONDS = 120;
constexpr int BURN_SILENCE_SECONDS = 60;
// A burn whose report was lost is tried again once, after the eFuses showed
// it did not land; the counter, read back after each burn, up to three times.
constexpr int KEY_ATTEMPTS = 2;
constexpr int COUNTER_ATTEMPTS = 3;
constexpr int READ_ATTEMPTS = 3;

PlanStep efuse_step(StepKind kind, const QString& title, const QString& chip,
                    const QString& port, const QString& efuse, const QString& value,
                    const EfuseChange& change) {
    PlanStep step{kind, title};
    step.tool = Tool::Espefuse;
    step.args = espefuse_burn_args(chip, port, {QStringLiteral("burn-efuse"), efuse, value});
    step.changes << change;
    return step;
}

QString bits(quint32 value, int width) {
    return QStringLiteral("0b%1").arg(value, width, 2, QLatin1Char('0'));
}

// The value that, burned into the counter, sets one more bit than it holds:
// the lowest clear bit, as espefuse ORs a burned value into the eFuse.
quint32 next_counter_bit(quint32 count, int width) {
    for (int bit = 0; bit < width; ++bit) {
        if ((count & (1u << bit)) == 0) {
            return count | (1u << bit);
        }
    }
    return count;
}

// A burn whose outcome the tool's report does not settle.
bool uncertain(const RunOutcome& outcome) {
    if (!outcome.result) {
        return outcome.end != RunEnd::NotStarted && outcome.end != RunEnd::Cancelled;
    }
    return outcome.result->crashed || outcome.result->truncated;
}

QString step_line(const PlanStep& step, const ChipProfile& profile) {
    switch (step.kind) {
        case StepKind::BurnKey:
            return QStringLiteral("Burning encryption key to %1 (%2)...")
                .arg(profile.key_block_own, profile.key_purpose.value_or(profile.key_block));
        case StepKind::BurnConfig:
            return QStringLiteral("Setting %1=0x%2 (ESP32)...")
                .arg(profile.efuses.flash_crypt_config.value_or(QString()))
                .arg(QString::number(profile.flash_crypt_config.value_or(0), 16).toUpper());
        case StepKind::BurnCounter:
            return QStringLiteral("Enabling flash encryption (%1)...").arg(profile.efuses.crypt_cnt);
        case StepKind::BurnJtag:
            return QStringLiteral("Enabling %1...").arg(profile.efuses.jtag_disable);
        case StepKind::BurnDownload:
            return QStringLiteral("Enabling %1 (UART download disable)...")
                .arg(profile.efuses.download_disable);
        default:
            return step.title;
    }
}

}  // namespace

bool burn_landed(const PlanStep& step, const EfuseState& state) {
    switch (step.kind) {
        case StepKind::BurnKey:
            return state.key_complete();
        case StepKind::BurnConfig:
            return !state.config_needed();
        case StepKind::BurnCounter:
            return state.encryption_on();
        case StepKind::BurnJtag:
            return state.jtag_disabled;
        case StepKind::BurnDownload:
            return state.download_disabled;
        case StepKind::BurnRelease: {
            const ReleaseSet& set = release_set(state.chip);
            for (const EfuseChange& change : step.changes) {
                const quint32 wanted = change.to.startsWith(QLatin1String("0b"))
                                           ? change.to.mid(2).toUInt(nullptr, 2)
                                           : change.to.toUInt();
                if (change.efuse == set.counter) {
                    if ((state.crypt_count & wanted) != wanted) {
                        return false;
                    }
                } else if (!state.release.contains(change.efuse) ||
                           state.release.value(change.efuse) < wanted) {
                    return false;  // a level counts as reached at or above its value
                }
            }
            return true;
        }
        case StepKind::ProtectRelease: {
            const qsizetype names = step.args.indexOf(QStringLiteral("write-protect-efuse"));
            for (const QString& name : step.args.mid(names + 1)) {
                if (!state.write_protected.contains(name)) {
                    return false;
                }
            }
            return true;
        }
        case StepKind::BurnSecureDownload:
            return state.secure_download;
        default:
            return false;
    }
}

QString burn_refusal(const EfuseState& state) {
    const QString profile_counter = chip_profile(state.chip).efuses.crypt_cnt;
    switch (state.phase()) {
        case BoardPhase::Fresh:
        case BoardPhase::HalfBurned:
        case BoardPhase::Encrypted:
            break;
        case BoardPhase::Disabled:
            return QStringLiteral("Flash encryption was switched off on purpose on this board "
                                  "(%1 has %2 bits set; %3). Skarvel does not switch it on "
                                  "again: nothing was burned.")
                .arg(profile_counter)
                .arg(state.crypt_bits())
                .arg(reflashes_left_text(state.plaintext_flashes_left()));
        case BoardPhase::PartialKey:
            return QStringLiteral("The key block was burned only in part (%1): an earlier burn "
                                  "stopped between eFuse blocks. Flash encryption is NOT switched "
                                  "on, and Skarvel will not burn more on this board: nothing was "
                                  "burned.")
                .arg(state.describe().value(0));
        case BoardPhase::Inconsistent:
            return QStringLiteral("This board's eFuses are in a state Skarvel does not know how to "
                                  "finish (%1): nothing was burned.")
                .arg(state.describe().join(QStringLiteral("; ")));
    }
    if (state.secure_download && state.phase() != BoardPhase::Encrypted) {
        return QLatin1String(SECURE_DOWNLOAD_NO_BURN);
    }
    if (state.manual_encrypt_disabled) {
        return QStringLiteral("This board takes no encryption on the chip over serial (%1, a "
                              "release-mode eFuse, is burned): nothing was done. Update it with "
                              "copies encrypted with its key (Encrypt Binaries, then Flash "
                              "Encrypted).")
            .arg(chip_profile(state.chip).efuses.manual_encrypt_disable);
    }
    return {};
}

QString encryption_burn_steps(const EfuseState& state, const QString& key_file,
                              const QString& port, bool defer_counter, QList<PlanStep>* steps) {
    if (const QString refusal = burn_refusal(state); !refusal.isEmpty()) {
        return refusal;
    }
    const ChipProfile& profile = chip_profile(state.chip);
    const bool classic = profile.scheme == QLatin1String("esp32");
    QList<PlanStep> planned;
    if (state.phase() == BoardPhase::Fresh) {
        PlanStep key{StepKind::BurnKey,
                     QStringLiteral("Burn the key into %1").arg(profile.key_block_own)};
        key.tool = Tool::Espefuse;
        QStringList tail{QStringLiteral("burn-key"), profile.key_block, tool_file(key_file)};
        if (!classic) {
            tail << profile.key_purpose.value_or(QString());
        }
        key.args = espefuse_burn_args(state.chip, port, tail);
        const QString digest = key_file_fingerprint(key_file);
        const QString named = digest.isEmpty()
                                  ? QStringLiteral("the new key")
                                  : QStringLiteral("key SHA-256 %1...").arg(digest.left(16));
        key.changes << EfuseChange{profile.key_block_own, QStringLiteral("empty"),
                                   named + QStringLiteral(", read-protected")};
        if (profile.efuses.key_length) {
            key.changes << EfuseChange{*profile.efuses.key_length, QStringLiteral("0"),
                                       QStringLiteral("1")};
        } else if (profile.efuses.key_purpose) {
            key.changes << EfuseChange{*profile.efuses.key_purpose, QStringLiteral("USER"),
                                       profile.key_purpose.value_or(QString())};
        }
        planned << key;
    }
    if (classic && (state.phase() == BoardPhase::Fresh || state.config_needed())) {
        const QString config = profile.efuses.flash_crypt_config.value_or(QString());
        const int value = profile.flash_crypt_config.value_or(0xF);
        planned << efuse_step(
            StepKind::BurnConfig,
            QStringLiteral("Set %1 to 0x%2").arg(config, QString::number(value, 16).toUpper()),
            state.chip, port, config, QString::number(value),
            {config, QStringLiteral("0x%1").arg(state.flash_crypt_config.value_or(0), 0, 16),
             QStringLiteral("0x%1").arg(value, 0, 16)});
        if (state.phase() != BoardPhase::Fresh) {
            planned.last().condition =
                QStringLiteral("the classic ESP32 takes encrypted writes only with it set");
        }
    }
    if (!state.encryption_on() && !defer_counter) {
        planned << counter_step(state, port);
    }
    if (state.phase() == BoardPhase::HalfBurned) {
        for (PlanStep& step : planned) {
            if (step.condition.isEmpty()) {
                step.condition = QStringLiteral("the key is burned but encryption was never "
                                                "switched on (a half-burned board)");
            }
        }
    }
    *steps << planned;
    return {};
}

PlanStep counter_step(const EfuseState& state, const QString& port) {
    const ChipProfile& profile = chip_profile(state.chip);
    const quint32 next = next_counter_bit(state.crypt_count, state.crypt_count_width);
    return efuse_step(StepKind::BurnCounter,
                      QStringLiteral("Switch flash encryption on (%1)").arg(profile.efuses.crypt_cnt),
                      state.chip, port, profile.efuses.crypt_cnt, QString::number(next),
                      {profile.efuses.crypt_cnt, bits(state.crypt_count, state.crypt_count_width),
                       bits(next, state.crypt_count_width)});
}

QList<PlanStep> protection_steps(const EfuseState& state, const QString& port,
                                 Protections protections) {
    const ChipProfile& profile = chip_profile(state.chip);
    QList<PlanStep> steps;
    if (protections.jtag_disable && !state.jtag_disabled) {
        steps << efuse_step(StepKind::BurnJtag,
                            QStringLiteral("Disable JTAG (%1)").arg(profile.efuses.jtag_disable),
                            state.chip, port, profile.efuses.jtag_disable, QStringLiteral("1"),
                            {profile.efuses.jtag_disable, QStringLiteral("0"), QStringLiteral("1")});
    }
    if (protections.uart_disable && !state.download_disabled) {
        steps << efuse_step(StepKind::BurnDownload,
                            QStringLiteral("Disable UART download mode (%1)")
                                .arg(profile.efuses.download_disable),
                            state.chip, port, profile.efuses.download_disable, QStringLiteral("1"),
                            {profile.efuses.download_disable, QStringLiteral("0"),
                             QStringLiteral("1")});
        steps.last().condition =
            QStringLiteral("it was asked for: afterwards the board can never be flashed over its "
                           "serial port again");
    }
    return steps;
}

BurnRunner::BurnRunner(const QString& port, const EngineOptions& options,
                       const EfuseState& planned)
    : port_(port), options_(options), planned_(planned), current_(planned) {}

StateRead BurnRunner::read_again() {
    // Not cut short by a cancel: what a burn left on the chip must be known.
    EngineOptions options = options_;
    options.cancel = nullptr;
    // A tool that was just killed may still hold the port for a moment.
    StateRead read;
    for (int attempt = 1; attempt <= READ_ATTEMPTS; ++attempt) {
        read = read_efuse_state(port_, options);
        if (read.state) {
            // What esptool said the chip is stays known where espefuse,
            // which does not say it, made the read.
            if (read.state->chip_description.isEmpty()) {
                read.state->chip_description = current_.chip_description;
            }
            current_ = *read.state;
            return read;
        }
        if (attempt < READ_ATTEMPTS) {
            QThread::msleep(500);
        }
    }
    return read;
}

// Before the first burn: the same board, its eFuses as checked. Before a
// later one (the board let go meanwhile): the same board.
QString BurnRunner::recheck() {
    const bool first = !rechecked_;
    const QString when = first ? QStringLiteral("the first burn") : QStringLiteral("the next burn");
    const QString outcome =
        first ? QStringLiteral("nothing was burned") : QStringLiteral("it was not burned");
    log_line(options_, QStringLiteral("Reading the board again before %1...").arg(when));
    const StateRead read = read_again();
    if (!read.state) {
        return QStringLiteral("The board could not be read again before %1 (%2): %3.")
            .arg(when, read.failure, outcome);
    }
    if (read.state->mac != planned_.mac) {
        return QStringLiteral("The board on %1 is not the one that was checked (MAC %2, not %3): "
                              "%4.")
            .arg(port_, read.state->mac, planned_.mac, outcome);
    }
    if (first && !(*read.state == planned_)) {
        return QStringLiteral("The board's eFuses changed since they were checked (%1): nothing "
                              "was burned.")
            .arg(read.state->describe().join(QStringLiteral("; ")));
    }
    rechecked_ = true;
    return {};
}

QString BurnRunner::run(const PlanStep& step) {
    if (!rechecked_ || left_) {
        left_ = false;
        if (const QString problem = recheck(); !problem.isEmpty()) {
            return problem;
        }
    }
    const ChipProfile& profile = chip_profile(current_.chip);
    if (burn_landed(step, current_)) {
        log_line(options_, QStringLiteral("%1: already on the chip.").arg(step.title));
        return {};
    }
    log_line(options_, step_line(step, profile));
    return burn_with_readback(step);
}

QString BurnRunner::burn_with_readback(const PlanStep& step) {
    // The counter and the release burns are always read back: what they
    // leave must be seen on the chip, not taken from the tool's word.
    const bool read_back = step.kind == StepKind::BurnCounter || step.kind == StepKind::BurnRelease ||
                           step.kind == StepKind::ProtectRelease ||
                           step.kind == StepKind::BurnSecureDownload;
    const int attempts = read_back ? COUNTER_ATTEMPTS : KEY_ATTEMPTS;
    for (int attempt = 1;; ++attempt) {
        ToolRun run{Tool::Espefuse, step.args, BURN_TIMEOUT_SECONDS};
        run.silence = BURN_SILENCE_SECONDS;
        run.burn = true;
        const RunOutcome outcome = run_tool(run, options_);
        // The counter is always read back: it is what switches encryption
        // on, and it must end with an odd number of bits set.
        if (outcome.success && !uncertain(outcome) && !read_back) {
            return {};
        }
        if (!outcome.success) {
            log_line(options_, QStringLiteral("\"%1\": the tool %2. Reading the eFuses again to "
                                              "see what is on the chip...")
                                   .arg(step.title, failure_text(outcome)));
        }
        const StateRead read = read_again();
        if (!read.state) {
            if (step.kind == StepKind::BurnDownload) {
                return QStringLiteral("\"%1\": the tool %2, and the board no longer answers "
                                      "(%3): UART download mode is probably disabled now.")
                    .arg(step.title, failure_text(outcome), read.failure);
            }
            return QStringLiteral("Whether \"%1\" was burned is unknown: the tool %2 and the "
                                  "eFuses could not be read again (%3). Run the same operation "
                                  "again: Skarvel reads the board first and goes on from what is "
                                  "on it.")
                .arg(step.title, failure_text(outcome), read.failure);
        }
        if (burn_landed(step, current_)) {
            if (!outcome.success) {
                log_line(options_, QStringLiteral("The eFuses show that the burn landed: going "
                                                  "on."));
            }
            return {};
        }
        if (step.kind == StepKind::BurnKey && !current_.key_absent()) {
            return QStringLiteral("The key burn stopped part-way: %1. Flash encryption was NOT "
                                  "switched on, and nothing more was burned.")
                .arg(current_.describe().value(0));
        }
        const bool retry = attempt < attempts &&
                           (uncertain(outcome) || (read_back && outcome.success));
        if (!retry && step.kind == StepKind::BurnKey &&
            output_of(outcome).contains(QLatin1String("not empty"))) {
            return QStringLiteral("The key was not burned: espefuse refuses because %1 already "
                                  "holds a value, although it is neither read-protected nor given "
                                  "its purpose. An earlier key burn stopped between eFuse blocks. "
                                  "Flash encryption is off, and Skarvel burns nothing more on "
                                  "this board.")
                .arg(chip_profile(current_.chip).key_block);
        }
        if (!retry) {
            return QStringLiteral("\"%1\" was not burned: the tool %2.")
                .arg(step.title, outcome.success ? QStringLiteral("reported success but the "
                                                                  "eFuses do not show it")
                                                 : failure_text(outcome));
        }
        log_line(options_, QStringLiteral("It did not land: burning again (attempt %1 of %2)...")
                               .arg(attempt + 1)
                               .arg(attempts));
    }
}

}  // namespace skarvel
