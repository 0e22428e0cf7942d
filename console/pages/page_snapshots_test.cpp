// The console's three pages as the screen draws them, each in its sheet
// over the fake client manager, against golden images: their texts in
// place, the drives' pictures and the About page's banner.
// VX_UPDATE_GOLDENS=1 writes the goldens instead (platform/ui/README.md).

#include <gtest/gtest.h>

#include "page_factory.h"
#include "page_test_host.h"
#include "png_compare.h"

namespace {

using page_test::PageTest;

// The texts in the sizes the host gives the console on screen (vxui).
class newcomer_snapshots : public PageTest {
protected:
    void SetUp() override {
        PageTest::SetUp();
        use_rendering(0x00FFFFFF, 8, 10);
    }
};

TEST_F(newcomer_snapshots, TheConsolePagesAsDrawn) {
    const struct {
        const char* name;
        UINT kind;
    } pages[] = {
        {"console_about_page", VXLX_PAGE_ABOUT},
        {"console_encryption_page", VXLX_PAGE_ENCRYPTION},
        {"console_backup_page", VXLX_PAGE_BACKUP},
    };
    set_drive_states({static_cast<std::uint8_t>(page_test::state_encrypted | ('C' - 'A'))});
    for (const auto& page : pages) {
        SCOPED_TRACE(page.name);
        page_test::HostedPage hosted{page.kind, context()};
        auto open = page_test::open_page(driver_, hosted);
        ASSERT_NE(open.page, nullptr);
        driver_.wait_all_idle();
        const std::string drawn = std::string(page.name) + ".png";
        ASSERT_TRUE(driver_.snapshot_png(open.sheet, drawn));
        EXPECT_EQ(uitest::check_golden(drawn, VX_CONSOLE_GOLDENS, page.name), "");
        page_test::close_page(driver_, open);
    }
}

}  // namespace
