// Collects what the process writes to its standard error while it lives: the
// log lines of a plugin loaded into the test process (its print facility
// writes there). Standard error goes to a temporary file meanwhile and is
// given back when the capture ends.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <stdexcept>
#include <string>

namespace veltrona::test {

class StderrCapture {
public:
    StderrCapture()
    {
        std::fflush(stderr);
        std::cerr.flush();
        char path[] = "/tmp/veltrona-stderr-XXXXXX";
        m_file = ::mkstemp(path);
        if (m_file < 0)
            throw std::runtime_error("StderrCapture: no temporary file");
        ::unlink(path);
        m_saved = ::dup(STDERR_FILENO);
        if (m_saved < 0 || ::dup2(m_file, STDERR_FILENO) < 0)
            throw std::runtime_error("StderrCapture: cannot redirect standard error");
    }

    ~StderrCapture()
    {
        std::fflush(stderr);
        std::cerr.flush();
        if (m_saved >= 0)
        {
            ::dup2(m_saved, STDERR_FILENO);
            ::close(m_saved);
        }
        if (m_file >= 0)
            ::close(m_file);
    }

    StderrCapture(const StderrCapture&) = delete;
    StderrCapture& operator=(const StderrCapture&) = delete;

    // Everything written so far.
    std::string text() const
    {
        std::fflush(stderr);
        std::cerr.flush();
        std::string result;
        char buffer[4096];
        off_t offset = 0;
        for (int round = 0; round < 1'000'000; ++round)
        {
            const ssize_t n = ::pread(m_file, buffer, sizeof buffer, offset);
            if (n <= 0)
                break;
            result.append(buffer, (size_t) n);
            offset += n;
        }
        return result;
    }

private:
    int m_file = -1;
    int m_saved = -1;
};

}  // namespace veltrona::test
