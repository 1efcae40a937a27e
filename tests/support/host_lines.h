// Reading the JSON lines that the plugin host writes for what a plugin hands
// to the server (metadata packets, diagnostic events), and feeding a camera
// until the lines show what a test waits for.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include <veltrona/host/plugin_host.h>

#include "waiting.h"

namespace veltrona::test {

using Lines = std::vector<std::string>;
using LinesPredicate = std::function<bool(const Lines&)>;

// The text parsed; HasParseError() tells whether it was JSON.
rapidjson::Document parseJson(const std::string& text);

// The line parsed; a line that is no JSON fails the test.
inline rapidjson::Document parseLine(const std::string& line)
{
    rapidjson::Document document = parseJson(line);
    EXPECT_FALSE(document.HasParseError()) << line;
    return document;
}

// Whether the line is of the type: "objectPacket", "eventPacket" or
// "diagnosticEvent".
bool isOfType(const std::string& line, const std::string& type);
Lines linesOfType(const Lines& lines, const std::string& type);
size_t countOfType(const Lines& lines, const std::string& type);
// The lines of the type, parsed.
std::vector<rapidjson::Document> documentsOfType(const Lines& lines, const std::string& type);

// The descriptions of the diagnostic events among the lines, in order.
std::vector<std::string> diagnostics(const Lines& lines);
std::vector<std::string> diagnostics(const host::LineCollector& lines);

// Whether an object packet with the timestamp (microseconds) is among the
// lines.
bool hasObjectPacketAt(const Lines& lines, int64_t timestampUs);

// Feeds the camera `framesPerStep` frames at a time (none: another thread
// feeds it) and looks at the lines between the steps, until `done` holds
// over them or the deadline passes; returns whether it held.
bool feedUntil(host::PluginHost& host, const std::string& camera, const host::LineCollector& lines,
    const LinesPredicate& done, Clock::time_point deadline, int framesPerStep = 10);

// Feeds each of the cameras `framesPerStep` frames a step, without a pause
// between the steps, until `done` holds or the deadline passes; returns
// whether it held. For tests that count what the plugin shows themselves
// (a sink of their own) and need many frames.
bool feedUntil(host::PluginHost& host, const std::vector<std::string>& cameras, const std::function<bool()>& done,
    Clock::time_point deadline, int framesPerStep = 100);

// Every diagnostic event among the lines must be an error with the caption
// "Error".
inline void expectErrorEvents(const host::LineCollector& lines)
{
    for (const std::string& line: lines.lines())
    {
        if (!isOfType(line, "diagnosticEvent"))
            continue;
        const rapidjson::Document document = parseJson(line);
        ASSERT_TRUE(document.IsObject()) << line;
        EXPECT_STREQ(document["level"].GetString(), "error") << line;
        EXPECT_STREQ(document["caption"].GetString(), "Error") << line;
    }
}

} // namespace veltrona::test
