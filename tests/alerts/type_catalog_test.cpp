/*
 * Checks the path from type names to the device agent manifest: names come from the built-in sets
 * or a category file, are held in a CategorySet, and buildDeviceAgentManifest turns them into JSON
 * object types. Ids are built from the normalized name while the displayed name keeps its
 * spelling, so many tests compare the two. Most manifest tests compare exact text, which fixes the
 * order of keys and entries as well. The last test replaces a set from one thread while another
 * builds manifests, and expects each manifest to come from one whole set.
 */
#include <veltrona/storage/type_catalog.h>

#include <atomic>
#include <thread>

#include <sys/stat.h>

#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include <veltrona/utils.h>

#include <temporary_directory.h>

namespace veltrona::storage {
namespace {

// Stops inside the open objectTypes array. Tests append their entries, each with a leading comma,
// and then "]}" to close the array and the object.
const std::string kFixedPart =
    R"({"eventTypes":[{"id":"veltrona.analitics.newEvent","name":"VeltronaEvent"}],)"
    R"("objectTypes":[{"id":"veltrona.fake.aeventObjects","name":"Event objects"},)"
    R"({"id":"veltrona.fake.bdetectedObjects","name":"Objects detected"})";

std::string manifestOf(std::set<std::string> kinds, std::set<std::string> categories)
{
    return buildDeviceAgentManifest(
        std::make_shared<CategorySet>(std::move(kinds)), std::make_shared<CategorySet>(std::move(categories)));
}

class TempDir: public ::testing::Test
{
protected:
    std::string write(const std::string& name, const std::string& content) { return directory.write(name, content); }

    const test::TemporaryDirectory directory{"veltrona-catalog"};
    // Initialized from directory, so it must stay declared after it.
    const std::string dir = directory.path();
};

TEST(NormalizeName, lowersAsciiAndDropsBlanksAndLineEnds)
{
    // The cases mark the edges of the rule. "@", "[", "`" and "{" are the direct neighbours of A-Z
    // and a-z in ASCII and must stay, as must tabs and bytes outside ASCII. The strings with a
    // zero byte are given a length, because a plain literal would end at the zero.
    const std::pair<std::string, std::string> cases[] = {
        {"UnusualBehaviour", "unusualbehaviour"}, {"wine glass", "wineglass"}, {"Wine Glass", "wineglass"},
        {"mouthOrnose", "mouthornose"}, {"RESERVED2", "reserved2"}, {" a\r\nb \r", "ab"},
        {"a\tB", "a\tb"}, {"\xc3\x89t\xc3\xa9", "\xc3\x89t\xc3\xa9"}, {"@[`{Z", "@[`{z"}, {"", ""},
        {std::string("A\0B", 3), std::string("a\0b", 3)},
    };
    for (const auto& [name, normal]: cases)
    {
        EXPECT_EQ(normalizeName(name), normal) << name;
        // Normalizing twice must change nothing, so a name that is already normal, such as one
        // read from a category file, keeps its id.
        EXPECT_EQ(normalizeName(normal), normal) << name;
    }
    EXPECT_EQ(makeTypeId("veltrona.event", "Left Object"), "veltrona.event.leftobject");
    EXPECT_EQ(makeTypeId("veltrona.event", ""), "veltrona.event.");
}

TEST(DefaultCategories, holdTheBuiltInNamesWithDistinctTypeIds)
{
    const std::set<std::string> kinds = defaultEventKinds();
    const std::set<std::string> categories = defaultObjectCategories();
    EXPECT_EQ(kinds.size(), 13u);
    EXPECT_EQ(categories.size(), 149u);
    for (const auto* set: {&kinds, &categories})
    {
        std::set<std::string> normalized;
        for (const std::string& name: *set)
            normalized.insert(normalizeName(name));
        // Ids are built from normalized names, so two names that normalize alike would share one
        // id. Equal sizes prove that none do within a set.
        EXPECT_EQ(normalized.size(), set->size());
    }
    // Upper case sorts before lower case, which puts "Aqua" first although other names start with
    // a small "a" or later letter.
    EXPECT_EQ(*categories.begin(), "Aqua");
    EXPECT_EQ(*categories.rbegin(), "zebra");
    EXPECT_TRUE(categories.count("wine glass") && categories.count("Emeral") && categories.count("hard_hat"));
    EXPECT_TRUE(kinds.count("UnusualBehaviour") && kinds.count("HeatMap"));
}

// The manifest lists the kinds, then the categories, each in the byte-wise
// order of their names as unsigned bytes: upper case before "_" before lower
// case, a name before the longer ones it begins, bytes of 0x80 and above last.
TEST(CategoryOrder, manifestListsNamesByteWiseOnUnsignedBytes)
{
    // In byte order these are "Zebra" (5A), "_x" (5F), "a", "a" with a zero byte, "ab", "zebra"
    // (7A) and the one starting with C3. With signed bytes the last would come first.
    const std::set<std::string> names{"\xc3\xa9", "zebra", "_x", "Zebra", "ab", "a", std::string("a\0", 2)};
    const auto kinds = std::make_shared<CategorySet>();
    const auto categories = std::make_shared<CategorySet>();
    kinds->replace(names);
    categories->replace(names);
    rapidjson::Document manifest;
    manifest.Parse(buildDeviceAgentManifest(kinds, categories).c_str());
    ASSERT_FALSE(manifest.HasParseError());

    std::vector<std::string> ids;
    // The length is passed along because one id holds a zero byte, at which a plain C string would
    // end.
    for (const auto& type: manifest["objectTypes"].GetArray())
        ids.emplace_back(type["id"].GetString(), type["id"].GetStringLength());
    // Normalized but in the order of the original names, so "zebra" appears twice: first from
    // "Zebra", then from "zebra".
    const std::vector<std::string> suffixes{
        "zebra", "_x", "a", std::string("a\0", 2), "ab", "zebra", "\xc3\xa9"};
    std::vector<std::string> expected{"veltrona.fake.aeventObjects", "veltrona.fake.bdetectedObjects"};
    for (const char* prefix: {"veltrona.event.", "veltrona.object."})
    {
        for (const std::string& suffix: suffixes)
            expected.push_back(prefix + suffix);
    }
    EXPECT_EQ(ids, expected);
    // "Zebra" before "zebra": told apart by the names.
    EXPECT_STREQ(manifest["objectTypes"][2]["name"].GetString(), "Zebra");
    // The two fixed types take indexes 0 and 1, so the seven kinds fill 2 to 8 and "zebra", the
    // sixth, is at 7.
    EXPECT_STREQ(manifest["objectTypes"][7]["name"].GetString(), "zebra");
}

TEST_F(TempDir, categoryFileGivesOneNormalizedNamePerLine)
{
    // A line end closes a line and does not open another: an empty file gives no names, while a
    // single "\n" gives one empty name. Blank lines in between count as an empty name too, and
    // lines that normalize alike merge into one.
    const std::pair<std::string, std::set<std::string>> cases[] = {
        {"Car\r\nBus \r\ncar\r\n", {"bus", "car"}},
        {"", {}},
        {"\n", {""}},
        {"a\n\nb", {"", "a", "b"}},
        {"   \nx\n", {"", "x"}},
        {"Wine Glass\nwineglass\n", {"wineglass"}},
        {"fire\thydrant\n", {"fire\thydrant"}},
        {"last line", {"lastline"}},
        {std::string("a\0b\n", 4), {std::string("a\0b", 3)}},
        {std::string(200000, 'X') + "\n", {std::string(200000, 'x')}},
    };
    int n = 0;
    for (const auto& [content, names]: cases)
        EXPECT_EQ(readCategoryFile(write("file" + std::to_string(n++), content)), names) << content.substr(0, 30);
}

TEST_F(TempDir, unreadablePathsThrowFileNotFound)
{
    // Opening a FIFO for reading normally blocks until a writer appears, and none does here. A
    // reader that does not rule out such paths would hang the test instead of failing it.
    ASSERT_EQ(::mkfifo((dir + "/fifo").c_str(), 0600), 0);
    // A directory can be opened but not read as a file, and /dev/zero never ends or gives a line
    // end. All of them must be reported just like a missing file.
    const std::string paths[] = {dir + "/missing", "", dir, dir + "/fifo", "/dev/zero"};
    for (const std::string& path: paths)
    {
        try
        {
            readCategoryFile(path);
            ADD_FAILURE() << "no exception for " << path;
        }
        catch (const utils::FileNotFoundError& e)
        {
            EXPECT_EQ(std::string(e.what()), "File " + path + " not found");
        }
    }
}

TEST(DeviceAgentManifest, declaresOnlyTheFixedTypesForEmptySets)
{
    EXPECT_EQ(manifestOf({}, {}), kFixedPart + "]}");
    // A null set counts as an empty one.
    EXPECT_EQ(buildDeviceAgentManifest(nullptr, nullptr), kFixedPart + "]}");
}

TEST(DeviceAgentManifest, addsOneTypePerKindThenPerCategory)
{
    EXPECT_EQ(manifestOf({"Speed"}, {"wine glass"}), kFixedPart
        + R"(,{"id":"veltrona.event.speed","name":"Speed","base":"veltrona.fake.aeventObjects"})"
        + R"(,{"id":"veltrona.object.wineglass","name":"wine glass","base":"veltrona.fake.bdetectedObjects"})"
        + "]}");
    // An empty name still gets an entry, with an id that ends in the dot of its prefix.
    EXPECT_EQ(manifestOf({}, {""}), kFixedPart
        + R"(,{"id":"veltrona.object.","name":"","base":"veltrona.fake.bdetectedObjects"})" + "]}");
}

TEST(DeviceAgentManifest, escapesNamesAsJsonAndCutsNamesAtZero)
{
    const std::string name = "q\"b\\s/t\tn\nr\rf\fb\b\x01\x1f\x7f\xc3\xa9";
    // The raw part holds the escapes as they appear in the JSON. The last bytes stand in an
    // ordinary literal, since a raw one would not turn \x7f into a byte; they pass through
    // unescaped, as does the slash.
    const std::string escaped = R"(q\"b\\s/t\tn\nr\rf\fb\b\u0001\u001F)" "\x7f\xc3\xa9";
    // normalizeName drops \n and \r from the id only.
    const std::string escapedId = R"(q\"b\\s/t\tnrf\fb\b\u0001\u001F)" "\x7f\xc3\xa9";
    EXPECT_EQ(manifestOf({}, {name}), kFixedPart + R"(,{"id":"veltrona.object.)" + escapedId
        + R"(","name":")" + escaped + R"(","base":"veltrona.fake.bdetectedObjects"})" + "]}");

    EXPECT_EQ(manifestOf({std::string("Ab\0c", 4)}, {}), kFixedPart
        + R"(,{"id":"veltrona.event.ab\u0000c","name":"Ab","base":"veltrona.fake.aeventObjects"})" + "]}");
}

TEST(DeviceAgentManifest, defaultSetsGive164ObjectTypes)
{
    const std::string manifest = manifestOf(defaultEventKinds(), defaultObjectCategories());
    rapidjson::Document parsed;
    parsed.Parse(manifest.c_str());
    ASSERT_FALSE(parsed.HasParseError());
    const auto& objectTypes = parsed["objectTypes"];
    // 2 fixed types, 13 kinds and 149 categories make 164. Kinds therefore start at index 2,
    // categories at 15, and the last one is at 163.
    ASSERT_EQ(objectTypes.Size(), 164u);
    EXPECT_STREQ(objectTypes[2]["id"].GetString(), "veltrona.event.areacount");
    EXPECT_STREQ(objectTypes[15]["id"].GetString(), "veltrona.object.aqua");
    EXPECT_STREQ(objectTypes[163]["id"].GetString(), "veltrona.object.zebra");
    bool foundWineGlass = false;
    for (const auto& type: objectTypes.GetArray())
    {
        if (std::string(type["id"].GetString()) == "veltrona.object.wineglass")
        {
            foundWineGlass = true;
            EXPECT_STREQ(type["name"].GetString(), "wine glass");
        }
    }
    EXPECT_TRUE(foundWineGlass);
}

TEST(CategorySet, manifestSeesTheOldOrTheNewSetNeverAMix)
{
    const auto kinds = std::make_shared<CategorySet>();
    const auto categories = std::make_shared<CategorySet>();
    const std::set<std::string> oldNames = defaultObjectCategories();
    std::set<std::string> newNames;
    for (int i = 0; i < 300; ++i)
        newNames.insert("category" + std::to_string(i));
    categories->replace(oldNames);
    const std::string oldManifest = buildDeviceAgentManifest(kinds, categories);
    categories->replace(newNames);
    const std::string newManifest = buildDeviceAgentManifest(kinds, categories);

    std::atomic<bool> done{false};
    std::thread refiller(
        [&]
        {
            for (int i = 0; i < 400; ++i)
                categories->replace(i % 2 == 0 ? oldNames : newNames);
            done = true;
        });
    int seen = 0;
    // Runs while the other thread is refilling, but at least ten times even if that thread
    // finishes first. The upper limit keeps the loop finite.
    for (int i = 0; i < 100000 && (!done || seen < 10); ++i, ++seen)
    {
        const std::string manifest = buildDeviceAgentManifest(kinds, categories);
        // The kinds stay empty and the two manifests differ in length and names, so a mixture of
        // both sets would equal neither.
        ASSERT_TRUE(manifest == oldManifest || manifest == newManifest);
    }
    refiller.join();

    // A snapshot taken before a refill stays as it was.
    const auto before = categories->snapshot();
    // A deep copy, against which the snapshot is compared once the set has been emptied.
    const std::set<std::string> copy = *before;
    categories->replace({});
    EXPECT_EQ(*before, copy);
    EXPECT_TRUE(categories->snapshot()->empty());
}

} // namespace
} // namespace veltrona::storage
