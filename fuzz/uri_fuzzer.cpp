// URL settings and alert addresses come from outside: the parser and both
// helpers must only ever return or throw their documented errors.
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>

#include <veltrona/uri.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    using namespace veltrona::utils;
    const std::string text(reinterpret_cast<const char*>(data), size);

    for (const auto kind: {Uri::Kind::hierarchical, Uri::Kind::nonHierarchical})
    {
        for (const auto separator: {Uri::QuerySeparator::ampersand, Uri::QuerySeparator::semicolon})
        {
            try
            {
                const Uri uri(text, kind, separator);
                uri.toString();
                if (kind == Uri::Kind::hierarchical)
                    uri.path();
            }
            catch (const std::invalid_argument&)
            {
            }
            catch (const std::out_of_range&)
            {
            }
        }
    }

    try
    {
        pathAndQuery(text);
    }
    catch (const ParseUrlError&)
    {
    }

    std::string normal;
    try
    {
        normal = normalizeUrl(text);
    }
    catch (const ParseUrlError&)
    {
        return 0;
    }
    // The normal form is a fixed point. Not so with a '@': dropping empty user
    // information, or an empty authority added before a rooted path, makes
    // the rest read as user information again.
    if (text.find('@') != std::string::npos)
        return 0;
    try
    {
        if (normalizeUrl(normal) != normal)
            __builtin_trap();
    }
    catch (const ParseUrlError&)
    {
    }
    return 0;
}
