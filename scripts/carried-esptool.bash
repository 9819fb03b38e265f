# The esptool a package carries, for scripts/package and scripts/package-windows (sourced).
# carried_esptool PLATFORM DEFAULT_DIR ARGS...: reads the esptool options at the front of ARGS,
#   then DIR (DEFAULT_DIR unless given) and the extra cmake options; takes esptool out of its
#   pinned release asset into DIR/esptool (scripts/esptool-image, which checks its SHA-256 first)
#   and sets
#     dir            the build tree
#     esptool_cmake  the cmake options that carry it (none with --system-esptool)
#     extra_cmake    the caller's extra cmake options
#   With --prepare-only it prints esptool_cmake, one option a line, and ends the script.
#   FILE arguments are relative to $caller, the directory the script was started in; DIR, as
#   the scripts always took it, to the source tree.
# Options:
#   --esptool-asset FILE     a local copy of the release asset instead of the download
#   --esptool-base-url URL   where the asset is instead of the pinned address (a mirror)
#   --esptool-pin FILE       another pin file than resources/esptool-release.json
#   --system-esptool         carry the launcher of the system's esptool, as a developer's build
#   --prepare-only           stop once the image is ready
carried_esptool() {
  local platform="$1" default_dir="$2"
  shift 2
  local image_args=() system=0 prepare_only=0
  from_caller() { case "$1" in /*) echo "$1" ;; *) echo "$caller/$1" ;; esac; }
  while [ "$#" -gt 0 ]; do
    case "$1" in
      --esptool-asset) image_args+=(--asset "$(from_caller "$2")"); shift 2 ;;
      --esptool-base-url) image_args+=(--base-url "$2"); shift 2 ;;
      --esptool-pin) image_args+=(--pin "$(from_caller "$2")"); shift 2 ;;
      --system-esptool) system=1; shift ;;
      --prepare-only) prepare_only=1; shift ;;
      *) break ;;
    esac
  done
  dir="${1:-$default_dir}"
  [ "$#" -gt 0 ] && shift
  extra_cmake=("$@")
  esptool_cmake=()
  if [ "$system" -eq 0 ]; then
    local image folder
    # Its absolute path: cmake needs no guess at what a relative one is relative to.
    image="$(scripts/esptool-image "${image_args[@]}" "$platform" "$dir/esptool")" || exit 1
    folder="$(dirname "$image")"
    esptool_cmake=(
      "-DORDELT_ESPTOOL_IMAGE=$image"
      "-DORDELT_ESPTOOL_VERSION=$(cat "$folder/version")"
      "-DORDELT_ESPTOOL_LICENSE=$folder/LICENSE")
  fi
  if [ "$prepare_only" -eq 1 ]; then
    [ "${#esptool_cmake[@]}" -eq 0 ] || printf '%s\n' "${esptool_cmake[@]}"
    exit 0
  fi
}
