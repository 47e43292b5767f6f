#!/usr/bin/env bash
# Sets up, builds, installs into a base directory (default ./_install) and scans a few sample
# objects through the adapter as an SAP host would, on the installed default configuration.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
base=${QF_BASE:-$top/_install}

"$top/scripts/setup.sh" "$top/build"
cmake --install "$top/build" --prefix "$base" >/dev/null

# The registry stand-in names the installation directory.
export QF_REGISTRY="$base/registry.ini"
printf '[HKLM\\Software\\quillfern\\ScanGuard3]\nInstall_Dir=%s\n' "$base" >"$QF_REGISTRY"

samples=$(mktemp -d)
trap 'rm -rf "$samples"' EXIT
printf 'Quarterly report\nNothing to see here.\n' >"$samples/report.txt"
printf '<html><body><p>Invoice</p></body></html>\n' >"$samples/invoice.html"

echo "== adapter configuration (VsaGetConfig)"
"$base/vsa-scan" --config
echo
echo "== scanning with the installed configuration ($(grep -i '^INITENGINES' "$base/qfvsa31.cfg" | head -1))"
"$base/vsa-scan" "$samples"/*
