#!/usr/bin/env bash
# Builds a small single-domain installation in each profile form under
# BUILD/demo/, converts it with kestrin for the domain "example.com" and shows
# the result.
set -euo pipefail
build=${1:-build}
bin=$(cd "$build/bin" && pwd)
demo=$(mkdir -p "$build/demo" && cd "$build/demo" && pwd)

make_installation() { # dir extension
  local dir=$1 ext=$2
  rm -rf "$dir"
  mkdir -p "$dir/mail"
  "$bin/profstore" load "$dir/Tolvar.$ext" <<PROFILE
[\$SYS]
MailRoot="$dir/mail/\x00"
IMAPForNewUsers="\x01"
Local="mail.example.com\x00localhost\x00\x00"

[alice]
Password="wonderland\x00"
RealName="Alice Liddell\x00"
Forward=""

[bob]
Password="builder\x00"
Quota="\x00\x10\x00\x00"

[carol]
Password="c4r0l\x00"

[\$ADMIN]
Contact="postmaster\x00"
PROFILE
  for u in alice bob; do
    mkdir -p "$dir/mail/$u/INBOX/Archive"
    printf 'From: friend@example.org\r\nSubject: hello %s\r\n\r\nHi!\r\n' "$u" >"$dir/mail/$u/INBOX/0001.eml"
    printf 'From: old@example.org\r\nSubject: archived\r\n\r\nOld news.\r\n' >"$dir/mail/$u/INBOX/Archive/0002.eml"
    printf 'seen 0001\n' >"$dir/mail/$u/.state"
  done
  # carol has no mail directory yet.
}

for form in INI TNI; do
  dir="$demo/$form"
  make_installation "$dir" "$form"
  echo "=== $form form: before ==="
  (cd "$dir" && find . | sort)
  echo
  echo "=== running kestrin in $dir ==="
  (cd "$dir" && echo "example.com" | "$bin/kestrin") || echo "(kestrin exited with status $?)"
  echo
  echo "=== $form form: after ==="
  (cd "$dir" && find . | sort)
  echo
  echo "--- master profile Tolvar.$form ---"
  "$bin/profstore" dump "$dir/Tolvar.$form"
  echo "--- domain profile mail/example.com/DOMAIN.$form ---"
  "$bin/profstore" dump "$dir/mail/example.com/DOMAIN.$form"
  echo
done
