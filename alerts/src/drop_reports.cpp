/*
 * Counts dropped alerts per camera and reason and turns them into text lines, spaced at least
 * kInterval apart for one camera. A camera's first drop is reported at once; later ones are held
 * and go out, summed, with the first drop or flush() that finds the interval over. If drops stop,
 * it takes a flush() to bring out what is still held. Lines are built under the mutex but handed
 * to the report callback after it is released. keepWaitingAlert() feeds in what the store evicts.
 */
#include <veltrona/storage/drop_reports.h>

#include <algorithm>
#include <numeric>

namespace veltrona::storage {

namespace {

using Reason = DropReports::Reason;

std::string why(Reason reason)
{
    switch (reason)
    {
        case Reason::noVideo:
            return "its device agent gets no video";
        case Reason::storeFull:
            // The shift by 20 turns bytes into whole MiB, rounding down: 67108864 >> 20 is 64.
            return "the store of waiting alerts is full and this camera holds the most of it (at most "
                + std::to_string(kMaxStoredAlerts) + " alerts or " + std::to_string(kMaxStoredAlertBytes >> 20)
                + " MiB wait in all)";
        case Reason::fasterThanVideo:
            break;
    }
    return "its alerts arrive faster than its video shows them (at most " + std::to_string(kMaxAlertsPerCamera)
        + " alerts or " + std::to_string(kMaxAlertBytesPerCamera >> 20) + " MiB wait per camera)";
}

} // namespace

DropReports::DropReports(Report report, Clock clock):
    report(std::move(report)),
    clock(clock ? std::move(clock) : Clock(std::chrono::steady_clock::now))
{
}

std::string DropReports::text(const std::string& deviceId, const Counts& counts)
{
    const size_t count = std::accumulate(counts.begin(), counts.end(), size_t{0});
    std::string text = "Dropped " + std::to_string(count) + (count == 1 ? " alert" : " alerts") + " of camera "
        + deviceId + ": ";
    // True when two or more reasons have a count. With three reasons, {2, 0, 1} has one zero and 1
    // + 1 < 3, so each reason gets its own number; {3, 0, 0} gives 2 + 1 < 3, which is false, and
    // the total is enough.
    const bool several = std::count(counts.begin(), counts.end(), size_t{0}) + 1 < long(kReasons);
    bool first = true;
    for (size_t reason = 0; reason < kReasons; ++reason)
    {
        if (counts[reason] == 0)
            continue;
        if (!first)
            text += ", ";
        first = false;
        if (several)
            text += std::to_string(counts[reason]) + " because ";
        text += why(Reason(reason));
    }
    return text;
}

std::string DropReports::text(const std::string& deviceId, size_t count, Reason reason)
{
    Counts counts{};
    counts[size_t(reason)] = count;
    return text(deviceId, counts);
}

void DropReports::dropped(const std::string& deviceId, size_t count, Reason reason)
{
    if (count == 0)
        return;
    const TimePoint now = clock();
    std::vector<std::string> texts;
    {
        const std::lock_guard<std::mutex> lock(mutex);
        const auto [camera, first] = cameras.try_emplace(deviceId);
        camera->second.held[size_t(reason)] += count;
        if (first || now - camera->second.lastReport >= kInterval)
        {
            texts.push_back(text(deviceId, camera->second.held));
            camera->second.held = {};
            camera->second.lastReport = now;
            // Can only bring the due time nearer, as another camera may be due earlier;
            // collectLocked() moves it forward.
            nextDue = std::min(nextDue.load(), (now + kInterval).time_since_epoch().count());
        }
        if (now.time_since_epoch().count() >= nextDue)
            collectLocked(now, texts);
    }
    for (const std::string& line: texts)
        report(line);
}

void DropReports::flush()
{
    const TimePoint now = clock();
    // A cheap way out that takes no lock. The test is repeated under the lock because another
    // thread may have collected in between.
    if (now.time_since_epoch().count() < nextDue)
        return;
    std::vector<std::string> texts;
    {
        const std::lock_guard<std::mutex> lock(mutex);
        if (now.time_since_epoch().count() < nextDue)
            return;
        collectLocked(now, texts);
    }
    for (const std::string& line: texts)
        report(line);
}

void DropReports::collectLocked(TimePoint now, std::vector<std::string>& texts)
{
    TimePoint due = TimePoint::max();
    for (auto camera = cameras.begin(); camera != cameras.end();)
    {
        Camera& state = camera->second;
        if (now - state.lastReport < kInterval)
        {
            due = std::min(due, state.lastReport + kInterval);
            ++camera;
        }
        else if (state.held != Counts{})
        {
            texts.push_back(text(camera->first, state.held));
            state.held = {};
            state.lastReport = now;
            due = std::min(due, now + kInterval);
            ++camera;
        }
        else
        {
            // Quiet for a whole interval with nothing held: erasing the camera keeps the map from
            // growing, and its next drop counts as a first one again.
            camera = cameras.erase(camera);
        }
    }
    // With no camera left this is the largest time, so flush() returns early until a new drop
    // lowers it.
    nextDue = due.time_since_epoch().count();
}

std::vector<DroppedEvents> keepWaitingAlert(EventStorage& store, EventInfo event, const DeviceIds& devices,
    DropReports& reports, DropReports::TimePoint now)
{
    std::vector<DroppedEvents> dropped = store.addEventWithinShare(std::move(event), kCameraShare, kStoreBounds);
    for (const DroppedEvents& camera: dropped)
    {
        // Eviction for room is tested first, so the video state matters only for drops from the
        // camera's own share.
        const Reason reason = camera.forRoom ? Reason::storeFull
            : devices.getsVideo(camera.deviceId, now) ? Reason::fasterThanVideo : Reason::noVideo;
        reports.dropped(camera.deviceId, camera.count, reason);
    }
    return dropped;
}

} // namespace veltrona::storage
