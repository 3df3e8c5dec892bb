#!/bin/sh
# .ci/run's clean-up, tried on a copy of the script in a throw-away
# repository whose set-up does nothing and whose `make` is a stand-in (first
# on PATH) that leaves what tests leave: a file in TMPDIR, a process in the
# tests' session that ignores TERM, and a daemon in a session of its own that
# works in / and ignores TERM too. It then says where it runs and waits for
# this script's go-ahead.
#
#   run_test.sh CASE CI_RUN
#
# CASE is one of the cases at the end of this file; CI_RUN is the script
# tried. A case that needs what this machine cannot give (root, a mount
# namespace) exits 77, which ctest counts as skipped.
set -eu
case_name=$1
ci_run=$2

base="$(mktemp -d)"
started="$base/started"
groups="$base/groups"
: >"$started"
: >"$groups"
failures=0
row=

# Ends what this script started (the stand-in's processes among them, read
# from its reports, and the process groups of the bystanders, whose shells
# start children), then removes the folder that holds everything it made.
clean_up() {
    set +e
    while IFS= read -r pid; do
        if alive "$pid"; then kill -s KILL "$pid" 2>/dev/null; fi
    done <"$started"
    while IFS= read -r group; do
        kill -s KILL -- "-$group" 2>/dev/null
    done <"$groups"
    rm -rf -- "$base"
}
trap clean_up EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

fail() {
    printf 'FAIL (%s): %s\n' "$row" "$1" >&2
    failures="$((failures + 1))"
}

skip() {
    printf 'skipped: %s\n' "$1" >&2
    exit 77
}

# alive PID: PID runs (a zombie has ended).
alive() {
    state="$(sed -n 's/^State:[[:space:]]*\([A-Z]\).*/\1/p' "/proc/$1/status" 2>/dev/null)" || return 1
    [ -n "$state" ] && [ "$state" != Z ] && [ "$state" != X ]
}

# tenths SECONDS: a limit in tenths of a second, stretched by
# LOREWICK_TEST_TIME_SCALE as every limit of the tests is.
tenths() {
    awk -v s="$1" -v f="${LOREWICK_TEST_TIME_SCALE:-1}" 'BEGIN { printf "%d", s * f * 10 }'
}

# wait_for FILE: whether FILE appears within a minute.
wait_for() {
    n="$(tenths 60)"
    while [ ! -e "$1" ]; do
        n="$((n - 1))"
        [ "$n" -gt 0 ] || return 1
        sleep 0.1
    done
}

# wait_end PID: waits up to a minute for a child of this script to end and
# sets `rc` to its exit status; a child that outlives that is killed.
wait_end() {
    n="$(tenths 60)"
    while alive "$1"; do
        n="$((n - 1))"
        if [ "$n" -le 0 ]; then
            fail "the run did not end within a minute"
            kill -s KILL "$1" 2>/dev/null || true
            break
        fi
        sleep 0.1
    done
    rc=0
    wait "$1" || rc=$?
}

export GIT_AUTHOR_NAME=test GIT_AUTHOR_EMAIL=test@localhost GIT_COMMITTER_NAME=test GIT_COMMITTER_EMAIL=test@localhost
mkdir "$base/bin"
PATH="$base/bin:$PATH"
export PATH
cat >"$base/bin/make" <<'MAKE'
#!/bin/sh
set -eu
[ "$1" = test ]
report="$LOREWICK_CI_TEST_REPORT"
printf 'left by a test\n' >"$TMPDIR/left by a test"
sh -c 'trap "" TERM; exec sleep 300' </dev/null >/dev/null 2>&1 &
stubborn=$!
setsid sh -c 'trap "" TERM; cd /; exec sleep 300' </dev/null >/dev/null 2>&1 &
daemon=$!
printf '%s\n' "$$" "$stubborn" "$daemon" >"$report/pids"
printf '%s' "$PWD" >"$report/clone"
printf '%s' "$TMPDIR" >"$report/tests_tmp"
: >"$report/ready"
while [ ! -e "$report/go" ]; do sleep 0.1; done
MAKE
chmod +x "$base/bin/make"

# new_checkout: a throw-away repository at $checkout holding the script tried
# and a set-up that does nothing, all committed.
checkout="$base/checkout"
new_checkout() {
    rm -rf -- "$checkout"
    mkdir -p "$checkout/.ci" "$checkout/scripts"
    cp "$ci_run" "$checkout/.ci/run"
    printf '#!/bin/sh\n' >"$checkout/scripts/setup"
    chmod +x "$checkout/.ci/run" "$checkout/scripts/setup"
    git -c init.defaultBranch=main init -q "$checkout"
    git -C "$checkout" add -A
    git -C "$checkout" commit -q -m checkout
}

# start_run TMPDIR [go]: starts the script in the checkout, from $base, with
# this TMPDIR and every signal at its default (an asynchronous command of a
# script would ignore INT, and so could not be ended by it); its standard
# error goes to $base/err. With "go" the stand-in does not wait.
report="$base/report"
start_run() {
    rm -rf -- "$report"
    mkdir "$report"
    [ "${2-}" != go ] || : >"$report/go"
    (cd "$base" && LOREWICK_CI_TEST_REPORT="$report" exec env --default-signal TMPDIR="$1" "$checkout/.ci/run") \
        </dev/null >/dev/null 2>"$base/err" &
    run=$!
    printf '%s\n' "$run" >>"$started"
}

# ran_tests: whether the stand-in `make test` ran; notes its processes for
# the final clean-up.
ran_tests() {
    [ -e "$report/ready" ] || return 1
    cat "$report/pids" >>"$started"
}

# check_left_nothing TMPDIR: the run's folders in TMPDIR are gone and none
# of the stand-in's processes runs.
check_left_nothing() {
    left="$(ls -A -- "$1")"
    [ -z "$left" ] || fail "the run left in TMPDIR: $left"
    while IFS= read -r pid; do
        if alive "$pid"; then fail "the tests' process $pid still runs: $(tr '\0' ' ' <"/proc/$pid/cmdline")"; fi
    done <"$report/pids"
}

# tmpdir_row ROW TMPDIR: a passing run with this TMPDIR (an existing folder,
# relative to $base or absolute) removes exactly the two folders it made:
# a neighbour named by TMPDIR's text up to its odd character keeps its file.
tmpdir_row() {
    row=$1
    case "$2" in /*) absolute="$2" ;; *) absolute="$base/$2" ;; esac
    new_checkout
    mkdir -p -- "$base/ci" "$absolute"
    printf 'kept\n' >"$base/ci/file"
    start_run "$2" go
    wait_end "$run"
    [ "$rc" = 0 ] || fail "exit $rc: $(cat "$base/err")"
    [ -e "$base/ci/file" ] || fail "the run removed a neighbour of TMPDIR"
    if ran_tests; then
        check_left_nothing "$absolute"
        # The line of a clean checkout, as it always was.
        want="$(printf 'ci: testing commit %s, cloned into %s' \
            "$(git -C "$checkout" rev-parse --short HEAD)" "$(cat "$report/clone")")"
        [ "$(cat "$base/err")" = "$want" ] || fail "it printed: $(cat "$base/err")"
    else
        fail "the stand-in make did not run: $(cat "$base/err")"
    fi
    rm -rf -- "$base/ci" "$absolute"
}

# bystander ROW START: a passing run, during whose tests this script (not
# the tests) calls the function START, which starts a process in a session
# of its own, in the background, and says so through $base/bystander-ready;
# $clone, $work (the folder of the clone) and $tests_tmp are set for it.
# That process outlives the run, which still leaves nothing of its own.
bystander() {
    row=$1
    new_checkout
    mkdir "$base/tmp"
    start_run "$base/tmp"
    if ! wait_for "$report/ready" || ! ran_tests; then
        fail "the stand-in make did not start: $(cat "$base/err")"
        return
    fi
    clone="$(cat "$report/clone")"
    work="$(dirname -- "$clone")"
    tests_tmp="$(cat "$report/tests_tmp")"
    "$2" </dev/null >/dev/null 2>&1 &
    by=$!
    printf '%s\n' "$by" >>"$groups"
    wait_for "$base/bystander-ready" || fail "the bystander did not start"
    # Where the tests work, by its path: what once got it killed.
    cwd="$(readlink "/proc/$by/cwd")"
    [ "$cwd" = "$clone" ] || [ "$cwd" = "$tests_tmp" ] || fail "the bystander works in $cwd"
    : >"$report/go"
    wait_end "$run"
    [ "$rc" = 0 ] || fail "exit $rc: $(cat "$base/err")"
    alive "$by" || fail "the run ended a process it did not start"
    check_left_nothing "$base/tmp"
    kill -s KILL -- "-$by" 2>/dev/null || true
    rm -rf -- "$base/tmp" "$base/bystander-ready"
}

# Someone looking into the clone, from a terminal of their own, while the
# tests run.
same_user_shell() {
    cd "$clone"
    : >"$base/bystander-ready"
    exec setsid sh -c 'sleep 300; :'
}

# as_nobody COMMAND...: COMMAND as the user nobody, in a session of its own.
as_nobody() {
    exec setsid setpriv --reuid="$(id -u nobody)" --regid="$(id -g nobody)" --clear-groups "$@"
}

other_user_in_tests_tmp() {
    cd "$tests_tmp"
    : >"$base/bystander-ready"
    as_nobody sh -c 'sleep 300; :'
}

# Its working folder has the clone's path, in a file system of its own.
other_user_in_namespace() {
    exec setsid unshare --mount sh -c 'mount -t tmpfs ci-test "$1" && mkdir "$1/lorewick" && cd "$1/lorewick" &&
        : >"$2" && exec setpriv --reuid="$3" --regid="$4" --clear-groups sh -c "sleep 300; :"' \
        sh "$work" "$base/bystander-ready" "$(id -u nobody)" "$(id -g nobody)"
}

need_root() {
    [ "$(id -u)" = 0 ] || skip "only root may start a process of another user"
}

case "$case_name" in
odd_tmpdir)
    tmpdir_row "a space" "$base/ci tmp"
    tmpdir_row "a newline" "$base/ci
tmp"
    tmpdir_row "a star" "$base/ci*"
    tmpdir_row "a leading dash, relative" "-ci"
    ;;
same_user_shell)
    bystander "a shell of the same user in the clone" same_user_shell
    ;;
other_user)
    need_root
    bystander "another user's process in the tests' folder" other_user_in_tests_tmp
    ;;
other_namespace)
    need_root
    unshare --mount true 2>/dev/null || skip "no mount namespace may be had here"
    bystander "another user's process in a mount namespace of its own" other_user_in_namespace
    ;;
signals)
    # Ended while the tests run, the run leaves nothing behind and exits as
    # the signal asks.
    for pair in TERM:143 INT:130 HUP:129; do
        row=${pair%%:*}
        new_checkout
        mkdir "$base/tmp"
        start_run "$base/tmp"
        if wait_for "$report/ready" && ran_tests; then
            kill -s "$row" "$run"
            wait_end "$run"
            [ "$rc" = "${pair#*:}" ] || fail "exit $rc, not ${pair#*:}: $(cat "$base/err")"
            check_left_nothing "$base/tmp"
        else
            fail "the stand-in make did not start: $(cat "$base/err")"
        fi
        rm -rf -- "$base/tmp"
    done
    ;;
nested_repository)
    # A git repository inside the checkout (not a submodule), with a commit
    # and without: refused before anything is made, in a line naming it.
    for row in "with a commit" "without a commit"; do
        new_checkout
        git -c init.defaultBranch=main init -q "$checkout/nested"
        printf 'tested?\n' >"$checkout/nested/file"
        if [ "$row" = "with a commit" ]; then
            git -C "$checkout/nested" add file
            git -C "$checkout/nested" commit -q -m nested
        fi
        mkdir "$base/tmp"
        start_run "$base/tmp" go
        wait_end "$run"
        [ "$rc" != 0 ] || fail "the run passed"
        if ran_tests; then fail "the stand-in make ran"; fi
        err="$(cat "$base/err")"
        case "$err" in
        *'
'*) fail "more than one line: $err" ;;
        'ci: nested/ '*) ;;
        *) fail "it printed: $err" ;;
        esac
        [ -z "$(ls -A "$base/tmp")" ] || fail "the run made folders in TMPDIR"
        rm -rf -- "$base/tmp"
    done
    ;;
*)
    printf 'run_test.sh: unknown case %s\n' "$case_name" >&2
    exit 2
    ;;
esac
[ "$failures" = 0 ]
