// The object table and the handle table of a boot; closing a file's last
// handle cleans it up first.

#include "nt/object.h"

#include "kernel_state.h"
#include "nt/bug_check.h"

namespace {
// Counts the references and handles of a boot's kernel objects and runs an object's callback when
// its last reference goes. Records are keyed by the body's address; a handle maps to a body and
// its granted access, and holds one reference of its own. `objects_mutex` guards these tables.
// Callbacks, file cleanup and the bug check for an unknown object run after it is released, since
// they may take locks themselves.
OBJECT_TYPE thread_type{"Thread"};
OBJECT_TYPE device_type{"Device"};
OBJECT_TYPE driver_type{"Driver"};
POBJECT_TYPE thread_type_pointer = &thread_type;
POBJECT_TYPE device_type_pointer = &device_type;
POBJECT_TYPE driver_type_pointer = &driver_type;
}  // namespace

// Drivers write `*PsThreadType`, so the exported name is a pointer to the type pointer.
POBJECT_TYPE* PsThreadType = &thread_type_pointer;
POBJECT_TYPE* IoDeviceObjectType = &device_type_pointer;
POBJECT_TYPE* IoDriverObjectType = &driver_type_pointer;

namespace nt {
namespace {

[[noreturn]] void not_an_object(PVOID object) {
    bug_check(REFERENCE_BY_POINTER, reinterpret_cast<ULONG_PTR>(object), 0, 0, 0,
              "reference to something that is not a live object");
}

}  // namespace

// The record starts with one reference, the creator's; the callback cannot run until that one is
// dropped too.
void object_insert(PVOID body, POBJECT_TYPE type, std::function<void()> on_last_reference) {
    Kernel::State& kernel = this_kernel();
    std::lock_guard lock(kernel.objects_mutex);
    kernel.objects[body] = ObjectRecord{type, 1, std::move(on_last_reference)};
}

void insert_owned_object(std::shared_ptr<void> body, POBJECT_TYPE type) {
    Kernel::State& kernel = this_kernel();
    PVOID address = body.get();
    {
        std::lock_guard lock(kernel.objects_mutex);
        // Stored before the object goes live, so the callback below finds the body however soon it
        // runs.
        kernel.owned_bodies[address] = std::move(body);
    }
    Kernel::State* owner = &kernel;
    object_insert(address, type, [owner, address] {
        // Declared before the lock, so it is destroyed after it: the body's destructor runs with
        // `objects_mutex` free.
        std::shared_ptr<void> gone;
        std::lock_guard lock(owner->objects_mutex);
        auto it = owner->owned_bodies.find(address);
        if (it == owner->owned_bodies.end()) return;
        gone = std::move(it->second);
        owner->owned_bodies.erase(it);
    });
}

// A null `type` matches an object of whatever type. With no kernel running the answer is simply
// false.
bool object_live(PVOID body, POBJECT_TYPE type) {
    Kernel::State* kernel = this_kernel_or_null();
    if (!kernel || !body) return false;
    std::lock_guard lock(kernel->objects_mutex);
    auto it = kernel->objects.find(body);
    return it != kernel->objects.end() && (!type || it->second.type == type);
}

// Returns false where ObReferenceObject would bug-check. The namespace needs this for an object
// that still has its name while its last reference is going.
bool object_try_reference(PVOID body) {
    Kernel::State* kernel = this_kernel_or_null();
    if (!kernel || !body) return false;
    std::lock_guard lock(kernel->objects_mutex);
    auto it = kernel->objects.find(body);
    if (it == kernel->objects.end()) return false;
    ++it->second.references;
    return true;
}

HANDLE handle_insert(PVOID body, ACCESS_MASK granted) {
    // Taken before the lock, which ObReferenceObject acquires itself. This reference belongs to
    // the handle; the caller keeps its own.
    ObReferenceObject(body);
    Kernel::State& kernel = this_kernel();
    std::lock_guard lock(kernel.objects_mutex);
    // The counter only moves forward, so a closed handle's value is not given to the next object.
    kernel.next_handle += 4;
    auto handle = reinterpret_cast<HANDLE>(kernel.next_handle);
    kernel.handles[handle] = {body, granted};
    if (const auto object = kernel.objects.find(body); object != kernel.objects.end())
        ++object->second.handles;
    return handle;
}

}  // namespace nt

void ObReferenceObject(PVOID Object) {
    nt::Kernel::State& kernel = nt::this_kernel();
    {
        std::lock_guard lock(kernel.objects_mutex);
        auto it = kernel.objects.find(Object);
        if (it != kernel.objects.end()) {
            ++it->second.references;
            return;
        }
    }
    nt::not_an_object(Object);
}

// Moves the callback out and erases the record under the lock, then calls it outside. By then the
// object is no longer live, and the callback may lock `objects_mutex` again, as the one from
// insert_owned_object does.
void ObDereferenceObject(PVOID Object) {
    nt::Kernel::State& kernel = nt::this_kernel();
    std::function<void()> last;
    {
        std::lock_guard lock(kernel.objects_mutex);
        auto it = kernel.objects.find(Object);
        if (it == kernel.objects.end()) {
            last = [Object] { nt::not_an_object(Object); };
        } else if (--it->second.references == 0) {
            last = std::move(it->second.on_last_reference);
            kernel.objects.erase(it);
        }
    }
    if (last) last();
}

NTSTATUS ObReferenceObjectByHandle(HANDLE Handle, ACCESS_MASK DesiredAccess,
                                   POBJECT_TYPE ObjectType, KPROCESSOR_MODE AccessMode,
                                   PVOID* Object, POBJECT_HANDLE_INFORMATION HandleInformation) {
    if (!Object) return STATUS_INVALID_PARAMETER;
    nt::Kernel::State& kernel = nt::this_kernel();
    // Held from the handle's lookup to the new reference, so a ZwClose on another thread cannot
    // free the object in between.
    std::lock_guard lock(kernel.objects_mutex);
    auto handle = kernel.handles.find(Handle);
    if (handle == kernel.handles.end()) return STATUS_INVALID_HANDLE;
    auto object = kernel.objects.find(handle->second.body);
    if (object == kernel.objects.end()) return STATUS_INVALID_HANDLE;
    if (ObjectType && object->second.type != ObjectType) return STATUS_OBJECT_TYPE_MISMATCH;
    const ACCESS_MASK granted = handle->second.granted;
    // Kernel-mode callers skip the access check. For others, granted 0x1 and desired 0x3 leave
    // 0x2, and the call is denied.
    if (AccessMode != KernelMode && (DesiredAccess & ~granted)) return STATUS_ACCESS_DENIED;
    ++object->second.references;
    *Object = handle->second.body;
    if (HandleInformation) *HandleInformation = OBJECT_HANDLE_INFORMATION{0, granted};
    return STATUS_SUCCESS;
}

NTSTATUS ZwClose(HANDLE Handle) {
    nt::Kernel::State& kernel = nt::this_kernel();
    PVOID body;
    bool last_file_handle = false;
    {
        std::lock_guard lock(kernel.objects_mutex);
        auto it = kernel.handles.find(Handle);
        if (it == kernel.handles.end()) return STATUS_INVALID_HANDLE;
        body = it->second.body;
        // Removed before cleanup, so a second close of the same value gets STATUS_INVALID_HANDLE
        // even while the first is still running.
        kernel.handles.erase(it);
        auto object = kernel.objects.find(body);
        if (object != kernel.objects.end())
            last_file_handle = --object->second.handles == 0 && object->second.type == *IoFileObjectType;
    }
    // A file's last handle: the driver cleans up before the reference goes.
    if (last_file_handle) nt::file_cleanup(static_cast<PFILE_OBJECT>(body));
    // Drops the reference handle_insert took, which has kept the body alive through file_cleanup.
    ObDereferenceObject(body);
    return STATUS_SUCCESS;
}
