// What the pollers of one Engine remember about the alert server's alerts
// from one cycle to the next. The Engine holds it and hands it to every
// poller it makes, so a settings update, which replaces the poller, forgets
// nothing.
#pragma once

#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace veltrona::vms_server_plugins::relaypoll_plugin {

// The deletion of one shown alert on the server, as far as it has come.
struct Deletion
{
    enum class Step
    {
        alert, //< DELETE of the alert, then of its video, still to come.
        video, //< The alert is deleted; DELETE of its video still to come.
    };

    std::string alertPath;
    std::string videoPath;
    Step step = Step::alert;
    // The request of this step was cut short (a settings update stopped the
    // poller while it waited for the answer): the server may have done it,
    // so 404 on the next try means done.
    bool cutShort = false;
};

class AlertLedger
{
public:
    // An alert stored for showing stays known until the server has
    // confirmed the deletion of the alert (or its deletion failed and was
    // reported), or until the store lets it go unshown and it is passed
    // over: while it is known, a list that still names it brings
    // nothing new, whichever poller reads that list, and whether the alert
    // waits in the store of new alerts, is being shown by its agent or waits
    // for its deletion.
    bool isStored(const std::string& alertPath) const;
    void addStored(const std::string& alertPath);
    void forgetStored(const std::string& alertPath);

    // Deletions that a stop cut short, for the next poller to finish before
    // anything else.
    void addUnfinished(Deletion deletion);
    std::optional<Deletion> takeUnfinished();

    // Alerts passed over: their document is larger than the reader takes,
    // or the store of alerts waiting to be shown let them go for newer ones.
    // They are neither deleted on the server nor fetched again while the
    // server still lists them.
    bool isPassedOver(const std::string& alertPath) const;
    // Remembers the alert as passed over; one that was stored is no longer.
    void passOver(const std::string& alertPath);
    // Forgets the passed-over alerts that a list no longer names: what is
    // remembered never outgrows the server's current list.
    void keepPassedOverAmong(const std::set<std::string>& listedPaths);

    size_t passedOverCount() const;

private:
    mutable std::mutex mutex;
    std::set<std::string> stored;
    std::vector<Deletion> unfinished;
    std::set<std::string> passedOver;
};

} // namespace veltrona::vms_server_plugins::relaypoll_plugin
