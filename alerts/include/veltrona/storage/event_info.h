// One alert of the analytics server as a record.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <nx/sdk/uuid.h>

namespace veltrona::storage {

// A box given by two corners, in percent of the frame; taken as the alert
// source sends it (not clamped, corners not ordered). All zeros: no box.
struct PercentBox
{
    int32_t x1 = 0;
    int32_t y1 = 0;
    int32_t x2 = 0;
    int32_t y2 = 0;

    bool operator==(const PercentBox&) const = default;
};

// One detection of an alert.
struct DetectedObject
{
    std::string type;
    float confidence = 0.0F; //< Score / 100.
    PercentBox box;
    // "Score" always; "Car brand" and "Car plate" after a number-plate match.
    std::map<std::string, std::string> attributes;
};

struct EventInfo
{
    nx::sdk::Uuid id;
    std::string cameraUuid;
    int64_t timestamp = 0; //< 100-nanosecond units.
    std::string alertType;
    std::string description;
    std::string matchedRules;
    std::vector<DetectedObject> detectedObjects;
    int32_t durationSec = 0;
    bool accepted = false;
    std::string alertPath;
    std::string alertVideoPath;
    PercentBox indicators;
};

// Roughly the heap and object bytes that a record takes: its strings, its
// detections with their attribute maps, and the record itself.
size_t approximateSize(const EventInfo& event);

} // namespace veltrona::storage
