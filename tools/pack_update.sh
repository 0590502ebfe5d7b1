#!/usr/bin/env bash
# Packs an install tree (the folder `cmake --install` produced) as an update package, signs it with
# a development secret key and writes the manifest beside it, ready for the development program's update host
# (wexlor-dev-services --update-host-folder=<out>).
#
#   tools/pack_update.sh --tree <install prefix> --version <x.y.z> --key <secret key file>
#                        --base-url <address the host serves the folder at> --out <folder>
#                        [--notes <text>] [--target linux-x86_64] [--signer <wexlor-update-sign>]
#                        [--plain]
#
# The development key pair is made at build time in <build folder>/update-key/ (update.key).
# --version must be the tree's own version (the program in it reports it): the signature binds it,
# and the updater refuses a package offered as any other version.
set -euo pipefail

tree="" version="" key="" base_url="" out="" notes="" target="" signer="" plain=()
while [ $# -gt 0 ]; do
  case "$1" in
    --tree) tree="$2"; shift 2 ;;
    --version) version="$2"; shift 2 ;;
    --key) key="$2"; shift 2 ;;
    --base-url) base_url="${2%/}"; shift 2 ;;
    --out) out="$2"; shift 2 ;;
    --notes) notes="$2"; shift 2 ;;
    --target) target="$2"; shift 2 ;;
    --signer) signer="$2"; shift 2 ;;
    --plain) plain=(--plain); shift ;;
    *) echo "pack_update.sh: unknown argument $1" >&2; exit 2 ;;
  esac
done
if [ -z "$tree" ] || [ -z "$version" ] || [ -z "$key" ] || [ -z "$base_url" ] || [ -z "$out" ]; then
  echo "usage: tools/pack_update.sh --tree DIR --version X.Y.Z --key FILE --base-url URL --out DIR" >&2
  exit 2
fi
[ -d "$tree/bin" ] || { echo "pack_update.sh: $tree has no bin/ folder: not an install tree" >&2; exit 1; }
[ -n "$target" ] || target="linux-$(uname -m)"
if [ -z "$signer" ]; then
  signer="$(command -v wexlor-update-sign || true)"
  [ -n "$signer" ] || { echo "pack_update.sh: give --signer (the build's tools/update_sign/wexlor-update-sign)" >&2; exit 1; }
fi

mkdir -p "$out"
package="wexlor-${version}-${target}.tar.gz"
# The archive's top level is the prefix's content, with stable owners so the package is the same
# wherever it is packed.
tar -C "$tree" --owner=0 --group=0 --numeric-owner -czf "$out/$package" .
# The trusted comment is signed with the package: its version field is what the updater holds the
# offered version against.
"$signer" sign "$key" "$out/$package" "${plain[@]}" \
  --trusted-comment "timestamp:$(date +%s)	file:$package	version:$version"
signature="$("$signer" encode "$out/$package.sig")"

VERSION="$version" NOTES="$notes" TARGET="$target" URL="$base_url/$package" SIGNATURE="$signature" \
  python3 - "$out/latest.json" <<'PY'
import datetime, json, os, sys
manifest = {
    "version": os.environ["VERSION"],
    "notes": os.environ["NOTES"],
    "pub_date": datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%SZ"),
    "platforms": {os.environ["TARGET"]: {"signature": os.environ["SIGNATURE"], "url": os.environ["URL"]}},
}
with open(sys.argv[1], "w") as f:
    json.dump(manifest, f, indent=2)
    f.write("\n")
PY
echo "$out/latest.json"
