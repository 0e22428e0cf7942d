// Paths outside real directories go to the registered route, and the file
// front treats the route's files like any other: I/O, dispositions, the
// search order, and INI files read and replaced on a routed volume.

#include "win32/file_route.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>

#include "win32/errors.h"
#include "win32/file_names.h"
#include "win32/find.h"
#include "win32/ini.h"
#include "win32/paths.h"
#include "win32/text.h"

namespace win32 {
namespace {

// An in-memory volume standing in for the kernel route.
class MemoryRoute : public FileRoute {
public:
    // Shared between the volume's map and the open files, so a write through a handle shows up in
    // `data()` at once, and an open file keeps its contents after its name is deleted or moved.
    struct Node {
        bool folder = false;
        std::string data;
    };

    // Implements just `read` and `write`; seeking, size and the rest fall back to the `FileObject`
    // defaults, which the tests rely on.
    class File : public FileObject {
    public:
        explicit File(std::shared_ptr<Node> node) : node_(std::move(node)) {}
        BOOL read(void* buffer, DWORD size, DWORD& done, const std::uint64_t* at) override {
            // An explicit offset leaves `position_` alone; without one the call starts at
            // `position_` and advances it.
            const std::size_t from = at ? *at : position_;
            // Clamps to what is left: 8 bytes asked of "bbb" at position 0 give 3, and the next
            // read gives 0 and still returns TRUE, which is how end of file is reported.
            done = from >= node_->data.size() ? 0 : DWORD(std::min<std::size_t>(size, node_->data.size() - from));
            std::memcpy(buffer, node_->data.data() + from, done);
            if (!at) position_ += done;
            return TRUE;
        }
        BOOL write(const void* buffer, DWORD size, DWORD& done, const std::uint64_t* at) override {
            const std::size_t from = at ? *at : position_;
            // Grows the data first so the copy has room; a write starting past the end leaves zero
            // bytes in the gap.
            if (node_->data.size() < from + size) node_->data.resize(from + size);
            std::memcpy(node_->data.data() + from, buffer, size);
            done = size;
            if (!at) position_ += size;
            return TRUE;
        }

    private:
        std::shared_ptr<Node> node_;
        std::size_t position_ = 0;
    };

    // Folds case so lookups ignore it: "X:\Dir\b.DLL" and "x:\DIR\B.dll" share one key. It does
    // not tidy the path, so "." parts must be resolved before a path gets here.
    static std::u16string key(std::u16string_view path) {
        std::u16string k(path);
        for (auto& c : k) c = to_upper(c);
        return k;
    }

    void add(std::u16string_view path, bool folder, std::string data = {}) {
        // The key is folded but the entry keeps the caller's spelling, which `list` reports.
        // Adding an existing path gives it a fresh node, and files already open stay on the old
        // one.
        nodes_[key(path)] = {std::u16string(path), std::make_shared<Node>(Node{folder, std::move(data)})};
    }
    // Throws `std::out_of_range` for an unknown path, which fails the test that asked.
    std::string data(std::u16string_view path) { return nodes_.at(key(path)).node->data; }

    DWORD open(const OpenRequest& r, std::shared_ptr<FileObject>& file, bool& existed) override {
        ++opens;
        auto it = nodes_.find(key(r.path));
        // Set before any early return and before a node is created, so it tells whether the path
        // was there prior to this call.
        existed = it != nodes_.end();
        if (existed && r.disposition == CREATE_NEW) return ERROR_FILE_EXISTS;
        if (!existed && (r.disposition == OPEN_EXISTING || r.disposition == TRUNCATE_EXISTING))
            return ERROR_FILE_NOT_FOUND;
        // The iterator is still `end()` after the insertion, so the entry has to be looked up
        // again before it is used below.
        if (!existed) add(r.path, false), it = nodes_.find(key(r.path));
        if (r.disposition == CREATE_ALWAYS) it->second.node->data.clear();
        file = std::make_shared<File>(it->second.node);
        return ERROR_SUCCESS;
    }
    DWORD delete_file(const std::u16string& path) override {
        return nodes_.erase(key(path)) ? ERROR_SUCCESS : ERROR_FILE_NOT_FOUND;
    }
    DWORD move(const std::u16string& from, const std::u16string& to, bool replace) override {
        auto it = nodes_.find(key(from));
        if (it == nodes_.end()) return ERROR_FILE_NOT_FOUND;
        if (nodes_.count(key(to)) && !replace) return ERROR_ALREADY_EXISTS;
        // Hands over the same node under the new name and spelling, so no data is copied and files
        // already open on it stay valid. A node previously at the target loses its name.
        nodes_[key(to)] = {to, it->second.node};
        nodes_.erase(key(from));
        return ERROR_SUCCESS;
    }
    DWORD query(const std::u16string& path, FileEntry& facts) override {
        // Counted so that a test can prove a search did not ask about the folder.
        ++queries;
        auto it = nodes_.find(key(path));
        if (it == nodes_.end()) return ERROR_FILE_NOT_FOUND;
        facts.attributes = it->second.node->folder ? FILE_ATTRIBUTE_DIRECTORY : FILE_ATTRIBUTE_NORMAL;
        facts.size = it->second.node->data.size();
        return ERROR_SUCCESS;
    }
    // Deliberately in reverse order: the front must sort.
    DWORD list(const std::u16string& folder, std::vector<FileEntry>& entries) override {
        std::u16string prefix = key(folder);
        // A root such as "X:\" already ends in a backslash while "X:\Dir" does not. The separator
        // also keeps "X:\Dir" from matching a sibling like "X:\Dir2". The folder must not be
        // empty, as `back()` needs a character.
        if (prefix.back() != u'\\') prefix += u'\\';
        for (auto it = nodes_.rbegin(); it != nodes_.rend(); ++it) {
            // Keeps direct children only. For "X:\" the key "X:\DIR" passes, while "X:\DIR\B.DLL"
            // is skipped because another backslash follows the prefix.
            if (it->first.rfind(prefix, 0) != 0 || it->first.find(u'\\', prefix.size()) != std::u16string::npos)
                continue;
            FileEntry e;
            e.name = std::u16string(last_name(it->second.name));
            e.attributes = it->second.node->folder ? FILE_ATTRIBUTE_DIRECTORY : FILE_ATTRIBUTE_NORMAL;
            entries.push_back(e);
        }
        return ERROR_SUCCESS;
    }

    int opens = 0;
    int queries = 0;

private:
    struct Entry {
        std::u16string name;
        std::shared_ptr<Node> node;
    };
    std::map<std::u16string, Entry> nodes_;
};

// Fills a small volume on drive X: and registers it for the length of one test. The names mix
// upper and lower case so that folding and preserved spelling both get exercised.
class Routed : public ::testing::Test {
protected:
    Routed() {
        route_->add(u"X:\\Dir", true);
        route_->add(u"X:\\Dir\\b.DLL", false, "bbb");
        route_->add(u"X:\\Dir\\A.dll", false, "a");
        route_->add(u"X:\\Dir\\noext", false);
        route_->add(u"X:\\vx.ini", false, "[Debug]\r\nTrace=3\r\n");
        register_kernel_route(route_);
    }
    // The registration is process-wide, so it is cleared here to keep this volume out of later
    // tests.
    ~Routed() override { register_kernel_route(nullptr); }
    std::shared_ptr<MemoryRoute> route_ = std::make_shared<MemoryRoute>();
};

TEST_F(Routed, FilesOpenThroughTheRoute) {
    // The different case and the ".\" part check that the path is resolved before the route looks
    // it up.
    const HANDLE h = CreateFileW(u"x:\\DIR\\.\\b.dll", GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                 OPEN_ALWAYS, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    // `OPEN_ALWAYS` succeeds on an existing file and signals that it was there through the last
    // error.
    EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
    char buffer[8];
    DWORD done = 0;
    ASSERT_TRUE(ReadFile(h, buffer, sizeof buffer, &done, nullptr));
    EXPECT_EQ(std::string(buffer, done), "bbb");
    // The read moved the file's position to 3, so this byte lands at the end and the data becomes
    // "bbb!".
    ASSERT_TRUE(WriteFile(h, "!", 1, &done, nullptr));
    EXPECT_EQ(SetFilePointer(h, 0, nullptr, FILE_BEGIN), INVALID_SET_FILE_POINTER);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_FUNCTION);  // this backend has no seek
    CloseHandle(h);
    EXPECT_EQ(route_->data(u"X:\\Dir\\b.DLL"), "bbb!");
    EXPECT_EQ(CreateFileW(u"X:\\none", GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr),
              INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
}

TEST_F(Routed, SearchOrderIsTheFrontsNotTheBackends) {
    std::vector<std::string> names;
    WIN32_FIND_DATAW data;
    const HANDLE h = FindFirstFileW(u"X:\\Dir\\*", &data);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    do names.push_back(utf16_to_utf8(data.cFileName));
    while (FindNextFileW(h, &data));
    FindClose(h);
    // The route lists noext, b.DLL, A.dll and no dot entries, so both the order and the "." and
    // ".." come from the front.
    EXPECT_EQ(names, (std::vector<std::string>{".", "..", "A.dll", "b.DLL", "noext"}));
    const HANDLE dll = FindFirstFileW(u"X:\\Dir\\*.DLL", &data);
    ASSERT_NE(dll, INVALID_HANDLE_VALUE);
    EXPECT_EQ(utf16_to_utf8(data.cFileName), "A.dll");
    FindClose(dll);
}

// A plain name is found among its folder's entries; the folder itself is
// asked about only for a pattern that can match "." or "..".
TEST_F(Routed, APlainNameIsFoundWithoutAskingAboutItsFolder) {
    WIN32_FIND_DATAW data;
    const HANDLE found = FindFirstFileW(u"X:\\DIR\\a.DLL", &data);
    ASSERT_NE(found, INVALID_HANDLE_VALUE);
    EXPECT_EQ(utf16_to_utf8(data.cFileName), "A.dll");
    // The search must end after its one match, not run on into the other entries of the folder.
    EXPECT_FALSE(FindNextFileW(found, &data));
    FindClose(found);
    EXPECT_EQ(FindFirstFileW(u"X:\\Dir\\none", &data), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
    // Covers both searches above, the one that matched and the one that failed.
    EXPECT_EQ(route_->queries, 0);
    // No file in the folder has a one-character name, so the match has to be "." and its
    // attributes have to come from the folder.
    const HANDLE dot = FindFirstFileW(u"X:\\Dir\\?", &data);
    ASSERT_NE(dot, INVALID_HANDLE_VALUE);
    EXPECT_EQ(utf16_to_utf8(data.cFileName), ".");
    EXPECT_TRUE(data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY);
    FindClose(dot);
    EXPECT_EQ(route_->queries, 1);
}

TEST_F(Routed, IniFilesOnARoutedVolume) {
    EXPECT_EQ(GetPrivateProfileIntW(u"Debug", u"Trace", 0, u"X:\\vx.ini"), 3u);
    ASSERT_TRUE(WritePrivateProfileStringW(u"Debug", u"Trace", u"4", u"X:\\vx.ini")) << GetLastError();
    // Only the value changes; the section line and the CRLF line ends must survive the rewrite.
    EXPECT_EQ(route_->data(u"X:\\vx.ini"), "[Debug]\r\nTrace=4\r\n");
    WIN32_FIND_DATAW data;
    const HANDLE tmp = FindFirstFileW(u"X:\\*.TMP", &data);
    EXPECT_EQ(tmp, INVALID_HANDLE_VALUE);  // the temporary file was moved over the original
}

}  // namespace
}  // namespace win32
