from periph import G, keys, check_keys, loopback_pass, gaps

CARD_MIB = 0
TIMEOUT = 600

KEYS = ['2', '5', '6', '7', '8', '9', 'a', 'b', 'c', 'n']

LEFT = G('ICR向左切换开始.\n')
RIGHT = G('ICR向右切换开始.\n')
LEFT_DONE = G('ICR向左切换完毕.\n')
RIGHT_DONE = G('ICR向右切换完毕.\n')
OK = '前端芯片复位引脚测试成功，读取front_data.value = %u\n'
OUT = {
    '2': loopback_pass(1) + loopback_pass(2),
    '5': LEFT + RIGHT,
    '6': LEFT,
    '7': RIGHT,
    '8': LEFT + LEFT_DONE + RIGHT + RIGHT_DONE,
    '9': LEFT + LEFT_DONE,
    'a': RIGHT + RIGHT_DONE,
    'b': G('\n================前端芯片复位引脚测试开始================\n\n'
           + (OK % 1 + OK % 0) * 5
           + '\n================前端芯片复位引脚测试结束================\n!!!测试完全成功!!!\n'),
    'c': G('\n=================恢复设备缺省参数引脚测试开始=================\n\n'
           + '恢复设备缺省参数引脚测试成功.Read value = 1\n' * 5
           + '\n=================恢复设备缺省参数引脚测试结束=================\n!!!测试完全成功!!!\n'),
    'n': G('<T1> DBG:设备前端类型=14\n'
           '<T1> DBG:设备是否支持红外(1:支持、0:不支持)=1\n'
           '<T1> DBG:设备是否支持电动镜头类型=3\n'
           '<T1> DBG:设备是否wifi(1:支持、0:不支持)=0\n'
           '<T1> DBG:设备是否支持音频(1:支持、0:不支持)=1\n'
           '<T1> DBG:设备是否支持本地输出(1:支持、0:不支持)=1\n'),
}


def loopback_events(inp, out):
    return (['GPIO_DIR_IN pin=%d -> 0' % inp, 'GPIO_DIR_OUT pin=%d value=0 -> 0' % out]
            + ['GPIO_SET pin=%d value=1 -> 0' % out, 'GPIO_GET pin=%d value=0 -> 0' % inp,
               'GPIO_SET pin=%d value=0 -> 0' % out, 'GPIO_GET pin=%d value=1 -> 0' % inp] * 5)


def pulse(pin):
    return ['GPIO_SET pin=%d value=1 -> 0' % pin, 'GPIO_SET pin=%d value=0 -> 0' % pin]


EVENTS = {
    '2': loopback_events(28, 30) + loopback_events(29, 31),
    '5': ['ICR_DAY steps=10 -> 0', 'ICR_NIGHT steps=10 -> 0'],
    '6': ['ICR_DAY steps=10 -> 0'],
    '7': ['ICR_NIGHT steps=10 -> 0'],
    '8': pulse(82) + pulse(83),
    '9': pulse(82),
    'a': pulse(83),
    'b': ['GPIO_DIR_OUT pin=32 value=0 -> 0']
         + ['GPIO_SET pin=32 value=1 -> 0', 'GPIO_GET pin=32 value=1 -> 0',
            'GPIO_SET pin=32 value=0 -> 0', 'GPIO_GET pin=32 value=0 -> 0'] * 5,
    'c': ['GPIO_DIR_IN pin=36 -> 0'] + ['GPIO_GET pin=36 value=1 -> 0'] * 5,
    'n': ['GET_BOOT_PARMS -> 0'],
}


def drive(child):
    keys(child, *KEYS)


def check(r):
    log = check_keys(r, KEYS, OUT, EVENTS)
    # The events of each key, with their times.
    at, i = {}, 0
    for k in KEYS:
        at[k] = log.times()[i:i + len(EVENTS[k])]
        i += len(EVENTS[k])
    slack = 3   # a busy host may stretch a pause, never shorten it
    # Key 2: each level held 500 ms before the input is read, for both pairs.
    for base in (2, 24):
        for c in range(10):
            gaps(at['2'][base + 2 * c:base + 2 * c + 2], 0.5, slack, 'key 2 level hold')
    # Key 5: a second between the day step and the night step.
    gaps(at['5'], 1.0, 1 + slack, 'key 5')
    # Dome pulses: 500 ms high, then 500 ms low before the next one.
    gaps(at['8'], 0.5, slack, 'key 8')
    gaps(at['9'], 0.5, slack, 'key 9')
    gaps(at['a'], 0.5, slack, 'key a')
    # Key b: a second at each level before the read-back.
    for c in range(10):
        gaps(at['b'][1 + 2 * c:3 + 2 * c], 1.0, 1 + slack, 'key b level hold')
    # Key c: five reads a second apart.
    gaps(at['c'][1:], 1.0, 1 + slack, 'key c')
