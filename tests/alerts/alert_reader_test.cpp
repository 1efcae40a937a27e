/*
 * Pins down how a JSON alert text becomes an EventInfo, from the choice of the category object
 * down to single detections, indicators and timestamps. Most tests wrap a JSON fragment with
 * document(), pass it to parseEventInfo and compare fields, so a table row shows only the members
 * it is about. Where the whole text is also parsed with parseJsonDocument and given to
 * buildEventInfo, both ways have to agree. The tests share only constants, so their order does not
 * matter.
 */
#include <veltrona/storage/alert_reader.h>

#include <gtest/gtest.h>

namespace veltrona::storage {
namespace {

// Even without an alert type its label stays, followed by nothing, while missing rules read as
// None.
const std::string kEmptyDescription = "\nAlertType: \nMatchedRules: None\n";

// A document with the category "Cat" and the alert type "Speed"; categoryBody
// is the content of the category object.
std::string document(const std::string& categoryBody)
{
    // AlertCategory names the root member to read, here Cat, and AlertType names the member inside
    // it that holds the indicators. The fragment is pasted in as it is, so it must be a list of
    // members without outer braces, such as "CameraUUID":"c".
    return R"({"Identification":{"AlertCategory":"Cat","AlertType":"Speed"},"Cat":{)" + categoryBody + "}}";
}

void expectEmptyDocumentRecord(const EventInfo& event, const std::string& context)
{
    // The trace puts the input into each failure message, since these checks run for many texts.
    // The id and the duration are not compared: the id is fresh for each record and the duration
    // comes from the caller.
    SCOPED_TRACE(context);
    EXPECT_EQ(event.cameraUuid, "default");
    EXPECT_EQ(event.timestamp, 0);
    EXPECT_EQ(event.alertType, "");
    EXPECT_EQ(event.matchedRules, "None");
    EXPECT_EQ(event.description, kEmptyDescription);
    EXPECT_TRUE(event.detectedObjects.empty());
    EXPECT_FALSE(event.accepted);
    EXPECT_EQ(event.indicators, PercentBox{});
    EXPECT_EQ(event.alertPath, "");
    EXPECT_EQ(event.alertVideoPath, "");
}

TEST(ParseEventInfo, readsAFullDocument)
{
    const EventInfo event = parseEventInfo(document(R"(
        "CameraUUID": "e3e9a385-7fe0-3ba5-5482-a86cde7faf48",
        "Timestamp": 1700000000000,
        "MatchedRules": "Rule 1",
        "Accepted": true,
        "DeepLearningResults": [{"Detected": [
            {"Type": "person", "Score": 87, "x1": 1, "y1": 2, "x2": 30, "y2": 40},
            {"Type": "LPR_AB123CD_Toyota", "Score": 90}]}],
        "Speed": {"Indicators": [[10, 20, 60, 80]]})"), 7);

    EXPECT_EQ(event.cameraUuid, "e3e9a385-7fe0-3ba5-5482-a86cde7faf48");
    // The timestamp in the text is multiplied by 10000: 1700000000000 becomes 17000000000000000.
    EXPECT_EQ(event.timestamp, 17'000'000'000'000'000);
    EXPECT_EQ(event.alertType, "Speed");
    EXPECT_EQ(event.matchedRules, "Rule 1");
    EXPECT_EQ(event.description, "\nAlertType: Speed\nMatchedRules: Rule 1\n");
    EXPECT_TRUE(event.accepted);
    EXPECT_EQ(event.durationSec, 7);
    EXPECT_EQ(event.indicators, (PercentBox{10, 20, 60, 80}));
    EXPECT_FALSE(event.id.isNull());

    ASSERT_EQ(event.detectedObjects.size(), 2u);
    const DetectedObject& person = event.detectedObjects[0];
    EXPECT_EQ(person.type, "person");
    EXPECT_EQ(person.confidence, 87.0F / 100.0F);
    EXPECT_EQ(person.box, (PercentBox{1, 2, 30, 40}));
    EXPECT_EQ(person.attributes, (std::map<std::string, std::string>{{"Score", "87%"}}));
    // LPR_AB123CD_Toyota is split into the plate AB123CD and the brand Toyota, and the type itself
    // is replaced by "car".
    const DetectedObject& car = event.detectedObjects[1];
    EXPECT_EQ(car.type, "car");
    EXPECT_EQ(car.attributes, (std::map<std::string, std::string>{
        {"Car brand", "Toyota"}, {"Car plate", "AB123CD"}, {"Score", "90%"}}));
}

TEST(ParseEventInfo, anythingButAnAlertObjectGivesTheEmptyRecord)
{
    // The rows fall into three groups. The first holds texts that are not a single JSON object or
    // have no members, with trailing commas and comments counted as errors. The second nests up to
    // a million brackets, which could exhaust the stack of a parser that recurses per level. The
    // last is well-formed, but Identification, AlertCategory or the category member has the wrong
    // type; the number 5 must not select the member named "5".
    const std::string texts[] = {
        "", "null", "[]", "{}", "not json", "{} x", "{}{}", R"({"a":1,})", "{/*c*/}", "\"text\"", "42",
        std::string(1'000'000, '['), std::string(500'000, '[') + std::string(500'000, ']'),
        R"({"Identification":[],"Cat":{"CameraUUID":"c"}})",
        R"({"Identification":{"AlertCategory":5},"5":{"CameraUUID":"c"}})",
        R"({"Identification":{"AlertCategory":"Cat"},"Cat":[]})",
    };
    // Only the first 40 characters go into the trace, as some texts are a million characters long.
    for (const std::string& text: texts)
        expectEmptyDocumentRecord(parseEventInfo(text, 3), text.substr(0, 40));
}

TEST(ParseEventInfo, toleratesWhiteSpaceAndStopsAtNul)
{
    // Text after the object is ignored only behind a NUL; "{} x" in the test above counts as
    // malformed. The NUL is added as std::string(1, '\0') because a "\0" literal would append
    // nothing.
    const std::string body = document(R"("CameraUUID":"c")");
    EXPECT_EQ(parseEventInfo(" \t\r\n" + body + "\n ", 0).cameraUuid, "c");
    EXPECT_EQ(parseEventInfo(body + std::string(1, '\0') + "garbage", 0).cameraUuid, "c");
}

TEST(ParseEventInfo, deeplyNestedMembersAreReadWithoutRecursion)
{
    // The deep value belongs to a member that no field is read from, yet the parser still has to
    // get past all 200000 levels without losing the rest of the record.
    const std::string deep = std::string(200'000, '[') + std::string(200'000, ']');
    const EventInfo event = parseEventInfo(document(R"("CameraUUID":"c","Deep":)" + deep), 0);
    EXPECT_EQ(event.cameraUuid, "c");
}

TEST(ParseEventInfo, hostileDetectionTypesAreMatchedSafely)
{
    // Both types are long because a matcher that backtracks or recurses per character could run
    // out of time or stack on them. The first still splits into a plate and the brand B. The
    // second ends in a slash with nothing after it, so it keeps its whole text as the type.
    const std::pair<std::string, std::string> cases[] = {
        {"LPR_" + std::string(100 * 1024, 'A') + "_B", "car"},
        {"LPR_" + std::string(10 * 1024, '_') + "/", "LPR_" + std::string(10 * 1024, '_') + "/"},
    };
    for (const auto& [type, expected]: cases)
    {
        const EventInfo event = parseEventInfo(
            document(R"("DeepLearningResults":[{"Detected":[{"Type":")" + type + R"("}]}])"), 0);
        // ASSERT stops the test here if the list is empty, since the next line reads its first
        // element.
        ASSERT_EQ(event.detectedObjects.size(), 1u);
        EXPECT_EQ(event.detectedObjects[0].type, expected);
    }
}

TEST(ParseEventInfo, missingAlertCategoryKeepsOnlyTheAlertType)
{
    // Without AlertCategory no object is selected, so nothing under Cat may leak into the record,
    // not even the indicators of the matching type.
    const EventInfo event = parseEventInfo(
        R"({"Identification":{"AlertType":"Tripwire"},"Cat":{"CameraUUID":"c","Accepted":true,
            "Tripwire":{"Indicators":[[1,2,3,4]]}}})", 0);
    EXPECT_EQ(event.alertType, "Tripwire");
    EXPECT_EQ(event.cameraUuid, "default");
    EXPECT_EQ(event.matchedRules, "None");
    EXPECT_FALSE(event.accepted);
    EXPECT_TRUE(event.detectedObjects.empty());
    EXPECT_EQ(event.indicators, PercentBox{});
    EXPECT_EQ(event.description, "\nAlertType: Tripwire\nMatchedRules: None\n");
}

TEST(ParseEventInfo, descriptionLeavesOutEmptyMatchedRules)
{
    const std::pair<std::string, std::string> cases[] = {
        {R"("MatchedRules":"")", "\nAlertType: Speed\n"},
        {R"("MatchedRules":"A\nB")", "\nAlertType: Speed\nMatchedRules: A\nB\n"},
        {R"("MatchedRules":7)", "\nAlertType: Speed\nMatchedRules: None\n"},
        {R"("MatchedRules":"x\u0000y")", "\nAlertType: Speed\nMatchedRules: x\n"},
    };
    for (const auto& [member, description]: cases)
        EXPECT_EQ(parseEventInfo(document(member), 0).description, description) << member;
}

TEST(ParseEventInfo, timestampIsAnInt64InMillisecondsTimes10000)
{
    // The edge lies at kMax / 10000 = 922337203685477: times 10000 it still fits, but one more
    // gives 9223372036854780000, above kMax = 9223372036854775807, and is saturated. A number that
    // does not fit int64_t before the multiplication gives 0 instead, as do fractions, exponents
    // and strings.
    constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
    constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
    const std::pair<std::string, int64_t> cases[] = {
        {"1", 10000}, {"0", 0}, {"-0", 0}, {"-1", -10000},
        {"1.0", 0}, {"1e3", 0}, {"\"1\"", 0}, {"true", 0}, {"null", 0},
        {"922337203685477", 9'223'372'036'854'770'000},
        {"-922337203685477", -9'223'372'036'854'770'000},
        // Beyond the 64-bit range once multiplied: saturated.
        {"922337203685478", kMax}, {"9223372036854775807", kMax},
        {"-922337203685478", kMin}, {"-9223372036854775808", kMin},
        // Not a signed 64-bit integer at all.
        {"9223372036854775808", 0}, {"18446744073709551615", 0}, {"123456789012345678901234", 0},
    };
    for (const auto& [value, expected]: cases)
        EXPECT_EQ(parseEventInfo(document(R"("Timestamp":)" + value), 0).timestamp, expected) << value;
}

TEST(ParseEventInfo, onlyTheLiteralTrueIsAccepted)
{
    // Strings and numbers are not converted to a bool. Where the name repeats, the first value
    // counts, so true followed by false is accepted and the reverse is not.
    const std::pair<std::string, bool> cases[] = {
        {R"("Accepted":true)", true}, {R"("Accepted":"true")", false}, {R"("Accepted":1)", false},
        {R"("Accepted":false)", false}, {R"("Accepted":null)", false}, {R"("Other":true)", false},
        {R"("Accepted":true,"Accepted":false)", true}, {R"("Accepted":false,"Accepted":true)", false},
    };
    for (const auto& [member, expected]: cases)
        EXPECT_EQ(parseEventInfo(document(member), 0).accepted, expected) << member;
}

TEST(ParseEventInfo, detectionsComeFromTheFirstResultOnly)
{
    // A wrong container type anywhere on the way gives an empty list, and a second result is never
    // read. Inside Detected the rule differs: each element yields an object, even 1 or null, which
    // then gets the type UnknownType.
    const std::pair<std::string, std::vector<std::string>> cases[] = {
        {R"("X":1)", {}},
        {R"("DeepLearningResults":[])", {}},
        {R"("DeepLearningResults":{"Detected":[{"Type":"a"}]})", {}},
        {R"("DeepLearningResults":[{"Other":[]}])", {}},
        {R"("DeepLearningResults":[{"Detected":{"Type":"a"}}])", {}},
        {R"("DeepLearningResults":[[{"Type":"a"}]])", {}},
        {R"("DeepLearningResults":[{"Detected":[]}])", {}},
        {R"("DeepLearningResults":[{"Detected":[{"Type":"a"},{"Type":"b"}]},{"Detected":[{"Type":"c"}]}])",
            {"a", "b"}},
        {R"("DeepLearningResults":[{"Detected":[1,"x",null,{}]}])",
            {"UnknownType", "UnknownType", "UnknownType", "UnknownType"}},
    };
    for (const auto& [member, types]: cases)
    {
        std::vector<std::string> actual;
        // The loop reads a member of a temporary record; binding the range to that member keeps
        // the whole record alive until the loop ends.
        for (const DetectedObject& object: parseEventInfo(document(member), 0).detectedObjects)
            actual.push_back(object.type);
        EXPECT_EQ(actual, types) << member;
    }
}

// One detection and the fields expected from it. The text is a single array element, parsed
// without the alert around it, and the box lists x1, y1, x2, y2. Attributes are compared as a
// whole map, so an unexpected extra one fails too.
struct DetectionCase
{
    std::string json;
    std::string type;
    float confidence;
    PercentBox box;
    std::map<std::string, std::string> attributes;
};

TEST(ParseDetectedObject, readsTypeScoreBoxAndNumberPlates)
{
    // Score has to be a 32-bit integer: 87.5 and 3000000000 both give 0, while -5 and -2147483648
    // are kept and not clamped to a percentage. Corners are read one by one, so the string "4"
    // makes only y2 zero. For plates, a|b|c gives the plate a|b and the brand c, and N/A is taken
    // as a brand despite its slash, but AB/12/Ford does not match and stays as the type.
    const DetectionCase cases[] = {
        {"5", "UnknownType", 0.0F, {}, {{"Score", "0%"}}},
        {R"({"Type":"person"})", "person", 0.0F, {}, {{"Score", "0%"}}},
        {R"({"Score":87})", "UnknownType", 87.0F / 100.0F, {}, {{"Score", "87%"}}},
        {R"({"Score":-5})", "UnknownType", -5.0F / 100.0F, {}, {{"Score", "-5%"}}},
        {R"({"Score":87.5})", "UnknownType", 0.0F, {}, {{"Score", "0%"}}},
        {R"({"Score":3000000000})", "UnknownType", 0.0F, {}, {{"Score", "0%"}}},
        {R"({"Score":-2147483648})", "UnknownType", -2147483648.0F / 100.0F, {}, {{"Score", "-2147483648%"}}},
        {R"({"x1":1,"y1":-2,"x2":2147483647,"y2":"4"})", "UnknownType", 0.0F, {1, -2, 2147483647, 0},
            {{"Score", "0%"}}},
        {R"({"Type":"LPR_AB12/N/A","Score":50})", "car", 0.5F, {},
            {{"Car brand", "N/A"}, {"Car plate", "AB12"}, {"Score", "50%"}}},
        {R"({"Type":"LPR_a|b|c"})", "car", 0.0F, {}, {{"Car brand", "c"}, {"Car plate", "a|b"}, {"Score", "0%"}}},
        {R"({"Type":"LPR_AB/12/Ford"})", "LPR_AB/12/Ford", 0.0F, {}, {{"Score", "0%"}}},
        {R"({"Type":"LPR_AB_Ford\u0000x"})", "car", 0.0F, {},
            {{"Car brand", "Ford"}, {"Car plate", "AB"}, {"Score", "0%"}}},
        {R"({"Type":5})", "UnknownType", 0.0F, {}, {{"Score", "0%"}}},
    };
    for (const DetectionCase& c: cases)
    {
        // The document owns the parsed values, so it has to outlive the call that reads them.
        const rapidjson::Document item = parseJsonDocument(c.json);
        const DetectedObject object = parseDetectedObject(item, kLprPattern, kLprType);
        EXPECT_EQ(object.type, c.type) << c.json;
        EXPECT_EQ(object.confidence, c.confidence) << c.json;
        EXPECT_EQ(object.box, c.box) << c.json;
        EXPECT_EQ(object.attributes, c.attributes) << c.json;
    }
}

TEST(ParseEventInfo, indicatorsComeFromTheFirstInnerArray)
{
    // The box is all or nothing: the first inner array needs four leading 32-bit integers, and a
    // single bad one, such as 4.5 or 2147483648, gives the empty box. This is stricter than the
    // corners of a detection, where only the bad corner becomes 0. A fifth number and further
    // arrays are ignored. The last row has valid indicators, but under a type other than Speed.
    const std::pair<std::string, PercentBox> cases[] = {
        {R"("Speed":{"Indicators":[[1,2,3,4,5]]})", {1, 2, 3, 4}},
        {R"("Speed":{"Indicators":[[1,2,3,4],[5,6,7,8]]})", {1, 2, 3, 4}},
        {R"("Speed":{"Indicators":[[-1,2147483647,-2147483648,0]]})", {-1, 2147483647, -2147483647 - 1, 0}},
        {R"("Speed":{"Indicators":[[1,2,3]]})", {}},
        {R"("Speed":{"Indicators":[]})", {}},
        {R"("Speed":{"Indicators":[1,2,3,4]})", {}},
        {R"("Speed":{"Indicators":[[1,2,3,4.5]]})", {}},
        {R"("Speed":{"Indicators":[[1,2,3,2147483648]]})", {}},
        {R"("Speed":{"Indicators":[["1",2,3,4]]})", {}},
        {R"("Speed":[[1,2,3,4]])", {}},
        {R"("Tripwire":{"Indicators":[[1,2,3,4]]})", {}},
    };
    for (const auto& [member, box]: cases)
        EXPECT_EQ(parseEventInfo(document(member), 0).indicators, box) << member;
}

TEST(ParseEventInfo, stringsEndAtNulAndTheFirstOfTwoNamesCounts)
{
    // The category is cut at its NUL to Cat, so the member Cat is read and not the one whose name
    // really contains the NUL. Taking the second Identification would select Other, and taking the
    // second CameraUUID would give "second".
    const EventInfo event = parseEventInfo(
        R"({"Identification":{"AlertCategory":"Cat\u0000x","AlertType":"Speed"},
            "Identification":{"AlertCategory":"Other"},
            "Cat":{"CameraUUID":"ab\u0000cd","CameraUUID":"second"},
            "Cat\u0000x":{"CameraUUID":"wrong"}})", 0);
    EXPECT_EQ(event.cameraUuid, "ab");
    EXPECT_EQ(event.alertType, "Speed");
}

// Every field but the fresh id.
void expectSameRecord(const EventInfo& a, const EventInfo& b)
{
    EXPECT_EQ(a.cameraUuid, b.cameraUuid);
    EXPECT_EQ(a.timestamp, b.timestamp);
    EXPECT_EQ(a.alertType, b.alertType);
    EXPECT_EQ(a.description, b.description);
    EXPECT_EQ(a.matchedRules, b.matchedRules);
    // In this helper ASSERT returns only from the helper, before the loop could index past the
    // shorter list; the caller goes on with its next text.
    ASSERT_EQ(a.detectedObjects.size(), b.detectedObjects.size());
    for (size_t i = 0; i < a.detectedObjects.size(); ++i)
    {
        EXPECT_EQ(a.detectedObjects[i].type, b.detectedObjects[i].type);
        EXPECT_EQ(a.detectedObjects[i].confidence, b.detectedObjects[i].confidence);
        EXPECT_EQ(a.detectedObjects[i].box, b.detectedObjects[i].box);
        EXPECT_EQ(a.detectedObjects[i].attributes, b.detectedObjects[i].attributes);
    }
    EXPECT_EQ(a.durationSec, b.durationSec);
    EXPECT_EQ(a.accepted, b.accepted);
    EXPECT_EQ(a.alertPath, b.alertPath);
    EXPECT_EQ(a.alertVideoPath, b.alertVideoPath);
    EXPECT_EQ(a.indicators, b.indicators);
}

// The reduced document that parseEventInfo reads gives the record that the
// whole document gives, also where the paths of the reader meet or a name
// repeats.
TEST(ParseAlertDocument, givesTheRecordOfTheWholeDocument)
{
    // Repeats Score and x1 with different values, mixes in elements that are not objects, gives
    // one Type as an array and adds a second result, so a reduced reader that keeps the wrong one
    // or loses an element shows up.
    const std::string detections = R"("DeepLearningResults":[{"Detected":[{"Type":"LPR_AB_Ford","Score":9,"Score":1,)"
        R"("x1":1,"y1":2,"x2":3,"y2":4,"x1":9},7,[1],{"Type":["x"]}]},{"Detected":[{"Type":"b"}]}])";
    const std::string texts[] = {
        document(R"("CameraUUID":"c","Timestamp":5,"MatchedRules":"R","Accepted":true,)" + detections
            + R"(,"Speed":{"Indicators":[[1,2,3,4,5],[6,7,8,9]],"Other":1})"),
        // The category is the identification object itself.
        R"({"Identification":{"AlertCategory":"Identification","AlertType":"Speed","CameraUUID":"c",)"
            R"("Speed":{"Indicators":[[1,2,3,4]]},)" + detections + "}}",
        // The type names a member that is also read for itself.
        R"({"Identification":{"AlertCategory":"Cat","AlertType":"DeepLearningResults"},)"
            R"("Cat":{"DeepLearningResults":{"Indicators":[[4,3,2,1]]}}})",
        R"({"Identification":{"AlertCategory":"Cat","AlertType":"DeepLearningResults"},"Cat":{)" + detections + "}}",
        R"({"Identification":{"AlertCategory":"Cat","AlertType":"CameraUUID"},)"
            R"("Cat":{"CameraUUID":{"Indicators":[[1,1,1,1]]}}})",
        R"({"Identification":{"AlertCategory":"Cat","AlertType":"Cat"},"Cat":{"Cat":{"Indicators":[[7,7,7,7]]}}})",
        // Names that repeat, at the root and inside.
        R"({"Cat":{"CameraUUID":"first"},"Identification":{"AlertType":"T","AlertType":"U","AlertCategory":"Cat"},)"
            R"("Identification":{"AlertCategory":"X"},"Cat":{"CameraUUID":"second"}})",
        R"({"Identification":{"AlertCategory":"Cat"},"Cat":5,"Cat":{"CameraUUID":"c"}})",
        R"({"Identification":"x","Identification":{"AlertCategory":"Cat"},"Cat":{"CameraUUID":"c"}})",
        R"({"Identification":{"AlertCategory":{"a":"Cat"},"AlertCategory":"Cat"},"Cat":{"CameraUUID":"c"}})",
        // Values of another type where a container is read.
        document(R"("DeepLearningResults":[5],"Speed":{"Indicators":[{"a":1}]})"),
        document(R"("DeepLearningResults":[{"Detected":"x"}],"Speed":{"Indicators":[[[1],2,3,4]]})"),
        // Nested values of skipped members, escapes and NULs.
        document(R"("Deep":[[{"CameraUUID":"no"}]],"CameraUUID":"a\u0000b\n","MatchedRules":"\u00e9\ud83d\ude00")"),
        "[1,2]", "\"text\"", "{}", "{\"Identification\":{}}", "", "{} x", "[",
        document(R"("CameraUUID":"c")") + std::string(1, '\0') + "garbage",
    };
    for (const std::string& text: texts)
    {
        SCOPED_TRACE(text.substr(0, 120));
        const rapidjson::Document whole = parseJsonDocument(text);
        // Both sides get the same duration, and the paths are passed empty because parseEventInfo
        // has none to fill in. Malformed texts take both ways as well, so failures have to agree
        // too.
        expectSameRecord(parseEventInfo(text, 4), buildEventInfo(whole, 4, "", ""));
    }
}

TEST(ParseEventInfo, readsAtMostTheDetectionCap)
{
    std::string items;
    // Makes 500 detections more than the cap, typed t0, t1 and so on, with a comma before each but
    // the first.
    for (size_t i = 0; i < kMaxDetections + 500; ++i)
        items += (i == 0 ? "" : ",") + std::string(R"({"Type":"t)") + std::to_string(i) + R"("})";
    const std::string text = document(R"("DeepLearningResults":[{"Detected":[)" + items + "]}]");
    const rapidjson::Document whole = parseJsonDocument(text);
    for (const EventInfo& event: {parseEventInfo(text, 0), buildEventInfo(whole, 0, "", "")})
    {
        // Numbering starts at 0, so the last one kept is kMaxDetections - 1: the surplus is cut
        // from the end and the order stays. Both ways of building the record must apply the cap.
        ASSERT_EQ(event.detectedObjects.size(), kMaxDetections);
        EXPECT_EQ(event.detectedObjects.front().type, "t0");
        EXPECT_EQ(event.detectedObjects.back().type, "t" + std::to_string(kMaxDetections - 1));
    }
}

TEST(BuildEventInfo, takesDurationAndPathsFromTheCallerAndDrawsFreshIds)
{
    // Both records are built from the same parsed document, so differing ids show that the id does
    // not depend on the content. The paths must come through unchanged, with their question marks.
    const rapidjson::Document parsed = parseJsonDocument(document(R"("CameraUUID":"c")"));
    const EventInfo first = buildEventInfo(parsed, 1024, "/alerts/7?", "/videos/7?x=1");
    const EventInfo second = buildEventInfo(parsed, 1024, "", "");
    EXPECT_EQ(first.cameraUuid, "c");
    EXPECT_EQ(first.durationSec, 1024);
    EXPECT_EQ(first.alertPath, "/alerts/7?");
    EXPECT_EQ(first.alertVideoPath, "/videos/7?x=1");
    EXPECT_NE(first.id, second.id);
}

} // namespace
} // namespace veltrona::storage
