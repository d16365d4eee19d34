# Sourced: npm_install WORK_DIR installs the pinned puppeteer-core into WORK_DIR/npm (again only
# when the lock file changes) and sets npm_dir.
npm_install() {
  local here
  here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
  npm_dir=$1/npm
  # npm's cache is shared by the presets' builds; without a home folder it stays in this one.
  [ -n "${HOME:-}" ] || export npm_config_cache="$1/npm-cache"
  if ! cmp -s "$here/package-lock.json" "$npm_dir/installed.lock"; then
    rm -rf "$npm_dir"
    mkdir -p "$npm_dir"
    cp "$here/package.json" "$here/package-lock.json" "$npm_dir/"
    # puppeteer-core has no install step and downloads no browser; no scripts run at all.
    (cd "$npm_dir" && npm ci --no-audit --no-fund --ignore-scripts --loglevel=error)
    cp "$here/package-lock.json" "$npm_dir/installed.lock"
  fi
}
