// Common pieces of all plugins: the error classes, the print helper and the
// readers of the Engine settings map.
#pragma once

#include <map>
#include <stdexcept>
#include <string>

#include <nx/kit/debug.h>

namespace veltrona::utils {

// Base class of the plugins' own exceptions. Nobody throws or catches it
// directly; handlers name the subclass they expect.
class Error: public std::runtime_error
{
public:
    explicit Error(const std::string& message): std::runtime_error(message) {}
    explicit Error(const char* message): std::runtime_error(message) {}
};

// A file that cannot be opened; the message is "File <path> not found".
class FileNotFoundError: public Error
{
public:
    explicit FileNotFoundError(const std::string& message): Error(message) {}
};

// A URL that does not parse; the message is "Invalid url \"<url>\" ".
class ParseUrlError: public Error
{
public:
    explicit ParseUrlError(const std::string& message): Error(message) {}
};

// Writes one log line through the SDK print facility; every line carries the
// prefix of this header ("[utils] "). Always returns true.
inline bool print(const std::string& message) noexcept
{
    try
    {
        nx::kit::debug::printLine(nx::kit::debug::printPrefix(__FILE__), message);
    }
    catch (...)
    {
        // A line that cannot be built is dropped.
    }
    return true;
}

// The value under key read as a decimal 32-bit integer (leading white space
// and a sign allowed, anything after the digits ignored); defaultValue when
// the key is missing or the value does not read as a 32-bit integer.
int getIntSetting(
    const std::map<std::string, std::string>& settings,
    const std::string& key,
    int defaultValue) noexcept;

// Whether the value under key contains "true"; defaultValue when the key is
// missing.
bool getBoolSetting(
    const std::map<std::string, std::string>& settings,
    const std::string& key,
    bool defaultValue) noexcept;

// The URL with what may be a password replaced by "****", for log lines and
// reports. The URL need not parse. With an "@": the password is taken to run
// from the first ":" after the scheme's "://" (or from the first ":" at all
// when the text does not start with a scheme and "://") to the last "@".
// Without a ":" before the last "@" (or without an "@"), the host part after
// it is looked at: a ":" there followed by anything but a port (one to five
// digits, at most 65535) may be a password typed without "@host", and the
// text from that ":" to the end is masked. Bracketed IPv6 literals and ports
// stay readable.
std::string maskUrlPassword(const std::string& url);

} // namespace veltrona::utils
