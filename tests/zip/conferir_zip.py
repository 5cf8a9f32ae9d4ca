#!/usr/bin/env python3
"""Reads a zip archive with Python's zipfile, as a reader independent of ours.

  conferir_zip.py conferir <archive> <manifest>
      testzip(), then the entry names in order and every entry's bytes against
      the file the manifest names (one line per entry: name, TAB, source path).
      Reading an entry to its end checks its CRC-32 as testzip() does, so for
      archives holding more than 1 GiB that second full pass is left out. When
      some lines have no path, only the entries with one are read.
  conferir_zip.py listar <archive>
      testzip(), then one JSON object per entry with its header fields and its
      bytes as text (for small entries of text).
"""
import json
import sys
import zipfile


def falhar(texto):
    print(texto)
    sys.exit(1)


def testar(z):
    ruim = z.testzip()
    if ruim is not None:
        falhar("testzip: entrada corrompida: " + ruim)


def conferir(arquivo, manifesto):
    with open(manifesto, encoding="utf-8") as m:
        esperado = [linha.rstrip("\n").split("\t") for linha in m if linha.strip()]
    with zipfile.ZipFile(arquivo) as z:
        if all(fonte for _, fonte in esperado) and sum(i.file_size for i in z.infolist()) <= 1 << 30:
            testar(z)
        nomes = z.namelist()
        if nomes != [nome for nome, _ in esperado]:
            falhar("nomes diferentes: %d entradas, %d esperadas; primeiras: %r" % (len(nomes), len(esperado), nomes[:5]))
        for nome, fonte in esperado:
            if not fonte:
                continue
            # Read to its end, an entry's CRC-32 is checked too.
            with z.open(nome) as dentro, open(fonte, "rb") as fora:
                while True:
                    a, b = dentro.read(1 << 20), fora.read(1 << 20)
                    if a != b:
                        falhar("bytes diferentes em " + nome)
                    if not a:
                        break
    print("ok")


def listar(arquivo):
    with zipfile.ZipFile(arquivo) as z:
        testar(z)
        for info in z.infolist():
            print(json.dumps({
                "nome": info.filename,
                "metodo": info.compress_type,
                "data": list(info.date_time),
                "sistema": info.create_system,
                "atributos": info.external_attr,
                "utf8": bool(info.flag_bits & 0x800),
                "tamanho": info.file_size,
                "conteudo": z.read(info).decode("utf-8", "replace"),
            }))


if __name__ == "__main__":
    if len(sys.argv) == 4 and sys.argv[1] == "conferir":
        conferir(sys.argv[2], sys.argv[3])
    elif len(sys.argv) == 3 and sys.argv[1] == "listar":
        listar(sys.argv[2])
    else:
        falhar(__doc__)
