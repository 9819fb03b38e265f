#!/bin/sh
# Runs the esptool installed on this system. Ordelt Tool writes this launcher in place of an
# esptool executable when it was built without one.
#
# PATH first; then the places where pip or pipx, ESP-IDF, PlatformIO and the Arduino ESP32 core
# keep esptool, which a program started from the desktop menu often lacks on its PATH. Where one
# of them keeps several versions side by side, the newest comes first. Nothing found: a message
# that names those places and how to install esptool, and exit status 127 (the program carries
# that message into its error).
if command -v esptool >/dev/null 2>&1; then exec esptool "$@"; fi
if command -v esptool.py >/dev/null 2>&1; then exec esptool.py "$@"; fi
if command -v python3 >/dev/null 2>&1 && python3 -c 'import esptool' >/dev/null 2>&1; then
  exec python3 -m esptool "$@"
fi

# The existing directories among the arguments, one a line, newest version first: `sort -V`
# compares the numbers inside the names as numbers (5.10 after 5.9, idf5.1 after idf4.4).
newest_first() {
  for candidate in "$@"; do
    if [ -d "$candidate" ]; then printf '%s\n' "$candidate"; fi
  done | sort -r -V
}

# Runs the directory's executable esptool or esptool.py, when it has one; the ESP32 core for
# Arduino IDE of old shipped a plain esptool.py, run with python3.
exec_in() {
  dir=$1
  shift
  for name in esptool esptool.py; do
    if [ -f "$dir/$name" ] && [ -x "$dir/$name" ]; then exec "$dir/$name" "$@"; fi
  done
  if [ -f "$dir/esptool.py" ] && command -v python3 >/dev/null 2>&1; then
    exec python3 "$dir/esptool.py" "$@"
  fi
}

# exec_in for each directory of a list, one a line.
exec_in_each() {
  list=$1
  shift
  saved_ifs=$IFS
  IFS='
'
  set -f
  for each in $list; do
    IFS=$saved_ifs
    exec_in "$each" "$@"
  done
  set +f
  IFS=$saved_ifs
}

if [ -n "${HOME:-}" ]; then
  # pip install --user, pipx
  exec_in "$HOME/.local/bin" "$@"
  # ESP-IDF: one Python environment per IDF and Python version, e.g. idf5.3_py3.11_env.
  exec_in_each "$(newest_first "$HOME"/.espressif/python_env/*/bin)" "$@"
  # PlatformIO: esptool.py with its own Python, which has esptool's dependencies.
  pio=$HOME/.platformio/packages/tool-esptoolpy/esptool.py
  if [ -f "$pio" ]; then
    if [ -x "$HOME/.platformio/penv/bin/python" ]; then
      exec "$HOME/.platformio/penv/bin/python" "$pio" "$@"
    fi
    if command -v python3 >/dev/null 2>&1; then exec python3 "$pio" "$@"; fi
  fi
  # The ESP32 core for Arduino: one directory per esptool version.
  exec_in_each "$(newest_first "$HOME"/.arduino15/packages/esp32/tools/esptool_py/*)" "$@"
fi

# shellcheck disable=SC2088 # the places are named as a user writes them
echo "esptool не установлен: его нет ни в PATH, ни в ~/.local/bin (pip, pipx)," \
  "~/.espressif/python_env/*/bin (ESP-IDF), ~/.platformio/packages/tool-esptoolpy" \
  "(PlatformIO), ~/.arduino15/packages/esp32/tools/esptool_py/* (Arduino ESP32)." \
  "Установите esptool командой «pipx install esptool» (сам pipx: sudo apt install pipx)" \
  "и повторите" >&2
exit 127
