// A small plugin for testing the host and the SDK stand-in: every frame or
// packet of a camera becomes an object packet and an event packet, and the
// setting "sample.report" becomes a diagnostic event. The object carries, as
// its second attribute "steadyUs", the steady clock's reading (microseconds)
// when the frame or packet arrived.
#include <nx/sdk/analytics/consuming_device_agent.h>
#include <nx/sdk/analytics/engine.h>
#include <nx/sdk/analytics/plugin.h>
#include <nx/sdk/lib_context.h>

#include <chrono>

namespace {

using namespace nx::sdk;
using namespace nx::sdk::analytics;

class SampleAgent : public ConsumingDeviceAgent {
public:
    explicit SampleAgent(const IDeviceInfo* info) : ConsumingDeviceAgent(info, true) {}

protected:
    std::string manifestString() const override { return "{\"agent\":\"" + deviceId() + "\"}"; }

    bool pushUncompressedVideoFrame(const IUncompressedVideoFrame* frame) override
    {
        emit(frame->timestampUs(), "frame");
        return true;
    }

    bool pushCompressedVideoFrame(const ICompressedVideoPacket* packet) override
    {
        emit(packet->timestampUs(), "packet " + std::to_string(packet->dataSize()));
        return true;
    }

private:
    void emit(int64_t timestampUs, const std::string& what)
    {
        const auto object = makePtr<ObjectMetadata>();
        object->setTypeId("sample.object");
        object->setTrackId(UuidHelper::randomUuid());
        object->setBoundingBox(Rect(0.25F, 0.5F, 0.125F, 0.0625F));
        object->setConfidence(0.75F);
        object->addAttribute(makePtr<Attribute>(IAttribute::Type::string, "what", what));
        const auto arrived = std::chrono::duration_cast<std::chrono::microseconds>(
            std::chrono::steady_clock::now().time_since_epoch());
        object->addAttribute(
            makePtr<Attribute>(IAttribute::Type::number, "steadyUs", std::to_string(arrived.count())));
        auto objects = makePtr<ObjectMetadataPacket>();
        objects->setTimestampUs(timestampUs);
        objects->setDurationUs(1000);
        objects->addItem(object.get());
        pushMetadataPacket(objects.releasePtr());

        const auto event = makePtr<EventMetadata>();
        event->setTypeId("sample.event");
        event->setCaption("caption \"quoted\"");
        event->setDescription("line 1\nline 2");
        event->setKey(what);
        event->setIsActive(true);
        event->setTrackId(UuidHelper::randomUuid());
        auto events = makePtr<EventMetadataPacket>();
        events->setTimestampUs(timestampUs);
        events->addItem(event.get());
        pushMetadataPacket(events.releasePtr());
    }
};

class SampleEngine : public Engine {
public:
    SampleEngine() : Engine(true) {}

protected:
    Result<IDeviceAgent*> createDeviceAgent(const IDeviceInfo* info) override { return new SampleAgent(info); }
    std::string manifestString() const override { return R"({"capabilities":"needUncompressedVideoFrames_yuv420"})"; }
    Result<const ISettingsResponse*> applySettings() override
    {
        const auto values = settings();
        const auto it = values.find("sample.report");
        if (it != values.end())
            pushPluginDiagnosticEvent(IPluginDiagnosticEvent::Level::error, "Error", it->second);
        return Result<const ISettingsResponse*>(nullptr);
    }
};

class SamplePlugin : public Plugin {
protected:
    Result<IEngine*> doObtainEngine() override { return new SampleEngine(); }
    std::string manifestString() const override { return R"({"id":"sample"})"; }
};

}  // namespace

NX_PLUGIN_API IPlugin* createNxPlugin()
{
    return new SamplePlugin();
}
