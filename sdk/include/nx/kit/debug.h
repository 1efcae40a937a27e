// The print facility: one line per call, with a prefix that names the source
// file that printed it.
#pragma once

#include <ostream>
#include <string>

namespace nx::kit::debug {

// "[name] " for the source file path (the file name without folders and
// extension).
std::string printPrefix(const char* file);

// Writes prefix, message and a line end, then flushes; lines of different
// threads never mix. Never throws.
void printLine(const std::string& prefix, const std::string& message) noexcept;

// Where lines go: standard error unless a test or the host sets another stream
// (nullptr restores standard error). The stream must outlive its use.
void setPrintStream(std::ostream* stream) noexcept;

}  // namespace nx::kit::debug

#define NX_PRINT_PREFIX (::nx::kit::debug::printPrefix(__FILE__))
