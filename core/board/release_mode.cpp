#include "core/board/release_mode.h"

#include <QJsonValue>

#include "core/board/burn_sequence.h"
#include "core/chip_profiles.h"

namespace skarvel {

namespace {

QString bits(quint32 value, int width) {
    return QStringLiteral("0b%1").arg(value, width, 2, QLatin1Char('0'));
}

QString revision_text(const std::pair<int, int>& revision) {
    return QStringLiteral("%1.%2").arg(revision.first).arg(revision.second);
}

}  // namespace

void read_release_entries(const QJsonObject& entries, EfuseState* state) {
    const ReleaseSet& set = release_set(state->chip);
    state->release.clear();
    state->write_protected.clear();
    state->release_unknown.clear();
    state->release_absent.clear();
    for (const ReleaseBurn& burn : set.burns) {
        if (!chip_has_efuse(state->chip, burn.efuse)) {
            continue;
        }
        if (!burn.unless.isEmpty()) {
            if (const auto value = summary_number(entries, burn.unless)) {
                state->release.insert(burn.unless, quint32(*value));
            } else {
                state->release_unknown << burn.unless;
            }
        }
        if (burn.since && !entries.contains(burn.efuse)) {
            state->release_absent << burn.efuse;
            continue;
        }
        if (const auto value = summary_number(entries, burn.efuse)) {
            state->release.insert(burn.efuse, quint32(*value));
        } else {
            state->release_unknown << burn.efuse;
        }
    }
    for (const ReleaseProtect& protect : set.protects) {
        const QJsonValue writeable =
            entries.value(protect.efuse).toObject().value(QLatin1String("writeable"));
        if (!writeable.isBool()) {
            state->release_unknown << protect.efuse;
        } else if (!writeable.toBool()) {
            state->write_protected << protect.efuse;
        }
    }
}

bool ReleaseProgress::done() const {
    return !counter && burns.isEmpty() && protects.isEmpty() && !secure_download &&
           unknown.isEmpty();
}

ReleaseProgress release_progress(const EfuseState& state) {
    const ReleaseSet& set = release_set(state.chip);
    ReleaseProgress progress;
    progress.counter = state.crypt_count != set.counter_max;
    progress.secure_download = set.secure_download.has_value() && !state.secure_download;
    progress.unknown = state.release_unknown;
    const auto revision = chip_revision(state.chip_description);
    for (const ReleaseBurn& burn : set.burns) {
        if (!chip_has_efuse(state.chip, burn.efuse) || state.release_unknown.contains(burn.efuse)) {
            continue;
        }
        if (burn.since && !revision) {
            progress.skipped << QStringLiteral("%1 (burned from chip revision %2 on) is not "
                                               "burned: the chip's revision is not known")
                                    .arg(burn.efuse, revision_text(*burn.since));
            continue;
        }
        if (burn.since && *revision < *burn.since) {
            progress.skipped << QStringLiteral("%1 is not burned: it is for chip revision %2 and "
                                               "later, and this chip is revision %3")
                                    .arg(burn.efuse, revision_text(*burn.since),
                                         revision_text(*revision));
            continue;
        }
        if (state.release_absent.contains(burn.efuse)) {
            // Wanted by the chip's revision, unknown to the tools that read it.
            progress.unknown << QStringLiteral("%1 (the device tools do not list it for this "
                                               "chip: espefuse 4.9 or later knows it)")
                                    .arg(burn.efuse);
            continue;
        }
        if (!burn.unless.isEmpty() && state.release.value(burn.unless) != 0) {
            progress.skipped << QStringLiteral("%1 is not burned: %2 is, which takes the same "
                                               "away (espefuse refuses the two together)")
                                    .arg(burn.efuse, burn.unless);
            continue;
        }
        // A level (the DPA level) counts as reached at or above its value.
        if (state.release.value(burn.efuse) < burn.value) {
            progress.burns << burn;
        }
    }
    for (const ReleaseProtect& protect : set.protects) {
        if (!state.write_protected.contains(protect.efuse) &&
            !state.release_unknown.contains(protect.efuse)) {
            progress.protects << protect;
        }
    }
    // Beyond development mode: the counter past its first bit, encrypted
    // writes over serial refused, a write-protect, Secure Download Mode.
    progress.started = state.crypt_count == set.counter_max || state.manual_encrypt_disabled ||
                       !state.write_protected.isEmpty() || state.secure_download;
    return progress;
}

ReleaseSteps release_steps(const EfuseState& state, const QString& port,
                           bool download_disable_last, bool cut_short) {
    ReleaseSteps steps;
    const ReleaseSet& set = release_set(state.chip);
    const ReleaseProgress progress = release_progress(state);
    steps.notes = progress.skipped;
    if (state.secure_download || !state.summary_read) {
        steps.refusal = QLatin1String(SECURE_DOWNLOAD_NO_BURN);
        return steps;
    }
    const bool resumed = cut_short && state.key_complete() && state.crypt_bits() > 0 &&
                         !state.encryption_on();
    if (resumed) {
        steps.notes << QStringLiteral("%1 is at %2, an even count, and the ledger records release "
                                      "mode's burns as begun on this board: a release cut short. "
                                      "The counter is burned to its maximum, which finishes it.")
                           .arg(set.counter, bits(state.crypt_count, state.crypt_count_width));
    }
    if ((!state.encryption_on() && !resumed) || !state.key_complete()) {
        steps.refusal = QStringLiteral("Release mode comes after development mode: this board's "
                                       "key and encryption are not in place. Nothing was burned.");
        return steps;
    }
    if (!progress.unknown.isEmpty()) {
        steps.refusal = QStringLiteral("The eFuse summary gave no readable state for %1, so "
                                       "release mode is not planned on this board: nothing was "
                                       "burned.")
                            .arg(progress.unknown.join(QStringLiteral(", ")));
        return steps;
    }
    if (progress.counter && state.counter_write_protected) {
        steps.refusal = QStringLiteral("%1 is write-protected at %2, short of %3: release mode "
                                       "cannot be finished on this board. Nothing was burned.")
                            .arg(set.counter, bits(state.crypt_count, state.crypt_count_width),
                                 bits(set.counter_max, state.crypt_count_width));
        return steps;
    }
    QList<ReleaseOrderItem> order;
    QStringList tail{QStringLiteral("burn-efuse")};
    PlanStep burn{StepKind::BurnRelease, QStringLiteral("Burn the release-mode eFuses")};
    if (progress.counter) {
        tail << set.counter << QString::number(set.counter_max);
        burn.changes << EfuseChange{set.counter, bits(state.crypt_count, state.crypt_count_width),
                                    bits(set.counter_max, state.crypt_count_width),
                                    QStringLiteral("takes away every plaintext reflash: none is "
                                                   "left")};
        order << ReleaseOrderItem{set.counter};
    }
    for (const ReleaseBurn& release : progress.burns) {
        tail << release.efuse << QString::number(release.value);
        burn.changes << EfuseChange{release.efuse,
                                    QString::number(state.release.value(release.efuse)),
                                    QString::number(release.value),
                                    QStringLiteral("takes away %1").arg(release.takes)};
        order << ReleaseOrderItem{release.efuse};
    }
    if (!burn.changes.isEmpty()) {
        burn.tool = Tool::Espefuse;
        burn.args = espefuse_burn_args(state.chip, port, tail);
        burn.condition = QStringLiteral("the firmware was verified and seen to boot");
        steps.burns << burn;
    }
    if (!progress.protects.isEmpty()) {
        PlanStep protect{StepKind::ProtectRelease,
                         QStringLiteral("Write-protect the release-mode eFuses")};
        QStringList names{QStringLiteral("write-protect-efuse")};
        for (const ReleaseProtect& release : progress.protects) {
            names << release.efuse;
            QStringList locked = release.shares;
            locked.removeAll(release.efuse);
            locked << release.locks;
            protect.changes << EfuseChange{
                QStringLiteral("%1 (write-protect)").arg(release.efuse), QStringLiteral("writable"),
                QStringLiteral("write-protected"),
                locked.isEmpty()
                    ? QStringLiteral("takes away changing it")
                    : QStringLiteral("takes away changing it, and %1, which share its "
                                     "write-protect bit, for good")
                          .arg(locked.join(QStringLiteral(", ")))};
            order << ReleaseOrderItem{release.efuse, true};
        }
        protect.tool = Tool::Espefuse;
        protect.args = espefuse_burn_args(state.chip, port, names);
        protect.condition = QStringLiteral("after every other release burn: it locks the eFuses "
                                           "that share its bit");
        steps.burns << protect;
    }
    if (progress.secure_download && !download_disable_last) {
        const QString name = *set.secure_download;
        PlanStep secure{StepKind::BurnSecureDownload,
                        QStringLiteral("Switch Secure Download Mode on (%1)").arg(name)};
        secure.tool = Tool::Espefuse;
        secure.args = espefuse_burn_args(state.chip, port,
                                         {QStringLiteral("burn-efuse"), name, QStringLiteral("1")});
        secure.changes << EfuseChange{
            name, QStringLiteral("0"), QStringLiteral("1"),
            QStringLiteral("takes away every serial command but writes of images encrypted with "
                           "this board's key: nothing can be read back or verified, and espefuse "
                           "no longer runs")};
        secure.condition = QStringLiteral("the last burn: espefuse cannot run after it");
        order << ReleaseOrderItem{name};
        steps.secure_download = secure;
    }
    if (const QString problem = release_order_problem(state.chip, order); !problem.isEmpty()) {
        steps.refusal = QStringLiteral("The release burns are not in a safe order (%1): nothing "
                                       "was burned.")
                            .arg(problem);
        steps.burns.clear();
        steps.secure_download.reset();
    }
    return steps;
}

QString board_mode(const EfuseState& state) {
    const ReleaseProgress progress = release_progress(state);
    if (progress.started) {
        // In Secure Download Mode only the counter can still be read.
        const bool done = state.secure_download ? !progress.counter : progress.done();
        return done ? QStringLiteral("release") : QStringLiteral("release, NOT finished");
    }
    return state.encryption_on() ? QStringLiteral("development") : QString();
}

QStringList describe_release(const EfuseState& state) {
    const ReleaseProgress progress = release_progress(state);
    if (!progress.started) {
        return {};
    }
    if (state.secure_download && !progress.counter) {
        return {QStringLiteral("Release mode: on (Secure Download Mode)")};
    }
    if (progress.done()) {
        return {QStringLiteral("Release mode: on")};
    }
    QStringList left;
    if (progress.counter) {
        left << release_set(state.chip).counter;
    }
    for (const ReleaseBurn& burn : progress.burns) {
        left << burn.efuse;
    }
    for (const ReleaseProtect& protect : progress.protects) {
        left << QStringLiteral("%1 (write-protect)").arg(protect.efuse);
    }
    if (progress.secure_download) {
        left << *release_set(state.chip).secure_download;
    }
    if (!state.secure_download) {
        left << progress.unknown;
    }
    return {QStringLiteral("Release mode: started, NOT finished (%1 still to burn)")
                .arg(left.join(QStringLiteral(", ")))};
}

}  // namespace skarvel
