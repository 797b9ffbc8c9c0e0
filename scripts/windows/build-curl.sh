#!/usr/bin/env bash
# Cross-builds libcurl as a static Windows library for the updaters and installs it into a prefix:
#
#   scripts/windows/build-curl.sh [PREFIX]      (default: build-windows/curl)
#
# The source is Debian's own curl source package, so the library we ship is the one Debian patches
# for security. The library is linked into each program, so a program is one .exe that needs
# nothing but Windows' own DLLs. It uses Windows' own TLS (Schannel) and certificate store, speaks
# HTTP(S) only and needs no other library: no zlib, brotli, zstd, nghttp2, ssh, idn, psl or ldap,
# and no libwinpthread. Only the library is built (no curl tool, manual or tests) to keep CI short.
#
# When PREFIX already holds a library made by this very script nothing is done: the build runs
# once per build tree. A stamp in PREFIX names the script's contents, so anything else found
# there (an older build, such as the DLL the package once carried, or one made with other
# settings) is thrown away and built again.
# Needs: the mingw-w64 cross compilers, cmake, ninja, dpkg-dev (apt-get source), and the package
# lists from a recent `apt-get update`. Fails (non-zero) if any step fails.
set -euo pipefail

repo=$(cd "$(dirname "$0")/../.." && pwd)
prefix=$(realpath -m "${1:-$repo/build-windows/curl}")
work=$(dirname "$prefix")/curl-build

stamp_file=$prefix/share/curl/built-by
stamp="$(basename "$0") $(sha256sum <"$0" | cut -d' ' -f1)"
if [[ -f $prefix/lib/libcurl.a && -f $prefix/share/curl/COPYING && -f $stamp_file &&
  $(cat "$stamp_file") == "$stamp" ]]; then
  echo "libcurl for Windows is already in $prefix"
  exit 0
fi

# Writes to stdout one deb-src line for each Debian archive the machine's apt already uses, so the
# source comes from the same place as every other package here. The entries come from apt itself
# (`apt-get indextargets`), whatever the format of the sources files.
debian_source_entries() {
  apt-get indextargets --format '$(REPO_URI) $(RELEASE) $(COMPONENT)' \
    'Origin: Debian' 'Target-Of: deb' 'Created-By: Packages' |
    sort -u |
    while read -r uri release component; do
      echo "deb-src $uri $release $component"
    done
}

# Downloads and unpacks Debian's curl source (with Debian's patches applied) into $work/src.
# The deb-src entries go into a private apt configuration under $work, so the machine's own
# sources and package lists stay as they were.
fetch_source() {
  local apt_dir=$work/apt
  rm -rf "$apt_dir" "$work/src" "$work"/curl[-_]* "$work/build"
  mkdir -p "$apt_dir/lists/partial" "$apt_dir/sources.list.d"
  debian_source_entries >"$apt_dir/sources.list"
  if [[ ! -s $apt_dir/sources.list ]]; then
    echo "error: apt knows no Debian archive; run apt-get update first" >&2
    return 1
  fi
  local apt_options=(-q -o "Dir::Etc::SourceList=$apt_dir/sources.list"
    -o "Dir::Etc::SourceParts=$apt_dir/sources.list.d" -o "Dir::State::Lists=$apt_dir/lists")
  apt-get "${apt_options[@]}" update
  (cd "$work" && apt-get "${apt_options[@]}" source curl >/dev/null)
  mv "$work"/curl-*/ "$work/src"
}

# Configures, builds and installs the library alone into $prefix.
build_library() {
  local prefix_maps="-ffile-prefix-map=$work/src=curl -ffile-prefix-map=$work/build=curl-build"
  local flags=(
    -G Ninja
    -S "$work/src" -B "$work/build"
    -DCMAKE_TOOLCHAIN_FILE="$repo/cmake/mingw-w64-x86_64.cmake"
    -DCMAKE_BUILD_TYPE=Release
    -DCMAKE_INSTALL_PREFIX="$prefix"
    -DBUILD_SHARED_LIBS=OFF
    -DBUILD_STATIC_LIBS=ON
    # Each function in a section of its own, so that the programs' linker keeps only what they
    # call. The source and build folders are named alike in every build, wherever it runs, since
    # their paths end up in the library (__FILE__) and so in the programs.
    -DCMAKE_C_FLAGS="-ffunction-sections -fdata-sections $prefix_maps"
    -DBUILD_CURL_EXE=OFF
    -DBUILD_TESTING=OFF
    -DENABLE_MANUAL=OFF
    -DPICKY_COMPILER=OFF
    -DHTTP_ONLY=ON
    -DCURL_ENABLE_SSL=ON
    -DCURL_USE_SCHANNEL=ON
    -DCURL_USE_OPENSSL=OFF
    -DCURL_WINDOWS_SSPI=ON
    -DCURL_ZLIB=OFF
    -DCURL_BROTLI=OFF
    -DCURL_ZSTD=OFF
    -DUSE_NGHTTP2=OFF
    -DUSE_LIBIDN2=OFF
    -DUSE_WIN32_IDN=OFF
    -DCURL_USE_LIBPSL=OFF
    -DCURL_USE_LIBSSH2=OFF
    -DCURL_USE_LIBSSH=OFF
    -DCURL_USE_GSSAPI=OFF
    -DCURL_DISABLE_LDAP=ON
    -DCURL_DISABLE_LDAPS=ON
  )
  cmake "${flags[@]}" >"$work/configure.log" ||
    { cat "$work/configure.log" >&2; return 1; }
  cmake --build "$work/build"
  cmake --install "$work/build" >/dev/null
  install -D -m 644 "$work/src/COPYING" "$prefix/share/curl/COPYING"
  # The source's Debian version, which scripts/windows/build.sh names: it goes into the programs.
  (cd "$work" && ls curl_*.dsc) | sed 's/^curl_//; s/\.dsc$//' >"$prefix/share/curl/debian-version"
}

mkdir -p "$work"
start=$SECONDS
fetch_source
rm -rf "$prefix"
build_library
echo "$stamp" >"$stamp_file"
rm -rf "$work"
echo "libcurl for Windows installed in $prefix ($((SECONDS - start)) s)"
