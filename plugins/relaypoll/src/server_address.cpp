/*
 * Turns URL text into a host and a port. parseServerAddress() tries the text after a lower-case
 * scheme first, then the text from its start; matchHostAndPort() cuts off the host and lets
 * matchPortPart() judge the remainder. A match has to reach the end of the text, so a path or
 * query makes it fail, and the whole text then becomes the host with port 80.
 */
#include "server_address.h"

#include <climits>
#include <optional>
#include <stdexcept>
#include <string_view>

namespace veltrona::vms_server_plugins::relaypoll_plugin {

namespace {

struct HostAndPort
{
    std::string host;
    // Points into the text given to matchHostAndPort(), so it must not outlive that text; host is
    // a copy.
    std::string_view portDigits; //< Empty: no port given.
};

bool isDigit(char c)
{
    return c >= '0' && c <= '9';
}

// What may follow the host: nothing, or ":" and one or more digits.
std::optional<std::string_view> matchPortPart(std::string_view rest)
{
    if (rest.empty())
        return std::string_view();
    if (rest.front() != ':' || rest.size() < 2)
        return std::nullopt;
    const std::string_view digits = rest.substr(1);
    for (const char c: digits)
    {
        if (!isDigit(c))
            return std::nullopt;
    }
    return digits;
}

// The whole text as "[digits and colons]" or a run without ":/?#", then the
// port part.
std::optional<HostAndPort> matchHostAndPort(std::string_view text)
{
    if (!text.empty() && text.front() == '[')
    {
        const size_t close = text.find(']');
        // Empty brackets are no literal. A failure in this branch falls through to the plain rule
        // below, so "[]:81" gives host "[]" and port 81.
        if (close != std::string_view::npos && close > 1)
        {
            const std::string_view literal = text.substr(1, close - 1);
            bool literalOk = true;
            for (const char c: literal)
                literalOk = literalOk && (isDigit(c) || c == ':');
            if (literalOk)
            {
                if (const auto port = matchPortPart(text.substr(close + 1)))
                    return HostAndPort{std::string(literal), *port};
            }
        }
    }

    const size_t end = text.find_first_of(":/?#");
    const size_t length = end == std::string_view::npos ? text.size() : end;
    if (length == 0)
        return std::nullopt;
    if (const auto port = matchPortPart(text.substr(length)))
        return HostAndPort{std::string(text.substr(0, length)), *port};
    return std::nullopt;
}

int toPort(std::string_view digits)
{
    if (digits.empty())
        return 80;
    long long value = 0;
    for (const char c: digits)
    {
        value = value * 10 + (c - '0');
        // Checked after each digit, so value is at most INT_MAX before the next multiplication and
        // cannot overflow: 2147483647 passes, 2147483648 throws.
        if (value > INT_MAX)
            throw std::out_of_range("the port number " + std::string(digits) + " is too large");
    }
    return static_cast<int>(value);
}

} // namespace

ServerAddress parseServerAddress(const std::string& url)
{
    const std::string_view text(url);

    size_t schemeLength = 0;
    while (schemeLength < text.size() && text[schemeLength] >= 'a' && text[schemeLength] <= 'z')
        ++schemeLength;
    // In "localhost:8080" the letters end at index 9 and the next three characters are ":80", so
    // no scheme is seen.
    if (schemeLength > 0 && text.substr(schemeLength, 3) == "://")
    {
        if (const auto match = matchHostAndPort(text.substr(schemeLength + 3)))
        {
            const std::string scheme(text.substr(0, schemeLength));
            if (scheme != "http")
                throw std::invalid_argument("'" + scheme + "' scheme is not supported.");
            return ServerAddress{match->host, toPort(match->portDigits)};
        }
    }

    if (const auto match = matchHostAndPort(text))
        return ServerAddress{match->host, toPort(match->portDigits)};

    return ServerAddress{url, 80};
}

} // namespace veltrona::vms_server_plugins::relaypoll_plugin
