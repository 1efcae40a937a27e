#include "host_lines.h"

namespace veltrona::test {

rapidjson::Document parseJson(const std::string& text)
{
    rapidjson::Document document;
    document.Parse(text.c_str(), text.size());
    return document;
}

bool isOfType(const std::string& line, const std::string& type)
{
    // Quotes inside the line's strings are escaped: only the member matches.
    return line.find("\"type\":\"" + type + "\"") != std::string::npos;
}

Lines linesOfType(const Lines& lines, const std::string& type)
{
    Lines result;
    for (const std::string& line: lines)
    {
        if (isOfType(line, type))
            result.push_back(line);
    }
    return result;
}

size_t countOfType(const Lines& lines, const std::string& type)
{
    size_t count = 0;
    for (const std::string& line: lines)
        count += isOfType(line, type) ? 1 : 0;
    return count;
}

std::vector<rapidjson::Document> documentsOfType(const Lines& lines, const std::string& type)
{
    std::vector<rapidjson::Document> result;
    for (const std::string& line: lines)
    {
        if (isOfType(line, type))
            result.push_back(parseJson(line));
    }
    return result;
}

std::vector<std::string> diagnostics(const Lines& lines)
{
    std::vector<std::string> result;
    for (const std::string& line: lines)
    {
        if (!isOfType(line, "diagnosticEvent"))
            continue;
        const rapidjson::Document document = parseJson(line);
        if (document.IsObject() && document.HasMember("description") && document["description"].IsString())
            result.emplace_back(document["description"].GetString());
    }
    return result;
}

std::vector<std::string> diagnostics(const host::LineCollector& lines)
{
    return diagnostics(lines.lines());
}

bool hasObjectPacketAt(const Lines& lines, int64_t timestampUs)
{
    const std::string needle = "\"timestampUs\":" + std::to_string(timestampUs);
    for (const std::string& line: lines)
    {
        if (!isOfType(line, "objectPacket"))
            continue;
        const size_t at = line.find(needle);
        const size_t end = at + needle.size();
        if (at != std::string::npos && (end == line.size() || line[end] < '0' || line[end] > '9'))
            return true;
    }
    return false;
}

bool feedUntil(host::PluginHost& host, const std::string& camera, const host::LineCollector& lines,
    const LinesPredicate& done, Clock::time_point deadline, int framesPerStep)
{
    for (int round = 0; round < 100000 && Clock::now() < deadline; ++round)
    {
        if (framesPerStep > 0)
            host.pushFrames(camera, framesPerStep);
        if (lines.waitFor(done, std::chrono::milliseconds(20)))
            return true;
    }
    return lines.waitFor(done, std::chrono::milliseconds(0));
}

bool feedUntil(host::PluginHost& host, const std::vector<std::string>& cameras, const std::function<bool()>& done,
    Clock::time_point deadline, int framesPerStep)
{
    for (long round = 0; round < 100'000'000 && Clock::now() < deadline; ++round)
    {
        if (done())
            return true;
        for (const std::string& camera: cameras)
            host.pushFrames(camera, framesPerStep);
    }
    return done();
}

} // namespace veltrona::test
