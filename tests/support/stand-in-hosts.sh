#!/bin/sh
# Points the game's hosts at the loopback stand-in and trusts only the test root:
#
#   stand-in-hosts.sh CA_PEM FOLDER
#
# github.com, api.github.com and objects.githubusercontent.com lead to 127.0.0.1, and CA_PEM (the
# ca.pem that make-certs.sh makes) becomes the system's whole bundle of trusted certificates. Both
# are bind mounts over /etc/hosts and /etc/ssl/certs/ca-certificates.crt, so run it only inside a
# private mount namespace (unshare --mount, with private propagation), where they vanish with the
# namespace; the hosts file is written into FOLDER. Used by the program tests, the Windows tests
# and the benchmark. Exits non-zero, saying which step failed, when a mount fails.
set -eu
ca=$1
folder=$2
mkdir -p "$folder"
printf '%s\n' '127.0.0.1 localhost github.com api.github.com objects.githubusercontent.com' \
  '::1 localhost' >"$folder/hosts"
mount --bind "$folder/hosts" /etc/hosts || { echo "stand-in-hosts: cannot bind /etc/hosts" >&2; exit 1; }
mount --bind "$ca" /etc/ssl/certs/ca-certificates.crt || {
  echo "stand-in-hosts: cannot bind the CA bundle (is ca-certificates installed?)" >&2
  exit 1
}
