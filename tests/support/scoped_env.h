#pragma once

// Sets (or, with a null value, unsets) an environment variable for a scope.

#include <QByteArray>
#include <QString>

namespace skarvel::testing {

class ScopedEnv {
  public:
    ScopedEnv(const char* name, const QString& value) : name_(name) {
        had_ = qEnvironmentVariableIsSet(name);
        old_ = qgetenv(name);
        if (value.isNull()) {
            qunsetenv(name);
        } else {
            qputenv(name, value.toUtf8());
        }
    }
    ~ScopedEnv() {
        if (had_) {
            qputenv(name_, old_);
        } else {
            qunsetenv(name_);
        }
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

  private:
    const char* name_;
    QByteArray old_;
    bool had_ = false;
};

}  // namespace skarvel::testing
