// Analytics metadata that a device agent sends to the server: object
// metadata packets (boxes on the video) and event metadata packets.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "../attribute.h"
#include "../interface.h"
#include "../uuid.h"
#include "rect.h"

namespace nx::sdk::analytics {

// What objects and events have in common. Strings come back as plain pointers that the metadata
// object owns, while attributes come back as counted references that the caller has to release.
class IMetadata : public IRefCountable {
public:
    virtual const char* typeId() const = 0;
    virtual float confidence() const = 0;
    virtual int attributeCount() const = 0;
    // A new reference to the attribute at index, or null.
    virtual const IAttribute* attribute(int index) const = 0;
};

class IObjectMetadata : public IMetadata {
public:
    virtual Uuid trackId() const = 0;
    virtual Rect boundingBox() const = 0;
};

// The event interface is built up in steps: this one has the texts and the state, IEventMetadata1
// adds the track id and IEventMetadata adds the key. Code that knows only an earlier step can
// still read a later object through it.
class IEventMetadata0 : public IMetadata {
public:
    virtual const char* caption() const = 0;
    virtual const char* description() const = 0;
    virtual bool isActive() const = 0;
};

class IEventMetadata1 : public IEventMetadata0 {
public:
    virtual Uuid trackId() const = 0;
};

class IEventMetadata : public IEventMetadata1 {
public:
    // A free text that the server keeps with the event.
    virtual const char* key() const = 0;
};

// The part of a packet that does not depend on the item type. It has no at(), because the item
// type differs; a receiver checks kind() first and then casts to the object or event packet to
// reach the items.
class IMetadataPacket : public IRefCountable {
public:
    enum class Kind : int { object = 0, event = 1 };

    virtual Kind kind() const = 0;
    virtual int64_t timestampUs() const = 0;
    virtual int64_t durationUs() const = 0;
    virtual int count() const = 0;
};

class IObjectMetadataPacket : public IMetadataPacket {
public:
    // A new reference to the item at index, or null.
    virtual const IObjectMetadata* at(int index) const = 0;
};

class IEventMetadataPacket : public IMetadataPacket {
public:
    // A new reference to the item at index, or null.
    virtual const IEventMetadata* at(int index) const = 0;
};

namespace detail {

// Implements the IMetadata part once for both objects and events; Interface is the full interface
// of the derived class, whose remaining methods that class supplies.
template <class Interface>
class MetadataBase : public RefCountable<Interface> {
public:
    const char* typeId() const override { return m_typeId.c_str(); }
    float confidence() const override { return m_confidence; }
    int attributeCount() const override { return (int) m_attributes.size(); }
    const IAttribute* attribute(int index) const override
    {
        // Valid indexes run from 0 to attributeCount() - 1; with two attributes, index 2 and index
        // -1 both give null.
        if (index < 0 || index >= (int) m_attributes.size())
            return nullptr;
        // The returned pointer carries a reference of its own, so the attribute survives even if
        // this object is deleted first. The caller has to release it, for example by adopting it
        // with toPtr(); shareToPtr() would add a second reference and leak one.
        m_attributes[(size_t) index]->addRef();
        return m_attributes[(size_t) index].get();
    }

    void setTypeId(std::string typeId) { m_typeId = std::move(typeId); }
    void setConfidence(float confidence) { m_confidence = confidence; }
    // Takes over the caller's reference when the Ptr is moved in. The pointer must not be null,
    // since attribute() dereferences it without a check. Names are not compared, so a repeated
    // name is stored twice.
    void addAttribute(Ptr<Attribute> attribute) { m_attributes.push_back(std::move(attribute)); }

private:
    std::string m_typeId;
    // Metadata counts as fully certain unless setConfidence() is called.
    float m_confidence = 1.0F;
    std::vector<Ptr<Attribute>> m_attributes;
};

}  // namespace detail

class ObjectMetadata : public detail::MetadataBase<IObjectMetadata> {
public:
    Uuid trackId() const override { return m_trackId; }
    Rect boundingBox() const override { return m_boundingBox; }

    void setTrackId(const Uuid& trackId) { m_trackId = trackId; }
    void setBoundingBox(const Rect& rect) { m_boundingBox = rect; }

private:
    Uuid m_trackId;
    Rect m_boundingBox;
};

// The setters replace the stored strings, so a pointer obtained earlier from caption(),
// description() or key() must not be used after the matching setter has run.
class EventMetadata : public detail::MetadataBase<IEventMetadata> {
public:
    const char* caption() const override { return m_caption.c_str(); }
    const char* description() const override { return m_description.c_str(); }
    bool isActive() const override { return m_isActive; }
    Uuid trackId() const override { return m_trackId; }
    const char* key() const override { return m_key.c_str(); }

    void setCaption(std::string caption) { m_caption = std::move(caption); }
    void setDescription(std::string description) { m_description = std::move(description); }
    void setIsActive(bool isActive) { m_isActive = isActive; }
    void setTrackId(const Uuid& trackId) { m_trackId = trackId; }
    void setKey(std::string key) { m_key = std::move(key); }

private:
    std::string m_caption;
    std::string m_description;
    // An event is inactive until setIsActive(true) is called, so code that reports the start of
    // something has to set it.
    bool m_isActive = false;
    Uuid m_trackId;
    std::string m_key;
};

namespace detail {

// Shared body of the two packet classes. The kind is a template argument next to the item type, so
// it is fixed at compile time and cannot drift from the items the packet holds.
template <class Interface, class ItemInterface, IMetadataPacket::Kind packetKind>
class MetadataPacketBase : public RefCountable<Interface> {
public:
    IMetadataPacket::Kind kind() const override { return packetKind; }
    int64_t timestampUs() const override { return m_timestampUs; }
    int64_t durationUs() const override { return m_durationUs; }
    int count() const override { return (int) m_items.size(); }
    const ItemInterface* at(int index) const override
    {
        if (index < 0 || index >= (int) m_items.size())
            return nullptr;
        // Adds the reference that the caller receives, in the same way as
        // MetadataBase::attribute(); the packet keeps its own, so both have to be released
        // separately.
        m_items[(size_t) index]->addRef();
        return m_items[(size_t) index].get();
    }

    void setTimestampUs(int64_t timestampUs) { m_timestampUs = timestampUs; }
    void setDurationUs(int64_t durationUs) { m_durationUs = durationUs; }
    // Keeps a reference of its own; items stay in the order added.
    void addItem(const ItemInterface* item) { m_items.push_back(shareToPtr(item)); }
    // Drops the packet's references, which deletes only those items that nobody else holds. The
    // timestamp and the duration stay as they were, so a reused packet needs them set again.
    void clear() { m_items.clear(); }

private:
    int64_t m_timestampUs = 0;
    int64_t m_durationUs = 0;
    // Items are const here because others may share them. A null item would be stored as it is and
    // then dereferenced by at(), so only real items may be added.
    std::vector<Ptr<const ItemInterface>> m_items;
};

}  // namespace detail

class ObjectMetadataPacket
    : public detail::MetadataPacketBase<IObjectMetadataPacket, IObjectMetadata, IMetadataPacket::Kind::object> {
};

class EventMetadataPacket
    : public detail::MetadataPacketBase<IEventMetadataPacket, IEventMetadata, IMetadataPacket::Kind::event> {
};

// The metadata types that the server wants from a device agent.
class IMetadataTypes : public IRefCountable {
public:
    // True only when neither event types nor object types are wanted.
    virtual bool isEmpty() const = 0;
    virtual int eventTypeIdCount() const = 0;
    virtual const char* eventTypeId(int index) const = 0;
    virtual int objectTypeIdCount() const = 0;
    virtual const char* objectTypeId(int index) const = 0;
};

// A list that is filled through the add methods and then read through the interface. Ids keep the
// order in which they were added, and duplicates are not removed.
class MetadataTypes : public RefCountable<IMetadataTypes> {
public:
    bool isEmpty() const override { return m_eventTypeIds.empty() && m_objectTypeIds.empty(); }
    int eventTypeIdCount() const override { return (int) m_eventTypeIds.size(); }
    const char* eventTypeId(int index) const override { return item(m_eventTypeIds, index); }
    int objectTypeIdCount() const override { return (int) m_objectTypeIds.size(); }
    const char* objectTypeId(int index) const override { return item(m_objectTypeIds, index); }

    void addEventTypeId(std::string id) { m_eventTypeIds.push_back(std::move(id)); }
    void addObjectTypeId(std::string id) { m_objectTypeIds.push_back(std::move(id)); }

private:
    // Gives null for an index outside the list. The pointer leads into the stored string and is
    // valid only until the next id is added to the same list, since growth of the vector may move
    // its strings.
    static const char* item(const std::vector<std::string>& list, int index)
    {
        return index >= 0 && index < (int) list.size() ? list[(size_t) index].c_str() : nullptr;
    }

    std::vector<std::string> m_eventTypeIds;
    std::vector<std::string> m_objectTypeIds;
};

}  // namespace nx::sdk::analytics
