#include <veltrona/uri.h>

#include <stdexcept>

namespace veltrona::utils {

namespace {

std::invalid_argument invalidUri(const char* what, const std::string& text)
{
    return std::invalid_argument(std::string(what) + " Supplied URI was: \"" + text + "\".");
}

bool isSchemeCharacter(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')
        || c == '+' || c == '-' || c == '.';
}

} // namespace

Uri::Uri(const std::string& text, Kind kind, QuerySeparator separator):
    m_kind(kind),
    m_querySeparator(separator)
{
    parse(text);
}

std::string Uri::path() const
{
    if (m_kind != Kind::hierarchical)
        throw std::domain_error("The path component is only valid for hierarchical URIs.");
    return m_path;
}

void Uri::parse(const std::string& text)
{
    if (text.empty())
        throw std::invalid_argument("URIs cannot be of zero length.");

    size_t position = parseScheme(text);
    position = parseContent(text, position);

    if (position < text.size() && text[position] == '?')
    {
        const size_t end = text.find('#', position + 1);
        m_query = text.substr(position + 1, end == std::string::npos ? std::string::npos : end - position - 1);
        position = end == std::string::npos ? text.size() : end;
    }
    if (position < text.size() && text[position] == '#')
        m_fragment = text.substr(position + 1);

    if (!m_query.empty())
        parseQueryMap();
}

// Returns the position after the ':' that ends the scheme.
size_t Uri::parseScheme(const std::string& text)
{
    size_t i = 0;
    for (; i < text.size() && text[i] != ':'; ++i)
    {
        if (!isSchemeCharacter(text[i]))
            throw invalidUri("Invalid character found in the scheme component.", text);
    }
    if (i == text.size())
        throw invalidUri("End of URI found while parsing the scheme.", text);
    if (i == 0)
        throw invalidUri("Scheme component cannot be zero-length.", text);
    m_scheme = text.substr(0, i);
    return i + 1;
}

// Returns the position after the content (at a '?', a '#' or the end).
size_t Uri::parseContent(const std::string& text, size_t position)
{
    const size_t end = text.find_first_of("?#", position);
    m_content = text.substr(position, end == std::string::npos ? std::string::npos : end - position);
    const size_t contentEnd = end == std::string::npos ? text.size() : end;

    if (m_kind != Kind::hierarchical || m_content.empty())
        return contentEnd;

    if (m_content.compare(0, 2, "//") != 0)
    {
        if (m_content[0] == '/')
        {
            m_isPathRooted = true;
            m_path = m_content.substr(1);
        }
        else
        {
            m_path = m_content;
        }
        return contentEnd;
    }

    size_t hostStart = 2;
    if (m_content.find('@') != std::string::npos)
    {
        const size_t colon = m_content.find_first_of(":@", 2);
        if (m_content[colon] == '@')
            throw invalidUri("Username must be followed by a password.", text);
        const size_t at = m_content.find('@', colon + 1);
        m_userName = m_content.substr(2, colon - 2);
        m_password = m_content.substr(colon + 1, at - colon - 1);
        hostStart = at + 1;
    }

    size_t i = parseHost(text, hostStart);
    if (i < m_content.size() && m_content[i] == ':')
        i = parsePort(text, i + 1);

    if (i == m_content.size())
    {
        m_path.clear();
    }
    else if (m_content[i] == '/')
    {
        m_isPathRooted = true;
        m_path = m_content.substr(i + 1);
    }
    else
    {
        m_path = m_content;
    }
    return contentEnd;
}

// From position in the content; returns the content position after the host.
size_t Uri::parseHost(const std::string& text, size_t position)
{
    size_t i = position;
    while (i < m_content.size() && m_content[i] != '/' && m_content[i] != ':')
    {
        if (m_content[i] == '[')
        {
            const size_t close = m_content.find(']', i + 1);
            if (close == std::string::npos)
            {
                throw invalidUri(
                    "End of content component encountered while parsing the host component.", text);
            }
            i = close + 1;
            break;
        }
        ++i;
    }
    m_host = m_content.substr(position, i - position);
    return i;
}

// From the content position after the ':'; returns the position after the
// port digits.
size_t Uri::parsePort(const std::string& text, size_t position)
{
    size_t i = position;
    uint64_t value = 0;
    bool tooLarge = false;
    for (; i < m_content.size() && m_content[i] != '/'; ++i)
    {
        const char c = m_content[i];
        if (c < '0' || c > '9')
            throw invalidUri("Invalid character while parsing the port.", text);
        value = value * 10 + static_cast<uint64_t>(c - '0');
        if (value > 0xFFFFFFFFu)
        {
            tooLarge = true;
            value = 0xFFFFFFFFu + uint64_t{1}; //< Keeps the value bounded.
        }
    }
    if (i == position)
        throw std::invalid_argument("stoul");
    if (tooLarge)
        throw std::out_of_range("stoul");
    m_port = static_cast<uint32_t>(value);
    return i;
}

void Uri::parseQueryMap()
{
    const char separator = m_querySeparator == QuerySeparator::semicolon ? ';' : '&';
    size_t start = 0;
    while (true)
    {
        const size_t end = m_query.find(separator, start);
        const std::string piece = m_query.substr(
            start, end == std::string::npos ? std::string::npos : end - start);
        const size_t equals = piece.find('=');
        std::string key = piece.substr(0, equals);
        std::string value = equals == std::string::npos ? std::string() : piece.substr(equals + 1);
        if (!m_queryMap.emplace(std::move(key), std::move(value)).second)
            throw std::invalid_argument("Bad key in the query string!");
        if (end == std::string::npos)
            break;
        start = end + 1;
    }
}

std::string Uri::toString() const
{
    std::string result = m_scheme + ":";
    if (m_kind != Kind::hierarchical)
    {
        // Not split: the content is written back as it came.
        result += m_content;
    }
    else
    {
        if (m_path.size() < m_content.size())
        {
            result += "//";
            if (!m_userName.empty() && !m_password.empty())
                result += m_userName + ":" + m_password + "@";
            result += m_host;
            if (m_port != 0)
                result += ":" + std::to_string(m_port);
        }
        if (m_isPathRooted)
            result += "/";
        result += m_path;
    }
    if (!m_query.empty())
        result += "?" + m_query;
    if (!m_fragment.empty())
        result += "#" + m_fragment;
    return result;
}

namespace {

ParseUrlError invalidUrl(const std::string& url)
{
    return ParseUrlError("Invalid url \"" + url + "\" ");
}

} // namespace

std::string pathAndQuery(const std::string& url)
{
    try
    {
        const Uri uri(url, Uri::Kind::hierarchical, Uri::QuerySeparator::ampersand);
        return "/" + uri.path() + "?" + uri.query();
    }
    catch (...)
    {
        throw invalidUrl(url);
    }
}

std::string normalizeUrl(const std::string& url)
{
    try
    {
        const Uri uri(url, Uri::Kind::hierarchical, Uri::QuerySeparator::ampersand);
        return uri.toString();
    }
    catch (...)
    {
        throw invalidUrl(url);
    }
}

} // namespace veltrona::utils
