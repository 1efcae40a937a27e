// Log callback of the AMQP client and the failure convention shared by all of
// its classes.
//
// The library writes nothing itself: every line goes to the callback handed to
// the channel set. Operations called by the library's user (or by another
// operation) wrap a failure in a std::runtime_error named after themselves and
// throw it on (std::throw_with_nested); event handlers log their own name and
// the chain of nested failures, and swallow the failure.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace async_amqp {

enum class severity_level_t : int32_t {
    trace = 0,
    debug = 1,
    info = 2,
    warning = 3,
    error = 4,
    fatal = 5,
};

// May be empty. The text is valid for the duration of the call only. Called
// from the I/O thread and from the threads that use the channel set, possibly
// at the same time.
using log_handler_t = std::function<void(severity_level_t severity, const std::string& text)>;

class log_t {
public:
    log_t() = default;
    explicit log_t(log_handler_t handler) : handler(std::move(handler)) {}

    // Passes the line to the callback; whatever the callback throws is dropped.
    void log(severity_level_t severity, const std::string& text) const noexcept;

    // Logs the failure being handled and every failure nested in it, one line
    // per level at severity error, `depth` blanks before the first one and one
    // more blank per level. Call only from inside a catch block.
    void log_exception(int32_t depth) const noexcept;

    // The catch block of an event handler: the handler's name at severity
    // error, then the chain at depth 1. Call only from inside a catch block.
    void log_failure(const char* guard) const noexcept;
    void log_failure(const char* guard, const std::string& name) const noexcept;

    log_handler_t handler;
};

}  // namespace async_amqp
