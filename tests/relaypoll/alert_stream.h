// An alert server for the tests that stream many alerts through
// relaypoll_plugin, whose memory does not grow with them: it holds a few
// bytes per alert, answers each list with the newest alerts first (at most
// MaxAlert of them) and makes each document when it is fetched. Alert i
// (from 0) is "/alerts/i", its video "/videos/alerts/i", its document
// relaybus_test::alertJson(its camera, i), so that a ShownAlerts sink counts
// it by i. It listens on 127.0.0.1 and counts what is asked of each alert.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace httplib { class Server; }

namespace relaypoll_test {

class AlertStream
{
public:
    // Room for `capacity` alerts of the cameras (ids without braces).
    AlertStream(std::vector<std::string> cameraUuids, size_t capacity);
    ~AlertStream();

    AlertStream(const AlertStream&) = delete;
    AlertStream& operator=(const AlertStream&) = delete;

    std::string baseUrl() const;

    // Puts up the next alert, of camera number `camera`; returns its index.
    // Throws std::length_error beyond the capacity.
    size_t add(size_t camera);
    // From now on every list is empty: the plugin fetches nothing more.
    void stopListing();

    size_t listRequests() const;
    // The indexes of the camera's alerts, oldest first.
    std::vector<size_t> alertsOf(size_t camera) const;
    // GET of the alert answered with its document; DELETE of the alert, of
    // its video, answered 200.
    size_t fetches(size_t index) const;
    size_t alertDeletes(size_t index) const;
    size_t videoDeletes(size_t index) const;
    // How often a list named the alert again after one that did not (an
    // older alert comes back into a list of the newest when a newer one is
    // deleted).
    size_t returnsToTheList(size_t index) const;
    // The alerts of the camera in the order they were fetched, each time it
    // was.
    std::vector<size_t> fetchOrder(size_t camera) const;

private:
    struct Alert
    {
        uint8_t camera = 0;
        bool deleted = false;
        uint16_t fetches = 0;
        uint16_t alertDeletes = 0;
        uint16_t videoDeletes = 0;
        uint16_t returns = 0;
        bool listed = false;       //< Named by a list so far.
        bool inLastList = false;
    };

    std::string listBody(size_t maxAlerts);
    // One count of the alert of this index; 0 for an index not yet added.
    size_t countOf(size_t index, uint16_t Alert::*count) const;

    const std::vector<std::string> m_cameras;
    std::unique_ptr<httplib::Server> m_server;
    std::thread m_thread;
    int m_port = 0;

    mutable std::mutex m_mutex;
    std::vector<Alert> m_alerts;  //< Sized to the capacity up front.
    size_t m_count = 0;
    std::vector<uint32_t> m_fetchOrder;  //< Room for two fetches of each alert.
    size_t m_lists = 0;
    std::vector<uint32_t> m_lastList;
    bool m_listing = true;
};

} // namespace relaypoll_test
