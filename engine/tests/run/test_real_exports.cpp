// Every export of a run over the real sample forms, read back by independent tools.
#include <gtest/gtest.h>

#include "run/run.hpp"
#include "support/run_fixture.hpp"
#include "support/test_support.hpp"

namespace qm {
namespace {

TEST(RealExports, IndependentReadersAcceptEveryExport) {
    QM_REQUIRE_REAL_DATA(real);
    for (const char* tool : {"qpdf", "pdffonts", "pdfinfo"}) {
        if (!test::have_program(tool)) GTEST_SKIP() << tool << " is not installed";
    }
    test::TempDir dir;
    const auto tally = run_recovery(test::run_options(real, dir / "out"));
    ASSERT_TRUE(tally) << tally.error().display();
    EXPECT_EQ(tally->failed, 0u);
    EXPECT_GT(tally->recovered, 0u);

    const auto result = test::run_oracle("export_oracle.py", {(dir / "out").string()});
    EXPECT_EQ(result.status, 0);
    EXPECT_TRUE(result.out.starts_with("checked "))
        << result.out;  // no problem lines before the count
}

}  // namespace
}  // namespace qm
