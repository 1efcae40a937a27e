// The frame messages that framecast_plugin publishes, one per video packet:
// the camera id without braces, "#", the agent's packet counter in at least
// ten digits, "#", then the packet's bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace veltrona::test {

// The message of the packet `counter` (from 1) of the device.
std::string frameMessage(const std::string& deviceId, int64_t counter, const std::string& payload);

struct FrameHeader
{
    std::string deviceId;
    int64_t counter = 0;
    size_t payloadSize = 0;
};

// The parts before the payload; nothing when the body has no such form (no
// two "#", fewer than ten digits or another character between them).
std::optional<FrameHeader> frameHeader(const std::string& body);

// The counter of a frame message; -1 when the body has no such form.
int64_t frameCounter(const std::string& body);

} // namespace veltrona::test
