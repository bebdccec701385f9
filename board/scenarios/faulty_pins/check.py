from periph import G, keys, check_keys, gaps

CARD_MIB = 0
TIMEOUT = 600

KEYS = ['1', 'b', '6', '5', 'd']

HIGH = '前端芯片复位引脚测试失败,应该为高电平，读取front_data.value = %u\n'
LOW = '前端芯片复位引脚测试失败,应该为低电平，读取front_data.value = %u\n'
DAY_FAILED = G('ICR向左切换开始.\n<T1> DBG:day ICR failed!\n<T1> ERR:day_icr step number 10 failure!\n')
OUT = {
    # Every cycle fails at the read under trigger and skips its release.
    '1': G('报警输入1,报警输出1测试失败,alarm_in.value:1.\n' * 5
           + '\n================报警输入1,报警输出1测试结束================\n'
           + '!!!报警输入1,报警输出1测试成功-0-次，失败-5-次!!!\n'),
    'b': G('\n================前端芯片复位引脚测试开始================\n\n'
           + (HIGH % 0 + LOW % 1) * 5
           + '\n================前端芯片复位引脚测试结束================\n'
           + '总计:成功次数=0,失败次数=5\n'),
    '6': DAY_FAILED,
    '5': DAY_FAILED + G('ICR向右切换开始.\n'),
    'd': G('没有发现USB[/dev/mmc11]\n'),
}
EVENTS = {
    '1': ['GET_BOOT_PARMS -> 0', 'GPIO_DIR_IN pin=28 -> 0', 'GPIO_DIR_OUT pin=30 value=0 -> 0']
         + ['GPIO_SET pin=30 value=1 -> 0', 'GPIO_GET pin=28 value=1 -> 0'] * 5,
    'b': ['GPIO_DIR_OUT pin=32 value=0 -> 0']
         + ['GPIO_SET pin=32 value=1 -> 0', 'GPIO_GET pin=32 value=0 -> 0',
            'GPIO_SET pin=32 value=0 -> 0', 'GPIO_GET pin=32 value=1 -> 0'] * 5,
    '6': ['ICR_DAY steps=10 -> -5'],
    '5': ['ICR_DAY steps=10 -> -5', 'ICR_NIGHT steps=10 -> 0'],
    'd': ['GET_BOOT_PARMS -> 0'],
}


def drive(child):
    keys(child, *KEYS)


def check(r):
    log = check_keys(r, KEYS, OUT, EVENTS)
    t = log.times()
    # Key 1: the output triggered 500 ms before each read.
    for c in range(5):
        gaps(t[3 + 2 * c:5 + 2 * c], 0.5, 3, 'key 1 trigger hold')
    # Key 5: the night step a second after the refused day step.
    gaps(t[-3:-1], 1.0, 4, 'key 5')
