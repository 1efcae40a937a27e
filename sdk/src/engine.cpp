/*
 * Base for an engine that keeps its settings and its handler under one mutex, and leaves the use
 * of the settings and the making of device agents to applySettings and createDeviceAgent.
 * Diagnostic events go to the handler, or to the output if none is set and output is enabled.
 */
#include <nx/sdk/analytics/engine.h>

#include <nx/kit/debug.h>

namespace nx::sdk::analytics {

Engine::Engine(bool enableOutput, std::string printPrefix)
    : m_enableOutput(enableOutput), m_printPrefix(printPrefix.empty() ? NX_PRINT_PREFIX : std::move(printPrefix))
{
}

Engine::~Engine() = default;

void Engine::setHandler(IEngine::IHandler* handler)
{
    const std::lock_guard<std::mutex> lock(m_mutex);
    m_handler = handler;
}

Result<const ISettingsResponse*> Engine::setSettings(const StringMap& settings)
{
    {
        // The lock ends before applySettings runs, so that it can call settings(), which locks the
        // same non-recursive mutex.
        const std::lock_guard<std::mutex> lock(m_mutex);
        m_settings = settings;
    }
    return applySettings();
}

Result<IDeviceAgent*> Engine::obtainDeviceAgent(const IDeviceInfo* deviceInfo)
{
    if (!deviceInfo)
        return Error(ErrorCode::invalidParams, "No device information");
    return createDeviceAgent(deviceInfo);
}

StringMap Engine::settings() const
{
    const std::lock_guard<std::mutex> lock(m_mutex);
    return m_settings;
}

void Engine::pushPluginDiagnosticEvent(
    IPluginDiagnosticEvent::Level level, const std::string& caption, const std::string& description)
{
    IEngine::IHandler* handler = nullptr;
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        handler = m_handler;
    }
    if (!handler) {
        if (m_enableOutput)
            nx::kit::debug::printLine(m_printPrefix, "No handler for the diagnostic event: " + description);
        return;
    }
    // This local owns the event and gives up its reference when the function returns.
    const auto event = makePtr<PluginDiagnosticEvent>(level, caption, description);
    handler->handlePluginDiagnosticEvent(event.get());
}

}  // namespace nx::sdk::analytics
