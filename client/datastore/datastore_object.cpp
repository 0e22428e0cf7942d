// A datastore object's lifecycle: create, open, delete and close, the walk
// over the object folders of its class, and the paths of its files. Names
// are in datastore_object_names.cpp, attributes in
// datastore_object_attributes.cpp.

#include "vxlx/datastore_object.h"

#include "datastore/attribute_file.h"
#include "datastore/object_folder.h"
#include "util/trace_scope.h"
#include "vxlx/datastore.h"
#include "vxlx/datastore_errors.h"
#include "vxlx/error.h"
#include "win32/file_names.h"
#include "win32/find.h"

// Keeps references to the store and its host, so both must outlive this object.
VXLX_datastore_object::VXLX_datastore_object(VXLX_datastore& store, DWORD object_class)
    : class_(object_class), store_(store), host_(*store.get_held_pointer()) {}

VXLX_datastore_object::~VXLX_datastore_object() {
    close();
}

// An open_id_ of 0 stands for "nothing open", which is why create() and open() refuse id 0.
void VXLX_datastore_object::require_open() const {
    if (open_id_ == 0) VXLX_throw(VXDS_E_NO_OBJECT);
}

// With nothing open the caller gets VXDS_E_NO_OBJECT, not the read-only error.
void VXLX_datastore_object::require_writable() const {
    require_open();
    if (!writable_) VXLX_throw(VXDS_E_OBJECT_READ_ONLY);
}

// Accepts a folder that is already there and makes one level only, so create() calls it for the
// class folder before the object folder.
void VXLX_datastore_object::make_folder(const std::u16string& path) {
    if (!store_.folder_exists(path.c_str()) && !CreateDirectoryW(path.c_str(), nullptr)) {
        VXLX_throw(VXDS_E_OBJECT_FOLDER);
    }
}

// Closes the current object even if the new one is then refused. The three checks run before any
// folder is made, so those refusals leave nothing on disk. Later failures undo the object's folder
// but leave the class folder.
void VXLX_datastore_object::create(DWORD id, const WCHAR* name, bool check_name) {
    VXLX_trace_scope scope("VXLX_datastore_object::create");
    close();
    if (id == 0) VXLX_throw(VXDS_E_OBJECT_ID_ZERO);
    if (exists(id)) VXLX_throw(VXDS_E_OBJECT_EXISTS);
    if (check_name && find_by_name(name) != 0) VXLX_throw(VXDS_E_NAME_USED);
    make_folder(class_dir());
    const std::u16string folder = object_dir(id);
    make_folder(folder);
    // Kept in a local until its file exists, so a failure leaves this object closed.
    auto file = std::make_unique<VXLX_attribute_file>();
    try {
        file->create(attribs_path(id).c_str());
    } catch (...) {
        RemoveDirectoryW(folder.c_str());  // an empty folder would block the id
        throw;
    }
    // These three must be set before set_name, which goes through require_writable and get_id and
    // would otherwise throw.
    file_ = std::move(file);
    open_id_ = id;
    writable_ = true;
    try {
        set_name(name);
    } catch (...) {
        // Releases ATTRIBS.DAT first, so the tree is not removed with that file still open here.
        close();
        store_.remove_tree(folder.c_str());
        throw;
    }
}

void VXLX_datastore_object::open(DWORD id, bool writable) {
    VXLX_trace_scope scope("VXLX_datastore_object::open");
    close();
    if (id == 0 || !store_.folder_exists(class_dir().c_str()) || !exists(id)) {
        VXLX_throw(VXDS_E_OBJECT_NOT_FOUND);
    }
    auto file = std::make_unique<VXLX_attribute_file>();
    // The second argument is the inverse of writable. The members are set only after this
    // succeeds, so a failed open leaves the object closed.
    file->open(attribs_path(id).c_str(), !writable);
    file_ = std::move(file);
    open_id_ = id;
    writable_ = writable;
}

// Names need not be unique. When several objects match, the first one the folder search reports is
// opened, and its id is returned.
DWORD VXLX_datastore_object::open_by_name(const WCHAR* name, bool writable) {
    const DWORD id = find_by_name(name);
    if (id == 0) VXLX_throw(VXDS_E_OBJECT_NOT_FOUND);
    open(id, writable);
    return id;
}

void VXLX_datastore_object::delete_object() {
    VXLX_trace_scope scope("VXLX_datastore_object::delete_object");
    require_writable();
    // The attribute file has to be released before its folder is removed, while open_id_ is still
    // needed to build the path. That is why the full close() comes last.
    file_.reset();
    if (!store_.remove_tree(object_dir(open_id_).c_str())) VXLX_throw(VXDS_E_OBJECT_REMOVE);
    close();
}

// Also ends a running walk. Since create() and open() call this first, using them between two
// next_object() calls makes the walk start again from the beginning.
void VXLX_datastore_object::close() noexcept {
    open_id_ = 0;
    close_enumeration();
    file_.reset();
    writable_ = false;
}

void VXLX_datastore_object::close_enumeration() noexcept {
    if (enumeration_ != INVALID_HANDLE_VALUE) FindClose(enumeration_);
    enumeration_ = INVALID_HANDLE_VALUE;
}

// Returns one object id per call and keeps its place in enumeration_. A walk begins when restart
// is set or no search is open. A non-null name must have room for VXDS_NAME_CHARS + 1 units.
DWORD VXLX_datastore_object::next_object(bool restart, WCHAR* name) {
    if (restart) close_enumeration();
    WIN32_FIND_DATAW data;
    bool found;
    if (enumeration_ == INVALID_HANDLE_VALUE) {
        enumeration_ = FindFirstFileW((class_dir() + u"\\*").c_str(), &data);
        found = enumeration_ != INVALID_HANDLE_VALUE;
    } else {
        found = FindNextFileW(enumeration_, &data) != FALSE;
    }
    for (; found; found = FindNextFileW(enumeration_, &data) != FALSE) {
        const DWORD id = datastore::object_id_of(data);
        // Entries that are not object folders come back as id 0 and are skipped.
        if (id == 0) continue;
        // If this throws, the search stays open, and the next call goes on with the entry after
        // this one.
        if (name != nullptr) read_name_file(name_path(id).c_str(), name);
        return id;
    }
    // Closing at the end means the call after a returned 0 starts a new walk, even without
    // restart.
    close_enumeration();
    return 0;
}

// Tests the folder alone, not the files in it.
bool VXLX_datastore_object::exists(DWORD id) {
    return store_.folder_exists(object_dir(id).c_str());
}

DWORD VXLX_datastore_object::get_id() {
    require_open();
    return open_id_;
}

// Asks the store for its path on each call, so the path methods throw once the store is closed.
std::u16string VXLX_datastore_object::class_dir() {
    return std::u16string(store_.get_path()) + u"\\" + datastore::hex8(class_);
}

// For class 5 and id 3 the folder is 00000005\00000003 below the store.
std::u16string VXLX_datastore_object::object_dir(DWORD id) {
    return class_dir() + u"\\" + datastore::hex8(id);
}

std::u16string VXLX_datastore_object::attribs_path(DWORD id) {
    return object_dir(id) + u"\\ATTRIBS.DAT";
}

std::u16string VXLX_datastore_object::name_path(DWORD id) {
    return object_dir(id) + u"\\NAME.DAT";
}
