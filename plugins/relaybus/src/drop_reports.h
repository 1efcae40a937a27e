// Tells the user of the alerts that the store let go, camera by camera: at
// most one report per camera in 300 s, with the count dropped since that
// camera's last report and why. The Engine's repeat rule remembers only the
// last text it let through; the window of each camera is kept here, so that
// the reports of many cameras cannot flood the user.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace veltrona::vms_server_plugins::relaybus_plugin {

class DropReports
{
public:
    enum class Reason
    {
        // Its alerts come faster than its agent shows them; its share was
        // full.
        fasterThanVideo,
        // Its agent takes none of them.
        noVideo,
    };

    using TimePoint = std::chrono::steady_clock::time_point;
    using Clock = std::function<TimePoint()>;
    using Report = std::function<void(const std::string& text)>;

    static constexpr std::chrono::seconds kInterval{300};

    // `report` is called outside the reporter's lock.
    explicit DropReports(Report report, Clock clock = std::chrono::steady_clock::now);

    // Counts `count` alerts of the camera as dropped now, and reports what
    // the camera has dropped since its last report unless that report is
    // less than 300 s old.
    void dropped(const std::string& deviceId, size_t count, Reason reason);
    // Reports what cameras dropped since their last reports that are 300 s
    // old now. Cheap while no report is due.
    void flush();

    // "Dropped <count> alert(s) of camera <deviceId>: <why>".
    static std::string text(const std::string& deviceId, size_t count, Reason reason);

private:
    struct Camera
    {
        TimePoint lastReport;
        size_t held = 0; //< Dropped since the last report.
        Reason reason = Reason::fasterThanVideo; //< That of the last drop.
    };

    // Reports what is due at `now` into `texts`; forgets the cameras whose
    // window has passed with nothing held.
    void collectLocked(TimePoint now, std::vector<std::string>& texts);

    const Report report;
    const Clock clock;
    std::mutex mutex;
    std::map<std::string, Camera> cameras;
    TimePoint nextDue = TimePoint::max();
};

} // namespace veltrona::vms_server_plugins::relaybus_plugin
