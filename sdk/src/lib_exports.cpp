// The SDK's library exports; compiled into every plugin library.
#include <nx/sdk/lib_context.h>

#include <mutex>
#include <string>

namespace {

class LibContext : public nx::sdk::ILibContext {
public:
    const char* name() const override
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        return m_name.c_str();
    }
    void setName(const char* name) override
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        // Assigning a null pointer to a std::string is undefined, so null is stored as an empty
        // name.
        m_name = name ? name : "";
    }

private:
    mutable std::mutex m_mutex;
    std::string m_name = "unnamed_lib_context";
};

nx::sdk::StringMap g_unitTestOptions;

}  // namespace

NX_PLUGIN_API nx::sdk::ILibContext* nxLibContext()
{
    // Built on the first call and shared by all later ones, so a name set through the returned
    // pointer is seen by the next caller too. The caller does not own the object.
    static LibContext context;
    return &context;
}

NX_PLUGIN_API const char* nxSdkVersion()
{
    return nx::sdk::kSdkVersion;
}

NX_PLUGIN_API void nxSetUnitTestOptions(const nx::sdk::StringMap* options)
{
    g_unitTestOptions = options ? *options : nx::sdk::StringMap();
}
