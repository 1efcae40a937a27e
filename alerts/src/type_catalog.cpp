/*
 * Holds the names of event kinds and object categories and writes them into the device agent
 * manifest as JSON. Names come from the built-in lists or from a category file, are published
 * through a CategorySet, and are read as a snapshot when the manifest is built. Each type id is a
 * prefix plus the normalized name, so spelling variants in case or spaces lead to the same id. A
 * replaced set shows up only in manifests built afterwards.
 */
#include <veltrona/storage/type_catalog.h>

#include <cerrno>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <veltrona/utils.h>

namespace veltrona::storage {

// Starts with an empty set instead of a null pointer, so a snapshot can be dereferenced without a
// test.
CategorySet::CategorySet(): names(std::make_shared<const Names>())
{
}

CategorySet::CategorySet(Names names): names(std::make_shared<const Names>(std::move(names)))
{
}

// The new set is allocated before the lock is taken, so readers wait only for a pointer swap.
// Published sets are const and are replaced whole, never edited.
void CategorySet::replace(Names newNames)
{
    auto published = std::make_shared<const Names>(std::move(newNames));
    const std::lock_guard<std::mutex> lock(mutex);
    names.swap(published);
    // The old set is released after the lock, by the last holder.
}

// The caller shares ownership of the set, so it can iterate without the lock while replace()
// publishes another one.
std::shared_ptr<const CategorySet::Names> CategorySet::snapshot() const
{
    const std::lock_guard<std::mutex> lock(mutex);
    return names;
}

// Drops spaces, carriage returns and line feeds and lowers A to Z only, whatever the locale; tabs
// and other bytes stay. "Hot Dog" followed by a carriage return becomes "hotdog".
std::string normalizeName(std::string name)
{
    size_t out = 0;
    for (const char c: name)
    {
        if (c == ' ' || c == '\r' || c == '\n')
            continue;
        // Writing into the string being read is fine because out never passes the character just
        // read.
        name[out++] = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    }
    name.resize(out);
    return name;
}

// With prefix "p" and name "wine glass" the id is "p.wineglass". The prefix itself is not
// normalized.
std::string makeTypeId(const std::string& prefix, const std::string& name)
{
    return prefix + "." + normalizeName(name);
}

// The spelling here is what the manifest shows as the name; only the id is normalized.
std::set<std::string> defaultEventKinds()
{
    return {
        "UnusualBehaviour", "LeftObject", "Tripwire", "Quorl", "Entering", "Exiting",
        "OverCrowded", "Distance", "Speed", "Directional", "AreaCount", "Density", "HeatMap",
    };
}

std::set<std::string> defaultObjectCategories()
{
    return {
        "Aqua", "Azure", "Blue", "Brown", "Coral", "Crimson", "Cyan", "Dark", "Emeral", "Fuchsia",
        "Golden", "Gray", "Green", "HotPink", "Indigo", "Khaki", "Lavender", "Light", "Lime",
        "Magenta", "Maroon", "Navy", "OTHERS", "Olive", "Orange", "Peagreen", "Purple",
        "RESERVED2", "RESERVED3", "RESERVED4", "RESERVED5", "Red", "Scarlet", "Teal", "Unknown",
        "Wheat", "Yellow", "aeroplane", "age", "apple", "automobile", "backpack", "banana",
        "baseball_bat", "baseball_glove", "bear", "bed", "bench", "bicycle", "bike", "bird",
        "boat", "both_hands_raised", "bottle", "bowl", "broccoli", "bus", "cake", "car", "carrot",
        "cash", "cat", "cell_phone", "chair", "cow", "cup", "diningtable", "dog", "donut",
        "ear_defenders", "elephant", "face", "face_shield", "facemask", "facemask_compliance",
        "fall_down", "female", "fighting", "fire", "fire_hydrant", "firearm", "fork", "frisbee",
        "giraffe", "handbag", "hard_hat", "hardhat", "helmet", "hi_visibility", "horse",
        "hospital_bed", "hot_dog", "keyboard", "kitchen_knife", "kite", "knife", "laptop",
        "lying_down", "male", "microwave", "motorbike", "mouse", "mouth", "mouthOrnose",
        "no_ear_defenders", "no_face_shield", "no_hardhat", "no_hi_visibility",
        "no_safety_glasses", "nose", "oven", "parking_meter", "person", "person_top_down", "pizza",
        "pottedplant", "remote", "rifle", "safety_glasses", "sandwich", "sheep", "shotgun",
        "single_hand_raised", "sitting", "sitting_down", "skateboard", "skis", "snowboard", "sofa",
        "spoon", "sports_ball", "standing", "standing_up", "stop_sign", "suitcase", "surfboard",
        "sword", "tennis_racket", "tie", "toilet", "traffic_light", "train", "truck", "tvmonitor",
        "umbrella", "walking", "wheelchair", "wine glass", "zebra",
    };
}

namespace {

// Closes the descriptor on every way out, including exceptions. Copying is disabled because two
// owners would close the same number twice; a negative value from a failed open is left alone.
class FileDescriptor
{
public:
    explicit FileDescriptor(int fd): m_fd(fd) {}
    ~FileDescriptor() { if (m_fd >= 0) ::close(m_fd); }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    int get() const { return m_fd; }

private:
    const int m_fd;
};

} // namespace

// Reads one name per line. Names are normalized before they enter the set, so "Car" and "car"
// become one entry, and files with carriage returns before the line feeds work too.
std::set<std::string> readCategoryFile(const std::string& path)
{
    std::set<std::string> result;

    // Only a regular file counts as readable: a FIFO or a device (such as
    // /dev/zero) could block the settings hook or never end. O_NONBLOCK keeps
    // the open itself from waiting on a FIFO.
    const FileDescriptor file(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    struct stat status{};
    // The check is made on the open descriptor, so it concerns the very file that is read, even if
    // the path changes meanwhile. Any failure to open, for example missing rights, is reported as
    // not found.
    if (file.get() < 0 || ::fstat(file.get(), &status) != 0 || !S_ISREG(status.st_mode))
        throw utils::FileNotFoundError("File " + path + " not found");

    std::string line;
    std::vector<char> buffer(64 * 1024);
    while (true)
    {
        const ssize_t count = ::read(file.get(), buffer.data(), buffer.size());
        // A signal interrupted the read before any data arrived; this is not an error, so the read
        // is repeated.
        if (count < 0 && errno == EINTR)
            continue;
        if (count <= 0)
            break; //< End of file, or a read error: keep what was read.
        // The line lives outside the read loop, so a name split between two buffers is joined:
        // "bicy" at the end of one and "cle" at the start of the next give "bicycle".
        for (ssize_t i = 0; i < count; ++i)
        {
            const char c = buffer[static_cast<size_t>(i)];
            if (c == '\n')
            {
                result.insert(normalizeName(std::move(line)));
                // A moved-from string has unspecified content, so it is emptied before the next
                // name is collected.
                line.clear();
            }
            else
            {
                line.push_back(c);
            }
        }
    }
    // A last line without a line feed counts like the others.
    if (!line.empty())
        result.insert(normalizeName(std::move(line)));
    return result;
}

namespace {

using Writer = rapidjson::Writer<rapidjson::StringBuffer>;

// Passes the length explicitly, so a zero byte inside the text does not end it.
void writeString(Writer& writer, const std::string& text)
{
    writer.String(text.data(), static_cast<rapidjson::SizeType>(text.size()));
}

// A null base leaves the key out, which makes the type a root; otherwise it names the id of the
// parent type.
void writeType(Writer& writer, const std::string& id, const std::string& name, const char* base)
{
    writer.StartObject();
    writer.Key("id");
    writeString(writer, id);
    writer.Key("name");
    writer.String(name.c_str()); //< Up to the first zero byte.
    if (base != nullptr)
    {
        writer.Key("base");
        writer.String(base);
    }
    writer.EndObject();
}

// A missing set counts as an empty one, so callers need no null test.
std::shared_ptr<const CategorySet::Names> namesOf(const std::shared_ptr<CategorySet>& set)
{
    return set ? set->snapshot() : std::make_shared<const CategorySet::Names>();
}

} // namespace

std::string buildDeviceAgentManifest(
    std::shared_ptr<CategorySet> eventKinds,
    std::shared_ptr<CategorySet> objectCategories)
{
    // Both snapshots are held until the end, so a replace() during the build cannot change or free
    // the names being written.
    const auto kinds = namesOf(eventKinds);
    const auto categories = namesOf(objectCategories);

    rapidjson::StringBuffer buffer;
    Writer writer(buffer);
    writer.StartObject();

    writer.Key("eventTypes");
    writer.StartArray();
    writeType(writer, kNewEventTypeId, "VeltronaEvent", nullptr);
    writer.EndArray();

    writer.Key("objectTypes");
    writer.StartArray();
    writeType(writer, kEventObjectsTypeId, "Event objects", nullptr);
    writeType(writer, kDetectedObjectsTypeId, "Objects detected", nullptr);
    // Event kinds are listed as object types too, because each alert is also sent as an object of
    // its kind. The root types are written before those that refer to them, and the ordered sets
    // give the same output for the same names.
    for (const std::string& kind: *kinds)
        writeType(writer, makeTypeId(kEventTypePrefix, kind), kind, kEventObjectsTypeId);
    for (const std::string& category: *categories)
        writeType(writer, makeTypeId(kObjectTypePrefix, category), category, kDetectedObjectsTypeId);
    writer.EndArray();

    writer.EndObject();
    return std::string(buffer.GetString(), buffer.GetSize());
}

} // namespace veltrona::storage
