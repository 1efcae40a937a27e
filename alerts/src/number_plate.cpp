// Evaluates the number-plate pattern
//     ^LPR_([^\/]+|N\/A)[\/|_]([^\/]+|N\/A)$
// without a regex engine. A backtracking engine needs stack in proportion to
// the text and time in proportion to its square on some texts, and alert
// types come from the network. The result is the first match in ECMAScript
// order: the plate alternative [^/]+ greedy, giving back one character at a
// time, and only then N/A; the brand the same way.
#include <veltrona/storage/alert_reader.h>

namespace veltrona::storage {

namespace {

constexpr std::string_view kPrefix = "LPR_";
constexpr std::string_view kNotAvailable = "N/A";

bool isSeparator(char c)
{
    return c == '/' || c == '|' || c == '_';
}

} // namespace

std::optional<NumberPlate> matchNumberPlate(std::string_view type)
{
    if (type.substr(0, kPrefix.size()) != kPrefix)
        return std::nullopt;
    const std::string_view rest = type.substr(kPrefix.size());

    // The brand is rest[from..]: it matches when it is non-empty without a
    // slash ([^/]+ up to the end), or exactly N/A.
    const size_t lastSlash = rest.rfind('/');
    const auto brandMatches =
        [&](size_t from)
        {
            const bool noSlash = lastSlash == std::string_view::npos || lastSlash < from;
            return (from < rest.size() && noSlash) || rest.substr(from) == kNotAvailable;
        };

    // Plate [^/]+: the longest run without a slash first, then shorter ones.
    const size_t firstSlash = rest.find('/');
    const size_t longest = firstSlash == std::string_view::npos ? rest.size() : firstSlash;
    for (size_t length = longest; length >= 1; --length)
    {
        if (length < rest.size() && isSeparator(rest[length]) && brandMatches(length + 1))
            return NumberPlate{std::string(rest.substr(0, length)), std::string(rest.substr(length + 1))};
    }

    // Plate N/A.
    if (rest.substr(0, kNotAvailable.size()) == kNotAvailable
        && rest.size() > kNotAvailable.size()
        && isSeparator(rest[kNotAvailable.size()])
        && brandMatches(kNotAvailable.size() + 1))
    {
        return NumberPlate{std::string(kNotAvailable), std::string(rest.substr(kNotAvailable.size() + 1))};
    }
    return std::nullopt;
}

} // namespace veltrona::storage
