#pragma once

// A temporary folder for one test, with helpers to lay out small fixture
// trees in it. Removed with everything in it when the test ends.

#include <QByteArray>
#include <QString>
#include <QTemporaryDir>

namespace skarvel::testing {

class TempTree {
  public:
    TempTree();

    QString path() const { return dir_.path(); }
    // Absolute path of `relative` inside the tree.
    QString path(const QString& relative) const;

    // Writes a file (creating its folders) and returns its absolute path.
    QString write(const QString& relative, const QByteArray& content = {}) const;
    // Copies a file into the tree and returns the copy's absolute path.
    QString copy(const QString& source, const QString& relative) const;
    QString mkdir(const QString& relative) const;

  private:
    QTemporaryDir dir_;
};

// Absolute path of a file under tests/fixtures.
QString fixture(const QString& relative);

}  // namespace skarvel::testing
