/*
 * Routes error reports to one process-wide sink, or to a console fallback while none is installed.
 * The sink is looked up on each report, so setReporter() takes effect from the next one.
 */
#include "runtime/reporting.h"

#include <QDebug>

#include <typeinfo>

namespace velmor::runtime {
namespace {

class ConsoleReporter final : public ErrorReporter {
public:
    void addBreadcrumb(const Breadcrumb &) override {}

    void reportError(std::exception_ptr error, const QString &context, bool fatal) override {
        const char *type = "unknown";
        try {
            // Rethrowing is how the type behind an exception_ptr is read. The null check is needed
            // because rethrowing null is undefined; null and types outside std::exception both
            // stay "unknown".
            if (error) {
                std::rethrow_exception(error);
            }
        } catch (const std::exception &e) {
            type = typeid(e).name();
        } catch (...) {
        }
        qWarning().noquote() << (fatal ? "fatal error" : "error") << "escaped" << context << "(" << type << ")";
    }
};

ConsoleReporter &consoleReporter() {
    static ConsoleReporter instance;
    return instance;
}

ErrorReporter *installed = nullptr;

} // namespace

ErrorReporter &reporter() {
    return installed ? *installed : consoleReporter();
}

void setReporter(ErrorReporter *sink) {
    installed = sink;
}

void reportUnhandled(std::exception_ptr error, const QString &context) {
    try {
        reporter().reportError(error, context, false);
    } catch (...) {
        // A failing sink must not take the caller down with it.
    }
}

} // namespace velmor::runtime
