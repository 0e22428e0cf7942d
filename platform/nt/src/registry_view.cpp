// The \Registry view: kernel paths to store paths, key objects and their
// handles, and the value calls over the shared registry store.

#include "nt/registry_view.h"

#include <algorithm>
#include <cstring>
#include <memory>

#include "boot_state.h"
#include "kernel_state.h"
#include "nt/object.h"
#include "win32/errors.h"
#include "win32/registry_store.h"
#include "win32/text.h"

namespace {
// Serves the Zw registry calls from a win32::RegistryStore. Opening or creating a key turns the
// object attributes into a store path and a store, asks the store, and wraps both in a Key object
// behind a handle. The value calls go back from the handle to that Key and pass its path to the
// store each time. Store errors are translated to NTSTATUS on the way out.
OBJECT_TYPE key_type{"Key"};
POBJECT_TYPE key_type_pointer = &key_type;
}  // namespace

// Drivers dereference this once to get the type, hence the extra pointer variable above.
POBJECT_TYPE* CmKeyObjectType = &key_type_pointer;

namespace nt {
namespace {

constexpr std::size_t max_name_units = 32767;
// Bytes in front of the value's data: the part of the answer that must fit as a whole.
constexpr ULONG partial_header = offsetof(KEY_VALUE_PARTIAL_INFORMATION, Data);

// The shared store pointer keeps the store alive for as long as a key object refers to it. The
// path never ends in a backslash or holds two in a row, as key_path() refuses both.
struct Key {
    std::u16string path;  // store path: "MACHINE\..." or "USER\..."
    std::shared_ptr<win32::RegistryStore> store;
};

// Codes without a case here all become STATUS_UNSUCCESSFUL, including the 1016 that store_of()
// falls back on.
NTSTATUS status_of(DWORD error) {
    switch (error) {
    case ERROR_SUCCESS: return STATUS_SUCCESS;
    case ERROR_FILE_NOT_FOUND: return STATUS_OBJECT_NAME_NOT_FOUND;
    case ERROR_ACCESS_DENIED: return STATUS_ACCESS_DENIED;
    case ERROR_INVALID_PARAMETER: return STATUS_INVALID_PARAMETER;
    case 161: return STATUS_OBJECT_NAME_INVALID;  // ERROR_BAD_PATHNAME
    case 1015: return STATUS_REGISTRY_CORRUPT;
    case 1460: return STATUS_IO_TIMEOUT;
    default: return STATUS_UNSUCCESSFUL;
    }
}

// A registry given in the boot record wins; the machine's registry is opened only when there is
// none.
NTSTATUS store_of(std::shared_ptr<win32::RegistryStore>& store) {
    store = this_kernel().boot->record.registry;
    if (store) return STATUS_SUCCESS;
    DWORD error = ERROR_SUCCESS;
    store = win32::machine_registry(error);
    return store ? STATUS_SUCCESS : status_of(error == ERROR_SUCCESS ? 1016 : error);
}

// Length is in bytes, so 10 gives five characters. A null name counts as empty text, which lets
// the value calls pass on an empty value name.
NTSTATUS text_of(PCUNICODE_STRING name, std::u16string& text) {
    if (!name) return text.clear(), STATUS_SUCCESS;
    if (name->Length % 2 || name->Length > name->MaximumLength || (name->Length && !name->Buffer)) {
        return STATUS_OBJECT_NAME_INVALID;
    }
    text.assign(name->Buffer, name->Length / 2);
    return STATUS_SUCCESS;
}

// Returns null for a handle that is not a key. The caller gets no reference of its own, so the
// pointer must not be used once the handle is closed.
Key* key_of(HANDLE handle) {
    PVOID body = nullptr;
    if (!NT_SUCCESS(ObReferenceObjectByHandle(handle, 0, *CmKeyObjectType, KernelMode, &body,
                                              nullptr))) {
        return nullptr;
    }
    ObDereferenceObject(body);  // the handle keeps it
    return static_cast<Key*>(body);
}

// "\Registry\Machine\X" -> "MACHINE\X"; none for paths outside the two trees.
bool store_path(std::u16string_view path, std::u16string& out) {
    static constexpr std::pair<std::u16string_view, std::u16string_view> roots[] = {
        {u"\\Registry\\Machine", u"MACHINE"}, {u"\\Registry\\User", u"USER"}};
    for (const auto& [kernel_root, root] : roots) {
        if (path.size() < kernel_root.size() ||
            !win32::equals_ignore_case(path.substr(0, kernel_root.size()), kernel_root)) {
            continue;
        }
        const std::u16string_view rest = path.substr(kernel_root.size());
        // The root must end at a component boundary: \Registry\MachineX matches the prefix but is
        // not in the tree.
        if (!rest.empty() && rest.front() != u'\\') continue;
        // The root takes the store's spelling while the rest keeps the caller's:
        // \registry\machine\Software becomes MACHINE\Software, and the bare root becomes MACHINE.
        out = std::u16string(root) + std::u16string(rest);
        return true;
    }
    return false;
}

NTSTATUS key_path(POBJECT_ATTRIBUTES attributes, std::u16string& path,
                  std::shared_ptr<win32::RegistryStore>& store) {
    if (!attributes) return STATUS_INVALID_PARAMETER;
    std::u16string name;
    NTSTATUS status = text_of(attributes->ObjectName, name);
    if (!NT_SUCCESS(status)) return status;
    if (name.size() > max_name_units || name.find(u'\0') != std::u16string::npos) {
        return STATUS_OBJECT_NAME_INVALID;
    }
    // With a root handle the name is relative: empty means the root key itself, and a leading
    // backslash is refused. The store comes from the root key, so a child stays in the store its
    // parent was opened from.
    if (attributes->RootDirectory) {
        Key* root = key_of(attributes->RootDirectory);
        if (!root) return STATUS_INVALID_HANDLE;
        if (name.empty()) {
            path = root->path;
        } else if (name.front() == u'\\') {
            return STATUS_OBJECT_NAME_INVALID;
        } else {
            path = root->path + u"\\" + name;
        }
        store = root->store;
    } else {
        if (!store_path(name, path)) return STATUS_OBJECT_NAME_NOT_FOUND;
        status = store_of(store);
        if (!NT_SUCCESS(status)) return status;
    }
    if (path.back() == u'\\' || path.find(u"\\\\") != std::u16string::npos) {
        return STATUS_OBJECT_NAME_INVALID;
    }
    return STATUS_SUCCESS;
}

HANDLE key_handle(std::u16string path, std::shared_ptr<win32::RegistryStore> store) {
    auto key = std::make_shared<Key>(Key{std::move(path), std::move(store)});
    // Taken before the shared_ptr is moved away; the handle and the reference count work on this
    // raw address.
    Key* body = key.get();
    insert_owned_object(std::move(key), *CmKeyObjectType);
    HANDLE handle = handle_insert(body);
    // Drops the creator's reference, so that closing the last handle can release the key.
    ObDereferenceObject(body);  // the handle holds it
    return handle;
}

}  // namespace
}  // namespace nt

NTSTATUS ZwOpenKey(PHANDLE KeyHandle, ACCESS_MASK, POBJECT_ATTRIBUTES ObjectAttributes) {
    if (!KeyHandle) return STATUS_INVALID_PARAMETER;
    std::u16string path;
    std::shared_ptr<win32::RegistryStore> store;
    NTSTATUS status = nt::key_path(ObjectAttributes, path, store);
    if (!NT_SUCCESS(status)) return status;
    // The store must know the key before a handle is made, and the caller's handle is written only
    // on success.
    status = nt::status_of(store->open_key(path));
    if (!NT_SUCCESS(status)) return status;
    *KeyHandle = nt::key_handle(std::move(path), std::move(store));
    return STATUS_SUCCESS;
}

NTSTATUS ZwCreateKey(PHANDLE KeyHandle, ACCESS_MASK, POBJECT_ATTRIBUTES ObjectAttributes, ULONG,
                     PUNICODE_STRING, ULONG, PULONG Disposition) {
    if (!KeyHandle) return STATUS_INVALID_PARAMETER;
    std::u16string path;
    std::shared_ptr<win32::RegistryStore> store;
    NTSTATUS status = nt::key_path(ObjectAttributes, path, store);
    if (!NT_SUCCESS(status)) return status;
    // Only the last component may be new: for MACHINE\A\B the key MACHINE\A must already open. A
    // bare root has no backslash and skips the check.
    const std::size_t cut = path.rfind(u'\\');
    if (cut != std::u16string::npos) {
        status = nt::status_of(store->open_key(std::u16string_view(path).substr(0, cut)));
        if (!NT_SUCCESS(status)) return status;
    }
    bool created = false;
    status = nt::status_of(store->create_key(path, created));
    if (!NT_SUCCESS(status)) return status;
    if (Disposition) *Disposition = created ? REG_CREATED_NEW_KEY : REG_OPENED_EXISTING_KEY;
    *KeyHandle = nt::key_handle(std::move(path), std::move(store));
    return STATUS_SUCCESS;
}

NTSTATUS ZwQueryValueKey(HANDLE KeyHandle, PUNICODE_STRING ValueName,
                         KEY_VALUE_INFORMATION_CLASS KeyValueInformationClass,
                         PVOID KeyValueInformation, ULONG Length, PULONG ResultLength) {
    nt::Key* key = nt::key_of(KeyHandle);
    if (!key) return STATUS_INVALID_HANDLE;
    if (KeyValueInformationClass != KeyValuePartialInformation) return STATUS_INVALID_PARAMETER;
    if (Length && !KeyValueInformation) return STATUS_INVALID_PARAMETER;
    std::u16string name;
    NTSTATUS status = nt::text_of(ValueName, name);
    if (!NT_SUCCESS(status)) return status;
    win32::RegistryValue value;
    status = nt::status_of(key->store->query_value(key->path, name, value));
    if (!NT_SUCCESS(status)) return status;
    // Keeps the sum of header and data within a ULONG.
    if (value.data.size() > 0xFFFFFFFFu - nt::partial_header) return STATUS_UNSUCCESSFUL;
    const auto data_length = static_cast<ULONG>(value.data.size());
    // Set before the buffer is measured, so that a caller can pass a Length of 0, learn the size
    // and ask again.
    if (ResultLength) *ResultLength = nt::partial_header + data_length;
    // Too small for the header means that nothing is written to the buffer.
    if (Length < nt::partial_header) return STATUS_BUFFER_TOO_SMALL;
    auto* answer = static_cast<PKEY_VALUE_PARTIAL_INFORMATION>(KeyValueInformation);
    answer->TitleIndex = 0;
    answer->Type = value.type;
    // The full size, even when the data below is cut short.
    answer->DataLength = data_length;
    // With four bytes of data and room for two, two are copied and STATUS_BUFFER_OVERFLOW tells
    // the caller that the rest is missing.
    const ULONG room = Length - nt::partial_header;
    std::memcpy(answer->Data, value.data.data(), std::min(room, data_length));
    return room < data_length ? STATUS_BUFFER_OVERFLOW : STATUS_SUCCESS;
}

NTSTATUS ZwSetValueKey(HANDLE KeyHandle, PUNICODE_STRING ValueName, ULONG, ULONG Type, PVOID Data,
                       ULONG DataSize) {
    nt::Key* key = nt::key_of(KeyHandle);
    if (!key) return STATUS_INVALID_HANDLE;
    // Null data is accepted only with a size of 0, which stores an empty value.
    if (DataSize && !Data) return STATUS_INVALID_PARAMETER;
    std::u16string name;
    NTSTATUS status = nt::text_of(ValueName, name);
    if (!NT_SUCCESS(status)) return status;
    const auto* bytes = static_cast<const BYTE*>(Data);
    return nt::status_of(key->store->set_value(key->path, name, Type,
                                               std::span<const BYTE>(bytes, DataSize)));
}

// Goes by the key's stored path and the value name; a null ValueName addresses the value with the
// empty name.
NTSTATUS ZwDeleteValueKey(HANDLE KeyHandle, PUNICODE_STRING ValueName) {
    nt::Key* key = nt::key_of(KeyHandle);
    if (!key) return STATUS_INVALID_HANDLE;
    std::u16string name;
    NTSTATUS status = nt::text_of(ValueName, name);
    if (!NT_SUCCESS(status)) return status;
    return nt::status_of(key->store->delete_value(key->path, name));
}
