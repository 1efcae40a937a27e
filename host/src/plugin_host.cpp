#include <veltrona/host/plugin_host.h>

#include <dlfcn.h>

#include <algorithm>
#include <deque>
#include <stdexcept>

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <nx/sdk/analytics/i_plugin.h>
#include <nx/sdk/lib_context.h>
#include <nx/sdk/uuid.h>

namespace veltrona::host {

using namespace nx::sdk;
using namespace nx::sdk::analytics;

namespace {

using Writer = rapidjson::Writer<rapidjson::StringBuffer>;

void writeString(Writer& writer, const char* key, const std::string& value)
{
    writer.Key(key);
    writer.String(value.c_str(), (rapidjson::SizeType) value.size());
}

void writeAttributes(Writer& writer, const IMetadata& metadata)
{
    writer.Key("attributes");
    writer.StartArray();
    for (int i = 0; i < metadata.attributeCount(); ++i) {
        const Ptr<const IAttribute> attribute = toPtr(metadata.attribute(i));
        if (!attribute)
            continue;
        writer.StartObject();
        writer.Key("type");
        writer.Int((int) attribute->type());
        writeString(writer, "name", attribute->name());
        writeString(writer, "value", attribute->value());
        writer.Key("confidence");
        writer.Double(attribute->confidence());
        writer.EndObject();
    }
    writer.EndArray();
}

std::string objectPacketLine(const std::string& cameraId, const IObjectMetadataPacket& packet)
{
    rapidjson::StringBuffer buffer;
    Writer writer(buffer);
    writer.StartObject();
    writeString(writer, "type", "objectPacket");
    writeString(writer, "cameraId", cameraId);
    writer.Key("timestampUs");
    writer.Int64(packet.timestampUs());
    writer.Key("durationUs");
    writer.Int64(packet.durationUs());
    writer.Key("items");
    writer.StartArray();
    for (int i = 0; i < packet.count(); ++i) {
        const Ptr<const IObjectMetadata> item = toPtr(packet.at(i));
        if (!item)
            continue;
        writer.StartObject();
        writeString(writer, "typeId", item->typeId());
        writeString(writer, "trackId", UuidHelper::toStdString(item->trackId()));
        const Rect box = item->boundingBox();
        writer.Key("boundingBox");
        writer.StartObject();
        writer.Key("x");
        writer.Double(box.x);
        writer.Key("y");
        writer.Double(box.y);
        writer.Key("width");
        writer.Double(box.width);
        writer.Key("height");
        writer.Double(box.height);
        writer.EndObject();
        writer.Key("confidence");
        writer.Double(item->confidence());
        writeAttributes(writer, *item);
        writer.EndObject();
    }
    writer.EndArray();
    writer.EndObject();
    return buffer.GetString();
}

std::string eventPacketLine(const std::string& cameraId, const IEventMetadataPacket& packet)
{
    rapidjson::StringBuffer buffer;
    Writer writer(buffer);
    writer.StartObject();
    writeString(writer, "type", "eventPacket");
    writeString(writer, "cameraId", cameraId);
    writer.Key("timestampUs");
    writer.Int64(packet.timestampUs());
    writer.Key("durationUs");
    writer.Int64(packet.durationUs());
    writer.Key("items");
    writer.StartArray();
    for (int i = 0; i < packet.count(); ++i) {
        const Ptr<const IEventMetadata> item = toPtr(packet.at(i));
        if (!item)
            continue;
        writer.StartObject();
        writeString(writer, "typeId", item->typeId());
        writeString(writer, "caption", item->caption());
        writeString(writer, "description", item->description());
        writeString(writer, "key", item->key());
        writer.Key("isActive");
        writer.Bool(item->isActive());
        writer.Key("confidence");
        writer.Double(item->confidence());
        writeString(writer, "trackId", UuidHelper::toStdString(item->trackId()));
        writeAttributes(writer, *item);
        writer.EndObject();
    }
    writer.EndArray();
    writer.EndObject();
    return buffer.GetString();
}

std::string diagnosticEventLine(const std::string& source, const std::string& cameraId, const IPluginDiagnosticEvent& event)
{
    rapidjson::StringBuffer buffer;
    Writer writer(buffer);
    writer.StartObject();
    writeString(writer, "type", "diagnosticEvent");
    writeString(writer, "source", source);
    if (!cameraId.empty())
        writeString(writer, "cameraId", cameraId);
    writeString(writer, "level", toString(event.level()));
    writeString(writer, "caption", event.caption());
    writeString(writer, "description", event.description());
    writer.EndObject();
    return buffer.GetString();
}

}  // namespace

class PluginHost::Impl : public IEngine::IHandler {
public:
    explicit Impl(LineSink sink) : m_sink(std::move(sink)) {}

    ~Impl() override { unload(); }

    void emit(const std::string& line)
    {
        const std::lock_guard<std::mutex> lock(m_sinkMutex);
        if (m_sink)
            m_sink(line);
    }

    void handlePluginDiagnosticEvent(IPluginDiagnosticEvent* event) override
    {
        if (event)
            emit(diagnosticEventLine("engine", "", *event));
    }

    class Agent : public IDeviceAgent::IHandler {
    public:
        Agent(Impl* host, std::string cameraId) : m_host(host), m_cameraId(std::move(cameraId)) {}

        void handleMetadata(IMetadataPacket* packet) override
        {
            if (!packet)
                return;
            if (packet->kind() == IMetadataPacket::Kind::object)
                m_host->emit(objectPacketLine(m_cameraId, *static_cast<IObjectMetadataPacket*>(packet)));
            else
                m_host->emit(eventPacketLine(m_cameraId, *static_cast<IEventMetadataPacket*>(packet)));
        }

        void handlePluginDiagnosticEvent(IPluginDiagnosticEvent* event) override
        {
            if (event)
                m_host->emit(diagnosticEventLine("deviceAgent", m_cameraId, *event));
        }

        Impl* const m_host;
        const std::string m_cameraId;
        Ptr<IDeviceAgent> agent;
        int64_t frameNumber = 0;
    };

    void load(const std::string& libraryPath)
    {
        if (m_library)
            throw std::runtime_error("A plugin library is already loaded");
        // Always a path: a bare file name would send dlopen() through the
        // library search path instead of the current folder.
        const std::string path = libraryPath.find('/') == std::string::npos ? "./" + libraryPath : libraryPath;
        m_library = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!m_library) {
            const char* error = dlerror();
            throw std::runtime_error("Cannot load " + libraryPath + ": " + (error ? error : "unknown error"));
        }
        const auto create = reinterpret_cast<CreateNxPluginFunc>(dlsym(m_library, "createNxPlugin"));
        const auto version = reinterpret_cast<NxSdkVersionFunc>(dlsym(m_library, "nxSdkVersion"));
        if (!create || !version || !dlsym(m_library, "nxLibContext") || !dlsym(m_library, "nxSetUnitTestOptions")) {
            unload();
            throw std::runtime_error(libraryPath + " lacks the plugin library exports");
        }
        m_sdkVersion = version();
        m_plugin = toPtr(create());
        if (!m_plugin) {
            unload();
            throw std::runtime_error("createNxPlugin returned no plugin");
        }
        const Result<IEngine*> engine = m_plugin->createEngine();
        if (!engine.isOk() || !engine.value()) {
            unload();
            throw std::runtime_error("The plugin gave no engine: " + engine.error().errorMessage);
        }
        m_engine = toPtr(engine.value());
        m_engine->setHandler(this);
        const std::string manifest = m_engine->manifest();
        m_pixelFormat = manifest.find("yuv420") != std::string::npos
            ? IUncompressedVideoFrame::PixelFormat::yuv420
            : IUncompressedVideoFrame::PixelFormat::bgr;
    }

    void unload()
    {
        {
            const std::lock_guard<std::mutex> lock(m_agentsMutex);
            m_agents.clear();
        }
        if (m_engine)
            m_engine->setHandler(nullptr);
        m_engine.reset();
        m_plugin.reset();
        if (m_library) {
            dlclose(m_library);
            m_library = nullptr;
        }
    }

    IEngine& engine() const
    {
        if (!m_engine)
            throw std::runtime_error("No plugin is loaded");
        return *m_engine;
    }

    std::vector<std::shared_ptr<Agent>> agentsOf(const std::string& cameraId) const
    {
        const std::lock_guard<std::mutex> lock(m_agentsMutex);
        std::vector<std::shared_ptr<Agent>> result;
        for (const auto& agent: m_agents) {
            if (agent->m_cameraId == cameraId)
                result.push_back(agent);
        }
        return result;
    }

    LineSink m_sink;
    std::mutex m_sinkMutex;
    void* m_library = nullptr;
    std::string m_sdkVersion;
    Ptr<IPlugin> m_plugin;
    Ptr<IEngine> m_engine;
    IUncompressedVideoFrame::PixelFormat m_pixelFormat = IUncompressedVideoFrame::PixelFormat::bgr;
    mutable std::mutex m_agentsMutex;
    std::deque<std::shared_ptr<Agent>> m_agents;
};

PluginHost::PluginHost(LineSink sink) : m_impl(std::make_unique<Impl>(std::move(sink))) {}

PluginHost::~PluginHost() = default;

void PluginHost::load(const std::string& libraryPath) { m_impl->load(libraryPath); }

std::string PluginHost::sdkVersion() const { return m_impl->m_sdkVersion; }

std::string PluginHost::pluginManifest() const
{
    if (!m_impl->m_plugin)
        throw std::runtime_error("No plugin is loaded");
    return m_impl->m_plugin->manifest();
}

std::string PluginHost::engineManifest() const { return m_impl->engine().manifest(); }

std::string PluginHost::agentManifest(const std::string& cameraId) const
{
    const auto agents = m_impl->agentsOf(cameraId);
    if (agents.empty())
        throw std::runtime_error("No device agent for " + cameraId);
    return agents.front()->agent->manifest();
}

void PluginHost::applySettings(const std::map<std::string, std::string>& settings)
{
    const auto result = m_impl->engine().setSettings(settings);
    if (!result.isOk())
        throw std::runtime_error("The engine refused the settings: " + result.error().errorMessage);
}

void PluginHost::addCamera(const std::string& cameraId)
{
    const auto info = makePtr<DeviceInfo>();
    info->setId(cameraId);
    info->setName("Camera " + cameraId);
    const Result<IDeviceAgent*> result = m_impl->engine().obtainDeviceAgent(info.get());
    if (!result.isOk() || !result.value())
        throw std::runtime_error("The engine gave no device agent: " + result.error().errorMessage);
    auto agent = std::make_shared<Impl::Agent>(m_impl.get(), cameraId);
    agent->agent = toPtr(result.value());
    agent->agent->setHandler(agent.get());
    const std::lock_guard<std::mutex> lock(m_impl->m_agentsMutex);
    m_impl->m_agents.push_back(std::move(agent));
}

bool PluginHost::removeCamera(const std::string& cameraId)
{
    std::shared_ptr<Impl::Agent> removed;
    {
        const std::lock_guard<std::mutex> lock(m_impl->m_agentsMutex);
        const auto it = std::find_if(m_impl->m_agents.begin(), m_impl->m_agents.end(),
            [&](const auto& agent) { return agent->m_cameraId == cameraId; });
        if (it == m_impl->m_agents.end())
            return false;
        removed = *it;
        m_impl->m_agents.erase(it);
    }
    removed->agent.reset();
    return true;
}

void PluginHost::removeAllCameras()
{
    std::deque<std::shared_ptr<Impl::Agent>> agents;
    {
        const std::lock_guard<std::mutex> lock(m_impl->m_agentsMutex);
        agents.swap(m_impl->m_agents);
    }
    agents.clear();
}

std::vector<std::string> PluginHost::cameras() const
{
    const std::lock_guard<std::mutex> lock(m_impl->m_agentsMutex);
    std::vector<std::string> ids;
    for (const auto& agent: m_impl->m_agents)
        ids.push_back(agent->m_cameraId);
    return ids;
}

int PluginHost::pushFrames(const std::string& cameraId, int count)
{
    int accepted = 0;
    for (const auto& agent: m_impl->agentsOf(cameraId)) {
        for (int i = 0; i < count; ++i) {
            const int64_t timestampUs = 1'000'000 + agent->frameNumber++ * 33'333;
            const auto frame = makePtr<UncompressedVideoFrame>(timestampUs, 64, 36, m_impl->m_pixelFormat);
            if (agent->agent->pushDataPacket(frame.get()).isOk())
                ++accepted;
        }
    }
    return accepted;
}

std::string packetPattern(int64_t index, size_t size)
{
    std::string data(size, '\0');
    for (size_t i = 0; i < size; ++i)
        data[i] = (char) ((uint64_t) index * 31 + i * 7);
    return data;
}

int PluginHost::pushPackets(const std::string& cameraId, int count, size_t packetSize)
{
    int accepted = 0;
    for (const auto& agent: m_impl->agentsOf(cameraId)) {
        for (int i = 0; i < count; ++i) {
            const int64_t number = agent->frameNumber++;
            const std::string data = packetPattern(number, packetSize);
            const auto packet = makePtr<CompressedVideoPacket>(
                1'000'000 + number * 33'333, "h264", std::vector<char>(data.begin(), data.end()));
            if (agent->agent->pushDataPacket(packet.get()).isOk())
                ++accepted;
        }
    }
    return accepted;
}

bool PluginHost::pushPacket(const std::string& cameraId, const std::string& data)
{
    bool accepted = false;
    for (const auto& agent: m_impl->agentsOf(cameraId)) {
        const int64_t number = agent->frameNumber++;
        const auto packet = makePtr<CompressedVideoPacket>(
            1'000'000 + number * 33'333, "h264", std::vector<char>(data.begin(), data.end()));
        accepted = agent->agent->pushDataPacket(packet.get()).isOk() || accepted;
    }
    return accepted;
}

void PluginHost::unload() { m_impl->unload(); }

PluginHost::LineSink LineCollector::sink()
{
    return [this](const std::string& line) {
        {
            const std::lock_guard<std::mutex> lock(m_mutex);
            m_lines.push_back(line);
        }
        m_condition.notify_all();
    };
}

std::vector<std::string> LineCollector::lines() const
{
    const std::lock_guard<std::mutex> lock(m_mutex);
    return m_lines;
}

size_t LineCollector::count() const
{
    const std::lock_guard<std::mutex> lock(m_mutex);
    return m_lines.size();
}

bool LineCollector::waitFor(
    const std::function<bool(const std::vector<std::string>&)>& predicate, std::chrono::milliseconds timeout) const
{
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_condition.wait_for(lock, timeout, [&] { return predicate(m_lines); });
}

bool LineCollector::waitForCount(const std::string& text, size_t n, std::chrono::milliseconds timeout) const
{
    return waitFor(
        [&](const std::vector<std::string>& lines) {
            size_t found = 0;
            for (const auto& line: lines)
                found += line.find(text) != std::string::npos ? 1 : 0;
            return found >= n;
        },
        timeout);
}

size_t LineCollector::countContaining(const std::string& text) const
{
    const std::lock_guard<std::mutex> lock(m_mutex);
    return (size_t) std::count_if(m_lines.begin(), m_lines.end(),
        [&](const std::string& line) { return line.find(text) != std::string::npos; });
}

void LineCollector::clear()
{
    const std::lock_guard<std::mutex> lock(m_mutex);
    m_lines.clear();
}

}  // namespace veltrona::host
