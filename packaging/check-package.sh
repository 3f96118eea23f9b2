#!/usr/bin/env bash
# Builds the Debian package from a built tree and checks what a board gets from it: its
# metadata and dependencies, the conffiles and maintainer scripts, the files (and that
# the tools stay out), the unit's settings and the options file's paths against them,
# `systemd-analyze verify` on the unit, and lintian. Also checks that a plain install
# leaves the tools out and that the tools component has them.
#
# usage: check-package.sh BUILD_DIR
set -uo pipefail

build=${1:?usage: check-package.sh BUILD_DIR}
work=$(mktemp -d /tmp/z3gw-package.XXXXXX)
trap 'rm -rf "$work"' EXIT
failures=0

fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}
# expect_line FILE REGEX WHAT: FILE has a line matching REGEX (grep -E, whole line).
expect_line() {
  grep -Eqx -- "$2" "$1" || fail "$3: no line matching '$2' in $(basename "$1")"
}

(cd "$build" && cpack -G DEB -B "$work/out" >"$work/cpack.log" 2>&1) || {
  cat "$work/cpack.log" >&2
  echo "FAIL: cpack -G DEB" >&2
  exit 1
}
debs=("$work"/out/z3gwd_*.deb)
deb=${debs[0]}
[[ -f $deb ]] || { echo "FAIL: no z3gwd_*.deb built" >&2; exit 1; }
echo "built $(basename "$deb")"

# Metadata: the runtime libraries come from what the daemon links.
dpkg-deb -I "$deb" >"$work/info" || fail "dpkg-deb -I"
[[ $(dpkg-deb -f "$deb" Package) == z3gwd ]] || fail "Package is not z3gwd"
[[ $(dpkg-deb -f "$deb" Version) =~ ^[0-9]+\.[0-9]+\.[0-9]+-[0-9]+$ ]] || fail "Version is not VERSION-REVISION"
depends=$(dpkg-deb -f "$deb" Depends)
for package in libsqlite3-0 libcjson1 libnanomsg5 adduser; do
  [[ ", $depends," == *", $package"[\ ,]* ]] || fail "Depends lacks $package: $depends"
done

# Control files: both configuration files are conffiles; the user is made on install.
dpkg-deb -e "$deb" "$work/control" || fail "dpkg-deb -e"
printf '/etc/default/z3gwd\n/etc/z3gwd/zv_device_def.json\n' | diff - "$work/control/conffiles" >/dev/null ||
  fail "conffiles: $(tr '\n' ' ' <"$work/control/conffiles")"
expect_line "$work/control/postinst" '.*adduser --system .* z3gwd' "postinst creates the system user"
expect_line "$work/control/postinst" ' *adduser --quiet z3gwd dialout' "postinst puts the user in dialout"
expect_line "$work/control/postinst" ' *chown z3gwd:z3gwd /var/lib/z3gwd' "postinst gives the user its folder"
expect_line "$work/control/postrm" ' *rm -rf /var/lib/z3gwd' "postrm purges the state folder"
for script in postinst prerm postrm; do
  [[ -x $work/control/$script ]] || fail "$script is not executable"
  sh -n "$work/control/$script" || fail "$script: sh syntax"
done

# Files: the daemon and its files, and none of the tools.
dpkg-deb -c "$deb" | awk '{print $6}' >"$work/contents" || fail "dpkg-deb -c"
for path in ./usr/sbin/z3gwd ./lib/systemd/system/z3gwd.service ./etc/default/z3gwd \
  ./etc/z3gwd/zv_device_def.json ./usr/lib/sysusers.d/z3gwd.conf ./usr/share/man/man8/z3gwd.8.gz \
  ./usr/share/doc/z3gwd/copyright ./usr/share/doc/z3gwd/changelog.Debian.gz ./var/lib/z3gwd/; do
  grep -qx -- "$path" "$work/contents" || fail "the package lacks $path"
done
for tool in zcb-sim ccu-console debug-console; do
  grep -q -- "/$tool\$" "$work/contents" && fail "the package holds the tool $tool"
done

# The unit as installed.
root=$work/root
dpkg-deb -x "$deb" "$root" || fail "dpkg-deb -x"
unit=$root/lib/systemd/system/z3gwd.service
for setting in 'ExecStart=/usr/sbin/z3gwd \$Z3GWD_OPTIONS' 'EnvironmentFile=-/etc/default/z3gwd' \
  'Restart=on-failure' 'RestartSec=[0-9]+s?' 'User=z3gwd' 'SupplementaryGroups=dialout' \
  'Wants=dev-ttyS0\.device.*' 'After=dev-ttyS0\.device.*' 'StateDirectory=z3gwd' 'NoNewPrivileges=yes' \
  'ProtectSystem=strict' 'ReadWritePaths=/var/lib/z3gwd' 'PrivateTmp=yes'; do
  expect_line "$unit" "$setting" "unit"
done

# The options file: the files the daemon writes lie below the unit's writable path, the
# catalogue it reads is the one the package ships.
options=$(sed -n 's/^Z3GWD_OPTIONS="\(.*\)"$/\1/p' "$root/etc/default/z3gwd")
[[ -n $options ]] || fail "the options file sets no Z3GWD_OPTIONS"
read -r -a words <<<"$options"
for ((i = 0; i + 1 < ${#words[@]}; i++)); do
  case ${words[i]} in
  --db | --gateway-config)
    [[ ${words[i + 1]} == /var/lib/z3gwd/* ]] || fail "${words[i]} ${words[i + 1]} is outside ReadWritePaths"
    ;;
  --device-def)
    [[ -f $root${words[i + 1]} ]] || fail "--device-def ${words[i + 1]} is not in the package"
    ;;
  esac
done
for option in --uart-port --db --device-def --gateway-config; do
  [[ " $options " == *" $option "* ]] || fail "the options file does not set $option"
done

# systemd's own reading of the unit, its programs taken from the unpacked package.
if command -v systemd-analyze >/dev/null; then
  sed -e "s|^ExecStart=/usr/sbin/z3gwd|ExecStart=$root/usr/sbin/z3gwd|" \
    -e "s|^EnvironmentFile=-/etc/|EnvironmentFile=-$root/etc/|" "$unit" >"$work/z3gwd.service"
  systemd-analyze verify "$work/z3gwd.service" || fail "systemd-analyze verify"
else
  fail "systemd-analyze is missing (scripts/install-deps.sh installs systemd)"
fi

# lintian: no error and no warning. The package is not an upload to Debian: there is no
# bug for its first changelog entry to close.
if command -v lintian >/dev/null; then
  lintian --fail-on error,warning --suppress-tags initial-upload-closes-no-bugs "$deb" || fail "lintian"
else
  fail "lintian is missing (scripts/install-deps.sh installs it)"
fi

# A plain install has no tools; the tools component has them.
DESTDIR=$work/plain cmake --install "$build" >/dev/null || fail "cmake --install"
[[ -x $work/plain/usr/local/sbin/z3gwd ]] || find "$work/plain" -name z3gwd -path '*sbin*' | grep -q . ||
  fail "cmake --install did not install z3gwd"
find "$work/plain" -name zcb-sim -o -name ccu-console -o -name debug-console | grep -q . &&
  fail "cmake --install installed a tool"
DESTDIR=$work/tools cmake --install "$build" --component tools >/dev/null || fail "cmake --install --component tools"
for tool in zcb-sim ccu-console debug-console; do
  find "$work/tools" -name "$tool" -type f | grep -q . || fail "the tools component lacks $tool"
done

if ((failures > 0)); then
  echo "$failures check(s) failed" >&2
  exit 1
fi
echo "package checks passed"
