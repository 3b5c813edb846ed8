// Every export of a run over the real sample forms, read back by independent tools.
#include <gtest/gtest.h>

#include "run/run.hpp"
#include "support/test_support.hpp"

namespace qm {
namespace {

TEST(RealExports, IndependentReadersAcceptEveryExport) {
    QM_REQUIRE_REAL_DATA(real);
    for (const char* tool : {"qpdf", "pdffonts", "pdfinfo"}) {
        if (!test::have_program(tool)) GTEST_SKIP() << tool << " is not installed";
    }
    test::TempDir dir;
    RunOptions options;
    options.input = real;
    options.export_dir = dir / "out";
    options.report_path = dir / "out" / "recovery-report.json";
    options.export_run = true;
    const auto tally = run_recovery(options);
    ASSERT_TRUE(tally) << tally.error().display();
    EXPECT_EQ(tally->failed, 0u);
    EXPECT_GT(tally->recovered, 0u);

    const auto result = test::run_command(std::string(test::python()) + " " +
                                          test::shell_quote(QM_TEST_SOURCE_DIR "/export_oracle.py") + " " +
                                          test::shell_quote((dir / "out").string()) + " 2>&1");
    EXPECT_EQ(result.status, 0);
    EXPECT_TRUE(result.out.starts_with("checked ")) << result.out;  // no problem lines before the count
}

}  // namespace
}  // namespace qm
