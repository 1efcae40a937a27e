#include <benchmark/benchmark.h>

#include <veltrona/storage/alert_reader.h>
#include <veltrona/storage/drop_reports.h>
#include <veltrona/storage/event_storage.h>
#include <veltrona/storage/metadata_packets.h>
#include <veltrona/storage/type_catalog.h>

namespace {

using namespace veltrona::storage;

const std::string kDocument =
    R"({"Identification":{"AlertCategory":"Cat","AlertType":"Speed"},"Cat":{)"
    R"("CameraUUID":"e3e9a385-7fe0-3ba5-5482-a86cde7faf48","Timestamp":1700000000000,)"
    R"("MatchedRules":"R1","Accepted":true,"DeepLearningResults":[{"Detected":[)"
    R"({"Type":"person","Score":87,"x1":1,"y1":2,"x2":30,"y2":40},)"
    R"({"Type":"LPR_AB123CD_Toyota","Score":90,"x1":5,"y1":6,"x2":7,"y2":8}]}],)"
    R"("Speed":{"Indicators":[[10,20,60,80]]}}})";

void parseAlertDocument(benchmark::State& state)
{
    for (auto _: state)
        benchmark::DoNotOptimize(parseEventInfo(kDocument, 5));
}
BENCHMARK(parseAlertDocument);

// The largest document a receiver reads, of the shape that cost most before
// the cap on detections: a "Detected" array of tiny elements. It is read
// twice (the identification first), and all but the first detections are
// skipped.
void parseLargestAlertDocument(benchmark::State& state)
{
    std::string document = kDocument;
    const std::string detected = R"("Detected":[)";
    std::string tiny;
    while (document.size() + tiny.size() + 2 <= kMaxAlertDocumentSize)
        tiny += "0,";
    document.insert(document.find(detected) + detected.size(), tiny);
    for (auto _: state)
        benchmark::DoNotOptimize(parseEventInfo(document, 5));
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(document.size()));
}
BENCHMARK(parseLargestAlertDocument)->Unit(benchmark::kMillisecond);

void buildPackets(benchmark::State& state)
{
    const EventInfo event = parseEventInfo(kDocument, 5);
    for (auto _: state)
        benchmark::DoNotOptimize(buildMetadataPackets(event, true, true));
}
BENCHMARK(buildPackets);

// Underscores then a slash: the input that is quadratic for a backtracking
// engine; here time grows linearly with the length.
void matchHostilePlate(benchmark::State& state)
{
    const std::string type = "LPR_" + std::string(static_cast<size_t>(state.range(0)), '_') + "/";
    for (auto _: state)
        benchmark::DoNotOptimize(matchNumberPlate(type));
    state.SetComplexityN(state.range(0));
}
BENCHMARK(matchHostilePlate)->RangeMultiplier(10)->Range(100, 1'000'000)->Complexity(benchmark::oN);

void buildDefaultManifest(benchmark::State& state)
{
    const auto kinds = std::make_shared<CategorySet>(defaultEventKinds());
    const auto categories = std::make_shared<CategorySet>(defaultObjectCategories());
    for (auto _: state)
        benchmark::DoNotOptimize(buildDeviceAgentManifest(kinds, categories));
}
BENCHMARK(buildDefaultManifest);

// The store of waiting alerts with `cameras` cameras holding their full
// shares: one alert in (its camera's oldest goes) and one taken, as a busy
// camera's consumer and agent do it. Each step costs the same whatever the
// store holds, up to its bounds.
void keepAndTakeWithFullShares(benchmark::State& state)
{
    const auto cameras = size_t(state.range(0));
    EventStorage store;
    std::vector<std::string> ids;
    EventInfo event = parseEventInfo(kDocument, 3);
    for (size_t n = 0; n < cameras; ++n)
    {
        ids.push_back("camera-" + std::to_string(n));
        event.cameraUuid = ids.back();
        for (size_t i = 0; i < kCameraShare.maxEvents; ++i)
            store.addEventWithinShare(event, kCameraShare, kStoreBounds);
    }
    size_t n = 0;
    for (auto _: state)
    {
        event.cameraUuid = ids[n];
        benchmark::DoNotOptimize(store.addEventWithinShare(event, kCameraShare, kStoreBounds));
        benchmark::DoNotOptimize(store.takeEventForDevice(ids[n]));
        n = (n + 1) % cameras;
    }
    state.counters["records"] = double(store.size());
}
BENCHMARK(keepAndTakeWithFullShares)->RangeMultiplier(10)->Range(1, 500);

} // namespace
