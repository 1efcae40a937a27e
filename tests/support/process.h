// Figures of the test process itself.
#pragma once

#include <cstddef>

namespace veltrona::test {

// A field of /proc/self/status in kB ("VmRSS:", "VmHWM:"); -1 when it cannot
// be read.
long statusKb(const char* field);

// Resident memory of this process in kB (VmRSS of /proc/self/status); -1
// when it cannot be read.
long residentKb();

// The peak of the resident memory from now on: reset() makes the kernel
// start the peak (VmHWM) again at the present resident memory.
class ResidentPeak
{
public:
    ResidentPeak() { reset(); }

    void reset();
    // The resident memory at the last reset, in bytes.
    size_t base() const { return m_base; }
    // How far the resident memory rose above the base since the reset, in
    // bytes.
    size_t growth() const;

private:
    size_t m_base = 0;
};

} // namespace veltrona::test
