// The catalog of event and object types and the device agent manifest.
#pragma once

#include <memory>
#include <mutex>
#include <set>
#include <string>

namespace veltrona::storage {

inline constexpr char kNewEventTypeId[] = "veltrona.analitics.newEvent";
inline constexpr char kEventObjectsTypeId[] = "veltrona.fake.aeventObjects";
inline constexpr char kDetectedObjectsTypeId[] = "veltrona.fake.bdetectedObjects";
inline constexpr char kEventTypePrefix[] = "veltrona.event";
inline constexpr char kObjectTypePrefix[] = "veltrona.object";

// A set of category names (event kinds or object categories), shared by an
// Engine and its device agents through one std::shared_ptr<CategorySet>.
// replace() publishes a complete new set at once; snapshot() returns the set
// current at the time of the call, which stays valid and unchanged while the
// caller holds it.
class CategorySet
{
public:
    using Names = std::set<std::string>;

    CategorySet();
    explicit CategorySet(Names names);

    void replace(Names names);
    std::shared_ptr<const Names> snapshot() const;

private:
    mutable std::mutex mutex;
    std::shared_ptr<const Names> names;
};

// ASCII upper case to lower case; blanks, carriage returns and line feeds
// removed.
std::string normalizeName(std::string name);

// prefix + "." + normalizeName(name).
std::string makeTypeId(const std::string& prefix, const std::string& name);

// The 13 built-in event kinds.
std::set<std::string> defaultEventKinds();

// The 149 built-in object categories.
std::set<std::string> defaultObjectCategories();

// One normalised name per line of the file. Throws utils::FileNotFoundError
// ("File " + path + " not found") when the path is not a readable regular
// file.
std::set<std::string> readCategoryFile(const std::string& path);

// The device agent manifest (compact JSON) for the current contents of both
// sets; a null pointer counts as an empty set.
std::string buildDeviceAgentManifest(
    std::shared_ptr<CategorySet> eventKinds,
    std::shared_ptr<CategorySet> objectCategories);

} // namespace veltrona::storage
