// Figures of the test process itself.
#pragma once

namespace veltrona::test {

// Resident memory of this process in kB (VmRSS of /proc/self/status); -1
// when it cannot be read.
long residentKb();

} // namespace veltrona::test
