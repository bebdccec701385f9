"""The lines periphtest prints, as the station reads them: one row per text.

A row is (part, outcome, text, note):
  part     the test the line belongs to: alarm (the pair comes from the
           line), rs485, rtc, sd, ircut, reset, restore, info, menu, board;
           None for a line any test can print (the control device's
           primitives): it goes to the part the key is in.
  outcome  ''        known, changes nothing (figures are still taken)
           'pass'    the part passed (unless something failed)
           'fail'    the part failed; the note says how
           'missing' a device of the part is not there
           'ok'      one step of the part went well (counted)
           'zero'    the part passed if the figure 'errors' is 0, else failed
           'reboot'  the board started again under the station
           ' end' after any of these: the part's last line (a line of no
           part that follows goes to the key's next part)
  text     the program's own text, as on its console once decoded from
           GBK. {name} is a number taken as the figure name, {name:text}
           any text, {_} a number not kept; a text starting with 're:' is a
           regular expression.
  note     what a failure says in the report, formatted with the part's
           figures; None where the text itself is the best report.
"""

ROWS = [
    # The banner, the menu and the console loop.
    ('menu', '', 're:\\*{50}'),
    ('menu', '', '*           VANTORIUM IPC 外设测试程序           *'),
    ('menu', '', 'BUILD: {build:text}'),
    ('menu', '', '\tT1 test menu:'),
    ('menu', '', 're:\t\\[.\\] .*'),
    ('menu', '', 'user_exit,sig={sig}'),
    ('menu', 'fail', '<T1> ERR:readline:{step:text}', 'console read: {step}'),
    ('menu', 'fail', '<T1> ERR:main:{step:text}', 'menu loop: {step}'),

    # The control device, any test.
    (None, 'missing end', 'Open /dev/tovio: {why:text}', 'control device /dev/tovio: {why}'),
    (None, 'missing end', '<T1> ERR:打开设备{path:text}失败', 'control device {path} does not open'),
    (None, 'fail end', '<T1> ERR:ioctl error errno={errno} ', 'boot parameters unreadable (errno {errno})'),
    (None, 'fail', '<T1> DBG:The parameter is NULL', None),
    (None, 'fail', '<T1> DBG:set gpio {pin} failure!', 'GPIO {pin} set refused'),
    (None, 'fail', '<T1> DBG:get gpio {pin} failure!', 'GPIO {pin} read refused'),
    (None, 'fail', "<T1> DBG:set gpio pin {pin} 's direction to input failure!", 'GPIO {pin} input direction refused'),

    # Alarm pairs (keys 0, 1, 2).
    ('alarm', 'ok', '报警输入{pair},报警输出{_}测试成功.'),
    ('alarm', 'fail', '报警输入{pair},报警输出{_}测试失败,alarm_in.value:{value}.',
     'input read {value} with the output triggered'),
    ('alarm', 'fail', '报警输入{pair},报警输出{_}测试失败,alarm_in.value :{value}.',
     'input read {value} with the output released'),
    ('alarm', 'fail', '设置报警输出{pair}为触发状态失败.', 'output trigger refused'),
    ('alarm', 'fail', '设置报警输出{pair}为非触发状态失败.', 'output release refused'),
    ('alarm', 'fail', '报警输出{pair}为触发状态,读取报警输入{_}失败.', 'input read refused (output triggered)'),
    ('alarm', 'fail', '报警输出{pair}为非触发状态,读取报警输入{_}失败.', 'input read refused (output released)'),
    ('alarm', '', '================报警输入{pair},报警输出{_}测试结束================'),
    ('alarm', 'pass end', '!!!报警输入{pair},报警输出{_}测试全部成功!!!'),
    ('alarm', 'fail end', '!!!报警输入{pair},报警输出{_}测试成功-{passed}-次，失败-{failed}-次!!!',
     '{passed} of 5 cycles passed'),
    ('alarm', 'fail end', '!!!报警输入{pair},报警输出{_}失败!!!', 'pulse test failed'),
    ('alarm', 'fail end', '报警输入和输出{pair}测试失败!', 'pins could not be set up'),
    (None, 'fail', '<T1> ERR:set alarm_in gpio[{pin}] direction input failure!', 'GPIO {pin} input direction refused'),
    (None, 'fail', '<T1> ERR:set alarm_in gpio[{pin}] direction output failure!', 'GPIO {pin} output direction refused'),

    # RS-485 (keys 0, 3).
    ('rs485', '', '485设备打开成功.'),
    ('rs485', 'missing end', 'RS485设备不存在', 'no /dev/ttyS1'),
    ('rs485', 'fail', '<T1> ERR:rs485_test:tty_speed_set error', 'port speed not set'),
    ('rs485', 'fail', '<T1> ERR:rs485_test:tty_parity_set error', 'port framing not set'),
    ('rs485', '', 'tcgetattr {why:text}'),
    ('rs485', 'missing end', '<T1> ERR:open {path:text} failure!, info :{why:text}', 'control device {path}: {why}'),
    ('rs485', 'fail', '<T1> ERR:Setting rs485 gpio[{pin}] value[{_}] failure!', 'direction pin {pin} not set'),
    ('rs485', '', '==============485测试开始=============='),
    ('rs485', 'ok', 'RS485发送成功....'),
    ('rs485', '', 'RS485发送失败...'),
    ('rs485', '', '==============485测试完毕=============='),
    ('rs485', 'zero', '测试总计:错误次数{errors}', '{errors} of 5 sends failed'),
    ('rs485', 'pass end', '!!!485测试全部成功!!!'),

    # RTC (keys 0, 4).
    ('rtc', '', '############RTC测试开始##############'),
    ('rtc', 'missing end', '打开RTC设备失败', 'no /dev/rtc'),
    ('rtc', 'fail end', 'RTC读取失败', 'a reading failed after {readings_n} readings'),
    ('rtc', '', 're:(?P<reading>\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d)'),
    ('rtc', 'pass end', 'rtc测试成功'),
    ('rtc', 'fail end', 'RTC测试失败', 'the clock read {first_reading} then {last_reading} 5 s later'),

    # SD card (keys 0, d).
    ('sd', 'missing end', '没有发现USB[{node:text}]', 'no card node {node}'),
    ('sd', '', 'SD[{node:text}]测试开始.'),
    ('sd', '', '磁盘分区大小:{size_g}(G)'),
    ('sd', '', '磁盘剩余空间:{free_g}(G)'),
    ('sd', '', 're:#+'),
    ('sd', '', '磁盘写入速度:{write_mib_s}(M/S)'),
    ('sd', '', '磁盘读取速度:{read_mib_s}(M/S)'),
    ('sd', 'zero', 'SD盘完成{mib}(M)读写数据测试,错误数据{errors}(8bit)',
     '{errors} wrong bytes in {mib} MiB (write {write_mib_s} MiB/s, read {read_mib_s} MiB/s)'),
    ('sd', ' end', 'SD[{closing_node:text}]测试完毕.'),
    ('sd', 'fail', '挂载SD盘失败', 'the card on {node} does not mount'),
    ('sd', 'fail', '获取硬盘信息失败,{why:text}', 'card size unreadable: {why}'),
    ('sd', 'fail', '磁盘空间不足,请释放磁盘空间,测试需要{need_mib}(M)磁盘空间',
     'no room on the card: {free_g} G free, {need_mib} MiB needed'),
    ('sd', 'fail', '创建SD盘测试文件失败', 'the test file could not be created'),
    ('sd', 'fail', '<T1> ERR:sd_test_rw:NULL == dev_name', None),

    # IR-cut motor (keys 5 to a).
    ('ircut', 'ok', 'ICR向左切换开始.'),
    ('ircut', 'ok', 'ICR向右切换开始.'),
    ('ircut', '', 'ICR向左切换完毕.'),
    ('ircut', '', 'ICR向右切换完毕.'),
    ('ircut', 'fail', '<T1> DBG:day ICR failed!', 'day step refused'),
    ('ircut', 'fail', '<T1> DBG:night ICR failed!', 'night step refused'),
    ('ircut', '', '<T1> ERR:day_icr step number {steps} failure!'),

    # Front-end reset pin (key b).
    ('reset', '', '================前端芯片复位引脚测试开始================'),
    ('reset', 'ok', '前端芯片复位引脚测试成功，读取front_data.value = {value}'),
    ('reset', 'fail', '前端芯片复位引脚测试失败,应该为高电平，读取front_data.value = {value}', 'read {value} when driven high'),
    ('reset', 'fail', '前端芯片复位引脚测试失败,应该为低电平，读取front_data.value = {value}', 'read {value} when driven low'),
    ('reset', 'fail', '初始化前端芯片复位引脚失败(gpio_set_dir_output ERR).', 'output direction refused'),
    ('reset', 'fail', '设置前端芯片复位引脚为高电平失败(gpio_set_value ERR).', 'high level refused'),
    ('reset', 'fail', '设置前端芯片复位引脚为低电平失败(gpio_set_value ERR).', 'low level refused'),
    ('reset', 'fail', '读取前端芯片复位引脚测试失败(gpio_get_value ERR).', 'read-back refused'),
    ('reset', '', '================前端芯片复位引脚测试结束================'),
    ('reset', 'fail', '总计:成功次数={passed},失败次数={failed}', '{passed} of 5 cycles passed'),

    # Restore-defaults pin (key c).
    ('restore', '', '=================恢复设备缺省参数引脚测试开始================='),
    ('restore', 'ok', '恢复设备缺省参数引脚测试成功.Read value = {value}'),
    ('restore', 'fail', '恢复设备缺省参数引脚测试失败', 'a read refused'),
    ('restore', 'fail', '初始化恢复设备缺省参数引脚测试失败(TOVIO_GPIO_DIR ERR)', 'input direction refused'),
    ('restore', '', '=================恢复设备缺省参数引脚测试结束================='),
    ('restore', 'fail', '总计:成功次数={passed}，失败次数={failed}', '{passed} of 5 reads passed'),
    # Both pin tests end so; the part is the key's.
    (None, 'pass', '!!!测试完全成功!!!'),

    # Device information (key n).
    ('info', 'ok', '<T1> DBG:设备前端类型={front_end_type}'),
    ('info', 'ok', '<T1> DBG:设备是否支持红外(1:支持、0:不支持)={ir}'),
    ('info', 'ok', '<T1> DBG:设备是否支持电动镜头类型={motor_lens}'),
    ('info', 'ok', '<T1> DBG:设备是否wifi(1:支持、0:不支持)={wifi}'),
    ('info', 'ok', '<T1> DBG:设备是否支持音频(1:支持、0:不支持)={audio}'),
    ('info', 'ok', '<T1> DBG:设备是否支持本地输出(1:支持、0:不支持)={local_output}'),
    ('info', 'fail', '<T1> ERR:加密信息中前端类型设置非法,确认正确与否 boot_parms.videoinType={video_in}.',
     'front-end type {video_in} not known'),

    # The board starting again under the station.
    ('board', 'reboot', 're:.*Booting Linux on physical CPU.*'),
    ('board', 'reboot', 're:U-Boot .*'),
    ('board', 'reboot', 'board: up {uptime:text}'),
]

# The parts each key runs, in order.
KEY_PARTS = {
    '0': ['alarm1', 'rs485', 'rtc', 'sd'],
    '1': ['alarm1'],
    '2': ['alarm1', 'alarm2'],
    '3': ['rs485'],
    '4': ['rtc'],
    '5': ['ircut'], '6': ['ircut'], '7': ['ircut'],
    '8': ['ircut'], '9': ['ircut'], 'a': ['ircut'],
    'b': ['reset'],
    'c': ['restore'],
    'd': ['sd'],
    'n': ['info'],
    'h': ['menu'],
}
# Parts without a closing verdict line of their own pass on that many 'ok'
# lines (by key where the keys differ) and no failure.
PASS_BY_OK = {'ircut': {'5': 2, '6': 1, '7': 1, '8': 2, '9': 1, 'a': 1},
              'info': 6, 'menu': 0}

KEY_NAMES = {
    '0': '测试所有外设', '1': '测试报警(一进一出)', '2': '测试报警(二进二出)', '3': '测试RS485',
    '4': '测试RTC时钟', '5': '测试枪机IRCUT电机左右移动', '6': '测试枪机IRCUT电机左移动',
    '7': '测试枪机IRCUT电机右移动', '8': '测试半球IRCUT电机左右移动', '9': '测试半球IRCUT电机左移动',
    'a': '测试半球IRCUT电机右移动', 'b': '测试复位前端芯片引脚', 'c': '测试恢复设备缺省参数引脚',
    'd': '测试SD硬盘', 'n': '获取一些设备信息', 'h': '帮助菜单',
}

PART_NAMES = {'alarm1': 'alarm pair 1', 'alarm2': 'alarm pair 2', 'rs485': 'RS-485', 'rtc': 'RTC',
              'sd': 'SD card', 'ircut': 'IR-cut', 'reset': 'reset pin', 'restore': 'restore pin',
              'info': 'device info', 'menu': 'menu'}

# The menu prompt (no newline follows it).
PROMPT = '请选择测试项(默认值=0): '
