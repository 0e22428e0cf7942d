#include "vxlx/xml_binder.h"
#include "vxlx/error.h"
#include <gtest/gtest.h>
TEST(Probe, Basic) {
    TCM_SetUserInput m;
    VXLX_xml_binder<TCM_SetUserInput> b(m, "TCM_SetUserInput");
    b.unmarshal(u"<TCM_SetUserInput><Version>5</Version></TCM_SetUserInput>");
    EXPECT_EQ(m.Version, 5);
}
