#include "drop_reports.h"

#include <algorithm>
#include <exception>

#include "rabbitmq_client.h"

namespace veltrona::vms_server_plugins::relaybus_plugin {

DropReports::DropReports(Report report, Clock clock):
    report(std::move(report)),
    clock(clock ? std::move(clock) : Clock(std::chrono::steady_clock::now))
{
}

std::string DropReports::text(const std::string& deviceId, size_t count, Reason reason)
{
    std::string text = "Dropped " + std::to_string(count) + (count == 1 ? " alert" : " alerts") + " of camera "
        + deviceId + ": ";
    if (reason == Reason::noVideo)
    {
        text += "its device agent gets no video";
    }
    else
    {
        text += "its alerts arrive faster than its video shows them (at most "
            + std::to_string(kMaxAlertsPerCamera) + " alerts or " + std::to_string(kMaxAlertBytesPerCamera >> 20)
            + " MiB wait per camera)";
    }
    return text;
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
        camera->second.held += count;
        camera->second.reason = reason;
        if (first || now - camera->second.lastReport >= kInterval)
        {
            texts.push_back(text(deviceId, camera->second.held, reason));
            camera->second.held = 0;
            camera->second.lastReport = now;
            nextDue = std::min(nextDue, now + kInterval);
        }
        if (now >= nextDue)
            collectLocked(now, texts);
    }
    for (const std::string& line: texts)
        report(line);
}

void DropReports::flush()
{
    const TimePoint now = clock();
    std::vector<std::string> texts;
    {
        const std::lock_guard<std::mutex> lock(mutex);
        if (now < nextDue)
            return;
        collectLocked(now, texts);
    }
    for (const std::string& line: texts)
        report(line);
}

void DropReports::collectLocked(TimePoint now, std::vector<std::string>& texts)
{
    nextDue = TimePoint::max();
    for (auto camera = cameras.begin(); camera != cameras.end();)
    {
        Camera& state = camera->second;
        if (now - state.lastReport < kInterval)
        {
            nextDue = std::min(nextDue, state.lastReport + kInterval);
            ++camera;
        }
        else if (state.held != 0)
        {
            texts.push_back(text(camera->first, state.held, state.reason));
            state.held = 0;
            state.lastReport = now;
            nextDue = std::min(nextDue, now + kInterval);
            ++camera;
        }
        else
        {
            camera = cameras.erase(camera);
        }
    }
}

} // namespace veltrona::vms_server_plugins::relaybus_plugin
