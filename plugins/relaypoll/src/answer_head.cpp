#include "answer_head.h"

namespace veltrona::vms_server_plugins::relaypoll_plugin {

namespace {

bool isBlank(char c)
{
    return c == ' ' || c == '\t';
}

bool isDigit(char c)
{
    return c >= '0' && c <= '9';
}

char lower(char c)
{
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool equalsIgnoringCase(std::string_view text, std::string_view lowerCase)
{
    if (text.size() != lowerCase.size())
        return false;
    for (size_t i = 0; i < text.size(); ++i)
    {
        if (lower(text[i]) != lowerCase[i])
            return false;
    }
    return true;
}

// Other than a tab: a carriage return alone, say, would cut the value short
// for one reader and not for another.
bool hasControlCharacter(std::string_view text)
{
    for (const char c: text)
    {
        const auto byte = static_cast<unsigned char>(c);
        if ((byte < 0x20 && c != '\t') || byte == 0x7F)
            return true;
    }
    return false;
}

std::string_view trimBlanks(std::string_view text)
{
    while (!text.empty() && isBlank(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && isBlank(text.back()))
        text.remove_suffix(1);
    return text;
}

// The next line of text from pos on, without its line feed and a carriage
// return before it; pos moves past the line feed.
std::string_view nextLine(std::string_view text, size_t& pos)
{
    const size_t end = text.find('\n', pos);
    std::string_view line = text.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
    pos = end == std::string_view::npos ? text.size() : end + 1;
    if (!line.empty() && line.back() == '\r')
        line.remove_suffix(1);
    return line;
}

bool readStatusLine(std::string_view line, AnswerHead& head)
{
    constexpr std::string_view kPrefix = "HTTP/1.";
    if (line.size() < kPrefix.size() + 5 || line.substr(0, kPrefix.size()) != kPrefix)
        return false;
    const char minor = line[kPrefix.size()];
    if ((minor != '0' && minor != '1') || line[kPrefix.size() + 1] != ' ')
        return false;
    const std::string_view rest = line.substr(kPrefix.size() + 2);
    if (rest.size() < 3 || !isDigit(rest[0]) || !isDigit(rest[1]) || !isDigit(rest[2]))
        return false;
    // Nothing, or a blank and the reason phrase.
    if (rest.size() > 3 && rest[3] != ' ')
        return false;
    head.version = minor == '1' ? 11 : 10;
    head.status = (rest[0] - '0') * 100 + (rest[1] - '0') * 10 + (rest[2] - '0');
    return true;
}

} // namespace

std::string AnswerHead::normalized() const
{
    std::string text = version == 11 ? "HTTP/1.1 " : "HTTP/1.0 ";
    text += static_cast<char>('0' + status / 100 % 10);
    text += static_cast<char>('0' + status / 10 % 10);
    text += static_cast<char>('0' + status % 10);
    text += " -\r\n";
    text += framingFields;
    text += "\r\n";
    return text;
}

size_t findHeadEnd(std::string_view text, size_t from)
{
    for (size_t i = text.find('\n', from); i != std::string_view::npos; i = text.find('\n', i + 1))
    {
        if (i + 1 < text.size() && text[i + 1] == '\n')
            return i + 2;
        if (i + 2 < text.size() && text[i + 1] == '\r' && text[i + 2] == '\n')
            return i + 3;
    }
    return std::string_view::npos;
}

std::optional<AnswerHead> readAnswerHead(std::string_view text)
{
    AnswerHead head;
    size_t pos = 0;
    if (!readStatusLine(nextLine(text, pos), head))
        return std::nullopt;

    bool lastWasFraming = false;
    while (pos < text.size())
    {
        const std::string_view line = nextLine(text, pos);
        if (line.empty())
            break;
        if (isBlank(line.front()))
        {
            // Folding of the line before: refused only where it would change
            // the framing.
            if (lastWasFraming)
                return std::nullopt;
            continue;
        }
        lastWasFraming = false;
        const size_t colon = line.find(':');
        if (colon == std::string_view::npos)
            continue;

        const std::string_view name = line.substr(0, colon);
        const std::string_view trimmedName = trimBlanks(name);
        const bool contentLength = equalsIgnoringCase(trimmedName, "content-length");
        if (!contentLength && !equalsIgnoringCase(trimmedName, "transfer-encoding"))
            continue;
        const std::string_view value = trimBlanks(line.substr(colon + 1));
        if (trimmedName.size() != name.size() || hasControlCharacter(value))
            return std::nullopt;
        head.framingFields += contentLength ? "Content-Length: " : "Transfer-Encoding: ";
        head.framingFields += value;
        head.framingFields += "\r\n";
        lastWasFraming = true;
    }
    return head;
}

bool isInterimStatus(int status)
{
    return status >= 100 && status <= 199 && status != 101;
}

} // namespace veltrona::vms_server_plugins::relaypoll_plugin
