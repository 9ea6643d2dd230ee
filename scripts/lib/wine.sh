# Sourced by scripts/windows-test and scripts/soak: the wine machines of a Windows build folder and
# their servers, and CTest under them.
#
#   wine_make_machines BUILD      new prefixes BUILD/wine/prefix-N and BUILD/wine/machines.json
#   wine_start_servers BUILD      one wine server per machine, kept until wine_stop_servers
#   wine_stop_servers BUILD
#   wine_ctest BUILD CTEST_ARGS   CTest in BUILD, each test on a machine of its own
#
# wine_machines holds the number of machines: half the cores, 1 to 4. They have no display (wine's
# null graphics driver). The display machines d96 and d144 have wine's X11 driver, an Xvfb of
# their own while the servers run (its name in BUILD/wine/display-<machine>, which wine-run
# exports as DISPLAY) and 96 or 144 DPI; CTest hands them out as the resources display96 and
# display144.

wine_machines=$(($(nproc) / 2 > 4 ? 4 : ($(nproc) / 2 < 1 ? 1 : $(nproc) / 2)))
wine_display_machines="d96:96 d144:144"

# New wine prefixes, made before any test runs (one made as a side effect of a test came out
# incomplete): one by wineboot, its user folders (links into the home) made plain folders, and
# copies of it, one machine for each test that runs at the same time.
wine_make_machines() {
  local build=$1 run=$1/wine-run link slots= m
  rm -rf "$build/wine"
  "$run" wineboot --init </dev/null >"$build/wineboot.log" 2>&1
  # No display: windows (the launcher's message boxes) are made by wine's null graphics driver. It
  # must be set before wine's desktop process starts.
  "$run" reg add 'HKCU\Software\Wine\Drivers' /v Graphics /d null /f </dev/null >>"$build/wineboot.log" 2>&1
  "$run" --server -w
  for link in "$build"/wine/prefix-0/drive_c/users/*/*; do
    if [ -L "$link" ]; then
      rm "$link"
      mkdir "$link"
    fi
  done
  for ((m = 0; m < wine_machines; m++)); do
    [ $m -eq 0 ] || cp -a "$build/wine/prefix-0" "$build/wine/prefix-$m"
    slots+="${slots:+,}{\"id\": \"$m\", \"slots\": 1}"
  done
  # The display machines: wine's default graphics driver (X11), and the DPI that wine's desktop
  # reads from LogPixels when it starts.
  local entry machine dpi displays=
  for entry in $wine_display_machines; do
    machine=${entry%%:*} dpi=${entry#*:}
    cp -a "$build/wine/prefix-0" "$build/wine/prefix-$machine"
    VELKOR_WINE_MACHINE=$machine "$run" reg delete 'HKCU\Software\Wine\Drivers' /v Graphics /f \
      </dev/null >>"$build/wineboot.log" 2>&1
    VELKOR_WINE_MACHINE=$machine "$run" reg add 'HKCU\Control Panel\Desktop' /v LogPixels \
      /t REG_DWORD /d "$dpi" /f </dev/null >>"$build/wineboot.log" 2>&1
    VELKOR_WINE_MACHINE=$machine "$run" --server -w
    displays+=", \"display$dpi\": [{\"id\": \"$machine\", \"slots\": 1}]"
  done
  echo "{\"version\": {\"major\": 1, \"minor\": 0}, \"local\": [{\"wine\": [$slots]$displays}]}" \
    >"$build/wine/machines.json"
}

# An X server for a display machine, its display name written where wine-run reads it.
wine_start_display() {
  local build=$1 machine=$2 i
  local name=$build/wine/display-$machine
  rm -f "$name"
  Xvfb -displayfd 3 -screen 0 1920x1080x24 -nolisten tcp 3>"$name.new" </dev/null \
    >"$build/wine/xvfb-$machine.log" 2>&1 &
  echo $! >"$build/wine/xvfb-$machine.pid"
  for ((i = 0; i < 200; i++)); do
    if [ -s "$name.new" ]; then
      echo ":$(tr -d '\n' <"$name.new")" >"$name"
      rm -f "$name.new"
      return 0
    fi
    sleep 0.05
  done
  echo "wine.sh: the X server of $machine did not start (see $build/wine/xvfb-$machine.log)" >&2
  return 1
}

# Every machine's name: 0, 1, ... and the display machines.
wine_all_machines() {
  local entry
  seq 0 $((wine_machines - 1))
  for entry in $wine_display_machines; do echo "${entry%%:*}"; done
}

# The servers and the services the first program starts must hold no pipe of CTest's, or CTest
# would wait for them to end.
wine_start_servers() {
  local m entry
  for entry in $wine_display_machines; do
    wine_start_display "$1" "${entry%%:*}"
  done
  for m in $(wine_all_machines); do
    VELKOR_WINE_MACHINE=$m "$1/wine-run" --server -p </dev/null >/dev/null 2>&1
    VELKOR_WINE_MACHINE=$m "$1/wine-run" cmd /c exit 0 </dev/null >/dev/null 2>&1
  done
}

wine_stop_servers() {
  local m entry pid
  for m in $(wine_all_machines); do
    VELKOR_WINE_MACHINE=$m "$1/wine-run" --server -k >/dev/null 2>&1 || true
  done
  for entry in $wine_display_machines; do
    m=${entry%%:*}
    if [ -f "$1/wine/xvfb-$m.pid" ]; then
      pid=$(cat "$1/wine/xvfb-$m.pid")
      kill "$pid" 2>/dev/null || true
      rm -f "$1/wine/xvfb-$m.pid" "$1/wine/display-$m"
    fi
  done
}

wine_ctest() {
  local build=$1
  shift
  (cd "$build" && ctest --resource-spec-file "$build/wine/machines.json" "$@")
}
