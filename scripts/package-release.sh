#!/usr/bin/env bash
# Makes a signed release for the GUI's updater: the four programs of a build packed as
# a tar.zst, signed with minisign (trusted comment "veltrino <version> linux-x86_64",
# which the updater requires), and the release manifest that names it.
#
# Usage: scripts/package-release.sh VERSION BIN_DIR SECRET_KEY OUT_DIR BASE_URL
#   VERSION     the release's version, SemVer ("0.1.6")
#   BIN_DIR     the folder holding veltrino, orb-daemon, veltrino-cli, libveltrino-fm.so
#   SECRET_KEY  a minisign secret key (minisign -G); minisign asks for its password
#   OUT_DIR     where the archive, its signature and latest.json go
#   BASE_URL    the https address the archive will be served under
# The public key to build in is VELTRINO_UPDATE_PUBKEY="$(base64 -w0 KEY.pub)".
set -euo pipefail

if [[ $# -ne 5 ]]; then
  sed -n '2,13p' "$0" >&2
  exit 2
fi
version=$1 bin_dir=$2 secret_key=$3 out_dir=$4 base_url=${5%/}
[[ $base_url == https://* ]] || { echo "the base URL must be https" >&2; exit 2; }

files=(veltrino orb-daemon veltrino-cli libveltrino-fm.so)
stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT
for file in "${files[@]}"; do
  install -m "$([[ $file == *.so ]] && echo 0644 || echo 0755)" "$bin_dir/$file" "$stage/$file"
done

mkdir -p "$out_dir"
archive="veltrino-$version-linux-x86_64.tar.zst"
tar --zstd --owner=0 --group=0 --numeric-owner -C "$stage" -cf "$out_dir/$archive" "${files[@]}"
minisign -S -s "$secret_key" -m "$out_dir/$archive" -t "veltrino $version linux-x86_64"

size=$(stat -c %s "$out_dir/$archive")
signature=$(base64 -w0 "$out_dir/$archive.minisig")
python3 - "$version" "$base_url/$archive" "$size" "$signature" > "$out_dir/latest.json" <<'PY'
import datetime, json, sys
version, url, size, signature = sys.argv[1:]
print(json.dumps({
    "version": version,
    "pub_date": datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%SZ"),
    "notes": "",
    "platforms": {"linux-x86_64": {"url": url, "size": int(size), "signature": signature}},
}, indent=2))
PY
echo "$out_dir/$archive, $out_dir/$archive.minisig and $out_dir/latest.json"
