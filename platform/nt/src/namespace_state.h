#pragma once
// The namespace tree of one boot, shared by the layer's source files. Its
// mutex is taken before any other lock of the kernel (io, objects,
// dispatcher) and no callback runs under it.

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "nt/object_namespace.h"

namespace nt {

struct NamedObject;

// One name in a directory: a device or a named object.
struct NameEntry {
    NamedObject* object = nullptr;
    DEVICE_OBJECT* device = nullptr;
};

struct NamedObject {
    enum class Kind { directory, link, other };
    Kind kind = Kind::other;
    bool permanent = false;  // the namespace holds a reference
    NamedObject* parent = nullptr;
    std::u16string key;   // the upper-cased name in the parent
    std::u16string path;  // the full name
    std::map<std::u16string, NameEntry> children;  // directory
    std::u16string target;                         // link
    PVOID body = nullptr;  // other: the object itself (a section)
    // other: names below it are the object's own to parse, as the registry's
    // root key takes every key's name; none leads to a device.
    bool parses_below = false;
};

struct Namespace {
    Namespace();

    std::mutex mutex;
    NamedObject* root = nullptr;
    std::unordered_map<NamedObject*, std::unique_ptr<NamedObject>> objects;
    // Where each named device's entry is.
    std::unordered_map<DEVICE_OBJECT*, std::pair<NamedObject*, std::u16string>> devices;

    // What the path leads to, under `mutex`.
    NTSTATUS lookup(std::u16string path, LastLink last, NameTarget& target, NameEntry* entry);
    // The directory that would hold `path`'s last component, and that name
    // upper-cased; `make_parents` creates missing directories on the way.
    NTSTATUS parent_of(std::u16string_view path, bool make_parents, NamedObject*& parent,
                       std::u16string& key);
    // A new named object in `parent` (not yet a kernel object).
    NamedObject* add(NamedObject* parent, const std::u16string& key, std::u16string path,
                     NamedObject::Kind kind);
    // Takes the object's name away; its children lose their parent.
    void unlink(NamedObject* object);
};

std::u16string upper(std::u16string_view text);
// Length, leading backslash, no empty component but a trailing one.
NTSTATUS check_path(std::u16string_view path);

// Makes `object` a kernel object of `type` whose last reference unlinks and
// frees it. Called without the namespace lock.
void make_named_object(NamedObject* object, POBJECT_TYPE type);

// Gives a device a name at boot-independent callers' request (IoCreateDevice)
// and takes it away (IoDeleteDevice).
NTSTATUS name_device(DEVICE_OBJECT* device, std::u16string_view path);
void unname_device(DEVICE_OBJECT* device);

// Makes the standard directories and links of a boot (`\Device`, `\??`...).
void make_standard_names(bool global_directory);

}  // namespace nt
