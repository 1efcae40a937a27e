#pragma once

#include <array>
#include <cstdint>
#include <string>

namespace nx::sdk {

// A 16-byte UUID value.
class Uuid {
public:
    static constexpr int kSize = 16;

    Uuid() { m_data.fill(0); }
    explicit Uuid(const std::array<uint8_t, kSize>& data) : m_data(data) {}

    const std::array<uint8_t, kSize>& data() const { return m_data; }
    bool isNull() const;

    bool operator==(const Uuid& other) const { return m_data == other.m_data; }
    bool operator!=(const Uuid& other) const { return m_data != other.m_data; }
    bool operator<(const Uuid& other) const { return m_data < other.m_data; }

private:
    std::array<uint8_t, kSize> m_data;
};

namespace UuidHelper {

// A new random (version 4) UUID; safe to call from several threads at once.
Uuid randomUuid();

// "{xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx}" in lower case, or without braces.
std::string toStdString(const Uuid& uuid, bool withBraces = true);

// Reads the form above, with or without braces; a null UUID for other text.
Uuid fromStdString(const std::string& text);

}  // namespace UuidHelper

}  // namespace nx::sdk
