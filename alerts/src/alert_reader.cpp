#include <veltrona/storage/alert_reader.h>

#include <limits>

#include <nx/sdk/uuid.h>

namespace veltrona::storage {

namespace {

// The first member called name of value when value is an object, else null.
const rapidjson::Value* findMember(const rapidjson::Value& value, const std::string& name)
{
    if (!value.IsObject())
        return nullptr;
    const rapidjson::Value key(
        rapidjson::StringRef(name.data(), static_cast<rapidjson::SizeType>(name.size())));
    const auto it = value.FindMember(key);
    return it == value.MemberEnd() ? nullptr : &it->value;
}

// A string value up to its first NUL.
std::optional<std::string> stringValue(const rapidjson::Value* value)
{
    if (value == nullptr || !value->IsString())
        return std::nullopt;
    return std::string(value->GetString());
}

const rapidjson::Value* identification(const rapidjson::Value& document)
{
    const rapidjson::Value* result = findMember(document, "Identification");
    return result != nullptr && result->IsObject() ? result : nullptr;
}

// The root member named by "Identification"."AlertCategory", when an object.
const rapidjson::Value* categoryObject(const rapidjson::Value& document)
{
    const rapidjson::Value* ident = identification(document);
    if (ident == nullptr)
        return nullptr;
    const std::optional<std::string> category = stringValue(findMember(*ident, "AlertCategory"));
    if (!category)
        return nullptr;
    const rapidjson::Value* result = findMember(document, *category);
    return result != nullptr && result->IsObject() ? result : nullptr;
}

const rapidjson::Value* categoryMember(const rapidjson::Value& document, const std::string& name)
{
    const rapidjson::Value* category = categoryObject(document);
    return category == nullptr ? nullptr : findMember(*category, name);
}

int32_t intMember(const rapidjson::Value& object, const std::string& name)
{
    const rapidjson::Value* value = findMember(object, name);
    return value != nullptr && value->IsInt() ? value->GetInt() : 0;
}

// Milliseconds to 100-nanosecond units; saturates where the product leaves
// the 64-bit range (tens of thousands of years from the epoch).
int64_t millisecondsTo100ns(int64_t milliseconds)
{
    int64_t result = 0;
    if (__builtin_mul_overflow(milliseconds, int64_t{10000}, &result))
    {
        return milliseconds < 0
            ? std::numeric_limits<int64_t>::min()
            : std::numeric_limits<int64_t>::max();
    }
    return result;
}

} // namespace

rapidjson::Document parseJsonDocument(const std::string& text)
{
    // The iterative parser accepts exactly what the default one does, but
    // keeps its nesting on the heap: a deeply nested document from the
    // network cannot exhaust the thread's stack.
    rapidjson::Document document;
    document.Parse<rapidjson::kParseIterativeFlag>(text.c_str());
    if (document.HasParseError())
        document.SetNull();
    return document;
}

std::string getCameraUuid(const rapidjson::Value& document, const std::string& defaultValue)
{
    return stringValue(categoryMember(document, "CameraUUID")).value_or(defaultValue);
}

int64_t getTimestamp(const rapidjson::Value& document, int64_t defaultValue)
{
    const rapidjson::Value* value = categoryMember(document, "Timestamp");
    return value != nullptr && value->IsInt64() ? value->GetInt64() : defaultValue;
}

std::string getMatchedRules(const rapidjson::Value& document, const std::string& defaultValue)
{
    return stringValue(categoryMember(document, "MatchedRules")).value_or(defaultValue);
}

std::string getAlertType(const rapidjson::Value& document, const std::string& defaultValue)
{
    const rapidjson::Value* ident = identification(document);
    if (ident == nullptr)
        return defaultValue;
    return stringValue(findMember(*ident, "AlertType")).value_or(defaultValue);
}

bool getAccepted(const rapidjson::Value& document, bool defaultValue)
{
    const rapidjson::Value* value = categoryMember(document, "Accepted");
    if (value == nullptr)
        return defaultValue;
    return value->IsTrue();
}

const rapidjson::Value* getDeepLearningResults(const rapidjson::Value& document)
{
    return categoryMember(document, "DeepLearningResults");
}

PercentBox getIndicators(const rapidjson::Value& document)
{
    const rapidjson::Value* ident = identification(document);
    if (ident == nullptr)
        return {};
    const std::optional<std::string> type = stringValue(findMember(*ident, "AlertType"));
    if (!type || !stringValue(findMember(*ident, "AlertCategory")))
        return {};
    const rapidjson::Value* category = categoryObject(document);
    if (category == nullptr)
        return {};
    const rapidjson::Value* region = findMember(*category, *type);
    if (region == nullptr || !region->IsObject())
        return {};
    const rapidjson::Value* indicators = findMember(*region, "Indicators");
    if (indicators == nullptr || !indicators->IsArray() || indicators->Empty())
        return {};
    const rapidjson::Value& corners = (*indicators)[0];
    if (!corners.IsArray() || corners.Size() < 4)
        return {};
    for (rapidjson::SizeType i = 0; i < 4; ++i)
    {
        if (!corners[i].IsInt())
            return {};
    }
    return PercentBox{corners[0].GetInt(), corners[1].GetInt(), corners[2].GetInt(), corners[3].GetInt()};
}

DetectedObject parseDetectedObject(
    const rapidjson::Value& item,
    const std::string& lprPattern,
    const std::string& lprType)
{
    DetectedObject result;
    result.type = stringValue(findMember(item, "Type")).value_or("UnknownType");

    if (lprPattern == kLprPattern)
    {
        if (std::optional<NumberPlate> plate = matchNumberPlate(result.type))
        {
            result.attributes["Car brand"] = std::move(plate->brand);
            result.attributes["Car plate"] = std::move(plate->plate);
            result.type = lprType;
        }
    }

    const int32_t score = intMember(item, "Score");
    result.attributes["Score"] = std::to_string(score) + "%";
    result.confidence = static_cast<float>(score) / 100.0F;

    result.box = PercentBox{
        intMember(item, "x1"), intMember(item, "y1"), intMember(item, "x2"), intMember(item, "y2")};
    return result;
}

EventInfo buildEventInfo(
    const rapidjson::Value& document,
    int32_t durationSec,
    const std::string& alertPath,
    const std::string& alertVideoPath)
{
    EventInfo event;
    event.cameraUuid = getCameraUuid(document, "default");
    const int64_t milliseconds = getTimestamp(document, 0);
    event.matchedRules = getMatchedRules(document, "None");
    event.alertType = getAlertType(document, "");

    event.description = "\nAlertType: " + event.alertType + "\n";
    if (!event.matchedRules.empty())
        event.description += "MatchedRules: " + event.matchedRules + "\n";

    const rapidjson::Value* results = getDeepLearningResults(document);
    if (results != nullptr && results->IsArray() && !results->Empty())
    {
        const rapidjson::Value* detected = findMember((*results)[0], "Detected");
        if (detected != nullptr && detected->IsArray())
        {
            event.detectedObjects.reserve(detected->Size());
            for (const rapidjson::Value& item: detected->GetArray())
                event.detectedObjects.push_back(parseDetectedObject(item, kLprPattern, kLprType));
        }
    }

    event.accepted = getAccepted(document, false);
    event.indicators = getIndicators(document);

    event.id = nx::sdk::UuidHelper::randomUuid();
    event.timestamp = millisecondsTo100ns(milliseconds);
    event.durationSec = durationSec;
    event.alertPath = alertPath;
    event.alertVideoPath = alertVideoPath;
    return event;
}

EventInfo parseEventInfo(const std::string& message, int32_t durationSec)
{
    const rapidjson::Document document = parseJsonDocument(message);
    return buildEventInfo(document, durationSec, "", "");
}

} // namespace veltrona::storage
