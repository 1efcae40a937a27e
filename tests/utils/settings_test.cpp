#include <veltrona/utils.h>

#include <ostream>
#include <stdexcept>
#include <streambuf>

#include <gtest/gtest.h>

#include <sdk_capture.h>

namespace veltrona::utils {
namespace {

const std::string kKey = "veltrona.relaybus.durationEventSec";

struct IntCase
{
    std::string stored;
    int expected;
};

TEST(GetIntSetting, readsTheLeadingDecimalNumberOrKeepsTheDefault)
{
    constexpr int kDefault = 77;
    const IntCase cases[] = {
        {"12", 12}, {" 12", 12}, {"+12", 12}, {"-3", -3}, {"12s", 12}, {"12.9", 12},
        {"\t\n 5", 5}, {"007", 7}, {"-0", 0},
        {"abc", kDefault}, {"", kDefault}, {" ", kDefault}, {"-", kDefault}, {"+", kDefault},
        {"- 1", kDefault}, {"x12", kDefault},
        {"2147483647", 2147483647}, {"-2147483648", -2147483647 - 1},
        {"2147483648", kDefault}, {"-2147483649", kDefault},
        {"99999999999999999999999999999", kDefault}, {std::string(10000, '9'), kDefault},
        {"00000000000000000000000000042", 42},
    };
    for (const IntCase& c: cases)
    {
        const std::map<std::string, std::string> settings{{kKey, c.stored}};
        EXPECT_EQ(getIntSetting(settings, kKey, kDefault), c.expected) << "stored: \"" << c.stored << "\"";
    }
}

struct BoolCase
{
    std::string stored;
    bool expected;
};

TEST(GetBoolSetting, isTrueWhenTheValueContainsTrue)
{
    const BoolCase cases[] = {
        {"true", true}, {"untrue", true}, {"xtruex", true}, {"true1", true},
        {"false", false}, {"True", false}, {"TRUE", false}, {"1", false}, {"yes", false},
        {"on", false}, {"", false}, {"tru", false},
    };
    for (const bool defaultValue: {false, true})
    {
        for (const BoolCase& c: cases)
        {
            const std::map<std::string, std::string> settings{{kKey, c.stored}};
            EXPECT_EQ(getBoolSetting(settings, kKey, defaultValue), c.expected)
                << "stored: \"" << c.stored << "\", default " << defaultValue;
        }
    }
}

TEST(SettingReaders, missingOrDifferentlyCasedKeyGivesTheDefault)
{
    const std::map<std::string, std::string> settings{{kKey, "5"}, {"veltrona.x.flag", "true"}};
    for (const int defaultValue: {0, -1, 2147483647})
    {
        EXPECT_EQ(getIntSetting(settings, "veltrona.relaybus.DurationEventSec", defaultValue), defaultValue);
        EXPECT_EQ(getIntSetting({}, kKey, defaultValue), defaultValue);
    }
    for (const bool defaultValue: {false, true})
    {
        EXPECT_EQ(getBoolSetting(settings, "veltrona.x.Flag", defaultValue), defaultValue);
        EXPECT_EQ(getBoolSetting({}, kKey, defaultValue), defaultValue);
    }
}

class PrintTest: public ::testing::Test
{
protected:
    test::PrintCapture out;
};

TEST_F(PrintTest, writesOneLineWithTheUtilsPrefix)
{
    print("Not found event");
    print("");
    const std::string raw("a\"b\\c\x01\xff", 8);
    print(raw);
    EXPECT_EQ(out.text(), "[utils] Not found event\n[utils] \n[utils] " + raw + "\n");
}

// A stream that fails as it is written to (it throws): the line is lost, the
// caller goes on (print is declared not to throw), and the next line on a
// working stream is whole.
TEST_F(PrintTest, aFailingStreamLosesItsLineOnly)
{
    class ThrowingBuffer: public std::streambuf
    {
    protected:
        int overflow(int) override { throw std::runtime_error("disk full"); }
        std::streamsize xsputn(const char*, std::streamsize) override { throw std::runtime_error("disk full"); }
    };
    ThrowingBuffer buffer;
    std::ostream failing(&buffer);
    failing.exceptions(std::ios::badbit);
    nx::kit::debug::setPrintStream(&failing);
    print("lost");
    nx::kit::debug::setPrintStream(&out.stream());
    print("kept");
    EXPECT_EQ(out.text(), "[utils] kept\n");
}

TEST(Errors, areCaughtAsErrorAndAsRuntimeErrorWithTheMessageUnchanged)
{
    const auto check =
        [](const auto& error, const std::string& message)
        {
            try
            {
                throw error;
            }
            catch (const Error& e)
            {
                EXPECT_EQ(std::string(e.what()), message);
            }
            try
            {
                throw error;
            }
            catch (const std::runtime_error& e)
            {
                EXPECT_EQ(std::string(e.what()), message);
            }
        };
    check(FileNotFoundError("File /x not found"), "File /x not found");
    check(ParseUrlError("Invalid url \"broker\" "), "Invalid url \"broker\" ");
}

} // namespace
} // namespace veltrona::utils
