/*
 * Builds the JSON text of an alert from fixed pieces and four variable fields, and stretches such
 * a text to a wanted byte length.
 */
#include "alert_documents.h"

namespace veltrona::test {

std::string AlertDocument::json() const
{
    // The type goes in twice: as the AlertType value and as the key of the object that holds the
    // region.
    return R"({"Identification":{"AlertCategory":"Tripwire","AlertType":")" + type + R"("},)"
        R"("Tripwire":{"CameraUUID":")" + camera + R"(","Timestamp":)" + std::to_string(timestampMs)
        + R"(,"MatchedRules":"rule-7","Accepted":)" + (accepted ? "true" : "false")
        + R"(,"DeepLearningResults":[{"Detected":[)"
          R"({"Type":"LPR_AB123CD_Toyota","Score":87,"x1":10,"y1":20,"x2":60,"y2":80}]}],)"
          R"(")" + type + R"(":{"Indicators":[[5,10,55,90]]}}})";
}

std::string alertDocument(const std::string& camera, int64_t timestampMs, const std::string& type, bool accepted)
{
    return AlertDocument{camera, timestampMs, type, accepted}.json();
}

std::string paddedTo(const std::string& document, size_t size)
{
    if (size <= document.size())
        return document;
    // "{}" with size 5 becomes "{", three blanks and "}".
    return document.substr(0, document.size() - 1) + std::string(size - document.size(), ' ') + "}";
}

} // namespace veltrona::test
