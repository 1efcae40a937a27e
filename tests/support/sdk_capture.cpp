#include "sdk_capture.h"

#include <sstream>

#include <nx/kit/debug.h>

namespace veltrona::test {

void DiagnosticCollector::handlePluginDiagnosticEvent(nx::sdk::IPluginDiagnosticEvent* event)
{
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        m_events.push_back({event->level(), event->caption(), event->description()});
    }
    m_changed.notify_all();
}

std::vector<DiagnosticEvent> DiagnosticCollector::events() const
{
    const std::lock_guard<std::mutex> lock(m_mutex);
    return m_events;
}

std::vector<std::string> DiagnosticCollector::descriptions() const
{
    std::vector<std::string> result;
    for (const DiagnosticEvent& event: events())
        result.push_back(event.description);
    return result;
}

bool DiagnosticCollector::allErrorsCaptionedError() const
{
    for (const DiagnosticEvent& event: events())
    {
        if (event.caption != "Error" || event.level != nx::sdk::IPluginDiagnosticEvent::Level::error)
            return false;
    }
    return true;
}

bool DiagnosticCollector::waitForCount(size_t count, std::chrono::milliseconds timeout) const
{
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_changed.wait_for(lock, timeout, [&] { return m_events.size() >= count; });
}

void MetadataCollector::handleMetadata(nx::sdk::analytics::IMetadataPacket* packet)
{
    using namespace nx::sdk::analytics;
    MetadataPacketSeen seen{packet->kind(), packet->timestampUs(), {}};
    for (int i = 0; i < packet->count(); ++i)
    {
        if (packet->kind() == IMetadataPacket::Kind::object)
        {
            const auto item = nx::sdk::toPtr(static_cast<IObjectMetadataPacket*>(packet)->at(i));
            seen.typeIds.push_back(item->typeId());
        }
        else
        {
            const auto item = nx::sdk::toPtr(static_cast<IEventMetadataPacket*>(packet)->at(i));
            seen.typeIds.push_back(item->typeId());
        }
    }
    packets.push_back(std::move(seen));
}

PrintCapture::PrintCapture(): m_stream(&m_buffer)
{
    nx::kit::debug::setPrintStream(&m_stream);
}

PrintCapture::~PrintCapture()
{
    nx::kit::debug::setPrintStream(nullptr);
}

std::string PrintCapture::text() const
{
    return m_buffer.text();
}

std::vector<std::string> PrintCapture::lines() const
{
    std::vector<std::string> result;
    std::istringstream in(text());
    for (std::string line; std::getline(in, line);)
    {
        const size_t end = line.find("] ");
        result.push_back(line.rfind('[', 0) == 0 && end != std::string::npos ? line.substr(end + 2) : line);
    }
    return result;
}

std::string PrintCapture::Buffer::text() const
{
    const std::lock_guard<std::mutex> lock(m_mutex);
    return m_text;
}

int PrintCapture::Buffer::overflow(int c)
{
    if (c != traits_type::eof())
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        m_text.push_back(static_cast<char>(c));
    }
    return c;
}

std::streamsize PrintCapture::Buffer::xsputn(const char* s, std::streamsize n)
{
    const std::lock_guard<std::mutex> lock(m_mutex);
    m_text.append(s, static_cast<size_t>(n));
    return n;
}

} // namespace veltrona::test
