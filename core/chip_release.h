#pragma once

// Release mode, per chip: what is burned after a board was proven to boot
// in development mode, so that over serial it takes nothing but images
// encrypted with its own key. Names are each chip's own (what espefuse's
// summary matches), and only what the chip has.
//
// The order is part of the table: value burns first (their order among
// themselves does not matter), then the write-protects, which lock every
// eFuse sharing their bit, then Secure Download Mode, after which espefuse
// cannot run at all.

#include <QList>
#include <QString>
#include <QStringList>
#include <optional>
#include <utility>

namespace skarvel {

struct ReleaseBurn {
    QString efuse;   // own name
    quint32 value = 1;
    QString takes;   // what it takes away, in words
    // Burned only from this chip revision on (major, minor); absent: always.
    std::optional<std::pair<int, int>> since = std::nullopt;
    // Not burned where this eFuse is set already: it takes the same away,
    // and espefuse refuses the two together.
    QString unless = {};
};

struct ReleaseProtect {
    QString efuse;  // its write-protect is burned
    // The eFuses of the release set that share its write-protect bit: they
    // can never be burned afterwards, so they come before it.
    QStringList shares;
    // Everything else its bit locks for good, said in the question.
    QStringList locks = {};
};

struct ReleaseSet {
    QString counter;       // the crypt counter's own name
    quint32 counter_max;   // every bit set: no plaintext reflash left
    QList<ReleaseBurn> burns;         // besides the counter
    QList<ReleaseProtect> protects;   // after every burn
    std::optional<QString> secure_download;  // the last burn; not on the classic ESP32
};

const ReleaseSet& release_set(const QString& chip);

// The chip revision in a "Chip type:" description ("(revision v1.2)" gives
// 1.2); none where it says none.
std::optional<std::pair<int, int>> chip_revision(const QString& description);

// One burn of a planned order: an eFuse's value, or its write-protect.
struct ReleaseOrderItem {
    QString efuse;
    bool write_protect = false;
};

// Where a planned order would burn an eFuse after a write-protect that
// locks it: what is wrong, else empty.
QString release_order_problem(const QString& chip, const QList<ReleaseOrderItem>& order);

}  // namespace skarvel
