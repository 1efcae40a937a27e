// Helpers shared by the fuzz targets: silent log lines, settings scripts,
// a sandbox of category files and a JSON check.
#pragma once

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <ostream>
#include <streambuf>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include <rapidjson/document.h>

#include <nx/kit/debug.h>
#include <nx/sdk/analytics/i_plugin.h>
#include <nx/sdk/i_plugin_diagnostic_event.h>

namespace veltrona::fuzz {

// Log lines of the code under test are thrown away: writing them to standard
// error would cost more than the code itself.
inline void silencePrinting()
{
    struct NullBuffer: std::streambuf
    {
        int overflow(int c) override { return traits_type::not_eof(c); }
        std::streamsize xsputn(const char*, std::streamsize n) override { return n; }
    };
    static NullBuffer buffer;
    static std::ostream stream(&buffer);
    nx::kit::debug::setPrintStream(&stream);
}

// Receives an Engine's diagnostic events; each must be an error captioned
// "Error" with a text.
class DiagnosticSink: public nx::sdk::analytics::IEngine::IHandler
{
public:
    void handlePluginDiagnosticEvent(nx::sdk::IPluginDiagnosticEvent* event) override
    {
        if (event == nullptr || event->level() != nx::sdk::IPluginDiagnosticEvent::Level::error
            || std::string_view(event->caption()) != "Error" || event->description() == nullptr)
        {
            __builtin_trap();
        }
        ++count;
    }

    int count = 0;
};

// A settings script: settings updates separated by lines "--", each line of
// an update "name=value" (the value runs to the line end). A name without a
// '.' gets the plugin's prefix, so that the mutations reach the real keys.
// Lines starting with '#' are left out. At most kMaxUpdates updates are taken.
inline std::vector<std::map<std::string, std::string>> readSettingsScript(
    const uint8_t* data, size_t size, const std::string& prefix)
{
    constexpr size_t kMaxUpdates = 4;
    std::vector<std::map<std::string, std::string>> updates(1);
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    size_t start = 0;
    while (start < text.size())
    {
        size_t end = text.find('\n', start);
        if (end == std::string_view::npos)
            end = text.size();
        const std::string_view line = text.substr(start, end - start);
        start = end + 1;
        if (!line.empty() && line[0] == '#')
            continue;
        if (line == "--")
        {
            if (updates.size() == kMaxUpdates)
                break;
            updates.emplace_back();
            continue;
        }
        const size_t equals = line.find('=');
        std::string name(line.substr(0, equals));
        const std::string value(equals == std::string_view::npos ? std::string_view() : line.substr(equals + 1));
        if (name.find('.') == std::string::npos)
            name = prefix + name;
        updates.back()[name] = value;
    }
    return updates;
}

// A private folder with a few category files. A fuzzed file path setting is
// mapped into it, so that no input reads a device or a large file of the
// machine.
class CategoryFiles
{
public:
    CategoryFiles()
    {
        // In memory where the machine allows: the files are rewritten often.
        std::string pattern = std::filesystem::is_directory("/dev/shm") ? "/dev/shm" : "/tmp";
        pattern += "/veltrona_fuzz_XXXXXX";
        if (mkdtemp(pattern.data()) == nullptr)
            std::abort();
        folder = pattern;
        write("events", "Intrusion\nLoitering \r\nintrusion\n");
        write("objects", "Car\r\nBus \ncar\nLPR\n");
        write("empty", "");
        write("blank", "   \n");
        write("long", std::string(300, 'x') + "\n" + std::string(2000, 'Y'));
    }

    ~CategoryFiles()
    {
        std::error_code ignored;
        std::filesystem::remove_all(folder, ignored);
    }

    CategoryFiles(const CategoryFiles&) = delete;
    CategoryFiles& operator=(const CategoryFiles&) = delete;

    // An empty text stays empty; any other becomes a path in the folder from
    // its letters, digits and '_' (at most 16 of them), possibly a file that
    // does not exist or the folder itself.
    std::string map(const std::string& value) const
    {
        if (value.empty())
            return value;
        std::string name;
        for (const char c: value)
        {
            if (name.size() < 16 && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_'))
                name.push_back(c);
        }
        return folder + "/" + name;
    }

    std::string path(const std::string& name) const { return folder + "/" + name; }

private:
    void write(const std::string& name, const std::string& content)
    {
        std::ofstream(path(name), std::ios::binary) << content;
    }

    std::string folder;
};

inline bool isJson(const std::string& text)
{
    rapidjson::Document document;
    document.Parse(text.c_str(), text.size());
    return !document.HasParseError();
}

// isJson, remembering the texts found good: the manifests of the settings
// fuzz targets come from a handful of category sets, and parsing the same
// large text on every input would take most of the time.
inline bool isKnownOrJson(const std::string& text)
{
    static std::unordered_set<std::string> good;
    if (good.count(text) != 0)
        return true;
    if (!isJson(text))
        return false;
    if (good.size() < 1000)
        good.insert(text);
    return true;
}

} // namespace veltrona::fuzz
