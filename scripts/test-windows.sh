#!/usr/bin/env bash
# Runs the Windows program (scripts/build-windows.sh) under Wine through the tests of the
# program as a process that need no Unix-only fixture: the Linux test binaries drive
# ozm.exe and zorbu.exe through the launcher, against their fake peers and a Linux ozmd
# on loopback. The subset is named below (and in the README).
#   OZM_WIN_BUILD    where ozm.exe is (default build-win)
#   OZM_LINUX_BUILD  the Linux build with the tests and ozmd (default build)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
win=${OZM_WIN_BUILD:-$root/build-win}
linux=${OZM_LINUX_BUILD:-$root/build}

# What each binary runs under Wine: version, help and usage failures, init, deploy,
# status, logs, failures with their hints, --json forms, and the agent client's login and
# ask against a Zorbu hosted by ozmd.
cli_subset=(
  'Version.*' 'Usage.*' 'Help.*' 'Failures.*' 'Init.*' 'Upload.*' 'Status.*'
  'Logs.TypeAndCountChooseTheRequest' 'Logs.BadTypeOrCountSendsNothing'
  'Logs.PrintsTheLastLinesOfTheWindow' 'Logs.EmptyLogSaysSoOnlyInText'
  'Logs.FailedFirstFetchFails' 'ZorbuAccount.Login*' 'ZorbuAsk.InAPipe*' 'ZorbuAsk.JSONResults'
  'OzmdEndToEnd.*'
)
# Left out: a test that compares the linked folder's path (the program names it on
# Wine's drive Z:) and one that runs the program under a Unix memory cap.
cli_left_out=('Upload.FirstDeployMakesStoresAndLinks' 'Upload.HugeFileIsRefusedUnread')
ozmd_subset=('ZorbuOnOzmd.DeployLoginAndAReplyThatStreams' 'ZorbuOnOzmd.AskKeepsOneChatAcrossQuestions')
join() {
  local IFS=:
  echo "$*"
}

[ -f "$win/ozm.exe" ] || { echo "no $win/ozm.exe: run scripts/build-windows.sh first" >&2; exit 1; }
ninja -C "$linux" cli_tests ozmd_tests ozmd >/dev/null

export WINEPREFIX=${WINEPREFIX:-$HOME/.cache/ozm-win/wine}
export WINEDEBUG=-all
export WINEARCH=win64
# A prefix of its own, made once (the first start of Wine takes a while).
if [ ! -f "$WINEPREFIX/system.reg" ]; then
  echo "== making the Wine prefix $WINEPREFIX" >&2
  wineboot -i >/dev/null 2>&1
fi
# One server for all the runs, instead of one started and ended per run; a server still
# up (the one that made the prefix) would refuse to become it.
wineserver -k >/dev/null 2>&1 || true
wineserver -p
# The first program started brings up Wine's own services, which would keep a test's
# output pipes open for as long as they live: start them here, on nothing.
wine "$win/ozm.exe" version </dev/null >/dev/null 2>&1
trap 'wineserver -k >/dev/null 2>&1 || true' EXIT

# Wine now and then ends a program at its start with status 1 and no output: a test that
# fails is run once more, alone, and passes only if it passes then. What failed first is
# said, so that a real fault, which fails twice, is not hidden.
runUnderWine() {
  local binary=$1 filter=$2 log
  local -a failed
  log=$(mktemp)
  if "$binary" --gtest_brief=1 --gtest_filter="$filter" 2>&1 | tee "$log"; then
    rm -f "$log"
    return 0
  fi
  mapfile -t failed < <(sed -n 's/^\[  FAILED  \] \([A-Za-z0-9_./"-]*\) (.*/\1/p' "$log" | sort -u)
  rm -f "$log"
  [ "${#failed[@]}" -gt 0 ] || return 1
  echo "== failed under Wine, run once more: ${failed[*]}" >&2
  "$binary" --gtest_brief=1 --gtest_filter="$(join "${failed[@]}")"
}

export OZM_TEST_PROGRAM=$win/ozm.exe OZM_TEST_LAUNCHER=wine
runUnderWine "$linux/tests/cli_tests" "$(join "${cli_subset[@]}")-$(join "${cli_left_out[@]}")"
runUnderWine "$linux/ozmd-build/ozmd_tests" "$(join "${ozmd_subset[@]}")"
echo "The Windows program passed its tests under Wine."
