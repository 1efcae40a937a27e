// Reading of alert documents into records. Nothing here fails on the content
// of a document: missing, mistyped or unparsable values take their defaults.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <rapidjson/document.h>

#include <veltrona/storage/event_info.h>

namespace veltrona::storage {

// The number-plate pattern (ECMAScript): "LPR_", plate, one of '/', '|', '_',
// brand. It is evaluated by matchNumberPlate(), which gives the same first
// match as an ECMAScript engine in linear time and constant stack.
inline constexpr char kLprPattern[] = "^LPR_([^\\/]+|N\\/A)[\\/|_]([^\\/]+|N\\/A)$";
// The type of a detection whose type matched the number-plate pattern.
inline constexpr char kLprType[] = "car";

struct NumberPlate
{
    std::string plate; //< Group 1.
    std::string brand; //< Group 2.
};

// The groups of kLprPattern matched against the whole of type, or nothing.
std::optional<NumberPlate> matchNumberPlate(std::string_view type);

// The largest alert document that either receiver reads. A real alert (the
// camera, its times, the matched rules and the detections of one frame) is a
// few kilobytes; 4 MiB leaves room for hundreds of detections and long
// number-plate texts, and bounds what one document may cost the server.
inline constexpr size_t kMaxAlertDocumentSize = 4 * 1024 * 1024;
// What the user is told, once per 300 s like every repeated report, when a
// larger document is dropped unread.
inline constexpr char kOversizedAlertReport[] = "Alert dropped: its document is larger than 4 MiB";

// The most detections one alert carries: the first kMaxDetections elements of
// "Detected" are read, the rest ignored. An analytics server reports the
// objects of one frame, a few dozen at most (detectors commonly stop at 100 to
// 300 per image); every element, whatever its JSON type, becomes a record of
// some 250 bytes, so without a cap a document of tiny elements ("0,") would
// cost over a hundred times its size.
inline constexpr size_t kMaxDetections = 1000;

// Parses text as JSON with RapidJSON's default grammar (text read up to its
// first NUL). Nesting depth costs heap, not stack. A text that does not parse
// gives a null document. The whole document is kept: a value costs 16 bytes
// or more, so a document of tiny values takes some twenty times its size.
rapidjson::Document parseJsonDocument(const std::string& text);

// Parses an alert document as parseJsonDocument does (the same grammar, text
// read up to its first NUL, a text that does not parse gives a null
// document), but keeps only what buildEventInfo reads: the first members
// along its paths, the first element of "DeepLearningResults" and of
// "Indicators", the first kMaxDetections detections with their six values,
// the first four corners; every other value is skipped as it is read, and a
// value found where a container is read but not descended into is kept
// empty. buildEventInfo gives the same record for the result as for the
// whole document. The text is read twice (once for "Identification", which
// names the parts to keep), with nesting kept on the heap at 8 bytes a level
// and one string at a time copied: reading costs a small multiple of the
// text's size whatever its shape.
rapidjson::Document parseAlertDocument(std::string_view text);

// buildEventInfo(parseAlertDocument(message), durationSec, "", "").
EventInfo parseEventInfo(std::string_view message, int32_t durationSec);

EventInfo buildEventInfo(
    const rapidjson::Value& document,
    int32_t durationSec,
    const std::string& alertPath,
    const std::string& alertVideoPath);

std::string getCameraUuid(const rapidjson::Value& document, const std::string& defaultValue);
// Milliseconds.
int64_t getTimestamp(const rapidjson::Value& document, int64_t defaultValue);
std::string getMatchedRules(const rapidjson::Value& document, const std::string& defaultValue);
std::string getAlertType(const rapidjson::Value& document, const std::string& defaultValue);
bool getAccepted(const rapidjson::Value& document, bool defaultValue);
// The "DeepLearningResults" value of the category object (of any JSON type),
// or nullptr. Points into document.
const rapidjson::Value* getDeepLearningResults(const rapidjson::Value& document);
PercentBox getIndicators(const rapidjson::Value& document);

// One element of "Detected". lprPattern must be kLprPattern (the only pattern
// the matcher knows); any other pattern matches nothing.
DetectedObject parseDetectedObject(
    const rapidjson::Value& item,
    const std::string& lprPattern,
    const std::string& lprType);

} // namespace veltrona::storage
