#!/usr/bin/env bash
# The whole conversion at scale: kestrin against the floor (bench/floor.py), a
# plain script written apart from the project's code that renames every mail
# directory and then writes each profile once, durably, to the same end state.
#   bash bench/whole-conversion.sh [BUILD_DIR]
# Environment: BENCH_USERS (default "1000 10000"), BENCH_FORMS ("INI TNI"),
# BENCH_SYS (where "$SYS" sits in the master: "first middle last"),
# BENCH_RUNS (measured runs of each program, default 3; the median by wall
# time is reported), BENCH_WORK (work directory, default BUILD_DIR/whole).
#
# Each installation is generated once. Every measured run gets a fresh copy
# at one fixed path, since the master profile names its mail root absolutely:
# the mail tree as hard links (both programs only rename in it), the profile
# files copied for real. After each kestrin run its master and domain
# profiles and its mail tree must equal the floor's.
set -euo pipefail

build=$(cd "${1:-build-bench}" && pwd)
bin=$build/bin
users=${BENCH_USERS:-"1000 10000"}
forms=${BENCH_FORMS:-"INI TNI"}
positions=${BENCH_SYS:-"first middle last"}
runs=${BENCH_RUNS:-3}
work=${BENCH_WORK:-$build/whole}
run=$work/run

for tool in kestrin profstore make_installation runner; do
  [ -x "$bin/$tool" ] || { echo "whole-conversion: no $bin/$tool: build with KESTRIN_BENCH=ON first" >&2; exit 1; }
done
floor=$(cd "$(dirname "$0")" && pwd)/floor.py
command -v python3 >/dev/null || { echo "whole-conversion: the floor needs python3" >&2; exit 1; }

fail() {
  echo "whole-conversion: FAILED: $*" >&2
  exit 1
}

rm -rf "$work"
mkdir -p "$work"
printf 'example.com\n' >"$work/input"

# measure NAME PROGRAM [ARGS]: runs in $run with the domain name on standard
# input; appends "wall user system maxrss_kib" to $work/NAME.times and leaves
# the output in $work/NAME.out.
measure() {
  local name=$1
  shift
  local status=0
  if [ -x /usr/bin/time ]; then
    local start end
    start=$(date +%s%N)
    (cd "$run" && /usr/bin/time -f '%U %S %M' -o "$work/rusage" "$@" <"$work/input" >"$work/$name.out" 2>&1) || status=$?
    end=$(date +%s%N)
    echo "$(( (end - start) / 1000000 ))" "$(cat "$work/rusage")" |
      awk '{ printf "%.3f %s %s %s\n", $1 / 1000, $2, $3, $4 }' >>"$work/$name.times"
  else
    (cd "$run" && "$bin/runner" "$work/rusage" "$@" <"$work/input" >"$work/$name.out" 2>&1) || status=$?
    cat "$work/rusage" >>"$work/$name.times"
  fi
  [ "$status" = 0 ] || { cat "$work/$name.out" >&2; fail "$name exited with status $status"; }
}

# A fresh copy of the pristine installation at $run, with nothing left to
# write back, so that no run pays for the copy's dirty pages.
fresh_copy() {
  rm -rf "$run"
  mkdir "$run"
  cp -al "$1/mail" "$run/mail"
  find "$1" -maxdepth 1 -type f -exec cp {} "$run/" \;
  sync
}

# The end state: both profiles as text, and the mail tree.
end_state() {
  local form=$1 out=$2
  "$bin/profstore" dump "$run/Tolvar.$form" >"$out.master" || fail "cannot dump $run/Tolvar.$form"
  "$bin/profstore" dump "$run/mail/example.com/DOMAIN.$form" >"$out.domain" ||
    fail "cannot dump $run/mail/example.com/DOMAIN.$form"
  # A profile's bytes depend on its writer's notation; its contents are
  # compared above, so the tree lists it without its size.
  # A directory's own size depends on the names it ever held, so only
  # files show theirs.
  (cd "$run/mail" && find . \( -type d -printf '%y %p\n' \) -o -printf '%y %p %s\n' | sed 's|^\(f ./example.com/DOMAIN.[A-Z]*\) .*|\1|' |
    LC_ALL=C sort) >"$out.tree"
}

same() {
  local part
  for part in master domain tree; do
    cmp -s "$1.$part" "$2.$part" || {
      diff "$1.$part" "$2.$part" | head -20 >&2 || true
      fail "kestrin's $part differs from the floor's ($1.$part, $2.$part)"
    }
  done
}

# The median run by wall time: "wall user system maxrss_kib".
median() { sort -n "$1" | sed -n "$(( ($(wc -l <"$1") + 1) / 2 ))p"; }

rows=$work/rows
: >"$rows"
for n in $users; do
  for form in $forms; do
    for pos in $positions; do
      pristine=$work/pristine-$n-$form-$pos
      rm -rf "$run" "$pristine"
      start=$(date +%s%N)
      "$bin/make_installation" --sys "$pos" "$n" "$form" "$run"
      end=$(date +%s%N)
      echo "generated $n users ($form, \$SYS $pos) in $(( (end - start) / 1000000 )) ms" >&2
      mv "$run" "$pristine"
      rm -f "$work/kestrin.times" "$work/floor.times"
      for ((r = 1; r <= runs; r++)); do
        fresh_copy "$pristine"
        measure floor python3 "$floor" "$run"
        end_state "$form" "$work/floor"

        fresh_copy "$pristine"
        measure kestrin "$bin/kestrin"
        grep -qF "Finished. You may now run Tolvar again." "$work/kestrin.out" ||
          { cat "$work/kestrin.out" >&2; fail "kestrin did not finish ($n users, $form, \$SYS $pos)"; }
        ! grep -qF "ERROR: " "$work/kestrin.out" ||
          { cat "$work/kestrin.out" >&2; fail "kestrin reported an error ($n users, $form, \$SYS $pos)"; }
        end_state "$form" "$work/kestrin"
        same "$work/kestrin" "$work/floor"
        echo "  run $r: kestrin $(tail -1 "$work/kestrin.times" | cut -d' ' -f1) s, floor $(tail -1 "$work/floor.times" | cut -d' ' -f1) s" >&2
      done
      echo "$n $form $pos kestrin $(median "$work/kestrin.times")" >>"$rows"
      echo "$n $form $pos floor $(median "$work/floor.times")" >>"$rows"
      rm -rf "$run" "$pristine"
    done
  done
done

echo
echo "Whole conversion, median of $runs runs:"
echo
awk '
  { key = $1 " " $2 " " $3; users[NR] = $1; form[NR] = $2; pos[NR] = $3; prog[NR] = $4
    wall[NR] = $5; usr[NR] = $6; sys[NR] = $7; rss[NR] = $8
    if ($4 == "floor") floor[key] = $5 }
  END {
    print "| Users | Form | $SYS | Program | Wall (s) | User (s) | System (s) | Peak RSS (MiB) | Per user (ms) | Ratio to floor |"
    print "|---:|---|---|---|---:|---:|---:|---:|---:|---:|"
    for (i = 1; i <= NR; i++) {
      f = floor[users[i] " " form[i] " " pos[i]]
      printf "| %d | %s | %s | %s | %.3f | %.2f | %.2f | %.1f | %.3f | %s |\n", users[i], form[i], pos[i], prog[i],
             wall[i], usr[i], sys[i], rss[i] / 1024, wall[i] * 1000 / users[i], (f > 0 ? sprintf("%.2f", wall[i] / f) : "-")
    }
  }' "$rows"

# The targets, at 10,000 users, for every form and position measured: within
# 1.5 times the floor, 10 times the users in at most 11 times the time (where
# 1,000 users were measured too), peak memory under 64 MiB.
echo
awk '
  $4 == "kestrin" { wall[$1 " " $2 " " $3] = $5; rss[$1 " " $2 " " $3] = $8; seen[$2 " " $3] = 1 }
  $4 == "floor" { floor[$1 " " $2 " " $3] = $5 }
  END {
    missed = 0
    for (fp in seen) {
      split(fp, p, " ")
      big = "10000 " fp; small = "1000 " fp
      if (!(big in wall)) continue
      r = wall[big] / floor[big]
      printf "%s, $SYS %s, 10,000 users: kestrin %.2f times the floor (target at most 1.5): %s\n", p[1], p[2], r, (r <= 1.5 ? "met" : "MISSED")
      missed += r > 1.5
      if (small in wall) {
        g = wall[big] / wall[small]
        printf "%s, $SYS %s: 10,000 users take %.1f times as long as 1,000 (target at most 11): %s\n", p[1], p[2], g, (g <= 11 ? "met" : "MISSED")
        missed += g > 11
      }
      m = rss[big] / 1024
      printf "%s, $SYS %s, 10,000 users: peak memory %.1f MiB (target under 64): %s\n", p[1], p[2], m, (m < 64 ? "met" : "MISSED")
      missed += m >= 64
    }
    if (missed) printf "%d target(s) missed\n", missed
  }' "$rows"
