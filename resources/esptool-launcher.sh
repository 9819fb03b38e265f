#!/bin/sh
# Runs the esptool installed on this system. Ordelt Tool writes this launcher in place of an
# esptool executable when it was built without one.
if command -v esptool >/dev/null 2>&1; then exec esptool "$@"; fi
if command -v esptool.py >/dev/null 2>&1; then exec esptool.py "$@"; fi
if command -v python3 >/dev/null 2>&1 && python3 -c 'import esptool' >/dev/null 2>&1; then
  exec python3 -m esptool "$@"
fi
echo "esptool не установлен: установите esptool (например, пакет esptool) и повторите" >&2
exit 127
