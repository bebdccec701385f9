CARD_MIB = 32


def check(r):
    assert 'sd: unmounted\n' in r.text, r.text
    data = r.mtype('/big.dat')
    assert len(data) == 10485760, len(data)
    assert data == (b'0123456789abcde\n' * (10485760 // 16 + 1))[:10485760]
