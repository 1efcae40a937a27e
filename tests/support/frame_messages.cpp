#include "frame_messages.h"

#include <cstdio>

namespace veltrona::test {

std::string frameMessage(const std::string& deviceId, int64_t counter, const std::string& payload)
{
    char digits[24];
    std::snprintf(digits, sizeof digits, "%010lld", static_cast<long long>(counter));
    return deviceId + "#" + digits + "#" + payload;
}

std::optional<FrameHeader> frameHeader(const std::string& body)
{
    const size_t first = body.find('#');
    const size_t second = first == std::string::npos ? first : body.find('#', first + 1);
    if (second == std::string::npos || second - first - 1 < 10 || second - first - 1 > 18)
        return std::nullopt;
    FrameHeader header;
    for (size_t i = first + 1; i < second; ++i)
    {
        if (body[i] < '0' || body[i] > '9')
            return std::nullopt;
        header.counter = header.counter * 10 + (body[i] - '0');
    }
    header.deviceId = body.substr(0, first);
    header.payloadSize = body.size() - second - 1;
    return header;
}

int64_t frameCounter(const std::string& body)
{
    const auto header = frameHeader(body);
    return header ? header->counter : -1;
}

} // namespace veltrona::test
