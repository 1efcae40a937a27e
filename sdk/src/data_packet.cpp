/*
 * Names the diagnostic levels and implements a video frame that owns its pixel memory. The
 * constructor allocates the planes from the size and the format, and the accessors then answer per
 * plane. A plane index out of range gives null or 0 instead of a read past the vector.
 */
#include <nx/sdk/analytics/data_packet.h>
#include <nx/sdk/i_plugin_diagnostic_event.h>

namespace nx::sdk {

const char* toString(IPluginDiagnosticEvent::Level level)
{
    switch (level) {
        case IPluginDiagnosticEvent::Level::info: return "info";
        case IPluginDiagnosticEvent::Level::warning: return "warning";
        case IPluginDiagnosticEvent::Level::error: return "error";
    }
    return "unknown";
}

namespace analytics {

UncompressedVideoFrame::UncompressedVideoFrame(int64_t timestampUs, int width, int height, PixelFormat pixelFormat)
    : m_timestampUs(timestampUs), m_width(width), m_height(height), m_pixelFormat(pixelFormat)
{
    // Negative sizes become 0 first, because converting them straight to size_t would ask for a
    // huge allocation.
    const size_t w = width > 0 ? (size_t) width : 0;
    const size_t h = height > 0 ? (size_t) height : 0;
    if (pixelFormat == PixelFormat::yuv420) {
        // For 640 x 480 this plane takes 307200 bytes and the next two 320 * 240 = 76800 each.
        m_planes.push_back({std::vector<char>(w * h), (int) w});
        m_planes.push_back({std::vector<char>((w / 2) * (h / 2)), (int) (w / 2)});
        m_planes.push_back({std::vector<char>((w / 2) * (h / 2)), (int) (w / 2)});
    } else {
        m_planes.push_back({std::vector<char>(w * h * 3), (int) (w * 3)});
    }
}

const char* UncompressedVideoFrame::data(int plane) const
{
    return plane >= 0 && plane < (int) m_planes.size() ? m_planes[(size_t) plane].data.data() : nullptr;
}

int UncompressedVideoFrame::dataSize(int plane) const
{
    return plane >= 0 && plane < (int) m_planes.size() ? (int) m_planes[(size_t) plane].data.size() : 0;
}

int UncompressedVideoFrame::lineSize(int plane) const
{
    return plane >= 0 && plane < (int) m_planes.size() ? m_planes[(size_t) plane].lineSize : 0;
}

}  // namespace analytics

}  // namespace nx::sdk
