#!/usr/bin/env bash
# Signs a release's installer with minisign, as the updater expects it:
#
#   scripts/sign-release.sh <installer> <secret key> <release version> [public key]
#
# The release version is the one the update portal's release record will carry (1.0.28 for
# build 28): the trusted comment names it as the word "versao=<version>", and the updater
# refuses a signature whose trusted comment names another version, so a validly signed
# older installer cannot be served as a newer release. Writes next to the installer:
#   <installer>.minisig       the signature file (minisign's default mode, over the file's
#                             BLAKE2b-512 digest);
#   <installer>.release.json  the version and the signature's text, ready for the release
#                             record ("version" and "signature").
# minisign asks for the key's password when it has one. With the public key, the signature is
# checked before the script ends, so a signature by the wrong key is never published.
set -euo pipefail

if [ $# -lt 3 ] || [ $# -gt 4 ]; then
  echo "uso: $0 <instalador> <chave secreta> <versão> [chave pública]" >&2
  exit 2
fi
installer=$1
secret=$2
version=$3
public=${4:-}

[[ "$version" =~ ^[0-9]+(\.[0-9]+)*$ ]] || {
  echo "sign-release: versão inválida: $version" >&2
  exit 2
}
[ -f "$installer" ] || {
  echo "sign-release: instalador não encontrado: $installer" >&2
  exit 2
}

signature="$installer.minisig"
record="$installer.release.json"
minisign -S -s "$secret" -m "$installer" -x "$signature" \
  -t "versao=$version arquivo=$(basename "$installer")"
if [ -n "$public" ] && ! minisign -V -q -p "$public" -m "$installer" -x "$signature"; then
  rm -f "$signature"
  echo "sign-release: a assinatura não confere com $public" >&2
  exit 1
fi
python3 - "$version" "$signature" "$record" <<'PY'
import json, sys
version, signature, record = sys.argv[1:]
with open(signature, encoding="utf-8") as f:
    text = f.read()
with open(record, "w", encoding="utf-8") as f:
    json.dump({"version": version, "signature": text}, f, ensure_ascii=False, indent=2)
    f.write("\n")
PY
echo "$signature"
echo "$record"
