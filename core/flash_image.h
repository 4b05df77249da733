#pragma once

// An image's place in flash: the address it goes to, its file, and what
// it is called in the log ("Bootloader").

#include <QString>

namespace skarvel {

struct FlashImage {
    quint32 address;
    QString path;
    QString label;

    bool operator==(const FlashImage&) const = default;
};

}  // namespace skarvel
