/*
 * Checks that known result codes give their own names and others fall back on the sign: 2 counts
 * as success, while 0x80070002 is negative and counts as failure.
 */
#include "foundation/QZResult.h"

#include <gtest/gtest.h>

#include <string>

TEST(ResultCodes, NamesKnownCodesAndFallsBackBySign) {
    struct Case {
        HRESULT rc;
        std::string name;
    } cases[] = {
        {S_OK, "S_OK"},
        {S_FALSE, "S_FALSE"},
        {E_ABORT, "E_ABORT"},
        {E_INVALIDARG, "E_INVALIDARG"},
        {2, "SUCCEEDED(rc)"},
        {static_cast<HRESULT>(0x80070002u), "FAILED(rc)"},
    };
    for (const auto& c : cases) EXPECT_EQ(QZ::rcToString(c.rc), c.name) << c.rc;
    EXPECT_TRUE(FAILED(E_FAIL));
    EXPECT_TRUE(SUCCEEDED(S_FALSE));
}
