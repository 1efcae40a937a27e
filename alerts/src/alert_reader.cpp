#include <veltrona/storage/alert_reader.h>

#include <algorithm>
#include <deque>
#include <limits>
#include <vector>

#include <rapidjson/memorystream.h>
#include <rapidjson/reader.h>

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

// The iterative parser accepts exactly what the default one does, but keeps
// its nesting on the heap: a deeply nested document from the network cannot
// exhaust the thread's stack.
constexpr unsigned kParseFlags = rapidjson::kParseIterativeFlag;

// A string value as GetString() gives it: up to its first NUL.
std::string upToNul(const char* text, rapidjson::SizeType length)
{
    return std::string(text, static_cast<size_t>(std::find(text, text + length, '\0') - text));
}

// Pass one over an alert document: the first "Identification" member of the
// root object and, when that is an object, its first "AlertCategory" and
// "AlertType" members when they are strings. Also validates the text.
class IdentificationReader: public rapidjson::BaseReaderHandler<rapidjson::UTF8<>, IdentificationReader>
{
public:
    std::optional<std::string> category;
    std::optional<std::string> type;

    bool Default() { return value(nullptr, 0); }
    bool String(const char* text, rapidjson::SizeType length, bool) { return value(text, length); }

    bool StartObject() { return open(true); }
    bool StartArray() { return open(false); }
    bool EndObject(rapidjson::SizeType) { return close(); }
    bool EndArray(rapidjson::SizeType) { return close(); }

    bool Key(const char* text, rapidjson::SizeType length, bool)
    {
        const std::string_view name(text, length);
        if (m_depth == 1)
        {
            m_identificationNext = !m_identificationSeen && name == "Identification";
            m_identificationSeen = m_identificationSeen || m_identificationNext;
        }
        else if (m_inIdentification && m_depth == 2)
        {
            m_wanted = nullptr;
            if (name == "AlertCategory" && !m_categorySeen)
            {
                m_categorySeen = true;
                m_wanted = &category;
            }
            else if (name == "AlertType" && !m_typeSeen)
            {
                m_typeSeen = true;
                m_wanted = &type;
            }
        }
        return true;
    }

private:
    bool value(const char* text, rapidjson::SizeType length)
    {
        if (m_depth == 1)
            m_identificationNext = false;
        if (m_inIdentification && m_depth == 2 && m_wanted != nullptr)
        {
            if (text != nullptr)
                *m_wanted = upToNul(text, length);
            m_wanted = nullptr;
        }
        return true;
    }

    bool open(bool object)
    {
        if (m_depth == 1 && m_identificationNext)
            m_inIdentification = object;
        m_identificationNext = false;
        if (m_inIdentification && m_depth == 2)
            m_wanted = nullptr;
        ++m_depth;
        return true;
    }

    bool close()
    {
        --m_depth;
        if (m_depth == 1)
            m_inIdentification = false;
        return true;
    }

    size_t m_depth = 0;
    bool m_identificationSeen = false;
    bool m_identificationNext = false;
    bool m_inIdentification = false;
    bool m_categorySeen = false;
    bool m_typeSeen = false;
    std::optional<std::string>* m_wanted = nullptr;
};

// What buildEventInfo reads of a value: of an object the listed members (the
// first of each name), of an array its first `elements` elements, each read
// as `element`. A value of another type is kept as it is when it is a scalar,
// and kept empty when it is a container.
struct Keep
{
    struct Member
    {
        std::string_view name;
        Keep* node = nullptr;
    };

    // A handful at most: a linear search is the quickest.
    std::vector<Member> members;
    Keep* element = nullptr;
    size_t elements = 0;

    // The index of the member of that name, or -1.
    int find(std::string_view name) const
    {
        for (size_t i = 0; i < members.size(); ++i)
        {
            if (members[i].name == name)
                return static_cast<int>(i);
        }
        return -1;
    }
};

// The nodes of one pattern and the names it holds that are no literals.
class Pattern
{
public:
    Pattern() { m_nodes.emplace_back(); }

    Keep& root() { return m_nodes.front(); }

    // The member of that name, added when missing. The name must live as
    // long as the pattern: a literal, or a text from own().
    Keep& member(Keep& node, std::string_view name)
    {
        const int found = node.find(name);
        if (found >= 0)
            return *node.members[size_t(found)].node;
        m_nodes.emplace_back();
        node.members.push_back({name, &m_nodes.back()});
        return m_nodes.back();
    }

    Keep& items(Keep& node, size_t count)
    {
        if (node.element == nullptr)
        {
            m_nodes.emplace_back();
            node.element = &m_nodes.back();
        }
        node.elements = std::max(node.elements, count);
        return *node.element;
    }

    std::string_view own(std::string name)
    {
        m_names.push_back(std::move(name));
        return m_names.back();
    }

private:
    // Deques: nodes and names keep their addresses as more are added.
    std::deque<Keep> m_nodes;
    std::deque<std::string> m_names;
};

// What buildEventInfo reads of "Identification".
void addIdentification(Pattern& pattern)
{
    Keep& identification = pattern.member(pattern.root(), "Identification");
    pattern.member(identification, "AlertCategory");
    pattern.member(identification, "AlertType");
}

// What it reads through the category object that "Identification" names.
// The paths may meet (a category named "Identification", a type named like a
// member of the category object): a node then keeps what every path through
// it needs.
void addCategory(Pattern& pattern, const std::string& category, const std::optional<std::string>& type)
{
    Keep& categoryObject = pattern.member(pattern.root(), pattern.own(category));
    for (const char* name: {"CameraUUID", "Timestamp", "MatchedRules", "Accepted"})
        pattern.member(categoryObject, name);
    Keep& results = pattern.member(categoryObject, "DeepLearningResults");
    Keep& detection = pattern.items(pattern.member(pattern.items(results, 1), "Detected"), kMaxDetections);
    for (const char* name: {"Type", "Score", "x1", "y1", "x2", "y2"})
        pattern.member(detection, name);
    if (type)
    {
        Keep& region = pattern.member(categoryObject, pattern.own(*type));
        pattern.items(pattern.items(pattern.member(region, "Indicators"), 1), 4);
    }
}

// Forwards to the document only the events of the values that the pattern
// keeps; a skipped container is passed over by counting its depth.
//
// With `learn`, the pattern starts with "Identification" alone and grows by
// the category's paths once that member has been read. That takes one pass,
// but only works when "Identification" is the first member of the root
// object (nothing before it can be the category object) and names a category
// other than itself; otherwise the pruner stops the parse and needsTwoPasses()
// tells so.
class Pruner: public rapidjson::BaseReaderHandler<rapidjson::UTF8<>, Pruner>
{
public:
    Pruner(rapidjson::Document& out, Pattern& pattern, bool learn):
        m_out(out), m_pattern(pattern), m_learning(learn)
    {
        m_frames.reserve(16);
        if (m_learning)
        {
            addIdentification(m_pattern);
            Keep& identification = m_pattern.member(m_pattern.root(), "Identification");
            m_identification = &identification;
            m_alertCategory = &m_pattern.member(identification, "AlertCategory");
        }
    }

    bool needsTwoPasses() const { return m_twoPasses; }

    bool Null() { return scalar([&] { m_out.Null(); }); }
    bool Bool(bool b) { return scalar([&] { m_out.Bool(b); }); }
    bool Int(int i) { return scalar([&] { m_out.Int(i); }); }
    bool Uint(unsigned u) { return scalar([&] { m_out.Uint(u); }); }
    bool Int64(int64_t i) { return scalar([&] { m_out.Int64(i); }); }
    bool Uint64(uint64_t u) { return scalar([&] { m_out.Uint64(u); }); }
    bool Double(double d) { return scalar([&] { m_out.Double(d); }); }
    bool String(const char* text, rapidjson::SizeType length, bool)
    {
        if (m_learning && m_skipDepth == 0 && m_frames.size() == 2 && m_frames.back().node == m_identification
            && m_frames.back().pending != nullptr)
        {
            (m_frames.back().pending == m_alertCategory ? m_category : m_type) = upToNul(text, length);
        }
        return scalar([&] { m_out.String(text, length, /*copy*/ true); });
    }

    bool StartObject() { return open(true); }
    bool StartArray() { return open(false); }
    bool EndObject(rapidjson::SizeType) { return close(); }
    bool EndArray(rapidjson::SizeType) { return close(); }

    bool Key(const char* text, rapidjson::SizeType length, bool)
    {
        if (m_skipDepth > 0)
            return true;
        Frame& frame = m_frames.back();
        frame.pending = nullptr;
        const std::string_view name(text, length);
        if (m_learning && m_frames.size() == 1 && frame.index++ == 0 && name != "Identification")
            return stop();
        const int found = frame.node->find(name);
        if (found < 0)
            return true;
        // The first member of a name counts; later ones are skipped.
        const uint64_t bit = uint64_t{1} << found;
        if ((frame.seen & bit) != 0)
            return true;
        frame.seen |= bit;
        m_out.Key(text, length, /*copy*/ true);
        frame.pending = frame.node->members[size_t(found)].node;
        return true;
    }

private:
    struct Frame
    {
        const Keep* node = nullptr;
        bool object = false;
        rapidjson::SizeType kept = 0;
        size_t index = 0;
        const Keep* pending = nullptr;
        // The members read so far, by their index in the node (a node has
        // a dozen at most).
        uint64_t seen = 0;
    };

    bool stop()
    {
        m_twoPasses = true;
        return false;
    }

    // The pattern of the value that begins here, or nullptr when it is
    // skipped.
    const Keep* place()
    {
        if (m_frames.empty())
            return &m_pattern.root();
        Frame& frame = m_frames.back();
        if (frame.object)
        {
            const Keep* node = frame.pending;
            frame.pending = nullptr;
            return node;
        }
        const size_t index = frame.index++;
        return index < frame.node->elements ? frame.node->element : nullptr;
    }

    void kept()
    {
        if (!m_frames.empty())
            ++m_frames.back().kept;
    }

    // The first "Identification" has been read: the category's paths join
    // the pattern.
    bool learned()
    {
        m_learning = false;
        if (!m_category)
            return true;
        if (*m_category == "Identification")
            return stop();
        addCategory(m_pattern, *m_category, m_type);
        return true;
    }

    template<typename Forward>
    bool scalar(Forward forward)
    {
        if (m_skipDepth > 0)
            return true;
        const Keep* node = place();
        if (node == nullptr)
            return true;
        forward();
        kept();
        if (m_learning && node == m_identification)
            return learned();
        return true;
    }

    bool open(bool object)
    {
        if (m_skipDepth > 0)
        {
            ++m_skipDepth;
            return true;
        }
        const Keep* node = place();
        if (node == nullptr)
        {
            m_skipDepth = 1;
            return true;
        }
        if (object)
            m_out.StartObject();
        else
            m_out.StartArray();
        m_frames.push_back(Frame{node, object, 0, 0, nullptr, 0});
        return true;
    }

    bool close()
    {
        if (m_skipDepth > 0)
        {
            --m_skipDepth;
            return true;
        }
        const Frame frame = std::move(m_frames.back());
        m_frames.pop_back();
        if (frame.object)
            m_out.EndObject(frame.kept);
        else
            m_out.EndArray(frame.kept);
        kept();
        if (m_learning && frame.node == m_identification && m_frames.size() == 1)
            return learned();
        return true;
    }

    rapidjson::Document& m_out;
    Pattern& m_pattern;
    bool m_learning = false;
    bool m_twoPasses = false;
    const Keep* m_identification = nullptr;
    const Keep* m_alertCategory = nullptr;
    std::optional<std::string> m_category;
    std::optional<std::string> m_type;
    std::vector<Frame> m_frames;
    size_t m_skipDepth = 0;
};

// Parses text into document through a pruner of the pattern; false when the
// text does not parse or the pruner stopped.
bool prune(std::string_view text, rapidjson::Document& document, Pattern& pattern, bool learn, bool& needsTwoPasses)
{
    bool parsed = false;
    const auto generate =
        [&](rapidjson::Document& handler)
        {
            // MemoryStream reads a NUL (and the end) as the end of the text,
            // like the parsing of a C string.
            rapidjson::MemoryStream stream(text.data(), text.size());
            rapidjson::Reader reader;
            Pruner pruner(handler, pattern, learn);
            parsed = !reader.Parse<kParseFlags>(stream, pruner).IsError();
            needsTwoPasses = pruner.needsTwoPasses();
            return parsed;
        };
    document.Populate(generate);
    return parsed;
}

} // namespace

rapidjson::Document parseAlertDocument(std::string_view text)
{
    // Most documents begin with "Identification": one pass.
    {
        rapidjson::Document document;
        Pattern pattern;
        bool twoPasses = false;
        if (prune(text, document, pattern, /*learn*/ true, twoPasses) || !twoPasses)
            return document;  //< Read, or not JSON (then null).
    }

    IdentificationReader identification;
    {
        rapidjson::MemoryStream stream(text.data(), text.size());
        rapidjson::Reader reader;
        if (reader.Parse<kParseFlags>(stream, identification).IsError())
            return rapidjson::Document();
    }
    Pattern pattern;
    addIdentification(pattern);
    if (identification.category)
        addCategory(pattern, *identification.category, identification.type);
    rapidjson::Document document;
    bool unused = false;
    prune(text, document, pattern, /*learn*/ false, unused);
    return document;
}

rapidjson::Document parseJsonDocument(const std::string& text)
{
    rapidjson::Document document;
    document.Parse<kParseFlags>(text.c_str());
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

    // Put together in place: the texts may be megabytes long.
    constexpr std::string_view kTypeLine = "\nAlertType: ";
    constexpr std::string_view kRulesLine = "MatchedRules: ";
    event.description.reserve(kTypeLine.size() + event.alertType.size() + 1
        + (event.matchedRules.empty() ? 0 : kRulesLine.size() + event.matchedRules.size() + 1));
    event.description.append(kTypeLine).append(event.alertType).append("\n");
    if (!event.matchedRules.empty())
        event.description.append(kRulesLine).append(event.matchedRules).append("\n");

    const rapidjson::Value* results = getDeepLearningResults(document);
    if (results != nullptr && results->IsArray() && !results->Empty())
    {
        const rapidjson::Value* detected = findMember((*results)[0], "Detected");
        if (detected != nullptr && detected->IsArray())
        {
            const size_t count = std::min<size_t>(detected->Size(), kMaxDetections);
            event.detectedObjects.reserve(count);
            for (rapidjson::SizeType i = 0; i < count; ++i)
                event.detectedObjects.push_back(parseDetectedObject((*detected)[i], kLprPattern, kLprType));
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

EventInfo parseEventInfo(std::string_view message, int32_t durationSec)
{
    const rapidjson::Document document = parseAlertDocument(message);
    return buildEventInfo(document, durationSec, "", "");
}

} // namespace veltrona::storage
