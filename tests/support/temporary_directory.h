// A directory of a test's own under the system's temporary directory,
// removed with everything in it when the object goes.
#pragma once

#include <string>

namespace veltrona::test {

class TemporaryDirectory
{
public:
    // Makes "<temp>/<prefix>-XXXXXX"; throws std::runtime_error when it
    // cannot.
    explicit TemporaryDirectory(const std::string& prefix = "veltrona-test");
    ~TemporaryDirectory();
    TemporaryDirectory(const TemporaryDirectory&) = delete;
    TemporaryDirectory& operator=(const TemporaryDirectory&) = delete;

    const std::string& path() const { return m_path; }
    // Writes the bytes into the file of that name in the directory; returns
    // the file's path.
    std::string write(const std::string& name, const std::string& content) const;

private:
    std::string m_path;
};

} // namespace veltrona::test
