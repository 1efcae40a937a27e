#include <veltrona/utils.h>

#include <cstdint>
#include <limits>

namespace veltrona::utils {

namespace {

bool isBlank(char c)
{
    // White space of the "C" locale, as the standard conversion skips it.
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

} // namespace

int getIntSetting(
    const std::map<std::string, std::string>& settings,
    const std::string& key,
    int defaultValue) noexcept
{
    try
    {
        const auto it = settings.find(key);
        if (it == settings.end())
            return defaultValue;

        // The decimal reading of std::stoi, without its exceptions: white
        // space, an optional sign, then digits up to the first other character.
        const std::string& text = it->second;
        size_t i = 0;
        while (i < text.size() && isBlank(text[i]))
            ++i;
        bool negative = false;
        if (i < text.size() && (text[i] == '+' || text[i] == '-'))
        {
            negative = text[i] == '-';
            ++i;
        }
        constexpr int64_t kLimit = int64_t{std::numeric_limits<int32_t>::max()} + 1;
        int64_t magnitude = 0;
        bool anyDigit = false;
        for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i)
        {
            anyDigit = true;
            if (magnitude <= kLimit) //< Stays bounded for any number of digits.
                magnitude = magnitude * 10 + (text[i] - '0');
        }
        if (!anyDigit)
            return defaultValue;
        const int64_t value = negative ? -magnitude : magnitude;
        if (value < std::numeric_limits<int32_t>::min() || value > std::numeric_limits<int32_t>::max())
            return defaultValue;
        return static_cast<int>(value);
    }
    catch (...)
    {
        return defaultValue;
    }
}

bool getBoolSetting(
    const std::map<std::string, std::string>& settings,
    const std::string& key,
    bool defaultValue) noexcept
{
    try
    {
        const auto it = settings.find(key);
        if (it == settings.end())
            return defaultValue;
        return it->second.find("true") != std::string::npos;
    }
    catch (...)
    {
        return defaultValue;
    }
}

namespace {

bool isSchemeCharacter(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')
        || c == '+' || c == '-' || c == '.';
}

} // namespace

namespace {

constexpr char kMask[] = "****";

bool isDigit(char c)
{
    return c >= '0' && c <= '9';
}

bool isHexDigit(char c)
{
    return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// A TCP port as written after a host: one to five digits, at most 65535.
bool isPort(const std::string& text)
{
    if (text.empty() || text.size() > 5)
        return false;
    unsigned long value = 0;
    for (const char c: text)
    {
        if (!isDigit(c))
            return false;
        value = value * 10 + (unsigned long) (c - '0');
    }
    return value <= 65535;
}

// Where the host (with its port) that starts at `from` ends: at the first
// "/", "?" or "#", or at the end of the text.
size_t hostEnd(const std::string& url, size_t from)
{
    const size_t end = url.find_first_of("/?#", from);
    return end == std::string::npos ? url.size() : end;
}

} // namespace

std::string maskUrlPassword(const std::string& url)
{
    size_t start = 0;
    const size_t separator = url.find("://");
    if (separator != std::string::npos && separator > 0)
    {
        bool isScheme = true;
        for (size_t i = 0; i < separator && isScheme; ++i)
            isScheme = isSchemeCharacter(url[i]);
        if (isScheme)
            start = separator + 3;
    }

    // User information: the password runs from the first ":" to the last "@"
    // (a password may hold "@", "/", "?" or "#" as typed).
    size_t host = start;
    const size_t at = url.rfind('@');
    if (at != std::string::npos && at >= start)
    {
        const size_t colon = url.find(':', start);
        if (colon != std::string::npos && colon < at)
        {
            std::string masked = url;
            masked.replace(colon + 1, at - colon - 1, kMask);
            return masked;
        }
        // The host follows the "@", unless that "@" lies in the path.
        if (at < hostEnd(url, start))
            host = at + 1;
    }

    // No password before an "@": "user:password" typed without "@host" reads
    // as a host and a port. What follows a ":" there is shown only when it is
    // a port; anything else may be a password, and everything from it to the
    // end of the text is masked (it may hold "/", "?" or "#" as typed).
    size_t colon = std::string::npos;
    if (host < url.size() && url[host] == '[')
    {
        // A bracketed IPv6 literal keeps its colons; one without its "]" is
        // taken as such while it holds nothing but an address's characters.
        const size_t close = url.find(']', host);
        const size_t end = hostEnd(url, host);
        if (close != std::string::npos && close < end)
        {
            if (close + 1 < end && url[close + 1] == ':')
                colon = close + 1;
        }
        else
        {
            for (size_t i = host + 1; i < end; ++i)
            {
                if (!isHexDigit(url[i]) && url[i] != ':' && url[i] != '.')
                {
                    colon = url.find(':', host);
                    if (colon >= end)
                        colon = std::string::npos;
                    break;
                }
            }
        }
    }
    else
    {
        colon = url.find(':', host);
        if (colon != std::string::npos && colon >= hostEnd(url, host))
            colon = std::string::npos;
    }
    if (colon == std::string::npos || colon + 1 == url.size())
        return url;
    if (isPort(url.substr(colon + 1, hostEnd(url, colon + 1) - colon - 1)))
        return url;
    return url.substr(0, colon + 1) + kMask;
}

} // namespace veltrona::utils
