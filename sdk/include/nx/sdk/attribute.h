/*
 * Defines a typed name and value pair that metadata objects carry, as an interface for the reader
 * and an immutable class for the side that creates it.
 */
#pragma once

#include <string>

#include "interface.h"

namespace nx::sdk {

// A named value attached to an object or event.
class IAttribute : public IRefCountable {
public:
    enum class Type : int {
        undefined = 0,
        number = 1,
        boolean = 2,
        string = 3,
        uuid = 4,
        datetime = 5,
    };

    virtual Type type() const = 0;
    virtual const char* name() const = 0;
    // Text for every type; type() tells the reader how to interpret it, and the class does not
    // check that the two agree.
    virtual const char* value() const = 0;
    virtual float confidence() const = 0;
};

class Attribute : public RefCountable<IAttribute> {
public:
    Attribute(Type type, std::string name, std::string value, float confidence = 1.0F)
        : m_type(type), m_name(std::move(name)), m_value(std::move(value)), m_confidence(confidence) {}

    Type type() const override { return m_type; }
    const char* name() const override { return m_name.c_str(); }
    const char* value() const override { return m_value.c_str(); }
    float confidence() const override { return m_confidence; }

private:
    // Const like the other fields, so one attribute can be shared between holders without a lock.
    const Type m_type;
    const std::string m_name;
    const std::string m_value;
    const float m_confidence;
};

}  // namespace nx::sdk
