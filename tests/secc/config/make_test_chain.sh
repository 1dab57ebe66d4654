#!/bin/sh
# Builds the certificates of the certificate tests in directory $1 with the openssl command:
#   root.pem            P-256 root CA (the V2G root of the tests)
#   sub.pem             P-256 sub-CA signed by the root
#   leaf.pem leaf.key   P-256 contract certificate signed by the sub-CA
#   other.pem other.key a second P-256 leaf of the same sub-CA (the "wrong key")
#   expired.pem         P-256 leaf of the sub-CA whose validity ended in 2020
#   rsa.pem             RSA leaf of the sub-CA (not an EC certificate)
#   stranger.pem        P-256 leaf of an unrelated root (unknown root)
# Every certificate also as .der.
set -eu
cd "$1"
ec() { openssl ecparam -name prime256v1 -genkey -noout -out "$1" 2>/dev/null; }
printf 'basicConstraints=critical,CA:TRUE\nkeyUsage=critical,keyCertSign,cRLSign\n' > ca.ext
printf 'basicConstraints=critical,CA:FALSE\nkeyUsage=critical,digitalSignature\n' > leaf.ext

ec root.key
openssl req -x509 -new -key root.key -subj /CN=TestV2GRoot -days 3650 -sha256 \
  -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign \
  -out root.pem 2>/dev/null
ec sub.key
openssl req -new -key sub.key -subj /CN=TestSubCA -out sub.csr
openssl x509 -req -in sub.csr -CA root.pem -CAkey root.key -set_serial 2 -days 3650 -sha256 \
  -extfile ca.ext -out sub.pem 2>/dev/null

leaf() {  # name key-file
  openssl req -new -key "$2" -subj "/CN=$1" -out "$1.csr"
  openssl x509 -req -in "$1.csr" -CA sub.pem -CAkey sub.key -set_serial "$3" -days 365 -sha256 \
    -extfile leaf.ext -out "$1.pem" 2>/dev/null
}
ec leaf.key; leaf leaf leaf.key 10
ec other.key; leaf other other.key 11
openssl genrsa -out rsa.key 2048 2>/dev/null; leaf rsa rsa.key 12

# An expired leaf: only "openssl ca" sets explicit validity dates.
mkdir -p ca && : > ca/index.txt && echo 20 > ca/serial
cat > ca.cnf <<CNF
[ca]
default_ca = d
[d]
database = ca/index.txt
new_certs_dir = ca
serial = ca/serial
default_md = sha256
policy = p
x509_extensions = x
[p]
commonName = supplied
[x]
basicConstraints = critical,CA:FALSE
keyUsage = critical,digitalSignature
CNF
ec expired.key
openssl req -new -key expired.key -subj /CN=expired -out expired.csr
openssl ca -batch -config ca.cnf -cert sub.pem -keyfile sub.key -in expired.csr -notext \
  -startdate 20200101000000Z -enddate 20200201000000Z -out expired.pem 2>/dev/null

ec stranger_root.key
openssl req -x509 -new -key stranger_root.key -subj /CN=StrangerRoot -days 3650 -sha256 \
  -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign \
  -out stranger_root.pem 2>/dev/null
ec stranger.key
openssl req -new -key stranger.key -subj /CN=stranger -out stranger.csr
openssl x509 -req -in stranger.csr -CA stranger_root.pem -CAkey stranger_root.key -set_serial 30 \
  -days 365 -sha256 -extfile leaf.ext -out stranger.pem 2>/dev/null

for c in root sub leaf other expired rsa stranger; do
  openssl x509 -in "$c.pem" -outform DER -out "$c.der"
done
