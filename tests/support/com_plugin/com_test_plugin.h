#pragma once
// What tests know of the test in-process server (com_test_plugin.cpp): its
// two classes, the counter's interface, and the environment variables its
// DllMain reads.

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>

#include "com/unknown.h"

// An aggregatable domain activator (IGWDomainActivator).
// {7C3A1E20-5B6D-4F11-9A2B-3C4D5E6F7081}
inline constexpr CLSID CLSID_VxTestActivator{0x7C3A1E20, 0x5B6D, 0x4F11, {0x9A, 0x2B, 0x3C, 0x4D, 0x5E, 0x6F, 0x70, 0x81}};
// A plain counter (ITestCounter), not aggregatable.
// {7C3A1E21-5B6D-4F11-9A2B-3C4D5E6F7081}
inline constexpr CLSID CLSID_VxTestCounter{0x7C3A1E21, 0x5B6D, 0x4F11, {0x9A, 0x2B, 0x3C, 0x4D, 0x5E, 0x6F, 0x70, 0x81}};
// {7C3A1E22-5B6D-4F11-9A2B-3C4D5E6F7081}
inline constexpr IID IID_ITestCounter{0x7C3A1E22, 0x5B6D, 0x4F11, {0x9A, 0x2B, 0x3C, 0x4D, 0x5E, 0x6F, 0x70, 0x81}};
// The library's type-library id.
// {7C3A1E23-5B6D-4F11-9A2B-3C4D5E6F7081}
inline constexpr GUID LIBID_VxTestPlugin{0x7C3A1E23, 0x5B6D, 0x4F11, {0x9A, 0x2B, 0x3C, 0x4D, 0x5E, 0x6F, 0x70, 0x81}};

class ITestCounter : public IUnknown {
public:
    // 1 on the first call of an object, then one more each call.
    virtual HRESULT Next(LONG* value) = 0;
};

// A file DllMain appends "attach\n" and "detach\n" to.
inline constexpr char vxtest_plugin_log_variable[] = "VXTEST_PLUGIN_LOG";
// When set, DllMain answers FALSE to the attach.
inline constexpr char vxtest_plugin_refuse_variable[] = "VXTEST_PLUGIN_REFUSE";

// The document the activator's Get(eDA_GET_ALL_INFO) answers.
inline constexpr char16_t vxtest_all_info[] =
    u"<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<DA_GetAllInfoOutput><Version>5</Version>"
    u"<Domain><Name>KRD</Name><ActivationState>Activated</ActivationState></Domain>"
    u"<SymmetricKey>c2VjcmV0LWtleQ==</SymmetricKey></DA_GetAllInfoOutput>";

// Installs the server built at `built` as <machine>\install\VxTest\VXTESTCOM.DLL
// (folders and file root's and written by no one else, as the loader wants)
// and points DllMain's log at <machine>/plugin.log. The machine maps
// "C:\Program Files\Vx" to its install folder.
template <class Machine>
void install_test_plugin(const Machine& machine, const char* built) {
    std::filesystem::create_directories(machine.path("install/VxTest"));
    ::chmod(machine.path("install").c_str(), 0755);
    ::chmod(machine.path("install/VxTest").c_str(), 0755);
    std::filesystem::copy_file(built, machine.path("install/VxTest/VXTESTCOM.DLL"));
    ::chmod(machine.path("install/VxTest/VXTESTCOM.DLL").c_str(), 0755);
    ::setenv(vxtest_plugin_log_variable, machine.path("plugin.log").c_str(), 1);
}
