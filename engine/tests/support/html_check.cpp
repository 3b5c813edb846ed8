#include "support/html_check.hpp"

#include "support/test_support.hpp"

namespace qm::test {

std::string python_html(const std::string& html, const std::string& expression) {
    TempDir dir;
    write_file(dir / "page.html", html);
    write_file(dir / "check.py",
               "import sys, html5lib\n"
               "with open(sys.argv[1], 'rb') as f:\n"
               "    v = html5lib.HTMLParser(strict=True, namespaceHTMLElements=False).parse(f)\n"
               "def text(e): return ''.join(e.itertext())\n"
               "print(" + expression + ")\n");
    const auto r = run_command(std::string(python()) + " " + shell_quote((dir / "check.py").string()) + " " +
                               shell_quote((dir / "page.html").string()) + " 2>&1");
    if (r.status != 0) return "python failed: " + r.out;
    return r.out;
}

}  // namespace qm::test
