#pragma once

#include <string>

#include "i_plugin.h"

namespace nx::sdk::analytics {

// Base of a plugin object: the manifest and the engine factory.
class Plugin : public RefCountable<IPlugin> {
public:
    Plugin() = default;

    std::string manifest() const override { return manifestString(); }
    Result<IEngine*> createEngine() override { return doObtainEngine(); }

protected:
    virtual Result<IEngine*> doObtainEngine() = 0;
    virtual std::string manifestString() const = 0;
};

}  // namespace nx::sdk::analytics
