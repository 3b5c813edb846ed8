#include "support/html_check.hpp"

#include "support/test_support.hpp"

namespace qm::test {

std::string python_html(const std::string& html, const std::string& expression) {
    TempDir dir;
    write_file(dir / "page.html", html);
    return python_output("import sys, html5lib\n"
                         "with open(sys.argv[1], 'rb') as f:\n"
                         "    v = html5lib.HTMLParser(strict=True, namespaceHTMLElements=False).parse(f)\n"
                         "def text(e): return ''.join(e.itertext())\n"
                         "print(" + expression + ")\n",
                         {(dir / "page.html").string()});
}

}  // namespace qm::test
