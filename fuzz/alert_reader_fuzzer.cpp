// Alert documents arrive from the network: any bytes must read into a record
// without a crash, the reduced document that parseEventInfo reads must give
// the record of the whole document, and the heap-nesting parser must agree
// with RapidJSON's default (recursive) parser wherever the latter is safe to
// run.
#include <cstddef>
#include <cstdint>
#include <string>

#include <rapidjson/document.h>

#include <veltrona/storage/alert_reader.h>
#include <veltrona/storage/metadata_packets.h>

namespace {

size_t nestingDepth(const std::string& text)
{
    size_t depth = 0;
    size_t deepest = 0;
    for (const char c: text)
    {
        if (c == '[' || c == '{')
            deepest = std::max(deepest, ++depth);
        else if ((c == ']' || c == '}') && depth > 0)
            --depth;
    }
    return deepest;
}

// Structural equality in member order (RapidJSON's operator== looks members
// up by name, so it finds documents with a repeated name unequal to
// themselves). Only called on shallow documents.
bool same(const rapidjson::Value& a, const rapidjson::Value& b)
{
    if (a.GetType() != b.GetType())
        return false;
    switch (a.GetType())
    {
        case rapidjson::kObjectType:
        {
            if (a.MemberCount() != b.MemberCount())
                return false;
            for (auto i = a.MemberBegin(), j = b.MemberBegin(); i != a.MemberEnd(); ++i, ++j)
            {
                if (!same(i->name, j->name) || !same(i->value, j->value))
                    return false;
            }
            return true;
        }
        case rapidjson::kArrayType:
        {
            if (a.Size() != b.Size())
                return false;
            for (rapidjson::SizeType i = 0; i < a.Size(); ++i)
            {
                if (!same(a[i], b[i]))
                    return false;
            }
            return true;
        }
        case rapidjson::kStringType:
            return std::string(a.GetString(), a.GetStringLength())
                == std::string(b.GetString(), b.GetStringLength());
        case rapidjson::kNumberType:
            return a.IsInt64() == b.IsInt64() && a.IsUint64() == b.IsUint64() && a.IsDouble() == b.IsDouble()
                && (a.IsInt64() ? a.GetInt64() == b.GetInt64()
                    : a.IsUint64() ? a.GetUint64() == b.GetUint64()
                    : a.GetDouble() == b.GetDouble());
        default:
            return true;
    }
}

bool sameRecord(const veltrona::storage::EventInfo& a, const veltrona::storage::EventInfo& b)
{
    if (a.cameraUuid != b.cameraUuid || a.timestamp != b.timestamp || a.alertType != b.alertType
        || a.description != b.description || a.matchedRules != b.matchedRules || a.durationSec != b.durationSec
        || a.accepted != b.accepted || a.alertPath != b.alertPath || a.alertVideoPath != b.alertVideoPath
        || !(a.indicators == b.indicators) || a.detectedObjects.size() != b.detectedObjects.size())
    {
        return false;
    }
    for (size_t i = 0; i < a.detectedObjects.size(); ++i)
    {
        const auto& x = a.detectedObjects[i];
        const auto& y = b.detectedObjects[i];
        if (x.type != y.type || !(x.box == y.box) || x.attributes != y.attributes
            || !(x.confidence == y.confidence || (x.confidence != x.confidence && y.confidence != y.confidence)))
        {
            return false;
        }
    }
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    using namespace veltrona::storage;
    const std::string text(reinterpret_cast<const char*>(data), size);

    const EventInfo event = parseEventInfo(text, 5);
    buildMetadataPackets(event, true, true);
    for (const DetectedObject& object: event.detectedObjects)
    {
        if (object.attributes.count("Car plate") != 0 && object.type != kLprType)
            __builtin_trap();
    }

    const rapidjson::Document whole = parseJsonDocument(text);
    if (!sameRecord(event, buildEventInfo(whole, 5, "", "")))
        __builtin_trap();

    if (nestingDepth(text) < 64)
    {
        rapidjson::Document recursive;
        recursive.Parse(text.c_str());
        const rapidjson::Document iterative = parseJsonDocument(text);
        if (recursive.HasParseError() ? !iterative.IsNull() : !same(iterative, recursive))
            __builtin_trap();
    }
    return 0;
}
