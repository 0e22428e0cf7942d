#pragma once
// The reader manager: loads the reader modules of the VxReaders folder and
// keeps the driver each one makes, lists the readers of a class across all
// modules, opens and closes readers and remembers which module opened each,
// and copies the module files to a target installation.
//
// Loading, unloading, listing, opening and closing hold the manager's
// unnamed mutex; get_reader_driver does not. The table owns its drivers and
// open readers: unloading closes the readers, then deletes the driver with
// the VXRDR_delete bound at load, then frees the module. Failures are thrown
// as 32-bit codes (VXLX_error); the modules' errors pass through.

#include <array>
#include <forward_list>
#include <string>

#include "env/module_files.h"
#include "vxlx/reader.h"
#include "win32/types.h"

inline constexpr DWORD VXLX_READER_MODULE_MAX = 30;

inline constexpr DWORD VXLX_ERROR_READER_NO_MODULE = 0xE0070001;
inline constexpr DWORD VXLX_ERROR_READER_COPY_OPEN = 0xE0070002;
inline constexpr DWORD VXLX_ERROR_READER_COPY_READ = 0xE0070003;
inline constexpr DWORD VXLX_ERROR_READER_COPY_WRITE = 0xE0070004;

// One loaded reader module.
struct VXLX_reader_module_entry {
    DWORD reader_class = 0;
    VXLX_library module;
    VXRDR_new_fn make = nullptr;
    VXRDR_delete_fn destroy = nullptr;
    VXRDR_driver* driver = nullptr;
    std::forward_list<VXRDR_reader*> readers;  // opened through it, newest first
};

class VXLX_reader_manager {
public:
    // Empty; `host` is borrowed and must outlive the manager. Throws
    // 0xE0000001 when the mutex cannot be made.
    explicit VXLX_reader_manager(VXRDR_host* host);
    // Unloads: every reader still open is closed.
    virtual ~VXLX_reader_manager();
    VXLX_reader_manager(const VXLX_reader_manager&) = delete;
    VXLX_reader_manager& operator=(const VXLX_reader_manager&) = delete;

    // The virtual operations keep the manager's slot order (0 to 9).

    // Unloads, then loads "*.DLL" of <module folder>\VxReaders ("*.DLM" on
    // a pre-boot host) in sorted order until 30 modules are in the table.
    virtual void load_reader_modules();
    // Closes every open reader, deletes the drivers, frees the modules.
    virtual void unload_reader_modules();
    // The index-th module's driver, null past the end. Takes no lock: call
    // it only while no other thread loads or unloads.
    virtual VXRDR_driver* get_reader_driver(DWORD index);
    // Lists the readers of the class, module by module in table order. With
    // entries, at most `maximum` records are filled, each with its module's
    // index; without, only the number of readers is counted. The total.
    virtual DWORD enumerate_readers(DWORD reader_class, VXRDR_reader_entry* entries,
                                    DWORD maximum);
    // Opens the reader an enumerate_readers record names: 0xE0070001 when
    // its module index is past the table or its class is not the module's.
    // Close it with close_reader (or leave it to the unload).
    virtual VXRDR_reader* open_reader(const VXRDR_reader_entry* entry);
    // Closes a reader this manager opened, through the driver that opened
    // it. Null and readers in no list (one already closed, for instance)
    // are left alone and never called.
    virtual void close_reader(VXRDR_reader* reader);
    virtual VXRDR_host* get_held_pointer();
    // Copies every "*.DLM" of the VxReaders folder into <target>\VxReaders;
    // nothing on a pre-boot host. A failed copy ends it with its code.
    virtual void install_reader_modules(const WCHAR* target);
    // 0xE0070002 (source), 0xE0070003 (read), 0xE0070004 (create or write).
    virtual void copy_module_file(const WCHAR* source, const WCHAR* destination);
    // Loads one module into the table at `index`, which must be the number
    // of modules in it (below 30). False when the host refuses the module,
    // it does not load or bind, or makes no driver.
    virtual bool load_reader_module(const WCHAR* path, DWORD index);

private:
    bool open_module(const std::u16string& path, VXLX_reader_module_entry& entry);
    void close_module(VXLX_reader_module_entry& entry) noexcept;

    VXRDR_host* host_;
    std::array<VXLX_reader_module_entry, VXLX_READER_MODULE_MAX> table_;
    DWORD count_ = 0;
    HANDLE mutex_ = nullptr;
};
