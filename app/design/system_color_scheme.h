#pragma once

#include <QObject>

namespace velmor::design {

// Whether the desktop asks applications for a dark look, and when that changes.
class SystemColorScheme : public QObject {
    Q_OBJECT
public:
    static SystemColorScheme &instance();

    bool prefersDark() const { return prefersDark_; }

Q_SIGNALS:
    void changed(bool prefersDark);

protected:
    SystemColorScheme();
    void setPrefersDark(bool dark);

private:
    bool prefersDark_ = false;
};

} // namespace velmor::design
