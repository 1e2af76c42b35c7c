#!/usr/bin/env bash
# A maker's folder of firmware images, made here. A build configured with it
# carries exactly those bytes (firmware_readback writes them back out as the
# programs' own image lookup finds them: arrays on Linux, "BIN" resources on
# Windows) and the digests sha256sum gives; a missing file, a wrong size and a
# real vendor ID without images each stop the configure step with their
# message. Natively it also checks that `tolv-update images --json` of this
# build lists the digests sha256sum gives for the files the build took.
#
# usage: firmware_dir_test.sh SOURCE_DIR WORK_DIR native TOLV_UPDATE IMAGE_DIR
#        firmware_dir_test.sh SOURCE_DIR WORK_DIR windows TOOLCHAIN_FILE WINE_RUN PREFIX
set -uo pipefail
src="$1" work="$2" mode="$3"
shift 3
jobs="${JOBS:-2}"

passed=0 failed=0
pass() { passed=$((passed + 1)); echo "ok: $*"; }
fail() { failed=$((failed + 1)); echo "FAILED: $*"; }

mkdir -p "$work"
work="$(cd "$work" && pwd)"

# A folder with image_<ID>.bin of the given sizes ("ID:SIZE" each), random
# bytes, so no placeholder can pass for them.
make_folder() {
  local dir="$1" entry
  shift
  rm -rf "$dir"
  mkdir -p "$dir"
  for entry in "$@"; do
    head -c "${entry#*:}" /dev/urandom >"$dir/image_${entry%%:*}.bin"
  done
}
all_images=(142:5964 143:5964 144:28672 145:28672 147:28672 148:28672 150:28672 152:28672)
make_folder "$work/good" "${all_images[@]}"

# "ID SHA256" lines for the files of a folder, in ID order.
file_digests() {
  (cd "$1" && sha256sum image_*.bin) | sed -E 's/^([0-9a-f]+)  image_([0-9]+)\.bin$/\2 \1/' | sort -n
}

configure_args=()
if [ "$mode" = windows ]; then
  toolchain="$1" wine_run="$2" prefix="$3"
  configure_args+=(-DCMAKE_TOOLCHAIN_FILE="$toolchain")
fi

# configure NAME ok|fail MESSAGE -- CMAKE_ARGS...: a configure from scratch;
# MESSAGE must be in its output (whitespace folded, as CMake wraps it).
configure() {
  local name="$1" want="$2" message="$3"
  shift 4
  local log="$work/configure.log" rc
  cmake --fresh -S "$src" -B "$work/configure" -DTOLV_BUILD_TESTS=OFF "${configure_args[@]}" "$@" >"$log" 2>&1
  rc=$?
  local text
  text="$(tr -s ' \n' '  ' <"$log")"
  if { [ "$want" = ok ] && [ $rc -eq 0 ]; } || { [ "$want" = fail ] && [ $rc -ne 0 ]; }; then
    if [[ "$text" == *"$message"* ]]; then
      pass "configure, $name"
      return
    fi
  fi
  fail "configure, $name (exit $rc; wanted $want and: $message)"
  sed 's/^/    | /' "$log" | tail -n 20
}

if [ "$mode" = native ]; then
  make_folder "$work/wrong-size" 142:5964 143:5963 144:28672 145:28672 147:28672 148:28672 150:28673 152:28672
  make_folder "$work/missing" 142:5964 143:5964 144:28672 145:28672 148:28672 150:28672 152:28672
  configure "wrong sizes" fail \
    "image_143.bin has 5963 bytes; it must have 5964 bytes image_150.bin has 28673 bytes; it must have 28672 bytes" \
    -- -DTOLV_FIRMWARE_DIR="$work/wrong-size"
  configure "a missing file" fail "image_147.bin is missing (it must have 28672 bytes)" \
    -- -DTOLV_FIRMWARE_DIR="$work/missing"
  configure "no folder there" fail "TOLV_FIRMWARE_DIR: $work/nothing is not a folder" \
    -- -DTOLV_FIRMWARE_DIR="$work/nothing"
  configure "a real vendor ID without images" fail \
    "TOLV_VENDOR_ID is 0x1234, a real vendor ID, but TOLV_FIRMWARE_DIR is not set" -- -DTOLV_VENDOR_ID=0x1234
  configure "a real vendor ID, placeholders allowed for a lab" ok "Firmware images: the placeholders" \
    -- -DTOLV_VENDOR_ID=0x1234 -DTOLV_ALLOW_PLACEHOLDER_FIRMWARE=ON
  configure "a real vendor ID with the maker's images" ok "Firmware images: the maker's, from $work/good" \
    -- -DTOLV_VENDOR_ID=0x1234 -DTOLV_FIRMWARE_DIR="$work/good"
fi

# The maker's folder in a build of its own; only the read-back is built.
build="$work/build-$mode"
if ! cmake -S "$src" -B "$build" -DCMAKE_BUILD_TYPE=Release -DTOLV_BUILD_TESTS=OFF "${configure_args[@]}" \
  -DTOLV_FIRMWARE_DIR="$work/good" >"$work/build.log" 2>&1 ||
  ! cmake --build "$build" -j "$jobs" --target firmware_readback >>"$work/build.log" 2>&1; then
  fail "building firmware_readback with the maker's folder"
  tail -n 30 "$work/build.log"
else
  readback="$work/readback-$mode"
  rm -rf "$readback"
  mkdir -p "$readback"
  if [ "$mode" = windows ]; then
    (cd "$readback" && "$wine_run" "$prefix" "$build/bin/firmware_readback.exe") >"$work/recorded.txt"
  else
    (cd "$readback" && "$build/bin/firmware_readback") >"$work/recorded.txt"
  fi
  rc=$?
  [ $rc -eq 0 ] && pass "firmware_readback ran" || fail "firmware_readback exited $rc"
  for entry in "${all_images[@]}"; do
    id="${entry%%:*}"
    if cmp "$work/good/image_$id.bin" "$readback/image_$id.bin"; then
      pass "image $id carried byte for byte"
    else
      fail "image $id: the build does not carry the maker's bytes"
    fi
  done
  # "ID SIZE SHA256" as recorded at build time.
  recorded="$(tr -d '\r' <"$work/recorded.txt" | awk '{print $1, $3}' | sort -n)"
  if [ "$recorded" = "$(file_digests "$work/good")" ]; then
    pass "recorded digests equal sha256sum of the maker's files"
  else
    fail "recorded digests differ from sha256sum:"
    diff <(echo "$recorded") <(file_digests "$work/good")
  fi
fi

if [ "$mode" = native ]; then
  program="$1" image_dir="$2"
  json="$("$program" images --json)" || fail "tolv-update images --json exited $?"
  # Keys come in alphabetical order: each image's id before its sha256.
  listed="$(grep -oE '"(id|sha256)": "?[0-9a-f]+' <<<"$json" | sed -E 's/^.*: "?//' | paste -d' ' - - | sort -n)"
  want="$(file_digests "$image_dir")"
  if [ "$(wc -l <<<"$listed")" -eq 8 ] && [ "$listed" = "$want" ]; then
    pass "tolv-update images --json: eight images, digests equal sha256sum of $image_dir"
  else
    fail "tolv-update images --json against sha256sum:"
    diff <(echo "$listed") <(echo "$want")
  fi
fi

echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
