// Video that the server hands to a device agent.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "../interface.h"

namespace nx::sdk::analytics {

class IDataPacket : public IRefCountable {
public:
    // Tells a receiver which derived interface a packet has, so that it can pick the right cast.
    enum class Kind : int { compressedVideo = 0, uncompressedVideo = 1, other = 2 };

    virtual Kind kind() const = 0;
    virtual int64_t timestampUs() const = 0;
};

// One compressed video packet as the camera sent it.
class ICompressedVideoPacket : public IDataPacket {
public:
    enum class Flags : uint32_t { none = 0, keyframe = 1 };

    virtual const char* codec() const = 0;
    virtual const char* data() const = 0;
    virtual int dataSize() const = 0;
    // A bit mask in a plain integer; a Flags value has to be cast to uint32_t before it is tested
    // against this.
    virtual uint32_t flags() const = 0;
};

// One decoded video frame.
class IUncompressedVideoFrame : public IDataPacket {
public:
    enum class PixelFormat : int { yuv420 = 0, bgr = 1, rgb = 2 };

    virtual int width() const = 0;
    virtual int height() const = 0;
    virtual PixelFormat pixelFormat() const = 0;
    virtual int planeCount() const = 0;
    virtual const char* data(int plane) const = 0;
    // Planes are numbered from 0 to planeCount() - 1, and size and line size are asked for each
    // plane separately.
    virtual int dataSize(int plane) const = 0;
    virtual int lineSize(int plane) const = 0;
};

// Owns its bytes and never changes them after construction, so the pointers from codec() and
// data() stay valid for as long as the receiver holds a reference to the packet.
class CompressedVideoPacket : public RefCountable<ICompressedVideoPacket> {
public:
    // Takes the codec name and the bytes by value and moves them in, so a caller that passes
    // temporaries or moved objects pays for no copy. With the default flags the packet does not
    // count as a keyframe.
    CompressedVideoPacket(int64_t timestampUs, std::string codec, std::vector<char> data, uint32_t flags = 0)
        : m_timestampUs(timestampUs), m_codec(std::move(codec)), m_data(std::move(data)), m_flags(flags) {}

    Kind kind() const override { return Kind::compressedVideo; }
    int64_t timestampUs() const override { return m_timestampUs; }
    const char* codec() const override { return m_codec.c_str(); }
    const char* data() const override { return m_data.data(); }
    // The size is narrowed to int, so it is exact only for buffers of up to 2147483647 bytes.
    int dataSize() const override { return (int) m_data.size(); }
    uint32_t flags() const override { return m_flags; }

private:
    const int64_t m_timestampUs;
    const std::string m_codec;
    const std::vector<char> m_data;
    const uint32_t m_flags;
};

// A frame with one plane (BGR) or three planes (YUV 4:2:0).
class UncompressedVideoFrame : public RefCountable<IUncompressedVideoFrame> {
public:
    UncompressedVideoFrame(int64_t timestampUs, int width, int height, PixelFormat pixelFormat);

    Kind kind() const override { return Kind::uncompressedVideo; }
    int64_t timestampUs() const override { return m_timestampUs; }
    int width() const override { return m_width; }
    int height() const override { return m_height; }
    PixelFormat pixelFormat() const override { return m_pixelFormat; }
    // Taken from the stored planes rather than from the pixel format, so the count matches what
    // m_planes holds.
    int planeCount() const override { return (int) m_planes.size(); }
    const char* data(int plane) const override;
    int dataSize(int plane) const override;
    int lineSize(int plane) const override;

private:
    // Each plane has its own line size because 4:2:0 chroma is halved in both directions: a
    // 640x480 frame has 640x480 luma samples and 320x240 samples in each of the two chroma planes.
    struct Plane {
        std::vector<char> data;
        int lineSize = 0;
    };

    const int64_t m_timestampUs;
    const int m_width;
    const int m_height;
    const PixelFormat m_pixelFormat;
    std::vector<Plane> m_planes;
};

}  // namespace nx::sdk::analytics
