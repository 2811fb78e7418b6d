#pragma once

#include <QString>

#include <exception>

namespace velmor::runtime {

// The class name of what `error` holds, without namespaces ("none" without an error): never
// its text, which may carry tokens or addresses.
QString exceptionTypeName(std::exception_ptr error);

} // namespace velmor::runtime
