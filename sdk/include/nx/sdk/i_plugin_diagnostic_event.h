/*
 * Defines the message a plugin raises for users: a severity, a short caption and a longer
 * description, fixed when the event is created.
 */
#pragma once

#include <string>

#include "interface.h"

namespace nx::sdk {

// A message from a plugin that the server shows to its users.
class IPluginDiagnosticEvent : public IRefCountable {
public:
    enum class Level : int { info = 0, warning = 1, error = 2 };

    virtual Level level() const = 0;
    virtual const char* caption() const = 0;
    virtual const char* description() const = 0;
};

// The texts are copied or moved in, so the caller's strings may go away at once; the returned
// pointers last as long as the event does.
class PluginDiagnosticEvent : public RefCountable<IPluginDiagnosticEvent> {
public:
    PluginDiagnosticEvent(Level level, std::string caption, std::string description)
        : m_level(level), m_caption(std::move(caption)), m_description(std::move(description)) {}

    Level level() const override { return m_level; }
    const char* caption() const override { return m_caption.c_str(); }
    const char* description() const override { return m_description.c_str(); }

private:
    const Level m_level;
    const std::string m_caption;
    const std::string m_description;
};

const char* toString(IPluginDiagnosticEvent::Level level);

}  // namespace nx::sdk
