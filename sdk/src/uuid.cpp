/*
 * Creates, prints and parses 16-byte identifiers, with all bytes zero meaning null. toStdString
 * writes lowercase digits grouped 8-4-4-4-12, and fromStdString reads that form back, with or
 * without braces and in either letter case. Text of another shape gives Uuid() rather than an
 * exception.
 */
#include <nx/sdk/uuid.h>

#include <mutex>
#include <random>
#include <string_view>
#include <cctype>

namespace nx::sdk {

bool Uuid::isNull() const
{
    for (uint8_t byte: m_data) {
        if (byte != 0)
            return false;
    }
    return true;
}

namespace UuidHelper {

Uuid randomUuid()
{
    // The generator is shared by all threads and changes with each draw, so both draws are made
    // under this lock.
    static std::mutex mutex;
    static std::mt19937_64 generator{std::random_device{}()};

    std::array<uint8_t, Uuid::kSize> data{};
    {
        const std::lock_guard<std::mutex> lock(mutex);
        const uint64_t high = generator();
        const uint64_t low = generator();
        for (int i = 0; i < 8; ++i) {
            data[(size_t) i] = (uint8_t) (high >> (8 * i));
            data[(size_t) i + 8] = (uint8_t) (low >> (8 * i));
        }
    }
    // Keeps the low four bits and replaces the high ones: 0xAB becomes 0x4B.
    data[6] = (uint8_t) ((data[6] & 0x0F) | 0x40);  // version 4
    data[8] = (uint8_t) ((data[8] & 0x3F) | 0x80);  // RFC 4122 variant
    return Uuid(data);
}

std::string toStdString(const Uuid& uuid, bool withBraces)
{
    static const char kDigits[] = "0123456789abcdef";
    std::string text;
    if (withBraces)
        text += '{';
    for (int i = 0; i < Uuid::kSize; ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10)
            text += '-';
        const uint8_t byte = uuid.data()[(size_t) i];
        text += kDigits[byte >> 4];
        text += kDigits[byte & 0x0F];
    }
    if (withBraces)
        text += '}';
    return text;
}

Uuid fromStdString(const std::string& text)
{
    std::string hex;
    std::string_view body = text;
    if (body.size() == 38 && body.front() == '{' && body.back() == '}')
        body = body.substr(1, 36);
    if (body.size() != 36)
        return Uuid();
    for (size_t i = 0; i < body.size(); ++i) {
        const char c = body[i];
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (c != '-')
                return Uuid();
            continue;
        }
        // The cast is needed because std::isxdigit is undefined for negative char values.
        if (!std::isxdigit((unsigned char) c))
            return Uuid();
        hex += c;
    }
    // Here hex holds 36 - 4 = 32 digits, two for each byte, so std::stoi cannot fail or exceed
    // 255.
    std::array<uint8_t, Uuid::kSize> data{};
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = (uint8_t) std::stoi(hex.substr(2 * i, 2), nullptr, 16);
    return Uuid(data);
}

}  // namespace UuidHelper

}  // namespace nx::sdk
