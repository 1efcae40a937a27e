// Reference-counted interfaces shared between the VMS server and a plugin
// library. Objects are created with one reference; the last releaseRef()
// deletes them inside the library that created them.
#pragma once

#include <atomic>
#include <utility>

namespace nx::sdk {

class IRefCountable {
public:
    virtual ~IRefCountable() = default;
    virtual int addRef() const = 0;
    virtual int releaseRef() const = 0;
    virtual int refCount() const = 0;
};

// Implements the counting for one interface.
template <class Interface>
class RefCountable : public Interface {
public:
    RefCountable() = default;
    RefCountable(const RefCountable&) = delete;
    RefCountable& operator=(const RefCountable&) = delete;

    int addRef() const override { return ++m_refCount; }
    int releaseRef() const override
    {
        const int count = --m_refCount;
        if (count == 0)
            delete this;
        return count;
    }
    int refCount() const override { return m_refCount.load(); }

private:
    mutable std::atomic<int> m_refCount{1};
};

// Owns one reference.
template <class RefCountableObject>
class Ptr {
public:
    Ptr() = default;
    Ptr(std::nullptr_t) {}
    // Adopts the reference that the caller holds.
    explicit Ptr(RefCountableObject* object) : m_object(object) {}

    template <class Other>
    Ptr(const Ptr<Other>& other) : m_object(other.get()) { addRef(); }
    Ptr(const Ptr& other) : m_object(other.m_object) { addRef(); }
    template <class Other>
    Ptr(Ptr<Other>&& other) : m_object(other.releasePtr()) {}
    Ptr(Ptr&& other) noexcept : m_object(other.releasePtr()) {}

    ~Ptr() { releaseRef(); }

    Ptr& operator=(const Ptr& other)
    {
        if (other.m_object != m_object) {
            releaseRef();
            m_object = other.m_object;
            addRef();
        }
        return *this;
    }
    Ptr& operator=(Ptr&& other) noexcept
    {
        if (&other != this) {
            releaseRef();
            m_object = other.releasePtr();
        }
        return *this;
    }

    RefCountableObject* get() const { return m_object; }
    RefCountableObject* operator->() const { return m_object; }
    RefCountableObject& operator*() const { return *m_object; }
    explicit operator bool() const { return m_object != nullptr; }

    // Gives up ownership of the reference without releasing it.
    RefCountableObject* releasePtr()
    {
        RefCountableObject* object = m_object;
        m_object = nullptr;
        return object;
    }
    void reset()
    {
        releaseRef();
        m_object = nullptr;
    }

private:
    void addRef() const
    {
        if (m_object)
            m_object->addRef();
    }
    void releaseRef() const
    {
        if (m_object)
            m_object->releaseRef();
    }

    RefCountableObject* m_object = nullptr;
};

template <class RefCountableObject, class... Args>
Ptr<RefCountableObject> makePtr(Args&&... args)
{
    return Ptr<RefCountableObject>(new RefCountableObject(std::forward<Args>(args)...));
}

// Adopts a reference that the caller already holds.
template <class RefCountableObject>
Ptr<RefCountableObject> toPtr(RefCountableObject* object)
{
    return Ptr<RefCountableObject>(object);
}

// Takes a new reference.
template <class RefCountableObject>
Ptr<RefCountableObject> shareToPtr(RefCountableObject* object)
{
    if (object)
        object->addRef();
    return Ptr<RefCountableObject>(object);
}

}  // namespace nx::sdk
