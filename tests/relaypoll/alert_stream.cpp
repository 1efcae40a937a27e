#include "alert_stream.h"

#include <chrono>
#include <cstdlib>
#include <stdexcept>

#include <httplib.h>

#include <alert_server.h>
#include <flow_support.h>
#include <net.h>

namespace relaypoll_test {

namespace {

size_t indexOf(const httplib::Request& request)
{
    return size_t(std::strtoull(request.matches[1].str().c_str(), nullptr, 10));
}

} // namespace

AlertStream::AlertStream(std::vector<std::string> cameraUuids, size_t capacity):
    m_cameras(std::move(cameraUuids)),
    m_server(std::make_unique<httplib::Server>()),
    m_alerts(capacity)
{
    m_fetchOrder.reserve(2 * capacity);
    m_server->Get("/list",
        [this](const httplib::Request& request, httplib::Response& response)
        {
            const std::string maxAlert = request.get_param_value("MaxAlert");
            const size_t limit = maxAlert.empty() ? 10 : size_t(std::strtoull(maxAlert.c_str(), nullptr, 10));
            response.set_content(listBody(limit), "application/json");
        });
    m_server->Get(R"(/alerts/(\d+))",
        [this](const httplib::Request& request, httplib::Response& response)
        {
            const size_t index = indexOf(request);
            std::string camera;
            {
                const std::lock_guard<std::mutex> lock(m_mutex);
                if (index >= m_count || m_alerts[index].deleted)
                {
                    response.status = 404;
                    return;
                }
                Alert& alert = m_alerts[index];
                ++alert.fetches;
                if (m_fetchOrder.size() < m_fetchOrder.capacity())
                    m_fetchOrder.push_back(uint32_t(index));
                camera = m_cameras[alert.camera];
            }
            response.set_content(relaybus_test::alertJson(camera, index), "application/json");
        });
    m_server->Delete(R"(/alerts/(\d+))",
        [this](const httplib::Request& request, httplib::Response& response)
        {
            const size_t index = indexOf(request);
            const std::lock_guard<std::mutex> lock(m_mutex);
            if (index >= m_count || m_alerts[index].deleted)
            {
                response.status = 404;
                return;
            }
            m_alerts[index].deleted = true;
            ++m_alerts[index].alertDeletes;
        });
    m_server->Delete(R"(/videos/alerts/(\d+))",
        [this](const httplib::Request& request, httplib::Response& response)
        {
            const size_t index = indexOf(request);
            const std::lock_guard<std::mutex> lock(m_mutex);
            if (index >= m_count)
            {
                response.status = 404;
                return;
            }
            ++m_alerts[index].videoDeletes;
        });

    m_port = veltrona::test::serveOnLoopback(*m_server, m_thread);
}

AlertStream::~AlertStream()
{
    m_server->stop();
    m_thread.join();
}

std::string AlertStream::baseUrl() const
{
    return veltrona::test::loopbackHttpUrl(m_port);
}

size_t AlertStream::add(size_t camera)
{
    const std::lock_guard<std::mutex> lock(m_mutex);
    if (m_count == m_alerts.size())
        throw std::length_error("The alert server is full");
    m_alerts[m_count].camera = uint8_t(camera);
    return m_count++;
}

void AlertStream::stopListing()
{
    const std::lock_guard<std::mutex> lock(m_mutex);
    m_listing = false;
}

std::string AlertStream::listBody(size_t maxAlerts)
{
    const std::string base = baseUrl();
    const std::lock_guard<std::mutex> lock(m_mutex);
    ++m_lists;
    std::vector<uint32_t> list;
    for (size_t index = m_count; m_listing && index > 0 && list.size() < maxAlerts; --index)
    {
        if (!m_alerts[index - 1].deleted)
            list.push_back(uint32_t(index - 1));
    }
    std::string body = "[";
    for (const uint32_t index: list)
    {
        Alert& alert = m_alerts[index];
        if (alert.listed && !alert.inLastList)
            ++alert.returns;
        const std::string path = "/alerts/" + std::to_string(index);
        body += std::string(body.size() == 1 ? "" : ",") + R"({"alertURL":")" + base + path
            + R"(","alertVideoURL":")" + base + "/videos" + path + R"("})";
    }
    for (const uint32_t index: m_lastList)
        m_alerts[index].inLastList = false;
    for (const uint32_t index: list)
        m_alerts[index].listed = m_alerts[index].inLastList = true;
    m_lastList = std::move(list);
    return body + "]";
}

size_t AlertStream::listRequests() const
{
    const std::lock_guard<std::mutex> lock(m_mutex);
    return m_lists;
}

std::vector<size_t> AlertStream::alertsOf(size_t camera) const
{
    const std::lock_guard<std::mutex> lock(m_mutex);
    std::vector<size_t> indexes;
    for (size_t index = 0; index < m_count; ++index)
    {
        if (m_alerts[index].camera == camera)
            indexes.push_back(index);
    }
    return indexes;
}

size_t AlertStream::countOf(size_t index, uint16_t Alert::*count) const
{
    const std::lock_guard<std::mutex> lock(m_mutex);
    return index < m_count ? m_alerts[index].*count : 0;
}

size_t AlertStream::fetches(size_t index) const
{
    return countOf(index, &Alert::fetches);
}

size_t AlertStream::alertDeletes(size_t index) const
{
    return countOf(index, &Alert::alertDeletes);
}

size_t AlertStream::videoDeletes(size_t index) const
{
    return countOf(index, &Alert::videoDeletes);
}

size_t AlertStream::returnsToTheList(size_t index) const
{
    return countOf(index, &Alert::returns);
}

std::vector<size_t> AlertStream::fetchOrder(size_t camera) const
{
    const std::lock_guard<std::mutex> lock(m_mutex);
    std::vector<size_t> order;
    for (const uint32_t index: m_fetchOrder)
    {
        if (m_alerts[index].camera == camera)
            order.push_back(index);
    }
    return order;
}

} // namespace relaypoll_test
