#pragma once

// Failures that travel upward from the engine instead of being reported by a
// result: the operation worker catches them at its top level.

#include <QString>
#include <stdexcept>

namespace skarvel {

class EngineError : public std::runtime_error {
  public:
    explicit EngineError(const QString& description)
        : std::runtime_error(description.toStdString()), description_(description) {}
    const QString& description() const { return description_; }

  private:
    QString description_;
};

// The platform refused access to a file or folder.
class PermissionDenied : public EngineError {
  public:
    using EngineError::EngineError;
};

// Any other file-system failure.
class FileError : public EngineError {
  public:
    using EngineError::EngineError;
};

}  // namespace skarvel
