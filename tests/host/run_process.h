// Runs a program as a child process for a test: feeds its standard input,
// collects its standard output and error, and ends it at a deadline.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace veltrona::test {

struct RunOptions {
    std::string input;        // written to standard input, which is then closed
    std::string directory;    // working folder; empty: the test's own
    std::chrono::milliseconds timeout = std::chrono::seconds(120);
    // Called with every complete line of standard output as it arrives.
    std::function<void(const std::string& line)> onLine;
};

struct Outcome {
    bool timedOut = false;     // killed at the deadline
    bool exited = false;       // ended by exit(), not by a signal
    int status = -1;           // exit status when exited
    int signal = 0;            // the signal that ended it otherwise
    std::string out, err;
    std::vector<std::string> lines;  // standard output, line by line
    std::chrono::steady_clock::time_point ended;
    std::string describe() const;    // how it ended and what it wrote
};

// argv[0] is a path (no search). Throws std::runtime_error when the child
// cannot be started.
Outcome runProcess(const std::vector<std::string>& argv, const RunOptions& options = {});

// Runs the text as a /bin/sh command.
Outcome runShell(const std::string& command, const RunOptions& options = {});

}  // namespace veltrona::test
