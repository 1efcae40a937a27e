// A URI split into its components, and the two URL helpers built on it.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include <veltrona/utils.h>

namespace veltrona::utils {

// Splits a URI text on its delimiters at construction. Nothing is decoded,
// lower-cased or validated beyond the delimiters; a text that cannot be split
// makes the constructor throw std::invalid_argument (std::out_of_range for a
// port above 32 bits).
class Uri
{
public:
    enum class Kind: int
    {
        hierarchical = 0,
        nonHierarchical = 1,
    };

    enum class QuerySeparator: int
    {
        ampersand = 0,
        semicolon = 1,
    };

    explicit Uri(
        const std::string& text,
        Kind kind = Kind::hierarchical,
        QuerySeparator separator = QuerySeparator::ampersand);

    const std::string& scheme() const { return m_scheme; }
    const std::string& content() const { return m_content; }
    const std::string& userName() const { return m_userName; }
    const std::string& password() const { return m_password; }
    const std::string& host() const { return m_host; }
    // Throws std::domain_error for a non-hierarchical URI.
    std::string path() const;
    std::string query() const { return m_query; }
    const std::string& fragment() const { return m_fragment; }
    const std::map<std::string, std::string>& queryMap() const { return m_queryMap; }
    Kind kind() const { return m_kind; }
    // 0 when no port was given.
    uint32_t port() const { return m_port; }
    bool isPathRooted() const { return m_isPathRooted; }
    QuerySeparator querySeparator() const { return m_querySeparator; }

    // The URI written back from its components.
    std::string toString() const;

private:
    void parse(const std::string& text);
    size_t parseScheme(const std::string& text);
    size_t parseContent(const std::string& text, size_t position);
    size_t parseHost(const std::string& text, size_t position);
    size_t parsePort(const std::string& text, size_t position);
    void parseQueryMap();

private:
    std::string m_scheme;
    std::string m_content;
    std::string m_userName;
    std::string m_password;
    std::string m_host;
    std::string m_path;
    std::string m_query;
    std::string m_fragment;
    std::map<std::string, std::string> m_queryMap;
    Kind m_kind = Kind::hierarchical;
    uint32_t m_port = 0;
    bool m_isPathRooted = false;
    QuerySeparator m_querySeparator = QuerySeparator::ampersand;
};

// "/" + path + "?" + query of url (the '?' always written). Throws
// ParseUrlError.
std::string pathAndQuery(const std::string& url);

// url written back in normal form. Throws ParseUrlError.
std::string normalizeUrl(const std::string& url);

} // namespace veltrona::utils
