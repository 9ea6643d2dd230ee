# Sourced by scripts/windows-test and scripts/soak: the wine machines of a Windows build folder and
# their servers, and CTest under them.
#
#   wine_make_machines BUILD      new prefixes BUILD/wine/prefix-N and BUILD/wine/machines.json
#   wine_start_servers BUILD      one wine server per machine, kept until wine_stop_servers
#   wine_stop_servers BUILD
#   wine_ctest BUILD CTEST_ARGS   CTest in BUILD, each test on a machine of its own
#
# wine_machines holds the number of machines: half the cores, 1 to 4.

wine_machines=$(($(nproc) / 2 > 4 ? 4 : ($(nproc) / 2 < 1 ? 1 : $(nproc) / 2)))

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
  echo "{\"version\": {\"major\": 1, \"minor\": 0}, \"local\": [{\"wine\": [$slots]}]}" \
    >"$build/wine/machines.json"
}

# The servers and the services the first program starts must hold no pipe of CTest's, or CTest
# would wait for them to end.
wine_start_servers() {
  local m
  for ((m = 0; m < wine_machines; m++)); do
    VELKOR_WINE_MACHINE=$m "$1/wine-run" --server -p </dev/null >/dev/null 2>&1
    VELKOR_WINE_MACHINE=$m "$1/wine-run" cmd /c exit 0 </dev/null >/dev/null 2>&1
  done
}

wine_stop_servers() {
  local m
  for ((m = 0; m < wine_machines; m++)); do
    VELKOR_WINE_MACHINE=$m "$1/wine-run" --server -k >/dev/null 2>&1 || true
  done
}

wine_ctest() {
  local build=$1
  shift
  (cd "$build" && ctest --resource-spec-file "$build/wine/machines.json" "$@")
}
