#!/usr/bin/env bash
# The whole conversion at scale: kestrin against the floor (bench/floor.cpp,
# built as BUILD_DIR/bin/floor), a native program written apart from the
# project's code that does the same durable work the plainest sound way, in
# the same batches, to the same end state.
#   bash bench/whole-conversion.sh [BUILD_DIR]
# Environment:
#   BENCH_USERS     the sizes, default "1000 10000 100000"
#   BENCH_FORMS     "INI TNI"
#   BENCH_SYS       where "$SYS" sits in the master: "first middle last"
#   BENCH_RUNS      measured runs of each program, default 3 (the median by
#                   wall time is reported)
#   BENCH_KEYS      keys a user, default 8; BENCH_MESSAGES mail messages a
#                   user, default 2 (see bench/make_installation.cpp)
#   BENCH_WORK      work directory, default BUILD_DIR/whole
# A quick run: BENCH_USERS=1000 BENCH_SYS=first BENCH_RUNS=1.
#
# Each installation is generated once, at one fixed path, since the master
# profile names its mail root absolutely, and put back before every measured
# run: both programs only rename the users' mail directories into the domain
# directory (or make an empty one), so those are renamed back, what the run
# made is removed and the profile files are copied back from the ones kept
# aside. The two programs take turns, each going first in every other run.
# After each kestrin run its master and domain profiles and its mail tree
# must equal the floor's.
set -euo pipefail

build=$(cd "${1:-build-bench}" && pwd)
bin=$build/bin
users=${BENCH_USERS:-"1000 10000 100000"}
forms=${BENCH_FORMS:-"INI TNI"}
positions=${BENCH_SYS:-"first middle last"}
runs=${BENCH_RUNS:-3}
keys=${BENCH_KEYS:-8}
messages=${BENCH_MESSAGES:-2}
work=${BENCH_WORK:-$build/whole}
run=$work/run

for tool in kestrin profstore make_installation runner floor; do
  [ -x "$bin/$tool" ] || { echo "whole-conversion: no $bin/$tool: build with KESTRIN_BENCH=ON first" >&2; exit 1; }
done

fail() {
  echo "whole-conversion: FAILED: $*" >&2
  exit 1
}

grid_start=$(date +%s)
rm -rf "$work"
mkdir -p "$work"
printf 'example.com\n' >"$work/input"

# Room for the largest installation: its messages (12 KiB on disk each, on
# average), four directories a user and the profiles, with a quarter to
# spare.
largest=0
for n in $users; do [ "$n" -gt "$largest" ] && largest=$n; done
need_kib=$(( largest * (messages * 12 + 4 * 4 + keys / 2 + 1) * 5 / 4 ))
free_kib=$(df -Pk "$work" | awk 'NR == 2 { print $4 }')
[ "$need_kib" -lt "$free_kib" ] ||
  fail "$largest users of $messages messages need about $(( need_kib / 1048576 + 1 )) GiB in $work, which has $(( free_kib / 1048576 )) GiB free: lower BENCH_MESSAGES or BENCH_USERS"

load() { cut -d' ' -f1 /proc/loadavg; }

# measure NAME PROGRAM [ARGS]: runs in $run with the domain name on standard
# input; appends "wall user system maxrss_kib load" to $work/NAME.times and
# leaves the output in $work/NAME.out.
measure() {
  local name=$1
  shift
  local status=0 before
  before=$(load)
  if [ -x /usr/bin/time ]; then
    local start end
    start=$(date +%s%N)
    (cd "$run" && /usr/bin/time -f '%U %S %M' -o "$work/rusage" "$@" <"$work/input" >"$work/$name.out" 2>&1) || status=$?
    end=$(date +%s%N)
    echo "$(( (end - start) / 1000000 ))" "$(cat "$work/rusage")" "$before" |
      awk '{ printf "%.3f %s %s %s %s\n", $1 / 1000, $2, $3, $4, $5 }' >>"$work/$name.times"
  else
    (cd "$run" && "$bin/runner" "$work/rusage" "$@" <"$work/input" >"$work/$name.out" 2>&1) || status=$?
    echo "$(cat "$work/rusage") $before" >>"$work/$name.times"
  fi
  [ "$status" = 0 ] || { cat "$work/$name.out" >&2; fail "$name exited with status $status"; }
}

# The installation at $run as generated, with nothing left to write back,
# so that no run pays for the last one's dirty pages. $work/pristine holds
# the profile files as generated and $work/mail-names the mail root's
# entries.
restore() {
  local domain=$run/mail/example.com
  if [ -d "$domain" ]; then
    (cd "$domain" && find . -mindepth 1 -maxdepth 1 -printf '%P\n' | LC_ALL=C sort |
      LC_ALL=C comm -12 - "$work/mail-names" | xargs -r -d '\n' mv -n -t .. --)
    rm -rf "$domain"
  fi
  [ "$(find "$run/mail" -mindepth 1 -maxdepth 1 | wc -l)" = "$(wc -l <"$work/mail-names")" ] ||
    fail "the mail root $run/mail could not be put back as generated"
  find "$run" -maxdepth 1 -type f -delete
  cp "$work/pristine/"* "$run/"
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

run_floor() {
  measure floor "$bin/floor" "$run"
  end_state "$form" "$work/floor"
}

run_kestrin() {
  measure kestrin "$bin/kestrin"
  grep -qF "Finished. You may now run Tolvar again." "$work/kestrin.out" ||
    { cat "$work/kestrin.out" >&2; fail "kestrin did not finish ($n users, $form, \$SYS $pos)"; }
  ! grep -qF "ERROR: " "$work/kestrin.out" ||
    { cat "$work/kestrin.out" >&2; fail "kestrin reported an error ($n users, $form, \$SYS $pos)"; }
  end_state "$form" "$work/kestrin"
}

# The median run by wall time: "wall user system maxrss_kib load".
median() { sort -n "$1" | sed -n "$(( ($(wc -l <"$1") + 1) / 2 ))p"; }

echo "whole conversion: users $users; forms $forms; \$SYS $positions; $runs runs; $keys keys and $messages messages a user; load $(load)" >&2
rows=$work/rows
: >"$rows"
for n in $users; do
  for form in $forms; do
    for pos in $positions; do
      rm -rf "$run" "$work/pristine"
      start=$(date +%s%N)
      "$bin/make_installation" --sys "$pos" --keys "$keys" --messages "$messages" "$n" "$form" "$run"
      end=$(date +%s%N)
      echo "generated $n users ($form, \$SYS $pos) in $(( (end - start) / 1000000 )) ms" >&2
      mkdir "$work/pristine"
      find "$run" -maxdepth 1 -type f -exec cp {} "$work/pristine/" \;
      (cd "$run/mail" && find . -mindepth 1 -maxdepth 1 -printf '%P\n' | LC_ALL=C sort) >"$work/mail-names"
      rm -f "$work/kestrin.times" "$work/floor.times"
      for ((r = 1; r <= runs; r++)); do
        if (( r % 2 )); then
          restore; run_floor
          restore; run_kestrin
        else
          restore; run_kestrin
          restore; run_floor
        fi
        same "$work/kestrin" "$work/floor"
        echo "  run $r: kestrin $(tail -1 "$work/kestrin.times" | cut -d' ' -f1) s, floor $(tail -1 "$work/floor.times" | cut -d' ' -f1) s, load $(load)" >&2
      done
      echo "$n $form $pos kestrin $(median "$work/kestrin.times")" >>"$rows"
      echo "$n $form $pos floor $(median "$work/floor.times")" >>"$rows"
      rm -rf "$run" "$work/pristine"
    done
  done
done
grid_end=$(date +%s)

echo
echo "Whole conversion, median of $runs runs, $keys keys and $messages messages a user:"
echo
awk '
  { key = $1 " " $2 " " $3; users[NR] = $1; form[NR] = $2; pos[NR] = $3; prog[NR] = $4
    wall[NR] = $5; usr[NR] = $6; sys[NR] = $7; rss[NR] = $8; ld[NR] = $9
    if ($4 == "floor") floor[key] = $5 }
  END {
    print "| Users | Form | $SYS | Program | Wall (s) | User (s) | System (s) | Peak RSS (MiB) | Per user (ms) | Ratio to floor | Load |"
    print "|---:|---|---|---|---:|---:|---:|---:|---:|---:|---:|"
    for (i = 1; i <= NR; i++) {
      f = floor[users[i] " " form[i] " " pos[i]]
      printf "| %d | %s | %s | %s | %.3f | %.2f | %.2f | %.1f | %.3f | %s | %.1f |\n", users[i], form[i], pos[i], prog[i],
             wall[i], usr[i], sys[i], rss[i] / 1024, wall[i] * 1000 / users[i], (f > 0 ? sprintf("%.2f", wall[i] / f) : "-"), ld[i]
    }
  }' "$rows"

# The summary and the targets, for every form and position measured: at
# 10,000 and 100,000 users kestrin within 1.2 times the floor; 10 times the
# users (10,000 to 100,000) in at most 10.5 times the time; peak memory at
# most 32 MiB at 100,000 users. A target whose sizes were not measured says
# so.
echo
awk '
  $4 == "kestrin" { k[$1 " " $2 " " $3] = $5; rss[$1 " " $2 " " $3] = $8; seen[$2 " " $3] = 1 }
  $4 == "floor" { f[$1 " " $2 " " $3] = $5 }
  function ratio(key) { return (key in k) ? sprintf("%.2f", k[key] / f[key]) : "-" }
  function verdict(ok) { return ok ? "met" : "MISSED" }
  END {
    n = 0
    for (fp in seen) order[++n] = fp
    # INI before TNI, then first, middle, last.
    for (i = 1; i <= n; i++) for (j = i + 1; j <= n; j++) {
      split(order[i], a, " "); split(order[j], b, " ")
      rank["first"] = 1; rank["middle"] = 2; rank["last"] = 3
      if (a[1] > b[1] || (a[1] == b[1] && rank[a[2]] > rank[b[2]])) { t = order[i]; order[i] = order[j]; order[j] = t }
    }
    print "| Form | $SYS | kestrin / floor at 1,000 | at 10,000 | at 100,000 | growth 10k to 100k, kestrin | floor | kestrin peak RSS at 100,000 (MiB) |"
    print "|---|---|---:|---:|---:|---:|---:|---:|"
    for (i = 1; i <= n; i++) {
      fp = order[i]; split(fp, p, " ")
      mid = "10000 " fp; big = "100000 " fp
      gk = (mid in k && big in k) ? sprintf("%.1f", k[big] / k[mid]) : "-"
      gf = (mid in k && big in k) ? sprintf("%.1f", f[big] / f[mid]) : "-"
      m = (big in k) ? sprintf("%.1f", rss[big] / 1024) : "-"
      printf "| %s | %s | %s | %s | %s | %s | %s | %s |\n", p[1], p[2], ratio("1000 " fp), ratio(mid), ratio(big), gk, gf, m
    }
    print ""
    missed = 0; unmeasured = 0
    for (i = 1; i <= n; i++) {
      fp = order[i]; split(fp, p, " ")
      for (s = 1; s <= 2; s++) {
        size = s == 1 ? "10000" : "100000"; key = size " " fp; label = s == 1 ? "10,000" : "100,000"
        if (!(key in k)) { printf "%s, $SYS %s, %s users: kestrin within 1.2 times the floor: not measured\n", p[1], p[2], label; unmeasured++; continue }
        r = k[key] / f[key]
        printf "%s, $SYS %s, %s users: kestrin %.2f times the floor (target at most 1.2): %s\n", p[1], p[2], label, r, verdict(r <= 1.2)
        missed += r > 1.2
      }
      mid = "10000 " fp; big = "100000 " fp
      if (mid in k && big in k) {
        g = k[big] / k[mid]
        printf "%s, $SYS %s: 100,000 users take %.1f times as long as 10,000 (target at most 10.5; the floor %.1f): %s\n", p[1], p[2], g, f[big] / f[mid], verdict(g <= 10.5)
        missed += g > 10.5
      } else {
        printf "%s, $SYS %s: growth from 10,000 to 100,000 users: not measured\n", p[1], p[2]; unmeasured++
      }
      if (big in k) {
        mem = rss[big] / 1024
        printf "%s, $SYS %s, 100,000 users: peak memory %.1f MiB (target at most 32): %s\n", p[1], p[2], mem, verdict(mem <= 32)
        missed += mem > 32
      } else {
        printf "%s, $SYS %s, 100,000 users: peak memory: not measured\n", p[1], p[2]; unmeasured++
      }
    }
    printf "%d target(s) missed, %d not measured\n", missed, unmeasured
  }' "$rows"
echo
echo "The grid took $(( (grid_end - grid_start) / 60 )) min $(( (grid_end - grid_start) % 60 )) s; load average at the end $(cut -d' ' -f1-3 /proc/loadavg)."
