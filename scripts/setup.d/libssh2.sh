#!/usr/bin/env bash
# Builds libssh2 1.11 from Debian 13's own source package (with Debian's patches and our
# scripts/libssh2/whole-packet-cipher.patch) into .deps/libssh2, as a static library the SSH
# targets link. The source comes through a private apt configuration that reuses this machine's
# Debian mirror; apt checks it against the signed archive index. Nothing else is downloaded.
# Quick when .deps/libssh2 was built from the same package version and patch.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
deps="$root/.deps"
prefix="$deps/libssh2"
patch_file="$root/scripts/libssh2/whole-packet-cipher.patch"
work="$deps/libssh2-src"

fail() {
  echo "[setup] libssh2: $*" >&2
  exit 1
}

# The Debian mirror this machine already uses.
mirror=""
for f in /etc/apt/sources.list.d/*.sources /etc/apt/sources.list.d/*.list /etc/apt/sources.list; do
  [ -f "$f" ] || continue
  mirror="$(grep -Eo 'https?://[^ ]+/debian/?( |$)' "$f" | grep -v security | head -n1 | tr -d ' ' || true)"
  [ -n "$mirror" ] && break
done
[ -n "$mirror" ] || fail "no Debian mirror found in the apt sources of this machine"

apt_dir="$deps/apt"
mkdir -p "$apt_dir/lists/partial" "$apt_dir/cache/archives/partial" "$work"
echo "deb-src [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] ${mirror%/} trixie main" \
  > "$apt_dir/sources.list"
apt_opts=(-o "Dir::Etc::SourceList=$apt_dir/sources.list" -o "Dir::Etc::SourceParts=/dev/null"
  -o "Dir::State::Lists=$apt_dir/lists" -o "Dir::Cache=$apt_dir/cache" -o "APT::Sandbox::User=$(id -un)"
  -qq)

# Built before from the same patch: nothing to do.
if [ -f "$prefix/.stamp" ] && [ -f "$prefix/lib/libssh2.a" ] &&
  grep -q "patch=$(sha256sum "$patch_file" | cut -d' ' -f1)" "$prefix/.stamp"; then
  exit 0
fi

echo "[setup] libssh2: fetching Debian 13's source package"
apt-get "${apt_opts[@]}" update || fail "cannot read the source index of ${mirror%/} trixie"
rm -rf "$work" && mkdir -p "$work"
(cd "$work" && apt-get "${apt_opts[@]}" source --download-only libssh2) ||
  fail "cannot fetch the libssh2 source package from ${mirror%/}"
dsc="$(ls "$work"/libssh2_1.11.*.dsc 2>/dev/null | head -n1)"
[ -n "$dsc" ] || fail "the source package is not of the 1.11 series: $(ls "$work")"
version="$(basename "$dsc" .dsc | sed 's/^libssh2_//')"
# apt verified the files against the signed index; dpkg-source applies Debian's patches.
dpkg-source -x --no-check "$dsc" "$work/tree" >/dev/null || fail "cannot unpack $dsc"
patch -d "$work/tree" -p1 --forward --quiet < "$patch_file" ||
  fail "scripts/libssh2/whole-packet-cipher.patch does not apply to libssh2 $version"

echo "[setup] libssh2: building $version"
rm -rf "$work/build" "$prefix"
cmake -S "$work/tree" -B "$work/build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DBUILD_SHARED_LIBS=OFF -DBUILD_STATIC_LIBS=ON -DCRYPTO_BACKEND=OpenSSL \
  -DENABLE_ZLIB_COMPRESSION=ON -DBUILD_EXAMPLES=OFF -DBUILD_TESTING=OFF \
  -DCMAKE_POSITION_INDEPENDENT_CODE=ON -DCMAKE_INSTALL_PREFIX="$prefix" >/dev/null ||
  fail "cannot configure libssh2 $version"
cmake --build "$work/build" -j "$(nproc)" >/dev/null || fail "cannot build libssh2 $version"
cmake --install "$work/build" >/dev/null || fail "cannot install libssh2 $version"
echo "version=$version patch=$(sha256sum "$patch_file" | cut -d' ' -f1)" > "$prefix/.stamp"
rm -rf "$work"
