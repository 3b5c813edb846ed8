#!/usr/bin/env bash
# Runs the page tests: installs the npm packages pinned in package-lock.json when they are missing or
# older than the lockfile, then node's test runner over every *.test.js here, one file at a time.
set -euo pipefail
cd "$(dirname "$0")"

installed() {
    [ -f node_modules/.package-lock.json ] && [ ! package-lock.json -nt node_modules/.package-lock.json ]
}

if ! installed; then
    # Two build trees may run this at once: one installs, the other waits for it.
    exec 9>node_modules.lock
    flock 9
    installed || npm ci --no-audit --no-fund --loglevel=error
    flock -u 9
fi
exec node --test --test-concurrency=1
