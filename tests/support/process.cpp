#include "process.h"

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

namespace veltrona::test {

namespace {

size_t statusBytes(const char* field)
{
    const long kb = statusKb(field);
    return kb > 0 ? size_t(kb) * 1024 : 0;
}

} // namespace

long statusKb(const char* field)
{
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
    {
        if (line.rfind(field, 0) == 0)
            return std::strtol(line.c_str() + std::strlen(field), nullptr, 10);
    }
    return -1;
}

long residentKb()
{
    return statusKb("VmRSS:");
}

void ResidentPeak::reset()
{
    std::ofstream("/proc/self/clear_refs") << "5";
    m_base = statusBytes("VmRSS:");
}

size_t ResidentPeak::growth() const
{
    const size_t peak = statusBytes("VmHWM:");
    return peak > m_base ? peak - m_base : 0;
}

} // namespace veltrona::test
