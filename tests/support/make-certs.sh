#!/bin/sh
# Makes the certificates the tests serve, in folder $1:
#   ca.pem                    a test root, the only certificate the tested programs may trust
#   server.pem, server.key    a leaf for the hosts the programs use, with the intermediate
#                             that signed it appended (the chain a real server sends)
#   untrusted.pem/.key        a leaf for the same names from a root nobody trusts
set -eu
dir=$1
mkdir -p "$dir"
cd "$dir"
names="subjectAltName=DNS:github.com,DNS:api.github.com,DNS:objects.githubusercontent.com,DNS:localhost,IP:127.0.0.1"
leaf_ext="$names
basicConstraints=critical,CA:FALSE
keyUsage=critical,digitalSignature
extendedKeyUsage=serverAuth"
ca_ext="basicConstraints=critical,CA:TRUE,pathlen:0
keyUsage=critical,keyCertSign,cRLSign"

key() { openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:prime256v1 -out "$1" 2>/dev/null; }
# sign NAME SUBJECT ISSUER EXTENSIONS: a certificate for NAME.key signed by ISSUER.pem/.key
sign() {
  printf '%s\n' "$4" > "$1.ext"
  openssl req -new -key "$1.key" -subj "$2" -out "$1.csr"
  openssl x509 -req -in "$1.csr" -CA "$3.pem" -CAkey "$3.key" -set_serial "0x$(openssl rand -hex 8)" \
    -days 30 -extfile "$1.ext" -out "$1.pem" 2>/dev/null
  rm -f "$1.csr" "$1.ext"
}
root() {
  key "$1.key"
  openssl req -x509 -new -key "$1.key" -subj "$2" -days 30 \
    -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign \
    -out "$1.pem"
}

root ca "/CN=Tollivane Test Root"
key intermediate.key
sign intermediate "/CN=Tollivane Test Intermediate" ca "$ca_ext"
key leaf.key
sign leaf "/CN=github.com" intermediate "$leaf_ext"
cat leaf.pem intermediate.pem > server.pem
mv leaf.key server.key

root stranger "/CN=Nobody Trusts This Root"
key untrusted.key
sign untrusted "/CN=github.com" stranger "$leaf_ext"
rm -f leaf.pem intermediate.key stranger.key
