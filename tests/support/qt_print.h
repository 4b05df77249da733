#pragma once

// Lets GoogleTest print Qt values readably in failure messages.

#include <QByteArray>
#include <QSize>
#include <QString>
#include <QStringList>
#include <ostream>

// Streams text into a failure message: EXPECT_...(...) << some_qstring.
inline std::ostream& operator<<(std::ostream& out, const QString& value) {
    return out << value.toStdString();
}

inline void PrintTo(const QString& value, std::ostream* out) {
    *out << '"' << value.toStdString() << '"';
}

inline void PrintTo(const QByteArray& value, std::ostream* out) {
    *out << '"' << value.toStdString() << '"';
}

inline void PrintTo(const QStringList& value, std::ostream* out) {
    *out << '[';
    for (qsizetype i = 0; i < value.size(); ++i) {
        *out << (i ? ", " : "");
        PrintTo(value.at(i), out);
    }
    *out << ']';
}

inline void PrintTo(const QSize& value, std::ostream* out) {
    *out << value.width() << " x " << value.height();
}
