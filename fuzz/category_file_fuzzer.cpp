// Category files are written by users. Any content reads into one normalised
// name per line, and the device agent manifest made from those names is JSON
// that declares every name under its type id.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <set>
#include <string>

#include <rapidjson/document.h>

#include <veltrona/storage/type_catalog.h>

#include "fuzz_support.h"

namespace {

using namespace veltrona::storage;

// The names that the file should read into, split here independently.
std::set<std::string> expectedNames(const std::string& content)
{
    std::set<std::string> names;
    size_t start = 0;
    while (start < content.size())
    {
        size_t end = content.find('\n', start);
        if (end == std::string::npos)
            end = content.size();
        names.insert(normalizeName(content.substr(start, end - start)));
        start = end + 1;
    }
    return names;
}

std::string text(const rapidjson::Value& value)
{
    if (!value.IsString())
        __builtin_trap();
    return std::string(value.GetString(), value.GetStringLength());
}

// The manifest's types beyond the three fixed ones, in order: each kind,
// then each category.
void checkManifest(const std::string& manifest, const std::set<std::string>& kinds,
    const std::set<std::string>& categories)
{
    rapidjson::Document document;
    document.Parse(manifest.c_str(), manifest.size());
    if (document.HasParseError() || !document.IsObject() || document.MemberCount() != 2)
        __builtin_trap();
    if (!document.HasMember("eventTypes") || !document.HasMember("objectTypes") || !document["objectTypes"].IsArray())
        __builtin_trap();
    const auto& types = document["objectTypes"];
    if (types.Size() != 2 + kinds.size() + categories.size())
        __builtin_trap();

    rapidjson::SizeType index = 2;
    const auto check = [&](const std::string& name, const char* prefix, const char* base) {
        const auto& type = types[index++];
        if (text(type["id"]) != std::string(prefix) + "." + name
            || text(type["name"]) != std::string(name.c_str()) //< Up to the first zero byte.
            || text(type["base"]) != base)
        {
            __builtin_trap();
        }
    };
    for (const std::string& kind: kinds)
        check(kind, kEventTypePrefix, kEventObjectsTypeId);
    for (const std::string& category: categories)
        check(category, kObjectTypePrefix, kDetectedObjectsTypeId);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const veltrona::fuzz::CategoryFiles files;
    static const std::string path = files.path("fuzzed");

    const std::string content(reinterpret_cast<const char*>(data), size);
    {
        std::ofstream file(path, std::ios::binary | std::ios::trunc);
        file.write(content.data(), static_cast<std::streamsize>(content.size()));
        if (!file)
            std::abort();
    }

    const std::set<std::string> names = readCategoryFile(path);
    if (names != expectedNames(content))
        __builtin_trap();
    for (const std::string& name: names)
    {
        if (normalizeName(name) != name)
            __builtin_trap();
    }

    // The names as event kinds and as object categories; an empty set and a
    // null one declare nothing.
    const auto fileSet = std::make_shared<CategorySet>(names);
    if (size % 2 == 0)
        checkManifest(buildDeviceAgentManifest(fileSet, nullptr), names, {});
    else
        checkManifest(buildDeviceAgentManifest(std::make_shared<CategorySet>(), fileSet), {}, names);
    return 0;
}
