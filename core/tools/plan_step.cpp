#include "core/tools/plan_step.h"

namespace skarvel {

bool is_burn(StepKind kind) {
    switch (kind) {
        case StepKind::BurnKey:
        case StepKind::BurnConfig:
        case StepKind::BurnCounter:
        case StepKind::BurnJtag:
        case StepKind::BurnDownload:
        case StepKind::BurnRelease:
        case StepKind::ProtectRelease:
        case StepKind::BurnSecureDownload:
            return true;
        default:
            return false;
    }
}

PlanStep read_state_step(const QString& reason) {
    PlanStep step{StepKind::ReadState, QStringLiteral("Read the eFuse state")};
    step.condition = reason;
    return step;
}

bool is_mandatory_burn(StepKind kind) {
    return kind == StepKind::BurnKey || kind == StepKind::BurnConfig ||
           kind == StepKind::BurnCounter;
}

}  // namespace skarvel
