/*
 * Hands the page and the expression to python_print_over with a script that parses the page
 * strictly with html5lib into `v` and defines text(e).
 */
#include "support/html_check.hpp"

#include "support/test_support.hpp"

namespace qm::test {

std::string python_html(const std::string& html, const std::string& expression) {
    return python_print_over(
        "page.html", html,
        "import sys, html5lib\n"
        "with open(sys.argv[1], 'rb') as f:\n"
        "    v = html5lib.HTMLParser(strict=True, namespaceHTMLElements=False).parse(f)\n"
        "def text(e): return ''.join(e.itertext())\n",
        expression);
}

}  // namespace qm::test
