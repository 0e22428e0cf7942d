// The reader manager over the fake reader modules: listing across modules,
// opening and closing, the table limit, the unload order, and the
// environment's reader lookup on top of it.

#include "env/reader_manager.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>

#include "env/module_manager_test_host.h"
#include "support/fakes/fake_exports.h"
#include "vxlx/error.h"

namespace {

// Sorted, VxReaderFake.DLL (letter B) comes before VxReaderPcSc.DLL (A).
constexpr char module_b[] = "VxReaders/VxReaderFake.DLL";
constexpr char module_a[] = "VxReaders/VxReaderPcSc.DLL";

// Members initialise in declaration order, and the order matters: the host exists before the
// manager borrows it, and `loaded` runs load() before `a` and `b` are built from the module paths.
// Destruction runs backwards, so the manager unloads while its host is still there.
struct ReaderFixture {
    // Asks the module itself through its export, so the count checks the manager's own lists from
    // outside.
    DWORD open_readers(const HeldModule& module) const {
        return module.get<VXFAKE_open_readers_fn>("VXFAKE_open_readers")();
    }
    // Returns a value only so that it can run as a member initialiser. A is added before B, yet B
    // gets index 0: the sorted listing decides, not the order of adding.
    bool load() {
        modules.add(module_a).add(module_b);
        manager.load_reader_modules();
        return true;
    }

    ModuleInstallation modules;
    VXLX_reader_manager manager{&modules.host};
    bool loaded = load();
    HeldModule a{modules.path(module_a)};
    HeldModule b{modules.path(module_b)};
};

// Gives 0 when nothing was thrown, which no expected error code equals.
DWORD open_code(VXLX_reader_manager& manager, const VXRDR_reader_entry& entry) {
    try {
        manager.open_reader(&entry);
    } catch (const VXLX_error& error) {
        return error.code();
    }
    return 0;
}

}  // namespace

TEST(ReaderManager, ListsReadersOfBothModulesWithTheirIndices) {
    ReaderFixture fixture;
    EXPECT_EQ(fixture.manager.enumerate_readers(VXRDR_CLASS_PCSC, nullptr, 0), 4u);
    // Neither module has class 2, so both are skipped and the total stays 0.
    EXPECT_EQ(fixture.manager.enumerate_readers(2, nullptr, 0), 0u);

    VXRDR_reader_entry entries[3] = {};
    // Room for three of the four: B is offered 3 and fills 2, then A is offered the remaining 1
    // and fills only its first.
    ASSERT_EQ(fixture.manager.enumerate_readers(VXRDR_CLASS_PCSC, entries, 3), 3u);
    const char* names[] = {"Fake Reader B0", "Fake Reader B1", "Fake Reader A0"};
    const DWORD indices[] = {0, 0, 1};
    for (int i = 0; i < 3; ++i) {
        EXPECT_STREQ(entries[i].name, names[i]);
        EXPECT_EQ(entries[i].module_index, indices[i]);
    }
    EXPECT_EQ(fixture.manager.get_reader_driver(1)->enumerate_readers(nullptr, 0), 2u);
    EXPECT_EQ(fixture.manager.get_reader_driver(2), nullptr);
}

TEST(ReaderManager, OpensOnlyRecordsOfALoadedModuleAndItsClass) {
    ReaderFixture fixture;
    VXRDR_reader_entry entries[4] = {};
    fixture.manager.enumerate_readers(VXRDR_CLASS_PCSC, entries, 4);

    // Each bad record is a copy of a good one (A's second reader, module index 1) with one field
    // changed. Index 2 equals the module count, the first value past the table.
    VXRDR_reader_entry past_end = entries[3];
    past_end.module_index = 2;
    VXRDR_reader_entry other_class = entries[3];
    other_class.reader_class = 2;
    EXPECT_EQ(open_code(fixture.manager, past_end), VXLX_ERROR_READER_NO_MODULE);
    EXPECT_EQ(open_code(fixture.manager, other_class), VXLX_ERROR_READER_NO_MODULE);
    EXPECT_THROW(fixture.manager.open_reader(nullptr), VXLX_error);
}

TEST(ReaderManager, ClosingTwiceClosesOnce) {
    ReaderFixture fixture;
    VXRDR_reader_entry entries[4] = {};
    fixture.manager.enumerate_readers(VXRDR_CLASS_PCSC, entries, 4);
    std::memset(entries[3].name, 'x', sizeof entries[3].name);  // no terminator in the record
    // open_reader copies the name into a zeroed buffer one character longer, so the driver still
    // gets a terminated string.
    VXRDR_reader* reader = fixture.manager.open_reader(&entries[3]);
    ASSERT_NE(reader, nullptr);
    EXPECT_EQ(std::string(reader->get_name()), std::string(VXRDR_NAME_CHARS, 'x'));
    EXPECT_EQ(fixture.open_readers(fixture.a), 1u);
    EXPECT_EQ(fixture.open_readers(fixture.b), 0u);
    // The reader leaves its list before the driver closes it; from here on the pointer serves only
    // as an address to compare.
    fixture.manager.close_reader(reader);
    EXPECT_EQ(fixture.open_readers(fixture.a), 0u);
    fixture.manager.close_reader(reader);  // found in no list: nothing happens
    fixture.manager.close_reader(nullptr);
    EXPECT_EQ(fixture.open_readers(fixture.a), 0u);
}

// The readers are closed through their drivers before the drivers go; a
// reader closed after its driver was deleted would be a use after free.
TEST(ReaderManager, UnloadClosesOpenReadersBeforeDeletingTheDriver) {
    ReaderFixture fixture;
    VXRDR_reader_entry entries[4] = {};
    fixture.manager.enumerate_readers(VXRDR_CLASS_PCSC, entries, 4);
    // The returned pointers are dropped on purpose: only the manager's lists still know these four
    // readers.
    for (const VXRDR_reader_entry& entry : entries) fixture.manager.open_reader(&entry);
    EXPECT_EQ(fixture.open_readers(fixture.a), 2u);
    EXPECT_EQ(fixture.open_readers(fixture.b), 2u);
    fixture.manager.unload_reader_modules();
    // These counts are read out of the modules after the manager has freed its own references, so
    // the fixture's `a` and `b` must still hold them.
    EXPECT_EQ(fixture.open_readers(fixture.a), 0u);
    EXPECT_EQ(fixture.open_readers(fixture.b), 0u);
    EXPECT_EQ(fixture.manager.get_reader_driver(0), nullptr);
}

TEST(ReaderManager, TableHoldsThirtyModulesAndNeverTriesTheNext) {
    ModuleInstallation modules;
    // Makes 31 files, R00 to R30, one more than the table takes. The two-digit padding keeps name
    // order equal to number order, so R30 is the one left over. All share one class, which the
    // reader table accepts.
    for (int i = 0; i <= 30; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "VxReaders/R%02d.DLL", i);
        modules.add(module_a, name);
    }
    VXLX_reader_manager manager(&modules.host);
    manager.load_reader_modules();
    EXPECT_NE(manager.get_reader_driver(29), nullptr);
    EXPECT_EQ(manager.get_reader_driver(30), nullptr);
    // The loop stops on a full table before the host is asked about the next path, hence 30 checks
    // and not 31.
    EXPECT_EQ(modules.host.verified.size(), 30u);
    EXPECT_TRUE(is_loaded(modules.path("VxReaders/R29.DLL")));
    EXPECT_FALSE(is_loaded(modules.path("VxReaders/R30.DLL")));
}

TEST(EnvironmentReaders, GetReaderOpensThroughTheReaderManager) {
    ModuleInstallation modules;
    modules.add(module_a).add(module_b);
    VXTOK_host& host = modules.host;
    EXPECT_EQ(host.get_reader(VXRDR_CLASS_PCSC, 4), nullptr);  // index = count
    const HeldModule a(modules.path(module_a));
    ASSERT_TRUE(a) << "the manager stays loaded";
    const auto open_readers = a.get<VXFAKE_open_readers_fn>("VXFAKE_open_readers");

    // The index runs across the modules in table order: B holds 0 and 1, A holds 2 and 3, so 3 is
    // A's second reader.
    VXRDR_reader* reader = host.get_reader(VXRDR_CLASS_PCSC, 3);
    ASSERT_NE(reader, nullptr);
    EXPECT_STREQ(reader->get_name(), "Fake Reader A1");
    EXPECT_EQ(open_readers(), 1u);
    host.release_reader(reader);
    EXPECT_EQ(open_readers(), 0u);
    EXPECT_EQ(host.get_reader(2, 0), nullptr);
    EXPECT_NE(host.get_reader(VXRDR_CLASS_PCSC, 0), nullptr);  // closed with the environment
}
