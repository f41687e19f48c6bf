#!/usr/bin/env bash
# Checks the Mailpit stand-in images with clients that share no code with them: swaks (Debian's, with
# libnet-ssleay-perl for TLS), Python's smtplib/ssl/socket (check_client.py), curl, openssl for the
# certificates. Every container publishes its ports on 127.0.0.1 ports that Docker picks, and every
# container is removed at the end, whatever happened.
#
#   tests/images/mailpit-standin/check.sh        (after: scripts/test-images mailpit-standin)
set -uo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
ref=axllent/mailpit:v1.30.5
client=("/usr/bin/python3" "$here/check_client.py")
cert_path=/tmp/kelvo-smtp-tls-cert.pem
key_path=/tmp/kelvo-smtp-tls-key.pem

for tool in docker swaks openssl curl /usr/bin/python3; do
  command -v "$tool" >/dev/null || { echo "check: $tool is needed" >&2; exit 2; }
done
/usr/bin/perl -MNet::SSLeay -e1 2>/dev/null || { echo "check: swaks needs libnet-ssleay-perl for TLS" >&2; exit 2; }
for tag in "" -banner554 -silent -close -slow; do
  docker image inspect "$ref$tag" >/dev/null 2>&1 || { echo "check: image $ref$tag missing (scripts/test-images mailpit-standin)" >&2; exit 2; }
done

tmp=$(mktemp -d)
prefix="kelvo-check-mailpit-$$"
containers=()
cleanup() {
  local c
  for c in "${containers[@]}"; do docker rm -f "$c" >/dev/null 2>&1; done
  rm -rf "$tmp"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

failures=0
ok() { echo "ok    $1"; }
bad() { echo "FAIL  $1${2:+: $2}"; failures=$((failures + 1)); }
expect() {  # expect NAME ACTUAL PATTERN: ACTUAL must match the extended regular expression PATTERN
  if [[ $2 =~ $3 ]]; then ok "$1"; else bad "$1" "got '${2:0:300}'"; fi
}

# The dependency's certificate: ECDSA P-256, PKCS#8 key, for localhost and 127.0.0.1; and another one
# that the server must not be taken for.
make_cert() {
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 1 -subj "/CN=$1" \
    -addext "subjectAltName=DNS:localhost,IP:127.0.0.1" -keyout "$tmp/$1-key.pem" -out "$tmp/$1-cert.pem" 2>/dev/null
}
make_cert kelvo-ephemeral && make_cert other || { echo "check: openssl failed" >&2; exit 2; }
cert="$tmp/kelvo-ephemeral-cert.pem"

# start NAME IMAGE [--tls] [-e VAR=VALUE]...: create the container, copy the certificate and key in
# before it starts when --tls is given (as the container layer does), start it. Sets smtp and ui to
# the published host ports.
start() {
  local name="$prefix-$1" image=$2 tls=0; shift 2
  if [ "${1:-}" = --tls ]; then tls=1; shift; set -- -e "MP_SMTP_TLS_CERT=$cert_path" -e "MP_SMTP_TLS_KEY=$key_path" "$@"; fi
  containers+=("$name")
  docker create --name "$name" -p 127.0.0.1::1025 -p 127.0.0.1::8025 "$@" "$image" >/dev/null || return 1
  if [ $tls = 1 ]; then
    docker cp "$cert" "$name:$cert_path" && docker cp "$tmp/kelvo-ephemeral-key.pem" "$name:$key_path" || return 1
  fi
  docker start "$name" >/dev/null || return 1
  smtp=$(docker port "$name" 1025/tcp | head -1); smtp=${smtp##*:}
  ui=$(docker port "$name" 8025/tcp | head -1); ui=${ui##*:}
  current=$name
}

# wait_log NAME TEXT [SECONDS]: wait until the container's output holds TEXT.
wait_log() {
  local i
  for ((i = 0; i < ${3:-10} * 10; i++)); do
    docker logs "$1" 2>&1 | grep -qF -- "$2" && return 0
    sleep 0.1
  done
  return 1
}

list() { curl -s --max-time 5 "http://127.0.0.1:$ui/api/v1/messages"; }
json() {  # json EXPR: evaluate EXPR over the JSON document on stdin (d; its "messages" as ms)
  /usr/bin/python3 -c 'import json,sys; d=json.load(sys.stdin); ms=d.get("messages") if isinstance(d, dict) else None; print(eval(sys.argv[1]))' "$1"
}
swaks_send() { swaks --server "127.0.0.1:$smtp" --timeout 5 --from sender@example.com "$@" >"$tmp/swaks.log" 2>&1; }

echo "== plain (no TLS variables)"
start plain "$ref" && wait_log "$current" "[smtpd] starting on" || bad "plain: start"
logs=$(docker logs "$current" 2>&1)
expect "log: smtpd line" "$logs" 'level=info msg="\[smtpd\] starting on 0\.0\.0\.0:1025 \(no encryption\)"'
expect "log: http line" "$logs" 'msg="\[http\] starting on 0\.0\.0\.0:8025"'
expect "greeting is a 220 line" "$("${client[@]}" greet 127.0.0.1 "$smtp")" '^LINE 220 [^ ]+ Mailpit ESMTP'
expect "no STARTTLS offered without a certificate" "$("${client[@]}" ehlo 127.0.0.1 "$smtp" | grep -cx starttls)" '^0$'
swaks_send --to one@example.com --header "Subject: plain swaks" && ok "swaks plain send" || bad "swaks plain send" "$(tail -3 "$tmp/swaks.log")"
swaks_send -tls --to one@example.com && bad "swaks -tls against plain accepted" || ok "swaks -tls against plain refused"
expect "smtplib plain send (Cc, Bcc)" "$("${client[@]}" send plain 127.0.0.1 "$smtp" --from 'Ann <ann@example.com>' \
  --to two@example.com --cc three@example.com --bcc hidden@example.com --subject 'plain smtplib' --body 'body text')" '^SENT$'
doc=$(list)
expect "list: two messages" "$(json 'd["total"], d["count"], len(d["messages"])' <<<"$doc")" '^\(2, 2, 2\)$'
expect "list: newest first with From/To/Cc/Bcc/Subject" "$(json '(ms[0]["From"]["Address"], ms[0]["From"]["Name"], [x["Address"] for x in ms[0]["To"]], [x["Address"] for x in ms[0]["Cc"]], [x["Address"] for x in ms[0]["Bcc"]], ms[0]["Subject"])' <<<"$doc")" \
  "^\('ann@example.com', 'Ann', \['two@example.com'\], \['three@example.com'\], \['hidden@example.com'\], 'plain smtplib'\)$"
expect "list: swaks message" "$(json '(ms[1]["From"]["Address"], [x["Address"] for x in ms[1]["To"]], ms[1]["Subject"])' <<<"$doc")" \
  "^\('sender@example.com', \['one@example.com'\], 'plain swaks'\)$"
id=$(json 'd["messages"][0]["ID"]' <<<"$doc")
expect "message: text body" "$(curl -s --max-time 5 "http://127.0.0.1:$ui/api/v1/message/$id" | json 'd["Text"].strip()')" '^body text$'
expect "message: unknown ID is 404" "$(curl -s -o /dev/null -w '%{http_code}' --max-time 5 "http://127.0.0.1:$ui/api/v1/message/nope")" '^404$'
expect "delete all" "$(curl -s -X DELETE --max-time 5 "http://127.0.0.1:$ui/api/v1/messages")" '^ok$'
expect "list empty after delete" "$(list | json 'd["total"]')" '^0$'
t0=$(date +%s.%N); docker stop -t 10 "$current" >/dev/null; t1=$(date +%s.%N)
expect "SIGTERM stops it within 2s" "$(/usr/bin/python3 -c "print(int($t1 - $t0 < 2))")" '^1$'
expect "exit status 0 after SIGTERM" "$(docker inspect -f '{{.State.ExitCode}}' "$current")" '^0$'

echo "== STARTTLS (certificate and key copied in, no requirement)"
start starttls "$ref" --tls && wait_log "$current" "[smtpd] starting on" || bad "starttls: start"
expect "log: STARTTLS optional" "$(docker logs "$current" 2>&1)" 'starting on 0\.0\.0\.0:1025 \(STARTTLS optional\)'
expect "EHLO offers STARTTLS" "$("${client[@]}" ehlo 127.0.0.1 "$smtp" | tr '\n' ' ')" '(^| )starttls( |$)'
swaks_send -tls --tls-verify --tls-ca-path "$cert" --tls-sni localhost --to one@example.com --header "Subject: starttls swaks" \
  && ok "swaks -tls, certificate verified" || bad "swaks -tls" "$(tail -3 "$tmp/swaks.log")"
expect "smtplib starttls, certificate verified" "$("${client[@]}" send starttls 127.0.0.1 "$smtp" --ca "$cert" --to two@example.com --subject 'starttls smtplib')" '^SENT$'
expect "another CA is refused (the server shows the given certificate)" \
  "$("${client[@]}" send starttls 127.0.0.1 "$smtp" --ca "$tmp/other-cert.pem" --to x@example.com)" 'CERTIFICATE_VERIFY_FAILED'
expect "plain session still accepted (STARTTLS optional)" "$("${client[@]}" send plain 127.0.0.1 "$smtp" --to three@example.com --subject 'no tls')" '^SENT$'
expect "list: three messages" "$(list | json '[m["Subject"] for m in d["messages"]]')" "^\['no tls', 'starttls smtplib', 'starttls swaks'\]$"

echo "== implicit TLS (MP_SMTP_REQUIRE_TLS=true)"
start implicit "$ref" --tls -e MP_SMTP_REQUIRE_TLS=true && wait_log "$current" "[smtpd] starting on" || bad "implicit: start"
expect "log: SSL/TLS required" "$(docker logs "$current" 2>&1)" 'starting on 0\.0\.0\.0:1025 \(SSL/TLS required\)'
expect "TLS handshake with the given certificate, then 220" "$("${client[@]}" greet 127.0.0.1 "$smtp" --ca "$cert")" '^LINE 220 '
expect "another CA fails the handshake" "$("${client[@]}" greet 127.0.0.1 "$smtp" --ca "$tmp/other-cert.pem")" '^TLS-ERROR .*CERTIFICATE_VERIFY_FAILED'
expect "a plain client hears nothing (the server waits for a ClientHello)" "$("${client[@]}" greet 127.0.0.1 "$smtp")" '^TIMEOUT$'
swaks_send --tlsc --tls-verify --tls-ca-path "$cert" --tls-sni localhost --to one@example.com --header "Subject: implicit swaks" \
  && ok "swaks --tlsc, certificate verified" || bad "swaks --tlsc" "$(tail -3 "$tmp/swaks.log")"
expect "smtplib SMTP_SSL, certificate verified" "$("${client[@]}" send implicit 127.0.0.1 "$smtp" --ca "$cert" --to two@example.com --subject 'implicit smtplib')" '^SENT$'
expect "EHLO inside TLS offers no STARTTLS" "$(swaks --server 127.0.0.1:$smtp --tlsc --quit-after EHLO --timeout 5 2>&1 | grep -ci 'STARTTLS')" '^0$'
expect "list: two messages" "$(list | json '[m["Subject"] for m in d["messages"]]')" "^\['implicit smtplib', 'implicit swaks'\]$"

echo "== STARTTLS required (MP_SMTP_REQUIRE_STARTTLS=true)"
start reqstarttls "$ref" --tls -e MP_SMTP_REQUIRE_STARTTLS=true && wait_log "$current" "[smtpd] starting on" || bad "reqstarttls: start"
expect "log: STARTTLS required" "$(docker logs "$current" 2>&1)" '\(STARTTLS required\)'
expect "MAIL before STARTTLS gets 530" "$("${client[@]}" send plain 127.0.0.1 "$smtp" --to one@example.com)" '^ERROR .*530'
expect "smtplib starttls accepted" "$("${client[@]}" send starttls 127.0.0.1 "$smtp" --ca "$cert" --to one@example.com)" '^SENT$'

echo "== configurations the server refuses (exit status 1, one fatal line)"
# name | extra docker arguments (word-split) | expected fatal text
n=0
while IFS='|' read -r name args pattern; do
  [ -n "$name" ] || continue
  n=$((n + 1)); cname="$prefix-bad-$n"; containers+=("$cname")
  # shellcheck disable=SC2086
  out=$(timeout 30 docker run --name "$cname" $args "$ref" 2>&1); rc=$?
  if [ $rc = 1 ] && [[ $out =~ level=fatal\ msg=\"$pattern ]]; then ok "refused: $name"; else bad "refused: $name" "rc=$rc out='${out:0:200}'"; fi
done <<EOF
require-tls without certificate|-e MP_SMTP_REQUIRE_TLS=true|SMTP TLS is required
certificate without key|-e MP_SMTP_TLS_CERT=$cert_path|you must provide both
missing certificate file|-e MP_SMTP_TLS_CERT=$cert_path -e MP_SMTP_TLS_KEY=$key_path|SMTP TLS certificate not found
both requirements|-e MP_SMTP_TLS_CERT=a -e MP_SMTP_TLS_KEY=b -e MP_SMTP_REQUIRE_TLS=1 -e MP_SMTP_REQUIRE_STARTTLS=1|MP_SMTP_REQUIRE_TLS and MP_SMTP_REQUIRE_STARTTLS
boolean not in Go's spelling|-e MP_SMTP_REQUIRE_TLS=yes|invalid boolean value
unknown variable|-e MP_SMTP_AUTH_ACCEPT_ANY=true|MP_SMTP_AUTH_ACCEPT_ANY is not supported
EOF
cname="$prefix-bad-pem"; containers+=("$cname")
docker create --name "$cname" -e MP_SMTP_TLS_CERT=$cert_path -e MP_SMTP_TLS_KEY=$key_path "$ref" >/dev/null
echo "not a certificate" >"$tmp/junk.pem"
docker cp "$tmp/junk.pem" "$cname:$cert_path" && docker cp "$tmp/junk.pem" "$cname:$key_path"
out=$(timeout 30 docker start -a "$cname" 2>&1); rc=$?
if [ $rc = 1 ] && [[ $out =~ certificate\ or\ key\ invalid ]]; then ok "refused: invalid PEM"; else bad "refused: invalid PEM" "rc=$rc"; fi

echo "== fault variants"
start banner554 "$ref-banner554" && wait_log "$current" "[smtpd] starting on" || bad "banner554: start"
expect "banner554: greeting begins 554" "$("${client[@]}" greet 127.0.0.1 "$smtp")" '^LINE 554 '
expect "banner554: smtplib refuses the server" "$("${client[@]}" send plain 127.0.0.1 "$smtp" --to a@example.com)" '^ERROR SMTPConnectError .*554'
start banner554tls "$ref-banner554" --tls -e MP_SMTP_REQUIRE_TLS=true && wait_log "$current" "[smtpd] starting on" || bad "banner554 tls: start"
expect "banner554 + implicit TLS: 554 after the handshake" "$("${client[@]}" greet 127.0.0.1 "$smtp" --ca "$cert")" '^LINE 554 '

start silent "$ref-silent" && wait_log "$current" "[smtpd] starting on" || bad "silent: start"
expect "silent: connection accepted, nothing sent" "$("${client[@]}" greet 127.0.0.1 "$smtp" --wait 2.5)" '^TIMEOUT$'
expect "silent: a TLS handshake never completes" "$("${client[@]}" greet 127.0.0.1 "$smtp" --ca "$cert" --wait 2.5)" '^TLS-TIMEOUT$'
exec 7<>"/dev/tcp/127.0.0.1/$smtp"  # an open connection must not hold up the stop
t0=$(date +%s.%N); docker stop -t 10 "$current" >/dev/null; t1=$(date +%s.%N); exec 7>&-
expect "silent: SIGTERM stops it within 2s with a connection open" "$(/usr/bin/python3 -c "print(int($t1 - $t0 < 2))")" '^1$'

start close "$ref-close" && wait_log "$current" "[smtpd] starting on" || bad "close: start"
expect "close: end of stream at once" "$("${client[@]}" greet 127.0.0.1 "$smtp" --wait 2.5)" '^EOF$'

start slow "$ref-slow" && wait_log "$current" "fault 'slow'" || bad "slow: start"
expect "slow: nothing listens at first (the port proxy gives EOF)" "$("${client[@]}" greet 127.0.0.1 "$smtp" --wait 1)" '^EOF$'
got=$("${client[@]}" wait-greet 127.0.0.1 "$smtp" 20)
expect "slow: 220 after about 5s, EOF before" "$got" '^READY ([4-9]|1[0-9])\.[0-9] [1-9][0-9]*$'
expect "slow: list answers after the delay" "$(list | json 'd["total"]')" '^0$'

echo
if [ $failures = 0 ]; then echo "mailpit stand-in: all checks passed"; else echo "mailpit stand-in: $failures check(s) failed"; fi
[ $failures = 0 ]
