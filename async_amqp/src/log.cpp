#include "async_amqp/log.h"

#include <boost/system/system_error.hpp>

#include <exception>
#include <stdexcept>
#include <system_error>

namespace async_amqp {

namespace {

// A chain deeper than this is cut off: it can only come from the logging
// itself failing over and over (memory exhausted), and must not recurse
// without end.
constexpr int32_t max_chain_depth = 64;

}  // namespace

void log_t::log(severity_level_t severity, const std::string& text) const noexcept
{
    if (!handler)
        return;
    try {
        handler(severity, text);
    } catch (...) {
        // A callback that throws must not disturb the operation that logged.
    }
}

void log_t::log_exception(int32_t depth) const noexcept
{
    if (!std::current_exception() || depth > max_chain_depth)
        return;
    try {
        const std::string prefix(static_cast<size_t>(depth > 0 ? depth : 0), ' ');
        try {
            throw;
        } catch (const std::system_error& e) {
            log(severity_level_t::error,
                prefix + "system_error: " + e.what() + ", message: " + e.code().message());
            try {
                std::rethrow_if_nested(e);
            } catch (...) {
                log_exception(depth + 1);
            }
        } catch (const boost::system::system_error& e) {
            log(severity_level_t::error,
                prefix + "system_error: " + e.what() + ", message: " + e.code().message());
            try {
                std::rethrow_if_nested(e);
            } catch (...) {
                log_exception(depth + 1);
            }
        } catch (const std::exception& e) {
            log(severity_level_t::error, prefix + "exception: " + e.what());
            try {
                std::rethrow_if_nested(e);
            } catch (...) {
                log_exception(depth + 1);
            }
        } catch (...) {
            log(severity_level_t::error, prefix + "unknown exception");
        }
    } catch (...) {
        // Building or logging this level's line failed: log that failure one
        // level deeper.
        log_exception(depth + 1);
    }
}

void log_t::log_failure(const char* guard) const noexcept
{
    try {
        log(severity_level_t::error, guard);
    } catch (...) {
    }
    log_exception(1);
}

void log_t::log_failure(const char* guard, const std::string& name) const noexcept
{
    try {
        log(severity_level_t::error, guard + name);
    } catch (...) {
    }
    log_exception(1);
}

}  // namespace async_amqp
