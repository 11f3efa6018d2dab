#!/usr/bin/env bash
# The station's page in headless Chromium: skipped (exit 77) when chromium,
# node or puppeteer-core (scripts/browser-deps) is not to be had.
#   station_page_test.sh VARNEL_BURN SCREENSHOT
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
chromium=${VARNEL_CHROMIUM:-/usr/bin/chromium}
if [ ! -x "$chromium" ]; then echo "SKIP: no $chromium (scripts/setup installs it)"; exit 77; fi
if ! command -v node >/dev/null; then echo "SKIP: no node"; exit 77; fi
if ! "$root/scripts/browser-deps"; then echo "SKIP: puppeteer-core could not be installed"; exit 77; fi
export NODE_PATH="$root/build/node/node_modules"
export VARNEL_CHROMIUM="$chromium"
exec node "$here/station_page_test.js" "$@"
