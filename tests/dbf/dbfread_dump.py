#!/usr/bin/python3
"""Dumps a .dbf file as python3-dbfread reads it, in the line format that
tests/dbf/RealFilesTest.cpp compares with our reader.

usage: dbfread_dump.py FILE.dbf [ENCODING [ERRORS]] > expected.txt
ENCODING is passed to dbfread when its own choice from the header would fail
(it reads a language driver byte of 0 as ASCII and ignores .cpg files);
ERRORS is its char_decode_errors ('strict' unless given).
One decision of ours differs from dbfread and is applied here: a character
(C) field that holds nothing but blanks is null, where dbfread gives ''.
"""
import datetime
import sys

import dbfread


def text(s):
    return s.replace('\\', '\\\\').replace('\t', '\\t').replace('\n', '\\n').replace('\r', '\\r')


def cell(v):
    if v is None:
        return 'null'
    if isinstance(v, bool):
        return 'bool:' + ('true' if v else 'false')
    if isinstance(v, (int, float)):
        return 'num:%.17g' % v
    if isinstance(v, str):
        return 'str:' + text(v)
    if isinstance(v, datetime.datetime):
        return 'datetime:' + v.strftime('%Y-%m-%dT%H:%M:%S.') + '%03d' % (v.microsecond // 1000)
    if isinstance(v, datetime.date):
        return 'date:%04d-%02d-%02d' % (v.year, v.month, v.day)
    if isinstance(v, bytes):
        return 'bytes:' + v.hex()
    return 'num:%.17g' % float(v)  # Decimal


def main():
    path = sys.argv[1]
    encoding = sys.argv[2] if len(sys.argv) > 2 and sys.argv[2] != '-' else None
    errors = sys.argv[3] if len(sys.argv) > 3 else 'strict'
    # Records as lists of (name, value): its default dict would fold fields
    # of the same name into one.
    table = dbfread.DBF(path, encoding=encoding, char_decode_errors=errors, recfactory=list)
    out = sys.stdout
    out.write('fields' + ''.join(
        '\t%s:%s:%d:%d' % (text(f.name), f.type, f.length, f.decimal_count) for f in table.fields) + '\n')
    blank_is_null = [f.type == 'C' for f in table.fields]
    for record in table:
        out.write('\t'.join('null' if c and v == '' else cell(v)
                             for c, (_, v) in zip(blank_is_null, record)) + '\n')


if __name__ == '__main__':
    main()
