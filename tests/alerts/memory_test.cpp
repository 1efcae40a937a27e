// What reading one alert document costs in memory, for hostile shapes near
// the largest document a receiver reads. Every allocation of the process goes
// through the counting malloc below (glibc's own allocator underneath), so the
// peak of the heap while a document is read is exact; the test is single
// threaded. Not built under the sanitizers, which bring their own malloc.
#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include <veltrona/storage/alert_reader.h>

extern "C" {
void* __libc_malloc(size_t size);
void* __libc_calloc(size_t count, size_t size);
void* __libc_realloc(void* pointer, size_t size);
void* __libc_memalign(size_t alignment, size_t size);
void __libc_free(void* pointer);
}

namespace {

std::atomic<size_t> heapNow{0};
std::atomic<size_t> heapPeak{0};

void counted(void* pointer)
{
    if (pointer == nullptr)
        return;
    const size_t now = heapNow.fetch_add(malloc_usable_size(pointer)) + malloc_usable_size(pointer);
    size_t peak = heapPeak.load();
    while (now > peak && !heapPeak.compare_exchange_weak(peak, now))
    {
    }
}

void uncounted(void* pointer)
{
    if (pointer != nullptr)
        heapNow.fetch_sub(malloc_usable_size(pointer));
}

} // namespace

extern "C" {

void* malloc(size_t size)
{
    void* pointer = __libc_malloc(size);
    counted(pointer);
    return pointer;
}

void* calloc(size_t count, size_t size)
{
    void* pointer = __libc_calloc(count, size);
    counted(pointer);
    return pointer;
}

void* realloc(void* pointer, size_t size)
{
    const size_t before = pointer != nullptr ? malloc_usable_size(pointer) : 0;
    void* result = __libc_realloc(pointer, size);
    if (result != nullptr || size == 0)
        heapNow.fetch_sub(before);
    counted(result);
    return result;
}

void free(void* pointer)
{
    uncounted(pointer);
    __libc_free(pointer);
}

void* memalign(size_t alignment, size_t size)
{
    void* pointer = __libc_memalign(alignment, size);
    counted(pointer);
    return pointer;
}

void* aligned_alloc(size_t alignment, size_t size)
{
    return memalign(alignment, size);
}

int posix_memalign(void** result, size_t alignment, size_t size)
{
    void* pointer = memalign(alignment, size);
    if (pointer == nullptr)
        return ENOMEM;
    *result = pointer;
    return 0;
}

void* valloc(size_t size)
{
    return memalign(4096, size);
}

void* pvalloc(size_t size)
{
    return memalign(4096, (size + 4095) / 4096 * 4096);
}

} // extern "C"

namespace veltrona::storage {
namespace {

// Peak of the heap above what it held before, while `read` runs.
size_t peakGrowth(const std::function<void()>& read)
{
    const size_t before = heapNow.load();
    heapPeak.store(before);
    read();
    return heapPeak.load() - before;
}

// `count` copies of `item` joined by commas.
std::string repeated(const std::string& item, size_t count)
{
    std::string text;
    text.reserve((item.size() + 1) * count);
    for (size_t i = 0; i < count; ++i)
    {
        if (i != 0)
            text += ',';
        text += item;
    }
    return text;
}

// An alert document whose category object holds `members` besides the usual
// ones.
std::string alert(const std::string& members)
{
    return R"({"Identification":{"AlertCategory":"Cat","AlertType":"Speed"},"Cat":{)"
        R"("CameraUUID":"e3e9a385-7fe0-3ba5-5482-a86cde7faf48","Timestamp":1700000000000,)"
        R"("Accepted":true,"Speed":{"Indicators":[[10,20,60,80]]},)" + members + "}}";
}

// A document near the limit: the shape's item repeated as often as fits.
std::string filled(const std::string& before, const std::string& item, const std::string& after)
{
    const size_t frame = alert(before + after).size();
    const size_t count = (kMaxAlertDocumentSize - frame) / (item.size() + 1);
    return alert(before + repeated(item, count) + after);
}

struct Shape
{
    const char* name;
    std::string document;
};

std::vector<Shape> hostileShapes()
{
    const std::string detected = R"("DeepLearningResults":[{"Detected":[)";
    const std::string detection = R"({"Type":"person","Score":87,"x1":1,"y1":2,"x2":30,"y2":40})";
    const size_t half = kMaxAlertDocumentSize / 2 - 200;
    return {
        {"tiny numbers in Detected", filled(detected, "0", "]}]")},
        {"empty objects in Detected", filled(detected, "{}", "]}]")},
        {"short strings in Detected", filled(detected, R"("a")", "]}]")},
        {"full detections in Detected", filled(detected, detection, "]}]")},
        {"long number-plate types in Detected",
            filled(detected, R"({"Type":"LPR_)" + std::string(4000, 'A') + R"(_Brand","Score":1})", "]}]")},
        {"repeated members in one detection",
            filled(detected + "{", R"("Type":"x")", "}]}]")},
        {"tiny numbers elsewhere", filled(R"("Other":[)", "0", "]")},
        {"short strings elsewhere", filled(R"("Other":[)", R"("a")", "]")},
        {"many members elsewhere", filled(R"("Other":{)", R"("k":0)", "}")},
        {"deep nesting", alert(R"("Deep":)" + std::string(half, '[') + std::string(half, ']'))},
        {"deep nesting of objects", [&] {
            const size_t levels = (kMaxAlertDocumentSize - 400) / 6;
            std::string deep;
            deep.reserve(levels * 6 + 1);
            for (size_t i = 0; i < levels; ++i)
                deep += R"({"a":)";
            deep += "0";
            deep += std::string(levels, '}');
            return alert(R"("Deep":)" + deep);
        }()},
        {"one long kept string", alert(R"("MatchedRules":")" + std::string(kMaxAlertDocumentSize - 300, 'r') + R"(")")},
        {"one long skipped string", alert(R"("Note":")" + std::string(kMaxAlertDocumentSize - 300, 'n') + R"(")")},
        {"long escaped string", alert(R"("MatchedRules":")"
            + repeated(R"(\u00e9)", (kMaxAlertDocumentSize - 300) / 7) + R"(")")},
    };
}

// The record of each shape costs at most this many times the document's size
// while it is read (the text itself not counted), and the same holds for the
// record it leaves. Without the cap on detections a document of tiny
// "Detected" elements cost some 120 times its size.
constexpr double kMaxReadRatio = 8.0;

TEST(AlertDocumentMemory, readingOneDocumentCostsASmallMultipleOfItsSize)
{
    for (const Shape& shape: hostileShapes())
    {
        SCOPED_TRACE(shape.name);
        ASSERT_LE(shape.document.size(), kMaxAlertDocumentSize);
        ASSERT_GT(shape.document.size(), kMaxAlertDocumentSize - 64 * 1024);
        EventInfo event;
        const size_t peak = peakGrowth([&] { event = parseEventInfo(shape.document, 3); });
        const double ratio = double(peak) / double(shape.document.size());
        std::printf("[          ] %-40s %6.2f x (peak %zu KiB, record %zu KiB, %zu detections)\n", shape.name, ratio,
            peak / 1024, approximateSize(event) / 1024, event.detectedObjects.size());
        EXPECT_LT(ratio, kMaxReadRatio);
        EXPECT_LE(event.detectedObjects.size(), kMaxDetections);
        EXPECT_EQ(event.cameraUuid, "e3e9a385-7fe0-3ba5-5482-a86cde7faf48");
    }
}

// The relaypoll path keeps the whole document (parseJsonDocument) and builds
// the record from it: each value costs its 16 bytes there, but the detections
// are capped all the same.
constexpr double kMaxWholeDocumentRatio = 32.0;

TEST(AlertDocumentMemory, aWholeDocumentAndItsRecordStayUnderTheHardBound)
{
    for (const Shape& shape: hostileShapes())
    {
        SCOPED_TRACE(shape.name);
        const std::string text = shape.document;
        EventInfo event;
        const size_t peak = peakGrowth(
            [&]
            {
                const rapidjson::Document document = parseJsonDocument(text);
                event = buildEventInfo(document, 3, "/a", "/v");
            });
        const double ratio = double(peak) / double(text.size());
        std::printf("[          ] %-40s %6.2f x (whole document)\n", shape.name, ratio);
        EXPECT_LT(ratio, kMaxWholeDocumentRatio);
        EXPECT_LE(event.detectedObjects.size(), kMaxDetections);
    }
}

} // namespace
} // namespace veltrona::storage
