#!/bin/sh
# Certificates of the test EV's tests in directory $1, made with the openssl command (P-256):
#   root.pem                  V2G root (trusted by the EV for TLS and by the station for contracts)
#   sub.pem                   sub-CA below the root
#   station.pem station.key   station TLS certificate of the sub-CA; chain.pem = station + sub
#   contract.pem contract.key contract certificate of the sub-CA
#   other.key                 a key that does not belong to any certificate
#   stranger_root.pem         an unrelated root
set -eu
cd "$1"
ec() { openssl ecparam -name prime256v1 -genkey -noout -out "$1" 2>/dev/null; }
printf 'basicConstraints=critical,CA:TRUE\nkeyUsage=critical,keyCertSign,cRLSign\n' > ca.ext
printf 'basicConstraints=critical,CA:FALSE\nkeyUsage=critical,digitalSignature,keyAgreement\n' > leaf.ext
root() {
  ec "$1.key"
  openssl req -x509 -new -key "$1.key" -subj "/CN=$1" -days 3650 -sha256 \
    -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign -out "$1.pem" 2>/dev/null
}
signed() {  # name issuer extfile serial
  ec "$1.key"
  openssl req -new -key "$1.key" -subj "/CN=$1" -out "$1.csr" 2>/dev/null
  openssl x509 -req -in "$1.csr" -CA "$2.pem" -CAkey "$2.key" -set_serial "$4" -days 365 -sha256 \
    -extfile "$3" -out "$1.pem" 2>/dev/null
}
root root
root stranger_root
signed sub root ca.ext 2
signed station sub leaf.ext 3
signed contract sub leaf.ext 4
ec other.key
cat station.pem sub.pem > chain.pem
