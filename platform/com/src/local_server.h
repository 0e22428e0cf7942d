#pragma once
// The local-server half of vx_com inside the library: the call permission
// CoInitializeSecurity keeps, where published classes live, and the client's
// activation of a class another process serves.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include "com/unknown.h"
#include "win32/identity.h"

namespace com {

// Whether the calling thread is in an apartment.
bool apartment_initialized();

// The DACL CoInitializeSecurity was given (nullopt: none; then each class's
// AppID AccessPermission decides).
void set_call_permission(std::optional<win32::StoredDacl> dacl);

// run/com of the current machine; empty without one.
std::filesystem::path published_classes_dir();

// CLSCTX_LOCAL_SERVER activation: the class object (IID_IClassFactory or
// IID_IUnknown) or an instance of the class as `iid`.
HRESULT local_class_object(REFCLSID clsid, REFIID iid, void** object);
HRESULT local_create_instance(REFCLSID clsid, REFIID iid, void** object);

// Why an activation or a publication failed, where a person looks: one
// line on stderr and an error record of the source "DCOM" in the System
// log (`event_id` 10010: a server that did not publish its class in time;
// 10000: any other).
void report_activation_failure(DWORD event_id, const std::string& text);

// How long activation waits for a started server to publish its class.
std::chrono::milliseconds server_start_timeout();

}  // namespace com
