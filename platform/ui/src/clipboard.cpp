// Movable memory blocks and the process's clipboard. The clipboard keeps a
// block per format; a text format asked for that was not set is made from
// the other once and kept with the rest.

#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <algorithm>
#include <vector>

#include "ui/clipboard.h"
#include "win32/errors.h"
#include "win32/text.h"
#include "win32/threads.h"

namespace {

// Keeps two process-wide stores, each behind its own mutex: memory blocks found by made-up
// handles, and a clipboard that maps formats to such handles. A thread opens the clipboard,
// empties, sets or reads it, and closes it again; a block that was set belongs to the clipboard
// from then on. Where both mutexes are needed, the clipboard's is taken first. The Global
// functions lock the memory mutex themselves, so they may be called with the clipboard's lock held
// but not with the memory's.
struct Block {
    std::vector<std::byte> bytes;  // one byte at least, so a lock answers a pointer
    SIZE_T size = 0;
    unsigned locks = 0;
};

struct Memory {
    std::mutex mutex;
    // Map nodes do not move, so adding or freeing other blocks leaves a block and its bytes where
    // they are.
    std::map<std::uintptr_t, Block> blocks;
    std::uintptr_t next = 0x10000;  // handles are never reused
};

// Allocated once and never destroyed, so it can still be used while other statics are torn down at
// exit.
Memory& memory() {
    static auto* the_memory = new Memory;
    return *the_memory;
}

// The pointer holds good while the lock is held; after that another thread may free the block.
Block* find_block(HGLOBAL handle) {  // the lock held
    const auto found = memory().blocks.find(reinterpret_cast<std::uintptr_t>(handle));
    return found == memory().blocks.end() ? nullptr : &found->second;
}

struct Clipboard {
    std::mutex mutex;
    // Zero means that nobody has it open.
    DWORD opener = 0;  // the thread that has it open
    std::map<UINT, HGLOBAL> data;
    std::set<UINT> made;  // formats made from the other text format
};

Clipboard& clipboard() {
    static auto* the_clipboard = new Clipboard;
    return *the_clipboard;
}

bool open_by_caller() {  // the clipboard's lock held
    if (clipboard().opener == GetCurrentThreadId()) return true;
    SetLastError(ERROR_CLIPBOARD_NOT_OPEN);
    return false;
}

// Copies the size asked for at allocation, not the storage: a block of size 0 stores one byte but
// gives an empty vector. An unknown handle gives the same.
std::vector<std::byte> block_bytes(HGLOBAL handle) {
    std::lock_guard lock(memory().mutex);
    const Block* block = find_block(handle);
    if (!block) return {};
    return std::vector<std::byte>(block->bytes.begin(), block->bytes.begin() + static_cast<std::ptrdiff_t>(block->size));
}

HGLOBAL block_of(const void* data, std::size_t size) {
    HGLOBAL block = GlobalAlloc(GMEM_MOVEABLE, size);
    if (block) {
        std::memcpy(GlobalLock(block), data, size);
        GlobalUnlock(block);
    }
    return block;
}

// CF_TEXT from CF_UNICODETEXT or the other way round (the lock held).
HGLOBAL synthesise(UINT format) {
    const UINT source = format == CF_TEXT ? CF_UNICODETEXT : CF_TEXT;
    const auto found = clipboard().data.find(source);
    if (found == clipboard().data.end()) return nullptr;
    const std::vector<std::byte> bytes = block_bytes(found->second);
    if (format == CF_TEXT) {
        // The division drops an odd last byte: 7 bytes make 3 characters.
        std::u16string text(bytes.size() / sizeof(WCHAR), u'\0');
        std::memcpy(text.data(), bytes.data(), text.size() * sizeof(WCHAR));
        // The size goes along as a bound because nothing checked that the caller's block ends in a
        // zero.
        text.resize(win32::text_length(text.c_str(), text.size()));
        const std::string ansi = win32::utf16_to_ansi(text);
        return block_of(ansi.c_str(), ansi.size() + 1);
    }
    const std::string ansi(reinterpret_cast<const char*>(bytes.data()),
                           win32::text_length(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    const std::u16string text = win32::ansi_to_utf16(ansi);
    // One more character for the terminator: four letters take (4 + 1) * 2 = 10 bytes.
    return block_of(text.c_str(), (text.size() + 1) * sizeof(WCHAR));
}

void free_data() {  // the lock held
    for (auto& [format, block] : clipboard().data) GlobalFree(block);
    clipboard().data.clear();
    clipboard().made.clear();
}

}  // namespace

HGLOBAL GlobalAlloc(UINT flags, SIZE_T bytes) {
    std::lock_guard lock(memory().mutex);
    const std::uintptr_t handle = memory().next++;
    Block& block = memory().blocks[handle];
    block.bytes.resize(std::max<SIZE_T>(bytes, 1));  // zeroed, GMEM_ZEROINIT or not
    block.size = bytes;
    return reinterpret_cast<HGLOBAL>(handle);
}

LPVOID GlobalLock(HGLOBAL handle) {
    std::lock_guard lock(memory().mutex);
    Block* block = find_block(handle);
    if (!block) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    ++block->locks;
    return block->bytes.data();
}

// FALSE alone is not a failure; the last error tells the cases apart. For a block locked twice the
// first call gives TRUE, the second FALSE with NO_ERROR, and a third FALSE with ERROR_NOT_LOCKED.
BOOL GlobalUnlock(HGLOBAL handle) {
    std::lock_guard lock(memory().mutex);
    Block* block = find_block(handle);
    if (!block) return win32::fail(ERROR_INVALID_HANDLE);
    if (block->locks == 0) return win32::fail(ERROR_NOT_LOCKED);
    if (--block->locks) return TRUE;
    SetLastError(NO_ERROR);
    return FALSE;
}

SIZE_T GlobalSize(HGLOBAL handle) {
    std::lock_guard lock(memory().mutex);
    const Block* block = find_block(handle);
    if (!block) {
        SetLastError(ERROR_INVALID_HANDLE);
        return 0;
    }
    return block->size;
}

// Null means success; a handle that is not known comes back unchanged.
HGLOBAL GlobalFree(HGLOBAL handle) {
    std::lock_guard lock(memory().mutex);
    if (memory().blocks.erase(reinterpret_cast<std::uintptr_t>(handle))) return nullptr;
    SetLastError(ERROR_INVALID_HANDLE);
    return handle;
}

// The same thread may open it again, but openings are not counted, so one CloseClipboard ends them
// all.
BOOL OpenClipboard(HWND) {
    std::lock_guard lock(clipboard().mutex);
    const DWORD me = GetCurrentThreadId();
    if (clipboard().opener && clipboard().opener != me) return win32::fail(ERROR_ACCESS_DENIED);
    clipboard().opener = me;
    return TRUE;
}

BOOL CloseClipboard() {
    std::lock_guard lock(clipboard().mutex);
    if (!open_by_caller()) return FALSE;
    clipboard().opener = 0;
    return TRUE;
}

BOOL EmptyClipboard() {
    std::lock_guard lock(clipboard().mutex);
    if (!open_by_caller()) return FALSE;
    free_data();
    return TRUE;
}

// On success the block passes to the clipboard, which frees it later. On a null answer it stays
// with the caller. A null block is refused like any unknown handle.
HANDLE SetClipboardData(UINT format, HANDLE block) {
    std::lock_guard lock(clipboard().mutex);
    if (!open_by_caller()) return nullptr;
    {
        // This lock must end with the scope, since GlobalFree below takes the same mutex, which is
        // not recursive.
        std::lock_guard memory_lock(memory().mutex);
        if (!find_block(block)) {
            SetLastError(ERROR_INVALID_HANDLE);
            return nullptr;
        }
    }
    HGLOBAL& slot = clipboard().data[format];
    // Setting the same handle again must not free the block that is about to be kept.
    if (slot && slot != block) GlobalFree(slot);
    slot = block;
    // Now set by a caller, so a later change of the other text format no longer drops it.
    clipboard().made.erase(format);
    // A text set anew drops what was made from the text before.
    const UINT other = format == CF_TEXT ? CF_UNICODETEXT : format == CF_UNICODETEXT ? CF_TEXT : 0;
    // True just for a text that was made here. After setting CF_TEXT and reading CF_UNICODETEXT, a
    // new CF_TEXT frees the wide copy, while a wide text set by a caller stays.
    if (other && clipboard().made.erase(other)) {
        GlobalFree(clipboard().data[other]);
        clipboard().data.erase(other);
    }
    return block;
}

// The handle still belongs to the clipboard and the caller must not free it. A made text is stored
// under its format, so the next call returns the same handle.
HANDLE GetClipboardData(UINT format) {
    std::lock_guard lock(clipboard().mutex);
    if (!open_by_caller()) return nullptr;
    if (const auto found = clipboard().data.find(format); found != clipboard().data.end())
        return found->second;
    if (format != CF_TEXT && format != CF_UNICODETEXT) return nullptr;
    HGLOBAL made = synthesise(format);
    if (made) {
        clipboard().data[format] = made;
        clipboard().made.insert(format);
    }
    return made;
}

// Makes nothing; it just tells whether GetClipboardData would have a source.
BOOL IsClipboardFormatAvailable(UINT format) {
    std::lock_guard lock(clipboard().mutex);
    const auto has = [&](UINT f) { return clipboard().data.count(f) != 0; };
    if (has(format)) return TRUE;
    return (format == CF_TEXT && has(CF_UNICODETEXT)) || (format == CF_UNICODETEXT && has(CF_TEXT));
}
