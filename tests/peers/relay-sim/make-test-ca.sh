#!/usr/bin/env bash
# Makes the test certificate authorities and server certificates in the given folder:
#   ca.pem                          trusted CA (clients point SSL_CERT_FILE here)
#   server.pem / server.key         localhost and 127.0.0.1, signed by ca.pem
#   untrusted-ca.pem                a second CA that no client trusts
#   untrusted.pem / untrusted.key   the same names, signed by untrusted-ca.pem
#   other-name.pem / other-name.key only "wrong.example", signed by ca.pem
# The files are written to a scratch folder and moved into place at the end, so a
# half-made set is never seen. Does nothing when the set is already complete.
set -euo pipefail
out=${1:?usage: make-test-ca.sh OUTPUT_DIR}
files=(ca.pem server.pem server.key untrusted-ca.pem untrusted.pem untrusted.key other-name.pem other-name.key)
complete=1
for f in "${files[@]}"; do [ -s "$out/$f" ] || complete=0; done
if [ "$complete" = 1 ]; then exit 0; fi

mkdir -p "$out"
work=$(mktemp -d "$out/.make-ca.XXXXXX")
trap 'rm -rf "$work"' EXIT
cd "$work"

make_ca() { # name cn
  certtool --generate-privkey --key-type=ecdsa --outfile "$1.key" 2>/dev/null
  cat >"$1.tmpl" <<T
cn = "$2"
ca
cert_signing_key
expiration_days = 3650
T
  certtool --generate-self-signed --load-privkey "$1.key" --template "$1.tmpl" --outfile "$1.pem" 2>/dev/null
}

make_server() { # name ca names...
  local name=$1 ca=$2
  shift 2
  certtool --generate-privkey --key-type=ecdsa --outfile "$name.key" 2>/dev/null
  {
    echo "cn = \"$1\""
    for n in "$@"; do
      if [[ $n =~ ^[0-9.]+$ ]]; then echo "ip_address = \"$n\""; else echo "dns_name = \"$n\""; fi
    done
    echo "tls_www_server"
    echo "signing_key"
    echo "encryption_key"
    echo "expiration_days = 3650"
  } >"$name.tmpl"
  certtool --generate-certificate --load-privkey "$name.key" --load-ca-certificate "$ca.pem" \
    --load-ca-privkey "$ca.key" --template "$name.tmpl" --outfile "$name.pem" 2>/dev/null
}

make_ca ca "orvane test CA"
make_ca untrusted-ca "orvane untrusted test CA"
make_server server ca localhost 127.0.0.1
make_server untrusted untrusted-ca localhost 127.0.0.1
make_server other-name ca wrong.example

chmod 600 ./*.key
for f in "${files[@]}"; do mv -f "$f" "$out/$f"; done
