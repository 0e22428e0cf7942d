// The namespace: path lookup through directories and links, directory and
// link objects, the standard names of a boot and the drive-letter search.

#include "nt/object_namespace.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "kernel_state.h"
#include "namespace_state.h"
#include "nt/object.h"
#include "nt/pool.h"
#include "win32/text.h"

namespace {
// Resolves object paths to devices and named objects, and creates, opens and deletes directories
// and symbolic links. Callers first turn their arguments into a path; the namespace's walk then
// runs under its mutex, following links and stopping at a device. A new name is entered in the
// tree first and becomes a kernel object after the mutex is released. An object's last reference
// takes that mutex to unlink and free it, so references that may be the last are dropped only with
// the mutex free.
OBJECT_TYPE directory_type{"Directory"};
OBJECT_TYPE link_type{"SymbolicLink"};
POBJECT_TYPE directory_type_pointer = &directory_type;
POBJECT_TYPE link_type_pointer = &link_type;
}  // namespace

POBJECT_TYPE* ObpDirectoryObjectType = &directory_type_pointer;
POBJECT_TYPE* ObpSymbolicLinkObjectType = &link_type_pointer;

namespace nt {
namespace {

// The most UTF-16 units a UNICODE_STRING can count: its Length is a 16-bit number of bytes, at
// most 65534 when even.
constexpr std::size_t max_name_units = 32767;
// Ends a walk through links that lead back to each other: 32 may be followed, the next one fails.
constexpr int max_links = 32;

Namespace& names() { return *this_kernel().names; }

// Length counts bytes, so 12 gives 6 units, and an odd value is refused. A terminator plays no
// part: an embedded null is copied, and check_path turns it away later. An empty name passes here.
NTSTATUS counted_text(PCUNICODE_STRING name, std::u16string& text) {
    if (!name || name->Length % 2 || name->Length > name->MaximumLength ||
        (name->Length && !name->Buffer)) {
        return STATUS_OBJECT_NAME_INVALID;
    }
    text.assign(name->Buffer, name->Length / 2);
    return STATUS_SUCCESS;
}

NameTarget::Kind kind_of(const NamedObject& object) {
    switch (object.kind) {
    case NamedObject::Kind::directory: return NameTarget::Kind::directory;
    case NamedObject::Kind::link: return NameTarget::Kind::link;
    case NamedObject::Kind::other: return NameTarget::Kind::other;
    }
    return NameTarget::Kind::none;
}

// The named object a handle refers to, if it is one.
NamedObject* named_by_handle(HANDLE handle, POBJECT_TYPE type) {
    PVOID body = nullptr;
    if (!NT_SUCCESS(ObReferenceObjectByHandle(handle, 0, type, KernelMode, &body, nullptr))) {
        return nullptr;
    }
    ObDereferenceObject(body);  // the handle keeps it
    // With a null `type` this may be some other kernel object, so the caller must find the pointer
    // in `Namespace::objects` before using it, as ZwMakeTemporaryObject does.
    return static_cast<NamedObject*>(body);
}

// The directory and key a new name at `path` goes in, the path checked
// first. The caller holds the namespace's mutex.
NTSTATUS place_of_new_name(Namespace& space, std::u16string_view path, bool make_parents,
                           NamedObject*& parent, std::u16string& key) {
    const NTSTATUS status = check_path(path);
    if (!NT_SUCCESS(status)) return status;
    return space.parent_of(path, make_parents, parent, key);
}

// A new object comes back with STATUS_SUCCESS and its creation reference. With `open_if`, an
// existing one of the same kind comes back with STATUS_OBJECT_NAME_EXISTS and a reference added
// for the caller. Both pass NT_SUCCESS, so a caller that must tell them apart compares with
// STATUS_SUCCESS. Missing parent directories are not created.
NTSTATUS create_named(std::u16string_view path, NamedObject::Kind kind, std::u16string target,
                      bool permanent, bool open_if, NamedObject*& made) {
    Namespace& space = names();
    {
        std::lock_guard lock(space.mutex);
        NamedObject* parent = nullptr;
        std::u16string key;
        const NTSTATUS status = place_of_new_name(space, path, false, parent, key);
        if (!NT_SUCCESS(status)) return status;
        auto it = parent->children.find(key);
        if (it != parent->children.end()) {
            NamedObject* existing = it->second.object;
            // `existing` is null when a device has the name. The reference fails for an object
            // whose last one is just going, or which another thread has entered but not yet made a
            // kernel object; both count as a collision.
            if (!open_if || !existing || existing->kind != kind || !object_try_reference(existing)) {
                return STATUS_OBJECT_NAME_COLLISION;
            }
            made = existing;  // referenced for the caller
            return STATUS_OBJECT_NAME_EXISTS;
        }
        made = space.add(parent, key, std::u16string(path), kind);
        made->target = std::move(target);
        made->permanent = permanent;
    }
    make_named_object(made, kind == NamedObject::Kind::link ? *ObpSymbolicLinkObjectType
                                                            : *ObpDirectoryObjectType);
    return STATUS_SUCCESS;
}

// Drops the namespace's own reference of a permanent object.
void make_temporary(NamedObject* object) {
    bool was_permanent = false;
    {
        std::lock_guard lock(names().mutex);
        // The exchange lets only one caller see true, so the namespace's reference is dropped once
        // however many ask.
        was_permanent = std::exchange(object->permanent, false);
    }
    // Outside the lock, because a last reference takes the same mutex to unlink the object.
    if (was_permanent) ObDereferenceObject(object);
}

}  // namespace

// Keys are stored and looked up in this form, which makes names case-insensitive: `\device\mup`
// finds what was created as `\Device\Mup`.
std::u16string upper(std::u16string_view text) {
    std::u16string out(text);
    for (auto& unit : out) unit = win32::to_upper(unit);
    return out;
}

// `\Device\` passes as the directory itself, while `Device` and `\Device\\Mup` do not.
NTSTATUS check_path(std::u16string_view path) {
    if (path.empty() || path.front() != u'\\' || path.size() > max_name_units) {
        return STATUS_OBJECT_NAME_INVALID;
    }
    if (path.find(u'\0') != std::u16string_view::npos) return STATUS_OBJECT_NAME_INVALID;
    if (path.find(u"\\\\") != std::u16string_view::npos) return STATUS_OBJECT_NAME_INVALID;
    return STATUS_SUCCESS;
}

Namespace::Namespace() {
    auto root_object = std::make_unique<NamedObject>();
    root_object->kind = NamedObject::Kind::directory;
    root_object->permanent = true;
    root_object->path = u"\\";
    // Taken before the node moves into `objects`, which owns it from then on.
    root = root_object.get();
    objects.emplace(root, std::move(root_object));
}

NTSTATUS Namespace::lookup(std::u16string path, LastLink last, NameTarget& target,
                           NameEntry* entry) {
    for (int links = 0;;) {
        // Checked on every round, since joining a link's target to the rest can spoil a path: a
        // target that ends in a backslash, followed by `\x`, has an empty component.
        NTSTATUS status = check_path(path);
        if (!NT_SUCCESS(status)) return status;
        NamedObject* directory = root;
        std::size_t at = 0;  // the backslash before the next component
        bool restarted = false;
        while (!restarted) {
            const std::size_t start = at + 1;
            std::size_t end = path.find(u'\\', start);
            if (end == std::u16string::npos) end = path.size();
            const bool last_component = end == path.size();
            if (start >= path.size()) {  // "\" or a trailing backslash: the directory itself
                target = NameTarget{NameTarget::Kind::directory, directory, {}};
                if (entry) *entry = NameEntry{directory, nullptr};
                return STATUS_SUCCESS;
            }
            auto it = directory->children.find(upper(path.substr(start, end - start)));
            if (it == directory->children.end()) {
                // For `\Device\X` a missing X is a name not found, as its directory exists; for
                // `\X\Y` a missing X is a path not found.
                return last_component ? STATUS_OBJECT_NAME_NOT_FOUND : STATUS_OBJECT_PATH_NOT_FOUND;
            }
            const NameEntry found = it->second;
            if (found.device) {
                // A device ends the walk even with components left. The remainder keeps its
                // leading backslash, and is empty when the path names the device itself.
                target = NameTarget{NameTarget::Kind::device, found.device, path.substr(end)};
                if (entry) *entry = found;
                return STATUS_SUCCESS;
            }
            NamedObject* object = found.object;
            if (object->parses_below) {
                target = NameTarget{kind_of(*object), object->body, path.substr(end)};
                if (entry) *entry = found;
                return STATUS_SUCCESS;
            }
            // LastLink::open spares only the final component; a link in the middle of a path is
            // followed in either mode.
            if (object->kind == NamedObject::Kind::link &&
                (!last_component || last == LastLink::follow)) {
                if (++links > max_links || object->target.empty() ||
                    object->target.front() != u'\\') {
                    return STATUS_OBJECT_PATH_NOT_FOUND;
                }
                path = object->target + path.substr(end);
                restarted = true;
                continue;
            }
            if (last_component) {
                target = NameTarget{kind_of(*object), object, {}};
                // For this kind `target` gives the object's own body, while `entry` still gives
                // the tree's node.
                if (object->kind == NamedObject::Kind::other) target.object = object->body;
                if (entry) *entry = found;
                return STATUS_SUCCESS;
            }
            if (object->kind != NamedObject::Kind::directory) return STATUS_OBJECT_PATH_NOT_FOUND;
            directory = object;
            at = end;
        }
    }
}

// Needs a path that passed check_path, so that a backslash is there to find.
// `\Device\Harddisk0\DR0` gives the directory `\Device\Harddisk0` and the key `DR0`. A trailing
// backslash leaves no name to create and is refused.
NTSTATUS Namespace::parent_of(std::u16string_view path, bool make_parents, NamedObject*& parent,
                              std::u16string& key) {
    const std::size_t cut = path.rfind(u'\\');
    const std::u16string_view leaf = path.substr(cut + 1);
    if (leaf.empty()) return STATUS_OBJECT_NAME_INVALID;
    key = upper(leaf);
    if (cut == 0) {
        parent = root;
        return STATUS_SUCCESS;
    }
    const std::u16string parent_path(path.substr(0, cut));
    NameTarget target;
    NameEntry entry;
    NTSTATUS status = lookup(parent_path, LastLink::follow, target, &entry);
    if ((status == STATUS_OBJECT_NAME_NOT_FOUND || status == STATUS_OBJECT_PATH_NOT_FOUND) &&
        make_parents) {
        NamedObject* grandparent = nullptr;
        std::u16string parent_key;
        // Climbs until a directory exists, or to the root, and then creates the missing ones from
        // the top down.
        status = parent_of(parent_path, true, grandparent, parent_key);
        if (!NT_SUCCESS(status)) return status;
        // Something else of that name (a device, a link that leads nowhere) is no directory.
        if (grandparent->children.contains(parent_key)) return STATUS_OBJECT_PATH_NOT_FOUND;
        parent = add(grandparent, parent_key, parent_path, NamedObject::Kind::directory);
        parent->permanent = true;
        return STATUS_SUCCESS;
    }
    if (!NT_SUCCESS(status)) return STATUS_OBJECT_PATH_NOT_FOUND;
    if (target.kind != NameTarget::Kind::directory) return STATUS_OBJECT_PATH_NOT_FOUND;
    parent = static_cast<NamedObject*>(entry.object);
    return STATUS_SUCCESS;
}

// Would replace an entry already under `key`, so callers look for one first. They hold the mutex,
// and the returned node is owned by `objects`.
NamedObject* Namespace::add(NamedObject* parent, const std::u16string& key, std::u16string path,
                            NamedObject::Kind kind) {
    auto object = std::make_unique<NamedObject>();
    object->kind = kind;
    object->parent = parent;
    object->key = key;
    object->path = std::move(path);
    NamedObject* made = object.get();
    parent->children[key] = NameEntry{made, nullptr};
    objects.emplace(made, std::move(object));
    return made;
}

// May run twice for one object: IoDeleteSymbolicLink takes the name away at once, and the last
// reference comes here again to find no parent and nothing to do.
void Namespace::unlink(NamedObject* object) {
    if (object->parent) {
        auto it = object->parent->children.find(object->key);
        if (it != object->parent->children.end() && it->second.object == object) {
            object->parent->children.erase(it);
        }
        object->parent = nullptr;
    }
    for (auto& [key, child] : object->children) {
        // Children can outlive their directory. Without a parent, their own unlink will not touch
        // the freed node; a device leaves `devices`, so unname_device will not look for it there.
        if (child.object) child.object->parent = nullptr;
        if (child.device) devices.erase(child.device);
    }
    object->children.clear();
}

void make_named_object(NamedObject* object, POBJECT_TYPE type) {
    Namespace* space = this_kernel().names.get();
    object_insert(object, type, [space, object] {
        std::lock_guard lock(space->mutex);
        space->unlink(object);
        // Frees the node, so it has to follow unlink, which still reads its parent, key and
        // children.
        space->objects.erase(object);
    });
}

NTSTATUS name_device(DEVICE_OBJECT* device, std::u16string_view path) {
    Namespace& space = names();
    std::lock_guard lock(space.mutex);
    NamedObject* parent = nullptr;
    std::u16string key;
    // Stand-in bus drivers need not make the directories of their names.
    const NTSTATUS status = place_of_new_name(space, path, true, parent, key);
    if (!NT_SUCCESS(status)) return status;
    if (parent->children.contains(key)) return STATUS_OBJECT_NAME_COLLISION;
    parent->children[key] = NameEntry{nullptr, device};
    // Remembers the place, so unname_device can find the entry from the device alone.
    space.devices[device] = {parent, key};
    return STATUS_SUCCESS;
}

void unname_device(DEVICE_OBJECT* device) {
    Kernel::State* kernel = this_kernel_or_null();
    if (!kernel) return;
    Namespace& space = *kernel->names;
    std::lock_guard lock(space.mutex);
    auto it = space.devices.find(device);
    if (it == space.devices.end()) return;
    // These are references into the `devices` entry, so that entry is erased last.
    auto& [parent, key] = it->second;
    auto child = parent->children.find(key);
    if (child != parent->children.end() && child->second.device == device) {
        parent->children.erase(child);
    }
    space.devices.erase(it);
}

void make_standard_names(bool global_directory) {
    NamedObject* made = nullptr;
    create_named(u"\\Device", NamedObject::Kind::directory, {}, true, false, made);
    create_named(u"\\??", NamedObject::Kind::directory, {}, true, false, made);
    create_named(u"\\DosDevices", NamedObject::Kind::link, u"\\??", true, false, made);
    if (global_directory) {
        create_named(u"\\GLOBAL??", NamedObject::Kind::link, u"\\??", true, false, made);
    }
    // The registry's root key, whose keys the registry view opens by their
    // own paths: here it only answers that no name below it is a file.
    Namespace& space = names();
    // Locked only from here on, because the create_named calls above take the same mutex.
    std::lock_guard lock(space.mutex);
    NamedObject* registry =
        space.add(space.root, u"REGISTRY", u"\\Registry", NamedObject::Kind::other);
    registry->permanent = true;
    // `\Registry\Machine` now resolves at this object with remainder `\Machine`, and lookup does
    // not search for children.
    registry->parses_below = true;
}

// The mutex is released on return and no reference is taken, so the caller needs something else to
// keep `target.object` alive.
NTSTATUS resolve_name(std::u16string_view path, LastLink last, NameTarget& target) {
    Namespace& space = names();
    std::lock_guard lock(space.mutex);
    return space.lookup(std::u16string(path), last, target, nullptr);
}

// A name relative to a directory handle is joined to that directory's path: `Foo` under `\Device`
// gives `\Device\Foo`. An empty name gives `\Device\`, which lookup takes as the directory itself.
// The root's path is already a backslash, so no second one is added. A name with a leading
// backslash cannot be combined with a handle.
NTSTATUS attributes_path(POBJECT_ATTRIBUTES attributes, std::u16string& path) {
    if (!attributes) return STATUS_INVALID_PARAMETER;
    std::u16string name;
    NTSTATUS status = counted_text(attributes->ObjectName, name);
    if (!NT_SUCCESS(status)) return status;
    if (attributes->RootDirectory) {
        NamedObject* root = named_by_handle(attributes->RootDirectory, *ObpDirectoryObjectType);
        if (!root) return STATUS_INVALID_HANDLE;
        if (!name.empty() && name.front() == u'\\') return STATUS_OBJECT_NAME_INVALID;
        std::lock_guard lock(names().mutex);
        path = root->path == u"\\" ? u"\\" + name : root->path + u"\\" + name;
    } else {
        path = std::move(name);
    }
    return check_path(path);
}

}  // namespace nt

NTSTATUS ZwCreateDirectoryObject(PHANDLE DirectoryHandle, ACCESS_MASK,
                                 POBJECT_ATTRIBUTES ObjectAttributes) {
    if (!DirectoryHandle) return STATUS_INVALID_PARAMETER;
    std::u16string path;
    NTSTATUS status = nt::attributes_path(ObjectAttributes, path);
    if (!NT_SUCCESS(status)) return status;
    // Reading this needs no null check, as attributes_path has already refused null attributes.
    const ULONG flags = ObjectAttributes->Attributes;
    nt::NamedObject* made = nullptr;
    status = nt::create_named(path, nt::NamedObject::Kind::directory, {},
                              (flags & OBJ_PERMANENT) != 0, (flags & OBJ_OPENIF) != 0, made);
    // STATUS_OBJECT_NAME_EXISTS passes, so an existing directory opened with OBJ_OPENIF also gets
    // a handle, and the caller sees that status.
    if (!NT_SUCCESS(status)) return status;
    *DirectoryHandle = nt::handle_insert(made);
    // A new permanent object's creation reference stays with the namespace.
    if (status != STATUS_SUCCESS || !(flags & OBJ_PERMANENT)) ObDereferenceObject(made);
    return status;
}

NTSTATUS ZwMakeTemporaryObject(HANDLE Handle) {
    nt::NamedObject* object = nt::named_by_handle(Handle, nullptr);
    if (!object) return STATUS_INVALID_HANDLE;
    {
        std::lock_guard lock(nt::names().mutex);
        // The handle was accepted whatever its type; only a pointer found in this map is really a
        // NamedObject.
        if (!nt::names().objects.contains(object)) return STATUS_OBJECT_TYPE_MISMATCH;
    }
    // The handle still holds a reference, so the object and its name stay at least until that is
    // closed.
    nt::make_temporary(object);
    return STATUS_SUCCESS;
}

// The link is permanent and has no handle: its creation reference stays with the namespace until
// IoDeleteSymbolicLink drops it. The target is not looked up, so a link can be made before its
// device exists; a bad target shows only when the link is followed.
NTSTATUS IoCreateSymbolicLink(PUNICODE_STRING SymbolicLinkName, PUNICODE_STRING DeviceName) {
    std::u16string path, target;
    NTSTATUS status = nt::counted_text(SymbolicLinkName, path);
    if (NT_SUCCESS(status)) status = nt::counted_text(DeviceName, target);
    if (!NT_SUCCESS(status)) return status;
    if (nt::this_kernel().faults.create_link.hit()) return STATUS_INSUFFICIENT_RESOURCES;
    nt::NamedObject* made = nullptr;
    return nt::create_named(path, nt::NamedObject::Kind::link, std::move(target), true, false, made);
}

NTSTATUS IoDeleteSymbolicLink(PUNICODE_STRING SymbolicLinkName) {
    std::u16string path;
    NTSTATUS status = nt::counted_text(SymbolicLinkName, path);
    if (!NT_SUCCESS(status)) return status;
    nt::NamedObject* link = nullptr;
    {
        nt::Namespace& space = nt::names();
        std::lock_guard lock(space.mutex);
        nt::NameTarget target;
        nt::NameEntry entry;
        // Opens the last link itself, so the link is deleted and not what it leads to.
        status = space.lookup(path, nt::LastLink::open, target, &entry);
        if (!NT_SUCCESS(status)) return STATUS_OBJECT_NAME_NOT_FOUND;
        if (target.kind != nt::NameTarget::Kind::link) return STATUS_OBJECT_NAME_NOT_FOUND;
        link = entry.object;
        // The name goes now; handles still open keep the object itself.
        space.unlink(link);
    }
    // Called after the block because it locks the same mutex. Without open handles this drops the
    // last reference and frees the link.
    nt::make_temporary(link);
    return STATUS_SUCCESS;
}

NTSTATUS ZwOpenSymbolicLinkObject(PHANDLE LinkHandle, ACCESS_MASK,
                                  POBJECT_ATTRIBUTES ObjectAttributes) {
    if (!LinkHandle) return STATUS_INVALID_PARAMETER;
    std::u16string path;
    NTSTATUS status = nt::attributes_path(ObjectAttributes, path);
    if (!NT_SUCCESS(status)) return status;
    nt::Namespace& space = nt::names();
    nt::NamedObject* link = nullptr;
    {
        std::lock_guard lock(space.mutex);
        nt::NameTarget target;
        nt::NameEntry entry;
        status = space.lookup(path, nt::LastLink::open, target, &entry);
        if (!NT_SUCCESS(status)) return status;
        if (target.kind != nt::NameTarget::Kind::link) return STATUS_OBJECT_TYPE_MISMATCH;
        link = entry.object;
        // Its last reference may be dropping right now.
        if (!nt::object_try_reference(link)) return STATUS_OBJECT_NAME_NOT_FOUND;
    }
    *LinkHandle = nt::handle_insert(link);
    // The handle now has its own reference, so the one taken under the lock can go.
    ObDereferenceObject(link);
    return STATUS_SUCCESS;
}

NTSTATUS ZwQuerySymbolicLinkObject(HANDLE LinkHandle, PUNICODE_STRING LinkTarget,
                                   PULONG ReturnedLength) {
    nt::NamedObject* link = nt::named_by_handle(LinkHandle, *ObpSymbolicLinkObjectType);
    if (!link) return STATUS_INVALID_HANDLE;
    if (!LinkTarget || (LinkTarget->MaximumLength && !LinkTarget->Buffer)) {
        return STATUS_INVALID_PARAMETER;
    }
    std::u16string target;
    {
        std::lock_guard lock(nt::names().mutex);
        target = link->target;
    }
    const ULONG bytes = static_cast<ULONG>(target.size() * sizeof(WCHAR));
    // The target `\Device\X` is 9 units, 18 bytes. A buffer of 16 fails and reports 18; one of 18
    // succeeds without a terminator and reports 18; one of 20 is terminated and reports 20. Length
    // is 18 in both successes.
    if (LinkTarget->MaximumLength < bytes) {
        if (ReturnedLength) *ReturnedLength = bytes;
        return STATUS_BUFFER_TOO_SMALL;
    }
    std::memcpy(LinkTarget->Buffer, target.data(), bytes);
    LinkTarget->Length = static_cast<USHORT>(bytes);
    const bool terminated = LinkTarget->MaximumLength >= bytes + sizeof(WCHAR);
    if (terminated) LinkTarget->Buffer[target.size()] = 0;
    if (ReturnedLength) *ReturnedLength = bytes + (terminated ? sizeof(WCHAR) : 0);
    return STATUS_SUCCESS;
}

// Tries the letters in order, so a device with several gets the first. Links are followed to the
// end, and what they reach is compared by address with the given device.
NTSTATUS RtlVolumeDeviceToDosName(PVOID VolumeDeviceObject, PUNICODE_STRING DosName) {
    if (!VolumeDeviceObject || !DosName) return STATUS_INVALID_PARAMETER;
    for (char16_t letter = u'A'; letter <= u'Z'; ++letter) {
        const std::u16string link = std::u16string(u"\\??\\") + letter + u":";
        nt::NameTarget target;
        if (!NT_SUCCESS(nt::resolve_name(link, nt::LastLink::follow, target))) continue;
        // A letter that leads below the device, say to `\Device\Vol1\dir`, leaves a remainder and
        // does not name the volume.
        if (target.kind != nt::NameTarget::Kind::device || target.object != VolumeDeviceObject ||
            !target.remainder.empty()) {
            continue;
        }
        // Room for the letter, the colon and a null: Length 4 without the null, MaximumLength 6
        // with it. The buffer passes to the caller, who frees it.
        auto* buffer = static_cast<PWSTR>(
            ExAllocatePoolWithTag(NonPagedPool, 3 * sizeof(WCHAR), nt::pool_tag("DosN")));
        if (!buffer) return STATUS_INSUFFICIENT_RESOURCES;
        buffer[0] = letter;
        buffer[1] = u':';
        buffer[2] = 0;
        *DosName = UNICODE_STRING{4, 6, buffer};
        return STATUS_SUCCESS;
    }
    return STATUS_OBJECT_NAME_NOT_FOUND;
}
