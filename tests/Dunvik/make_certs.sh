#!/usr/bin/env bash
# Test certificates for the broker's TLS tests, made fresh in the folder $1:
#   ca.crt/key            the test CA
#   good.crt/key          CA-signed, names localhost
#   wronghost.crt/key     CA-signed, names other.example only
#   expired.crt/key       CA-signed, names localhost, valid only in January 2020
#   selfsigned.crt/key    self-signed, names localhost
#   selfexpired.crt/key   self-signed, names localhost, valid only in January 2020
#   client.crt/key        CA-signed client certificate of the station (CN CP001)
#   wrongca.crt/key       names localhost, signed by another CA (otherca.crt/key) than the test CA
set -euo pipefail
d="$1"
mkdir -p "$d"
cd "$d"
key() { openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:prime256v1 -out "$1.key" 2>/dev/null; }

key ca
openssl req -x509 -new -key ca.key -subj "/CN=Dunvik Test CA" -days 3650 -out ca.crt \
  -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign" 2>/dev/null

mkdir -p db
: > db/index.txt
echo 1000 > db/serial
cat > ca.cnf <<'CNF'
[ca]
default_ca = test_ca
[test_ca]
dir = .
database = db/index.txt
serial = db/serial
new_certs_dir = db
default_md = sha256
policy = any
unique_subject = no
copy_extensions = copy
[any]
commonName = supplied
[server]
basicConstraints = CA:FALSE
extendedKeyUsage = serverAuth
[client]
basicConstraints = CA:FALSE
extendedKeyUsage = clientAuth
CNF

# sign NAME CN SAN EXT [start end] [selfsign]
sign() {
  local name="$1" cn="$2" san="$3" ext="$4" start="${5:-}" end="${6:-}" self="${7:-}"
  key "$name"
  openssl req -new -key "$name.key" -subj "/CN=$cn" -addext "subjectAltName=$san" -out "$name.csr" 2>/dev/null
  local dates=(-days 3650)
  if [ -n "$start" ]; then dates=(-startdate "$start" -enddate "$end"); fi
  if [ -n "$self" ]; then
    openssl ca -batch -config ca.cnf -selfsign -keyfile "$name.key" -extensions "$ext" "${dates[@]}" \
      -in "$name.csr" -out "$name.crt" -notext 2>/dev/null
  else
    openssl ca -batch -config ca.cnf -cert ca.crt -keyfile ca.key -extensions "$ext" "${dates[@]}" \
      -in "$name.csr" -out "$name.crt" -notext 2>/dev/null
  fi
}

sign good localhost "DNS:localhost" server
sign wronghost other.example "DNS:other.example" server
sign expired localhost "DNS:localhost" server 20200101000000Z 20200201000000Z
sign client CP001 "DNS:cp001" client
openssl req -x509 -new -key good.key -subj "/CN=localhost" -addext "subjectAltName=DNS:localhost" \
  -days 3650 -out selfsigned.crt 2>/dev/null
cp good.key selfsigned.key
sign selfexpired localhost "DNS:localhost" server 20200101000000Z 20200201000000Z self

key otherca
openssl req -x509 -new -key otherca.key -subj "/CN=Other Test CA" -days 3650 -out otherca.crt \
  -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign" 2>/dev/null
key wrongca
openssl req -new -key wrongca.key -subj "/CN=localhost" -addext "subjectAltName=DNS:localhost" -out wrongca.csr 2>/dev/null
openssl x509 -req -in wrongca.csr -CA otherca.crt -CAkey otherca.key -CAcreateserial -days 3650 \
  -copy_extensions copy -out wrongca.crt 2>/dev/null
