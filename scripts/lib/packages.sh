# Debian packages the project needs, by purpose, and one function that installs the missing ones.
# shellcheck shell=bash

QM_BUILD_PACKAGES=(cmake ninja-build g++ pkg-config zlib1g-dev libgtest-dev libgmock-dev
                   libcurl4-openssl-dev nlohmann-json3-dev libicu-dev libgtk-3-dev libwebkit2gtk-4.1-dev)
# Independent tools that the tests use as oracles; the page tests' browser; the window's end-to-end test
# (virtual display, WebDriver, and the emoji font of the page's drop zone for its screenshots).
QM_TEST_PACKAGES=(python3 python3-html5lib cabextract gcab qpdf poppler-utils libxml2-utils unzip
                  libarchive-tools 7zip chromium xvfb xauth webkit2gtk-driver fonts-noto-color-emoji)
QM_BENCH_PACKAGES=(libbenchmark-dev libssl-dev libxml2-dev libmspack-dev eatmydata time)
QM_FUZZ_PACKAGES=(clang-19 libclang-rt-19-dev)

# ensure_packages NAME...: installs those of NAME that are not installed yet (apt-get update once).
ensure_packages() {
    local missing=()
    local name
    for name in "$@"; do
        if ! dpkg-query -W -f='${Status}' "$name" 2>/dev/null | grep -q 'install ok installed'; then
            missing+=("$name")
        fi
    done
    [ ${#missing[@]} -eq 0 ] && return 0
    echo "Installing: ${missing[*]}"
    local sudo=()
    [ "$(id -u)" -ne 0 ] && sudo=(sudo)
    "${sudo[@]}" apt-get update -qq
    DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
}

# ensure_node: node and npm normally come with the machine (the page tests want node 20 or later);
# where node is missing, Debian's nodejs and npm are installed instead.
ensure_node() {
    command -v node >/dev/null 2>&1 && command -v npm >/dev/null 2>&1 && return 0
    ensure_packages nodejs npm
}
