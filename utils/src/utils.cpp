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
    const size_t at = url.rfind('@');
    if (at == std::string::npos || at < start)
        return url;
    const size_t colon = url.find(':', start);
    if (colon == std::string::npos || colon > at)
        return url;
    std::string masked = url;
    masked.replace(colon + 1, at - colon - 1, "****");
    return masked;
}

} // namespace veltrona::utils
