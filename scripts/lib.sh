# Shared by scripts/run and scripts/test: installs what is missing and builds.
# shellcheck shell=bash
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
BUILD_DIR=${QUILLERY_BUILD_DIR:-$ROOT/build}

as_root() {
  if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi
}

# Installs the Debian packages of scripts/packages.txt that are not installed;
# apt-get update runs only when something is missing.
ensure_packages() {
  local missing=() pkg
  while read -r pkg; do
    case "$pkg" in ''|'#'*) continue ;; esac
    dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed' || missing+=("$pkg")
  done < "$ROOT/scripts/packages.txt"
  # Node.js may come from elsewhere than Debian; install Debian's only when none is there.
  if ! command -v node >/dev/null 2>&1; then missing+=(nodejs); fi
  if ! command -v npm >/dev/null 2>&1; then missing+=(npm); fi
  if [ ${#missing[@]} -gt 0 ]; then
    echo "installing: ${missing[*]}" >&2
    as_root env DEBIAN_FRONTEND=noninteractive apt-get update -q >&2
    as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "${missing[@]}" >&2
  fi
}

# npm_ci DIR [npm options...]: installs DIR's npm packages when its lock
# file changed since the last install.
npm_ci() {
  local dir=$1; shift
  if [ ! -f "$dir/node_modules/.package-lock.json" ] ||
     [ "$dir/package-lock.json" -nt "$dir/node_modules/.package-lock.json" ]; then
    (cd "$dir" && npm ci --no-audit --no-fund "$@" >&2)
  fi
}

# The browser tests' npm packages (playwright-core, axe-core and the Nu HTML
# checker, which runs on Debian's java: its own JDK download is skipped).
# And DAISY Ace for the EPUB accessibility test: it drives Debian's chromium,
# so puppeteer's own browser download is skipped.
ensure_node_modules() {
  npm_ci "$ROOT/tests/browser" --ignore-scripts
  PUPPETEER_SKIP_DOWNLOAD=1 npm_ci "$ROOT/tests/ace" --ignore-scripts
}

# The build's npm packages: the Tailwind CLI that compiles the stylesheet and
# the htmx build the program carries. Their native parts come prebuilt in
# the packages; no install script needs to run (the file watcher's would
# try to build one from source).
ensure_web_modules() { npm_ci "$ROOT/web" --ignore-scripts; }

# build DIR [cmake options...]: configures once, then builds incrementally.
build() {
  local dir=$1; shift
  ensure_web_modules
  if [ ! -f "$dir/build.ninja" ]; then
    cmake -S "$ROOT" -B "$dir" -G Ninja "$@" >&2
  fi
  cmake --build "$dir" >&2
}
