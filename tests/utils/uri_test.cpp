#include <veltrona/uri.h>

#include <gtest/gtest.h>

namespace veltrona::utils {
namespace {

struct Case
{
    std::string input;
    std::string expected; //< Empty: ParseUrlError.
};

TEST(NormalizeUrl, writesTheUrlBackInNormalForm)
{
    const Case cases[] = {
        {"amqp://broker:5672/v", "amqp://broker:5672/v"},
        {"amqp://broker", "amqp://broker"},
        {"amqp://broker/", "amqp://broker/"},
        {"amqp://broker:0/v", "amqp://broker/v"},
        {"amqp://broker:0080/v", "amqp://broker:80/v"},
        {"amqp://broker:99999", "amqp://broker:99999"},
        {"amqp://broker:4294967295", "amqp://broker:4294967295"},
        {"amqp://broker?", "amqp://broker"},
        {"amqp://broker#", "amqp://broker"},
        {"amqp://broker/v?a=1&b#x", "amqp://broker/v?a=1&b#x"},
        {"amqp://broker#f?g", "amqp://broker#f?g"},
        {"amqp://[a:b]:5672/v", "amqp://[a:b]:5672/v"},
        {"amqp://[a/b]/v", "amqp://[a/b]/v"},
        {"amqp://[a]x/v", "amqp://[a]x/v"},
        {"file:/a", "file:///a"},
        {"broker:5672", "broker:5672"},
        {"a:", "a:"},
        {"amqp://user:pass@broker:5672/v", "amqp://user:pass@broker:5672/v"},
        {"amqp://user:p:a:ss@broker/v", "amqp://user:p:a:ss@broker/v"},
        {"amqp://user:@broker/v", "amqp://broker/v"},
        {"amqp://:pass@broker/v", "amqp://broker/v"},
        {"", ""},
        {"broker", ""},
        {"a b:c", ""},
        {":x", ""},
        {"amqp://broker:/v", ""},
        {"amqp://broker:56x/v", ""},
        {"amqp://broker:4294967296", ""},
        {"amqp://broker:" + std::string(1000, '9'), ""},
        {"amqp://user@broker/v", ""},
        {"amqp://broker/a@b", ""},
        {"amqp://[ab/v", ""},
        {"amqp://broker?a=1&a=2", ""},
        {"\xc3\xa9:x", ""},
    };
    for (const Case& c: cases)
    {
        if (c.expected.empty())
            EXPECT_THROW(normalizeUrl(c.input), ParseUrlError) << c.input;
        else
            EXPECT_EQ(normalizeUrl(c.input), c.expected) << c.input;
    }
}

TEST(PathAndQuery, givesThePathAndQueryAsARequestTarget)
{
    const Case cases[] = {
        {"http://h:8123/alerts/7?x=1#f", "/alerts/7?x=1"},
        {"http://h", "/?"},
        {"http://h/", "/?"},
        {"http://h/a/b?", "/a/b?"},
        {"urn:a/b", "/a/b?"},
        {"h:8123/alerts", "/8123/alerts?"},
        {"http://u:p@h:1/a%20b?q=%41", "/a%20b?q=%41"},
        {"/alerts/7", ""},
        {"http://h?k&k", ""},
    };
    for (const Case& c: cases)
    {
        if (c.expected.empty())
            EXPECT_THROW(pathAndQuery(c.input), ParseUrlError) << c.input;
        else
            EXPECT_EQ(pathAndQuery(c.input), c.expected) << c.input;
    }
}

TEST(UrlHelpers, errorMessageQuotesTheUrlFollowedByOneBlank)
{
    for (const auto& helper: {&normalizeUrl, &pathAndQuery})
    {
        try
        {
            helper("broker");
            ADD_FAILURE() << "no exception";
        }
        catch (const ParseUrlError& e)
        {
            EXPECT_EQ(std::string(e.what()), "Invalid url \"broker\" ");
        }
    }
}

TEST(Uri, splitsEveryComponent)
{
    const Uri uri("amqp://guest:se:cret@[::1]:0056/vhost/x?b=2&a=1=3#frag?x");
    EXPECT_EQ(uri.scheme(), "amqp");
    EXPECT_EQ(uri.content(), "//guest:se:cret@[::1]:0056/vhost/x");
    EXPECT_EQ(uri.userName(), "guest");
    EXPECT_EQ(uri.password(), "se:cret");
    EXPECT_EQ(uri.host(), "[::1]");
    EXPECT_EQ(uri.port(), 56u);
    EXPECT_EQ(uri.path(), "vhost/x");
    EXPECT_TRUE(uri.isPathRooted());
    EXPECT_EQ(uri.query(), "b=2&a=1=3");
    EXPECT_EQ(uri.fragment(), "frag?x");
    EXPECT_EQ(uri.queryMap(), (std::map<std::string, std::string>{{"a", "1=3"}, {"b", "2"}}));
    EXPECT_EQ(uri.toString(), "amqp://guest:se:cret@[::1]:56/vhost/x?b=2&a=1=3#frag?x");

    const Uri noAuthority("urn:a/b");
    EXPECT_EQ(noAuthority.host(), "");
    EXPECT_EQ(noAuthority.path(), "a/b");
    EXPECT_FALSE(noAuthority.isPathRooted());
}

TEST(Uri, parseErrorsCarryTheirTextAndTheSuppliedUri)
{
    const auto messageOf =
        [](const std::string& text) -> std::string
        {
            try
            {
                Uri uri(text, Uri::Kind::hierarchical, Uri::QuerySeparator::ampersand);
            }
            catch (const Error&)
            {
                return "utils::Error";
            }
            catch (const std::invalid_argument& e)
            {
                return std::string("invalid_argument: ") + e.what();
            }
            catch (const std::out_of_range&)
            {
                return "out_of_range";
            }
            return "no error";
        };
    const std::pair<std::string, std::string> cases[] = {
        {"", "invalid_argument: URIs cannot be of zero length."},
        {"a b:c", "invalid_argument: Invalid character found in the scheme component. "
            "Supplied URI was: \"a b:c\"."},
        {"a b", "invalid_argument: Invalid character found in the scheme component. "
            "Supplied URI was: \"a b\"."},
        {"ab", "invalid_argument: End of URI found while parsing the scheme. Supplied URI was: \"ab\"."},
        {":ab", "invalid_argument: Scheme component cannot be zero-length. Supplied URI was: \":ab\"."},
        {"s://u@h", "invalid_argument: Username must be followed by a password. "
            "Supplied URI was: \"s://u@h\"."},
        {"s://[h", "invalid_argument: End of content component encountered while parsing the host "
            "component. Supplied URI was: \"s://[h\"."},
        {"s://h:1a", "invalid_argument: Invalid character while parsing the port. "
            "Supplied URI was: \"s://h:1a\"."},
        {"s://h?a&a", "invalid_argument: Bad key in the query string!"},
        {"s://h:99999999999", "out_of_range"},
    };
    for (const auto& [text, expected]: cases)
        EXPECT_EQ(messageOf(text), expected) << text;
}

TEST(Uri, queryMapSplitsPairsInKeyOrder)
{
    using Map = std::map<std::string, std::string>;
    const std::pair<std::string, Map> cases[] = {
        {"a=1&b=&c", {{"a", "1"}, {"b", ""}, {"c", ""}}},
        {"a=1=2", {{"a", "1=2"}}},
        {"a=1&", {{"", ""}, {"a", "1"}}},
        {"a&&b", {{"", ""}, {"a", ""}, {"b", ""}}},
        {"=v", {{"", "v"}}},
        {"a;b", {{"a;b", ""}}},
    };
    for (const auto& [query, expected]: cases)
        EXPECT_EQ(Uri("s://h?" + query).queryMap(), expected) << query;

    EXPECT_TRUE(Uri("s://h").queryMap().empty());
    EXPECT_THROW(Uri("s://h?a&&&b"), std::invalid_argument);

    const Uri semicolon("s://h?a=1;b=2&c", Uri::Kind::hierarchical, Uri::QuerySeparator::semicolon);
    EXPECT_EQ(semicolon.queryMap(), (Map{{"a", "1"}, {"b", "2&c"}}));
}

TEST(Uri, nonHierarchicalKeepsTheContentWhole)
{
    const Uri uri("mailto://a:b@c/d?x=1#f", Uri::Kind::nonHierarchical, Uri::QuerySeparator::ampersand);
    EXPECT_EQ(uri.content(), "//a:b@c/d");
    EXPECT_EQ(uri.host(), "");
    EXPECT_EQ(uri.userName(), "");
    EXPECT_EQ(uri.port(), 0u);
    EXPECT_THROW(uri.path(), std::domain_error);
    EXPECT_EQ(uri.toString(), "mailto://a:b@c/d?x=1#f");
}

} // namespace
} // namespace veltrona::utils
