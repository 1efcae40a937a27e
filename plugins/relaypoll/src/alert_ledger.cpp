#include "alert_ledger.h"

#include <utility>

namespace veltrona::vms_server_plugins::relaypoll_plugin {

bool AlertLedger::isStored(const std::string& alertPath) const
{
    const std::lock_guard<std::mutex> lock(mutex);
    return stored.count(alertPath) != 0;
}

void AlertLedger::addStored(const std::string& alertPath)
{
    const std::lock_guard<std::mutex> lock(mutex);
    stored.insert(alertPath);
}

void AlertLedger::forgetStored(const std::string& alertPath)
{
    const std::lock_guard<std::mutex> lock(mutex);
    stored.erase(alertPath);
}

void AlertLedger::addUnfinished(Deletion deletion)
{
    const std::lock_guard<std::mutex> lock(mutex);
    unfinished.push_back(std::move(deletion));
}

std::optional<Deletion> AlertLedger::takeUnfinished()
{
    const std::lock_guard<std::mutex> lock(mutex);
    if (unfinished.empty())
        return std::nullopt;
    Deletion deletion = std::move(unfinished.back());
    unfinished.pop_back();
    return deletion;
}

bool AlertLedger::isPassedOver(const std::string& alertPath) const
{
    const std::lock_guard<std::mutex> lock(mutex);
    return passedOver.count(alertPath) != 0;
}

void AlertLedger::passOver(const std::string& alertPath)
{
    const std::lock_guard<std::mutex> lock(mutex);
    passedOver.insert(alertPath);
    stored.erase(alertPath);
}

void AlertLedger::keepPassedOverAmong(const std::set<std::string>& listedPaths)
{
    const std::lock_guard<std::mutex> lock(mutex);
    for (auto it = passedOver.begin(); it != passedOver.end();)
        it = listedPaths.count(*it) != 0 ? std::next(it) : passedOver.erase(it);
}

size_t AlertLedger::passedOverCount() const
{
    const std::lock_guard<std::mutex> lock(mutex);
    return passedOver.size();
}

} // namespace veltrona::vms_server_plugins::relaypoll_plugin
