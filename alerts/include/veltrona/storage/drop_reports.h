// The bounds of an alert receiver's store of alerts waiting for their
// cameras' agents, and the reports of what it lets go: camera by camera, at
// most one report per camera in 300 s, with the count dropped since that
// camera's last report, each reason with its own count. The Engine's repeat
// rule remembers only the last text it let through; the window of each
// camera is kept here, so that the reports of many cameras cannot flood the
// user.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <veltrona/storage/device_ids.h>
#include <veltrona/storage/event_storage.h>

namespace veltrona::storage {

// What one camera holds at most of the store: some 33 s of what its agent
// shows at 30 frames a second (one alert per ten frames). An alert over that
// drops the camera's oldest waiting one, and so the alerts of a camera that
// come faster than its video shows them, or of one whose agent gets no
// video, keep only their newest. The bytes: a record of a large document
// takes up to some megabytes.
inline constexpr size_t kMaxAlertsPerCamera = 100;
inline constexpr size_t kMaxAlertBytesPerCamera = 8u * 1024u * 1024u;
// What the whole store holds at most. By count, the full shares of 500
// cameras: the store does not fill by count with the cameras of an ordinary
// server. By bytes, the memory of the store: a typical record takes 0.8 to
// 1 KB (the share of a camera under 100 KB), so 64 MiB hold the full shares
// of some 700 cameras of typical alerts, or of eight cameras of the largest
// ones. The store is never refused a new alert: at either bound the camera
// that holds the most by it loses its oldest waiting alert.
inline constexpr size_t kMaxStoredAlerts = 500 * kMaxAlertsPerCamera;
inline constexpr size_t kMaxStoredAlertBytes = 64u * 1024u * 1024u;

inline constexpr CameraShare kCameraShare{kMaxAlertsPerCamera, kMaxAlertBytesPerCamera};
inline constexpr CameraShare kStoreBounds{kMaxStoredAlerts, kMaxStoredAlertBytes};

class DropReports
{
public:
    enum class Reason
    {
        // Its alerts come faster than its agent shows them; its share was
        // full.
        fasterThanVideo,
        // Its share was full and its agent gets no video.
        noVideo,
        // The whole store was full, and the camera held the most of it.
        storeFull,
    };
    static constexpr size_t kReasons = 3;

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
    // old now. Cheap while no report is due: call it often, from any thread.
    void flush();

    // "Dropped <count> alert(s) of camera <deviceId>: <why>"; with more
    // than one reason, "...: <count> because <why>, <count> because <why>".
    using Counts = std::array<size_t, kReasons>;
    static std::string text(const std::string& deviceId, const Counts& counts);
    static std::string text(const std::string& deviceId, size_t count, Reason reason);

private:
    struct Camera
    {
        TimePoint lastReport;
        Counts held{}; //< Dropped since the last report, by reason.
    };

    // Reports what is due at `now` into `texts`; forgets the cameras whose
    // window has passed with nothing held.
    void collectLocked(TimePoint now, std::vector<std::string>& texts);

    const Report report;
    const Clock clock;
    std::mutex mutex;
    std::map<std::string, Camera> cameras;
    // When the next held report falls due, in ticks of the clock; read
    // without the lock.
    std::atomic<TimePoint::rep> nextDue{TimePoint::max().time_since_epoch().count()};
};

// Adds the alert to the store of alerts waiting for their cameras' agents,
// within its camera's share and the store's bounds, and tells `reports`
// what went and why: over the share, as faster than the camera's video or,
// when its agents get none, as no video; for room, as a full store. Returns
// what went.
std::vector<DroppedEvents> keepWaitingAlert(EventStorage& store, EventInfo event, const DeviceIds& devices,
    DropReports& reports, DropReports::TimePoint now = std::chrono::steady_clock::now());

} // namespace veltrona::storage
