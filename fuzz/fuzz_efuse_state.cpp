// What espefuse and esptool print about a chip's eFuses (the summary as
// JSON, get-security-info as text, the connect lines of either version),
// or anything at all, for every chip: never a crash, and which chip is on
// the port is either found or said why not.

#include <cstdint>
#include <cstdlib>

#include "core/chip_profiles.h"
#include "core/board/efuse_state.h"
#include "core/firmware/chip_info.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) {
        return 0;
    }
    const auto& chips = skarvel::CHIP_PROFILES();
    const QString chip = chips[data[0] % chips.size()].id;
    const QByteArray bytes(reinterpret_cast<const char*>(data + 1), qsizetype(size - 1));
    const QString text = QString::fromUtf8(bytes);
    skarvel::EfuseState state;
    skarvel::parse_state_json(bytes, chip, &state);
    skarvel::parse_security_info(text, chip, &state);
    state.describe();
    state.phase();
    skarvel::base_mac_from_output(text);
    skarvel::chip_type_from_output(text);
    const skarvel::DetectedChip found = skarvel::read_detected_chip(text);
    if (found.id.isEmpty() == found.failure.isEmpty()) {
        std::abort();  // a chip found, or why not: never both, never neither
    }
    return 0;
}
