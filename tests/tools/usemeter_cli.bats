#!/usr/bin/env bats
# The usemeter command end to end: exit codes, one error line per kind of bad input, the
# library's answers in status, explain and consent, one real delivery round trip through a
# loopback collector, and the README's host examples. Every case has a fresh HOME.
# Run by ctest with USEMETER, HOST_C and HOST_CPP in the environment.
bats_require_minimum_version 1.5.0

setup_file() {
  # Only a numeric corporate name keeps the library's look-up off DNS; with a real name
  # these cases would ask a resolver beyond loopback.
  NORVEL_STATISTICS_DISABLE=1 HOME=$BATS_FILE_TMPDIR "$USEMETER" status --json |
    grep -Eq '"corporate_name": "[0-9a-fA-F.:]+"' ||
    skip "the build's corporate name is not numeric: it would be looked up in DNS"
  mkdir -p "$BATS_FILE_TMPDIR/data/statistic"
  printf '<bag><event type="bag"><name type="string">gui</name></event></bag>\n' \
    >"$BATS_FILE_TMPDIR/data/statistic/enabled_stat_events.xml"
}

setup() {
  unset NORVEL_STATISTICS_DISABLE NORVEL_DONOTSEND_FEEDBACK NORVEL_DISABLE_FEEDBACK \
        NORVEL_FORCE_FEEDBACK NORVEL_FORCE_UUID no_proxy NO_PROXY all_proxy ALL_PROXY
  export HOME=$BATS_TEST_TMPDIR
  # A closed loopback port as the proxy: a case that forgets its collector still sends
  # nothing beyond loopback (no name of the default endpoint is ever resolved here).
  export http_proxy=http://127.0.0.1:9
  data=(--data-dir "$BATS_FILE_TMPDIR/data")
  collector_pid=
}

teardown() {
  [[ -z "$collector_pid" ]] || { kill -TERM "$collector_pid"; wait "$collector_pid" || true; }
  collector_pid=
}

um() { timeout 60 "$USEMETER" "$@"; }

# Starts `usemeter collector` on a free loopback port with the given options, storing into
# $BATS_TEST_TMPDIR/hits.db; sets $port.
start_collector() {
  (cd "$BATS_TEST_TMPDIR" &&
   exec "$USEMETER" collector --listen 127.0.0.1:0 --store sqlite:hits.db "$@" >collector.out) &
  collector_pid=$!
  for _ in $(seq 100); do
    port=$(sed -n 's|.*listening on http://127\.0\.0\.1:\([0-9]*\).*|\1|p' "$BATS_TEST_TMPDIR/collector.out")
    [[ -n "$port" ]] && return 0
    sleep 0.1
  done
  return 1
}

@test "bad input: exit status 2 and one line on stderr naming the fault" {
  while IFS='|' read -r want args; do
    read -ra argv <<<"$args"
    run --separate-stderr um "${argv[@]}"
    [[ $status == 2 && -z $output && $stderr == *"$want"* && $stderr != *$'\n'* ]] ||
      { echo "usemeter $args: $status [$stderr]"; return 1; }
  done <<'TABLE'
missing command|
unknown command 'frob'|frob
unrecognised option '--bogus'|status --bogus
unrecognised option '-x'|report -x run.a
missing feature name|report
missing feature name|explain --product p
expected one of show, yes, no|consent maybe
unexpected argument 'extra'|status extra
the required argument for option '--product' is missing|status --product
--product-version must be three numbers|status --product-version 1.2
--log-config: no such file|status --log-config /nonexistent/log.properties
--answer must be an HTTP status|collector --answer 42
--durability must be normal or full|collector --durability maybe
--listen needs a numeric ADDR:PORT|collector --listen localhost:8080
--since must be a day YYYY-MM-DD|collector export --store sqlite:x --since 2026-13-01
--until must be a day YYYY-MM-DD|collector export --store sqlite:x --until 2026-02-30
--since must be a day YYYY-MM-DD, not '2026-02-30'|stats active --since 2026-02-30
--since 2026-03-10 is after until 2026-03-01|stats active --since 2026-03-10 --until 2026-03-01
no report named 'nothing'|stats nothing
--format must be table, csv or json|stats active --format xml
--top must be a whole number|stats active --top x1
name one report|stats active systems
name one report|stats
TABLE
}

@test "status: the environment's decision in the library's words, proxy credentials masked, a stale lock named" {
  NORVEL_STATISTICS_DISABLE=1 http_proxy=http://bob:s3cret@127.0.0.1:9 run um status "${data[@]}"
  [[ $status == 0 ]]
  [[ $output == *"Return 'false' - statistic disabled due to environment variables"* ]]
  [[ $output == *"http://***:***@127.0.0.1:9"* && $output != *s3cret* && $output != *bob* ]]
  [[ $output == *"tested              no"* && $output == *"corporate_name      "* && $output == *evsDisabled* ]]
  NORVEL_FORCE_FEEDBACK=1 run um status --json "${data[@]}"
  [[ $output == *'"enabled": true'* && $output == *'"entries": ['*'"gui"'* && $output == *'"ask_user": false'* ]]
  lock=$HOME/norvel/trovix/settings/statistic/last_active_dates.lock
  mkdir -p "${lock%/*}" && touch -d '10 minutes ago' "$lock"
  run um status
  [[ $output == *"10 minutes old"*"rm '$lock'"* ]]
}

@test "explain: whitelisted, run. and dropped names with the exact body" {
  NORVEL_FORCE_UUID=0F1E2D3C-4B5A-4978-8796-A5B4C3D2E1F0 run um explain "${data[@]}" --version 7.1 gui.open.file run.b.c
  [[ $status == 0 && $output == *'whitelist entry "gui"'* ]]
  [[ $output == *"body        v=1&tid=UA-12345678-42&cid=0F1E2D3C-4B5A-4978-8796-A5B4C3D2E1F0&an=trovix&av=7.1&cd1=posix&cd2="*"&t=event&ec=gui&el=open.file&cd3=n"* ]]
  [[ $output == *"run.b.c"*"dropped"* ]]
}

@test "consent: shown, recorded as the file's one byte, and an unwritable home fails" {
  run um consent
  [[ $output == *"ucUnknown - no answer on record"* ]]
  um consent yes && [[ $(cat "$HOME/norvel/optin") == 1 ]]
  run um consent no
  [[ $output == *ucRefused* && $(cat "$HOME/norvel/optin") == 0 ]]
  rm -r "$HOME/norvel" && echo x >"$HOME/norvel"
  run --separate-stderr um consent yes
  [[ $status == 1 && $stderr == *"could not record the answer"* ]]
}

@test "report: delivered before it exits, printed decoded, and a failure when nothing arrives" {
  start_collector --print
  export NORVEL_FORCE_FEEDBACK=1 http_proxy=http://127.0.0.1:$port
  run um report "${data[@]}" --version 3.2.1 gui.open.file run.build debug.internal
  [[ $status == 0 && $output == *"debug.internal: dropped"* && $output == *"delivered 2 of 2 hit(s)"* ]]
  [[ $(<"$HOME/collector.out") == *"hit 1: POST http://"*"(proxy form)"*"  el    open.file "*"event label"*"hit 2: "* ]]
  run --separate-stderr um collector --listen "127.0.0.1:$port" --store "sqlite:$HOME/other.db"
  [[ $status == 1 && $stderr == *"cannot listen on 127.0.0.1:$port"* ]]
  teardown
  run um collector export --store "sqlite:$HOME/hits.db" --since 2000-01-01
  [[ ${lines[0]} == received,tid,cid,an,av,cd1,cd2,cd3,ec,el && ${#lines[@]} == 3 ]]
  [[ ${lines[1]} == *,UA-12345678-42,*,trovix,3.2.1,posix,*,gui,open.file && ${lines[2]} == *,run,build ]]
  cid=$(cut -d, -f3 <<<"${lines[1]}")
  run um collector erase --store "sqlite:$HOME/hits.db" --cid "$cid"
  [[ $output == "erased 2 hits" && $(stat -c %a "$HOME/hits.db") == 600 ]]
  for duty in export "erase --cid $cid"; do
    run --separate-stderr um collector $duty --store "sqlite:$HOME/typo.db"
    [[ $status == 1 && $stderr == *"no store at"* && ! -e $HOME/typo.db ]]
  done
  start_collector --answer 500
  export http_proxy=http://127.0.0.1:$port
  run --separate-stderr um report run.build
  [[ $status == 1 && $output == *"delivered 0 of 1"* && $stderr == *"no hit was delivered"* ]]
}

@test "README examples: the C host asks for consent and both hosts report" {
  echo y | timeout 60 "$HOST_C" | grep -q 'Send anonymous usage statistics'
  [[ $(cat "$HOME/norvel/optin") == 1 ]]
  start_collector
  export NORVEL_FORCE_FEEDBACK=1 http_proxy=http://127.0.0.1:$port
  timeout 60 "$HOST_C" </dev/null && timeout 60 "$HOST_CPP" "$BATS_FILE_TMPDIR/data" </dev/null
}
