#pragma once

#include "runtime/scheduler.h"

#include <QHashFunctions>
#include <QString>

#include <functional>
#include <utility>

namespace velmor::runtime {

// A value stamped with the millisecond it was created (wall clock of the process's scheduler).
// One-shot signals in state records are timed values: the same text set again is a new,
// unequal value, so listeners react again.
template<typename T>
class TimedValue {
public:
    explicit TimedValue(T value) : value_(std::move(value)), time_(Scheduler::instance().nowMs()) {}

    const T &value() const { return value_; }
    // Milliseconds since the Unix epoch.
    qint64 time() const { return time_; }

    friend bool operator==(const TimedValue &a, const TimedValue &b) {
        return a.time_ == b.time_ && a.value_ == b.value_;
    }
    friend bool operator!=(const TimedValue &a, const TimedValue &b) { return !(a == b); }

    friend size_t qHash(const TimedValue &v, size_t seed = 0) { return qHashMulti(seed, v.time_, v.value_); }

protected:
    T value_;
    qint64 time_;
};

class TimedString : public TimedValue<QString> {
public:
    explicit TimedString(QString value) : TimedValue<QString>(std::move(value)) {}
    bool isNotEmpty() const { return !value_.isEmpty(); }
};

class TimedBool : public TimedValue<bool> {
public:
    explicit TimedBool(bool value) : TimedValue<bool>(value) {}
};

} // namespace velmor::runtime

template<typename T>
struct std::hash<velmor::runtime::TimedValue<T>> {
    size_t operator()(const velmor::runtime::TimedValue<T> &v) const noexcept { return qHash(v); }
};
template<>
struct std::hash<velmor::runtime::TimedString> {
    size_t operator()(const velmor::runtime::TimedString &v) const noexcept { return qHash(v); }
};
template<>
struct std::hash<velmor::runtime::TimedBool> {
    size_t operator()(const velmor::runtime::TimedBool &v) const noexcept { return qHash(v); }
};
