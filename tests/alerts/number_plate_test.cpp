/*
 * Checks matchNumberPlate, which splits a text such as "LPR_AB12_Ford" into plate and brand or
 * returns nothing. A fixed table pins the results on chosen texts, long inputs check that size
 * does no harm, and a random comparison holds the function to what std::regex gives for
 * kLprPattern. The random test relies on regexMatch for its expected values, so the hand-written
 * matcher and the pattern have to change together.
 */
#include <veltrona/storage/alert_reader.h>

#include <random>
#include <regex>

#include <gtest/gtest.h>

namespace veltrona::storage {
namespace {

struct PlateCase
{
    std::string type;
    bool matches;
    std::string plate;
    std::string brand;
};

TEST(MatchNumberPlate, givesTheFirstMatchOfThePattern)
{
    // The plate takes as much as it can and still leaves a separator and a brand: "a|b|c" splits
    // at the last bar, while "x__" gives back one underscore to keep the brand non-empty. A slash
    // counts only as separator or inside "N/A", so "AB/12/Ford" has one slash too many.
    const PlateCase cases[] = {
        {"LPR_AB123CD_Toyota", true, "AB123CD", "Toyota"},
        {"LPR_AB_12_Ford", true, "AB_12", "Ford"},
        {"LPR_AB12|Ford", true, "AB12", "Ford"},
        {"LPR_AB12/Ford", true, "AB12", "Ford"},
        {"LPR_N/A/N/A", true, "N/A", "N/A"},
        {"LPR_AB12/N/A", true, "AB12", "N/A"},
        {"LPR_N/A_Ford", true, "N", "A_Ford"},
        {"LPR_a|b|c", true, "a|b", "c"},
        {"LPR_N/A_N/A", true, "N/A", "N/A"},
        {"LPR_x__", true, "x", "_"},
        {"LPR_\xc3\xa9_\n", true, "\xc3\xa9", "\n"},
        {"LPR_AB12", false, "", ""},
        {"lpr_AB_Ford", false, "", ""},
        {"LPR_AB/12/Ford", false, "", ""},
        {"LPR__Ford", false, "", ""},
        {"LPR_AB_", false, "", ""},
        {"LPR_AB12 Ford", false, "", ""},
        {"LPR_", false, "", ""},
        {"LPR_N/A", true, "N", "A"},
        {"LPR_/A_B", false, "", ""},
        {" LPR_AB_Ford", false, "", ""},
        {"", false, "", ""},
    };
    for (const PlateCase& c: cases)
    {
        const std::optional<NumberPlate> result = matchNumberPlate(c.type);
        // A fatal check, since the fields below can be read only when both sides agree that there
        // is a match.
        ASSERT_EQ(result.has_value(), c.matches) << c.type;
        if (result)
        {
            EXPECT_EQ(result->plate, c.plate) << c.type;
            EXPECT_EQ(result->brand, c.brand) << c.type;
        }
    }
}

TEST(MatchNumberPlate, handlesLongTypesFromTheNetwork)
{
    const std::string longPlate(100 * 1024, 'A');
    const auto plate = matchNumberPlate("LPR_" + longPlate + "_Ford");
    ASSERT_TRUE(plate.has_value());
    EXPECT_EQ(plate->plate, longPlate);
    EXPECT_EQ(plate->brand, "Ford");

    // Inputs on which a backtracking engine overflows its stack or takes
    // quadratic time.
    EXPECT_FALSE(matchNumberPlate("LPR_" + std::string(1024 * 1024, '_') + "/").has_value());
    EXPECT_FALSE(matchNumberPlate("LPR_" + std::string(1024 * 1024, '|') + "/x/").has_value());
    const auto underscores = matchNumberPlate("LPR_" + std::string(1024 * 1024, '_'));
    ASSERT_TRUE(underscores.has_value());
    // Of the 1048576 underscores the last is the brand and the one before it the separator, which
    // leaves 1048574 for the plate.
    EXPECT_EQ(underscores->plate.size(), 1024u * 1024u - 2);
    EXPECT_EQ(underscores->brand, "_");
}

// What std::regex (ECMAScript) makes of the pattern, for short texts only.
std::optional<NumberPlate> regexMatch(const std::regex& pattern, const std::string& type)
{
    std::smatch match;
    // Two groups plus the whole match make three entries.
    if (!std::regex_match(type, match, pattern) || match.size() != 3)
        return std::nullopt;
    return NumberPlate{match[1].str(), match[2].str()};
}

TEST(MatchNumberPlate, agreesWithAnEcmaScriptEngineOnShortTexts)
{
    const std::regex pattern(kLprPattern, std::regex::ECMAScript);
    const std::string alphabet = "LPR_N/A|x";
    // The fixed seed gives the same texts in each run, so a failure can be repeated.
    std::mt19937 random(20240611);
    std::uniform_int_distribution<size_t> letter(0, alphabet.size() - 1);
    std::uniform_int_distribution<int> length(0, 10);

    int matched = 0;
    for (int i = 0; i < 60000; ++i)
    {
        // Three texts in four start with the prefix; purely random ones would hardly ever match.
        std::string type = (i % 4 == 0) ? "" : "LPR_";
        for (int n = length(random); n > 0; --n)
            type += alphabet[letter(random)];

        const auto expected = regexMatch(pattern, type);
        const auto actual = matchNumberPlate(type);
        ASSERT_EQ(actual.has_value(), expected.has_value()) << type;
        if (expected)
        {
            ++matched;
            ASSERT_EQ(actual->plate, expected->plate) << type;
            ASSERT_EQ(actual->brand, expected->brand) << type;
        }
    }
    EXPECT_GT(matched, 1000); //< The sample exercises the matching side too.
}

} // namespace
} // namespace veltrona::storage
