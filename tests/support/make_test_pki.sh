#!/usr/bin/env bash
# Makes the certificates that the HTTPS tests use, with openssl:
#   make_test_pki.sh OUT [IP...]
# OUT/ca.pem        the trust anchor that the tests compile in or assign
# OUT/other-ca.pem  a second CA that nothing trusts
# and, each as NAME.pem with NAME.key:
#   server      127.0.0.1, localhost, updates.torvaniel.test (a name that only
#               the tests' proxy resolves) and every IP given, signed by ca
#   other-ca-server  the same names, signed by other-ca
#   wrong-host  only wrong-host.invalid, signed by ca
#   expired     the server's names, valid in January 2020 only, signed by ca
# Made once per build folder, and again when the names change; nothing here
# is secret.
set -euo pipefail
out=$1
shift
names="IP:127.0.0.1,DNS:localhost,DNS:updates.torvaniel.test"
for ip in "$@"; do
    names="$names,IP:$ip"
done
mkdir -p "$out"
cd "$out"
[ -e done ] && [ "$(cat done)" = "$names" ] && exit 0
rm -rf -- ./*

ec=(-newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes)

make_ca() { # name subject
    openssl req -x509 "${ec[@]}" -keyout "$1.key" -out "$1.pem" -days 3650 -subj "/CN=$2" \
        -addext "basicConstraints=critical,CA:TRUE" \
        -addext "keyUsage=critical,keyCertSign,cRLSign" 2>/dev/null
    mkdir -p "$1-db"
    : >"$1-db/index.txt"
    echo 1000 >"$1-db/serial"
    cat >"$1.cnf" <<CNF
[ca]
default_ca = here
[here]
dir = $out/$1-db
database = \$dir/index.txt
serial = \$dir/serial
new_certs_dir = \$dir
certificate = $out/$1.pem
private_key = $out/$1.key
default_md = sha256
policy = any
copy_extensions = copy
unique_subject = no
x509_extensions = leaf
[any]
commonName = supplied
[leaf]
basicConstraints = critical,CA:FALSE
keyUsage = critical,digitalSignature
extendedKeyUsage = serverAuth
CNF
}

make_leaf() { # name ca subjectAltNames [dates...]
    local name=$1 ca=$2 san=$3
    shift 3
    openssl req -new "${ec[@]}" -keyout "$name.key" -out "$name.csr" -subj "/CN=$name" \
        -addext "subjectAltName=$san" 2>/dev/null
    openssl ca -batch -notext -config "$ca.cnf" -in "$name.csr" -out "$name.pem" "$@" 2>/dev/null
    rm "$name.csr"
}

make_ca ca "Torvaniel Test CA"
make_ca other-ca "Some Other CA"
make_leaf server ca "$names" -days 3650
make_leaf other-ca-server other-ca "$names" -days 3650
make_leaf wrong-host ca "DNS:wrong-host.invalid" -days 3650
make_leaf expired ca "$names" -startdate 20200101000000Z -enddate 20200131000000Z
echo "$names" >done
