#!/usr/bin/env bash
# Makes the test update site's certificates in OUTDIR: a private CA (ca.pem, ca.key) and a server
# certificate for localhost and 127.0.0.1 signed by it (server.pem, server.key). Only test builds
# trust this CA; nothing is added to the system's trust store.
# Usage: make_certs.sh OUTDIR
set -euo pipefail
out=${1:?usage: make_certs.sh OUTDIR}
mkdir -p "$out"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

openssl req -x509 -new -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes \
  -keyout "$tmp/ca.key" -out "$tmp/ca.pem" -days 3650 -subj "/CN=TAVIN test update site CA" \
  -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign" 2>/dev/null

openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes \
  -keyout "$tmp/server.key" -out "$tmp/server.csr" -subj "/CN=localhost" 2>/dev/null
cat > "$tmp/ext.cnf" <<'CNF'
basicConstraints=critical,CA:FALSE
keyUsage=critical,digitalSignature,keyEncipherment
extendedKeyUsage=serverAuth
subjectAltName=DNS:localhost,IP:127.0.0.1
CNF
openssl x509 -req -in "$tmp/server.csr" -CA "$tmp/ca.pem" -CAkey "$tmp/ca.key" -CAcreateserial \
  -out "$tmp/server.pem" -days 3650 -extfile "$tmp/ext.cnf" 2>/dev/null

# Moved into place last, so a half-made set is never left under the final names.
for f in ca.key server.key server.pem ca.pem; do mv "$tmp/$f" "$out/$f"; done
