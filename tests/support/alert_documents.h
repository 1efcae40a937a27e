// Alert documents as the analytics server sends them, for the tests of the
// two alert receivers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace veltrona::test {

// One alert: its camera (the id without braces), time, type and whether it
// was accepted. The rest is fixed: category "Tripwire", matched rules
// "rule-7", one detection "LPR_AB123CD_Toyota" (a Toyota with the plate
// AB123CD, score 87, box 10,20 to 60,80) and the region 5,10 to 55,90.
struct AlertDocument
{
    std::string camera;
    int64_t timestampMs = 1'700'000'000'000;
    std::string type = "Line Crossing";
    bool accepted = true;

    // The document as JSON text.
    std::string json() const;
};

// AlertDocument{camera, timestampMs, type, accepted}.json().
std::string alertDocument(const std::string& camera, int64_t timestampMs,
    const std::string& type = "Line Crossing", bool accepted = true);

// The JSON document (an object) with blanks before its closing brace, so
// that it has exactly size bytes (at least its own length).
std::string paddedTo(const std::string& document, size_t size);

} // namespace veltrona::test
