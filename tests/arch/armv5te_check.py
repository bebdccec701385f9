#!/usr/bin/python3
"""Fails unless each ELF program given is ARMv5TE soft-float throughout.

  armv5te_check.py CROSS_PREFIX PROGRAM...

readelf -h / -A: the EABI soft-float flag, Tag_CPU_arch v5TE(J) (the linker
takes the highest architecture of everything linked in, libstdc++, libgcc
and a static C library included), no FP or Advanced SIMD architecture tag,
no VFP argument passing, Thumb-1 at most. objdump -d: no VFP/NEON, coprocessor
or ARMv6/ARMv7 instruction anywhere in the code, whatever its origin.
Unstripped build outputs only: their mapping symbols tell code from data.
"""
import re
import subprocess
import sys

# Code of the static C library and of libgcc's unwinder that holds VFP or
# iWMMXt instructions and runs only on a core that has them: glibc tests
# HWCAP_VFP before saving VFP registers (setjmp) or touching the FPSCR
# (rounding modes, fenv), and the unwinder restores VFP/iWMMXt registers only
# for frames whose unwind tables saved them, which soft-float code never has.
# The suites run on a VFP-less CPU model, where these guards are taken.
GUARDED = re.compile(r'^(__sigsetjmp|__longjmp|__?fe[a-z]+|__sin|__cos|__tan|__atan'
                     r'|__ieee754_atan2|round_and_return|__printf_fp_l|__printf_fphex'
                     r'|__gnu_Unwind_(Save|Restore)_(VFP|VFP_D|VFP_D_16_to_31|WMMXC|WMMXD))$')

COND = r'(eq|ne|cs|hs|cc|lo|mi|pl|vs|vc|hi|ls|ge|lt|gt|le|al)?'
# Every VFP/NEON mnemonic starts with v (UAL) or f (pre-UAL); no ARM core one does.
FP = re.compile(r'^[vf]')
COPROC = re.compile(r'^(mcrr?|mrrc|mrc|ldc|stc|cdp)2?' + COND + r'l?$')
V6_V7 = re.compile(
    r'^(ldrex[bhd]?|strex[bhd]?|clrex|dmb|dsb|isb|movw|movt|rev|rev16|revsh|rbit'
    r'|[us]xta?(b|h|b16)|[us]bfx|bfi|bfc|mls|[su]div|wfe|wfi|sev|yield|cps\w*|srs\w*|rfe\w*'
    r'|setend|pkh(bt|tb)|[us]sat(16)?|sel|umaal|smm(ul|la|ls)r?|smu[as]dx?|sml[as]l?dx?'
    r'|(s|q|sh|u|uq|uh)(add|sub|asx|sax|addsubx|subaddx)(8|16)|usada?8|pli|dbg|smc|ldrht|strht)'
    + COND + r'(\.\w+)?$')


def out(*cmd):
    return subprocess.run(cmd, check=True, stdout=subprocess.PIPE, text=True).stdout


def attributes(prefix, prog):
    faults = []
    flags = re.search(r'Flags:\s*(.*)', out(prefix + 'readelf', '-h', prog)).group(1)
    if 'Version5 EABI' not in flags or 'soft-float ABI' not in flags:
        faults.append('ELF flags: ' + flags)
    attrs = out(prefix + 'readelf', '-A', prog)
    tags = dict(re.findall(r'^\s*(Tag_\w+): (.*)$', attrs, re.M))
    if tags.get('Tag_CPU_arch') not in ('v5TE', 'v5TEJ'):   # J: arm926ej-s, same instructions
        faults.append('Tag_CPU_arch: %s' % tags.get('Tag_CPU_arch'))
    for tag in ('Tag_FP_arch', 'Tag_VFP_arch', 'Tag_Advanced_SIMD_arch', 'Tag_ABI_VFP_args',
                'Tag_CPU_arch_profile'):
        if tag in tags:
            faults.append('%s: %s' % (tag, tags[tag]))
    if tags.get('Tag_THUMB_ISA_use', 'Thumb-1') != 'Thumb-1':
        faults.append('Tag_THUMB_ISA_use: ' + tags['Tag_THUMB_ISA_use'])
    return faults


def instructions(prefix, prog):
    faults = {}
    fn = '?'
    text = out(prefix + 'objdump', '-d', '--no-show-raw-insn', prog)
    for line in text.splitlines():
        m = re.match(r'^[0-9a-f]+ <(.*)>:$', line)
        if m:
            fn = m.group(1)
            continue
        m = re.match(r'^\s*[0-9a-f]+:\s+(\S+)\s*(.*)$', line)
        if not m or m.group(1).startswith('.'):
            continue
        mnem, ops = m.group(1), m.group(2)
        bad = FP.match(mnem) or COPROC.match(mnem) or V6_V7.match(mnem)
        if bad and not GUARDED.match(fn):
            faults.setdefault(fn, set()).add(mnem)
    if not text.count('\n') > 100:
        return ['objdump -d shows no code']
    return ['%s: %s' % (f, ' '.join(sorted(m))) for f, m in sorted(faults.items())]


def main():
    prefix, progs = sys.argv[1], sys.argv[2:]
    failed = False
    for prog in progs:
        faults = attributes(prefix, prog) + instructions(prefix, prog)
        for f in faults:
            print('%s: %s' % (prog, f))
        failed |= bool(faults)
        if not faults:
            print('%s: ARMv5TE soft-float' % prog)
    return 1 if failed else 0


if __name__ == '__main__':
    sys.exit(main())
