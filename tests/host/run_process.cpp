/*
 * Starts a child with its three standard streams on pipes and serves them all from one poll loop,
 * so that neither side can block the other on a full pipe. The loop runs until both output pipes
 * reach their end or the deadline passes; only then is the child reaped and its exit decoded into
 * the Outcome. A descriptor of -1 means closed throughout, and that is what ends the loop.
 */
#include "run_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace veltrona::test {

namespace {

void closeFd(int& fd)
{
    if (fd >= 0)
        ::close(fd);
    fd = -1;
}

}  // namespace

// The deadline is tested first because runProcess leaves exited false and signal 0 after a
// timeout, which would otherwise read as an end by signal 0.
std::string Outcome::describe() const
{
    std::string text;
    if (timedOut)
        text = "killed at the deadline";
    else if (exited)
        text = "exit status " + std::to_string(status);
    else
        text = "ended by signal " + std::to_string(signal) + " (" + strsignal(signal) + ")";
    return text + "\n--- stdout:\n" + out + "--- stderr:\n" + err;
}

Outcome runProcess(const std::vector<std::string>& argv, const RunOptions& options)
{
    int in[2], out[2], err[2];
    // Close-on-exec drops the child's spare pipe ends at execv, while the dup2 copies on 0, 1 and
    // 2 stay open. If the child kept the write end of its own input, it would never see the end of
    // that input.
    if (::pipe2(in, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe failed");
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe failed");

    // Holds pointers into argv's strings, ended by the null that execv requires, and is built
    // before the fork so that the child need not allocate.
    std::vector<char*> args;
    for (const auto& arg: argv)
        args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);

    const pid_t pid = ::fork();
    if (pid < 0)
        throw std::runtime_error("fork failed");
    if (pid == 0) {
        // A group of its own, so that the deadline ends what it started too.
        ::setpgid(0, 0);
        ::dup2(in[0], 0);
        ::dup2(out[1], 1);
        ::dup2(err[1], 2);
        // After the fork a failure can only show as an exit status: 126 for the folder, 127 for
        // execv. _exit leaves the stdio buffers copied from the parent unflushed.
        if (!options.directory.empty() && ::chdir(options.directory.c_str()) != 0)
            ::_exit(126);
        ::execv(args[0], args.data());
        ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    // Input is non-blocking so that a large text cannot stall the loop while the child waits for
    // its output to be read. With SIGPIPE ignored, writing to a child that closed its input fails
    // with an error instead of killing the test.
    int inFd = in[1], outFd = out[0], errFd = err[0];
    ::fcntl(inFd, F_SETFL, O_NONBLOCK);
    ::signal(SIGPIPE, SIG_IGN);

    Outcome outcome;
    const auto deadline = std::chrono::steady_clock::now() + options.timeout;
    size_t written = 0;
    std::string partial;
    if (options.input.empty())
        closeFd(inFd);
    while (outFd >= 0 || errFd >= 0) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            // The group may not exist yet if the child has not reached setpgid, so the child is
            // also killed by its own pid.
            outcome.timedOut = true;
            ::kill(-pid, SIGKILL);
            ::kill(pid, SIGKILL);
            break;
        }
        pollfd fds[3];
        int count = 0;
        for (int fd: {outFd, errFd}) {
            if (fd >= 0)
                fds[count++] = {fd, POLLIN, 0};
        }
        if (inFd >= 0)
            fds[count++] = {inFd, POLLOUT, 0};
        // Waits at most a second at a time, then the deadline is computed afresh; an interrupted
        // poll skips the loop below and comes round again.
        const int ready = ::poll(fds, count, (int) std::min<long long>(left.count(), 1000));
        if (ready < 0 && errno != EINTR)
            throw std::runtime_error("poll failed");
        for (int i = 0; i < count && ready > 0; ++i) {
            // A hang-up without data also sets revents, and the read below then returns 0, which
            // closes that stream.
            if (fds[i].revents == 0)
                continue;
            if (fds[i].fd == inFd) {
                const ssize_t n = ::write(inFd, options.input.data() + written, options.input.size() - written);
                if (n > 0)
                    written += (size_t) n;
                if (n < 0 && errno != EAGAIN)
                    closeFd(inFd);
                if (written == options.input.size())
                    closeFd(inFd);
                continue;
            }
            char buffer[65536];
            const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
            if (n <= 0) {
                if (n < 0 && errno == EINTR)
                    continue;
                closeFd(fds[i].fd == outFd ? outFd : errFd);
                continue;
            }
            if (fds[i].fd == errFd) {
                outcome.err.append(buffer, (size_t) n);
                continue;
            }
            outcome.out.append(buffer, (size_t) n);
            partial.append(buffer, (size_t) n);
            // A chunk can end in mid-line: "ab\ncd" yields the line "ab" and keeps "cd" until its
            // newline arrives.
            for (size_t end; (end = partial.find('\n')) != std::string::npos;) {
                const std::string line = partial.substr(0, end);
                partial.erase(0, end + 1);
                outcome.lines.push_back(line);
                if (options.onLine)
                    options.onLine(line);
            }
        }
    }
    closeFd(inFd);
    closeFd(outFd);
    closeFd(errFd);
    // Last output without a newline still counts as a line, but is not passed to onLine.
    if (!partial.empty())
        outcome.lines.push_back(partial);

    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    outcome.ended = std::chrono::steady_clock::now();
    if (!outcome.timedOut) {
        outcome.exited = WIFEXITED(status);
        outcome.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        outcome.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
    }
    return outcome;
}

Outcome runShell(const std::string& command, const RunOptions& options)
{
    return runProcess({"/bin/sh", "-c", command}, options);
}

}  // namespace veltrona::test
