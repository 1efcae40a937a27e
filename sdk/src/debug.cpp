/*
 * Builds log prefixes and writes whole lines to one stream, std::cerr unless setPrintStream chose
 * another. A shared mutex keeps the lines of different threads apart.
 */
#include <nx/kit/debug.h>

#include <atomic>
#include <iostream>
#include <mutex>

namespace nx::kit::debug {

namespace {

std::mutex& printMutex()
{
    static std::mutex mutex;
    return mutex;
}

std::atomic<std::ostream*> g_stream{nullptr};

}  // namespace

std::string printPrefix(const char* file)
{
    std::string name = file ? file : "";
    const size_t slash = name.find_last_of("/\\");
    if (slash != std::string::npos)
        name.erase(0, slash + 1);
    // Cuts at the first dot, not the last: "/src/engine.test.cpp" becomes "[engine] ".
    const size_t dot = name.find('.');
    if (dot != std::string::npos)
        name.erase(dot);
    return "[" + name + "] ";
}

void printLine(const std::string& prefix, const std::string& message) noexcept
{
    try {
        const std::lock_guard<std::mutex> lock(printMutex());
        std::ostream* stream = g_stream.load();
        std::ostream& out = stream ? *stream : std::cerr;
        out << prefix << message << '\n';
        out.flush();
    } catch (...) {
        // A log line that cannot be written is dropped.
    }
}

void setPrintStream(std::ostream* stream) noexcept
{
    // Waits for a line in progress, so printLine no longer uses the old stream once this returns.
    const std::lock_guard<std::mutex> lock(printMutex());
    g_stream.store(stream);
}

}  // namespace nx::kit::debug
