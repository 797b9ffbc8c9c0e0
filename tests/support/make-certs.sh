#!/bin/sh
# Makes the certificates the tests serve, in folder $1:
#   ca.pem                    a test root, the only certificate the tested programs may trust
#   server.pem, server.key    a leaf for the hosts the programs use, with the intermediate
#                             that signed it appended (the chain a real server sends)
#   untrusted.pem/.key        a leaf for the same names from a root nobody trusts
#   expired.pem/.key          a leaf for the same names from the trusted chain, whose validity
#                             ended 30 days ago, with the intermediate appended
#   not-yet-valid.pem/.key    the same, valid only from a year from now: what a computer whose
#                             clock is a year behind sees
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
# dated NAME FROM TO: a leaf for the hosts signed by the intermediate and valid only from FROM to
# TO (as `date -d` reads them), with the intermediate appended. `openssl x509 -req` can only start
# a certificate now, `openssl ca` at any time; it wants a database and a serial file of its own.
dated() {
  key "$1.key"
  printf '%s\n' "$leaf_ext" > "$1.ext"
  openssl req -new -key "$1.key" -subj "/CN=github.com" -out "$1.csr"
  : > "$1.index"
  openssl rand -hex 8 > "$1.serial"
  printf '%s\n' "[ca]" "default_ca = dated" "[dated]" "database = $1.index" \
    "new_certs_dir = $1.issued" "certificate = intermediate.pem" "private_key = intermediate.key" \
    "serial = $1.serial" "default_md = sha256" "policy = anything" "unique_subject = no" \
    "[anything]" "commonName = supplied" > "$1.cnf"
  mkdir -p "$1.issued"
  openssl ca -batch -notext -config "$1.cnf" -in "$1.csr" -extfile "$1.ext" -out "$1.leaf" \
    -startdate "$(date -u -d "$2" +%Y%m%d%H%M%SZ)" -enddate "$(date -u -d "$3" +%Y%m%d%H%M%SZ)" \
    2>/dev/null
  cat "$1.leaf" intermediate.pem > "$1.pem"
  rm -rf "$1.csr" "$1.ext" "$1.cnf" "$1.index"* "$1.serial"* "$1.leaf" "$1.issued"
}

root ca "/CN=Tollivane Test Root"
key intermediate.key
sign intermediate "/CN=Tollivane Test Intermediate" ca "$ca_ext"
key leaf.key
sign leaf "/CN=github.com" intermediate "$leaf_ext"
cat leaf.pem intermediate.pem > server.pem
mv leaf.key server.key
dated expired "60 days ago" "30 days ago"
dated not-yet-valid "365 days" "395 days"

root stranger "/CN=Nobody Trusts This Root"
key untrusted.key
sign untrusted "/CN=github.com" stranger "$leaf_ext"
rm -f leaf.pem intermediate.key stranger.key
