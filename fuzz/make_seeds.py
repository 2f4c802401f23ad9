#!/usr/bin/env python3
"""Seeds for pdx_fuzz from a folder of Paradox tables: each .DB alone
(mode 0), and each family as .DB + .PX + .MB (mode 1) and with its first
.Xnn/.Ynn pair (mode 2).  Families larger than 256 KiB are left out."""
import os, struct, sys

src, dst = sys.argv[1], sys.argv[2]
limit = 256 * 1024
n = 0

def member(folder, base, ext):
    for f in os.listdir(folder):
        b, dot, e = f.rpartition('.')
        if dot and b.lower() == base.lower() and e.lower() == ext.lower():
            return open(os.path.join(folder, f), 'rb').read()
    return b''

def first_pair(folder, base):
    for f in sorted(os.listdir(folder)):
        b, dot, e = f.rpartition('.')
        if dot and b.lower() == base.lower() and len(e) == 3 and e[0] in 'xX' and e[1:] not in ('', ):
            y = member(folder, base, 'Y' + e[1:])
            if y:
                return open(os.path.join(folder, f), 'rb').read(), y
    return b'', b''

def pack(mode, files):
    out = bytes([mode])
    for f in files[:-1]:
        out += struct.pack('<I', len(f)) + f
    return out + files[-1]

for root, dirs, files in os.walk(src):
    for f in files:
        base, dot, ext = f.rpartition('.')
        if not dot or ext.lower() != 'db':
            continue
        db = open(os.path.join(root, f), 'rb').read()
        px, mb = member(root, base, 'PX'), member(root, base, 'MB')
        x, y = first_pair(root, base)
        seeds = [pack(0, [db]), pack(1, [db, px, mb])]
        if x:
            seeds.append(pack(2, [db, px, x, y, mb]))
        for s in seeds:
            if len(s) <= limit:
                n += 1
                open(os.path.join(dst, 'seed%04d' % n), 'wb').write(s)
print('%d seeds' % n)
