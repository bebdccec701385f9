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
           GBK: T(id, names...) takes it from periphtest's catalogue
           (periphtest/texts.def, by the build made periph_texts.py) and
           names its printf figures in order. {name} is a number taken as
           the figure name, {name:text} any text (%s, %c), {_} a number not
           kept; a text starting with 're:' is a regular expression (a
           shape the station reads, not a text of the program).
  note     what a failure says in the report, formatted with the part's
           figures; None where the text itself is the best report.
"""
from .catalogue import MENU, TEXTS, T, head

ROWS = [
    # The banner, the menu and the console loop.
    ('menu', '', T('banner_rule')),
    ('menu', '', T('banner_title')),
    ('menu', '', T('build_line', 'date', 'time')),
    ('menu', '', T('menu_title')),
    ('menu', '', T('menu_row', '_', '_')),
    # The signal handler writes the number after it.
    ('menu', '', T('user_exit') + '{sig}'),
    ('menu', 'fail', head('readline_') + '{step:text}', 'console read: {step}'),
    ('menu', 'fail', head('main_') + '{step:text}', 'menu loop: {step}'),

    # The control device, any test.
    # perror's form: the head, ': ' and why.
    (None, 'missing end', T('tovio_perror_head') + ': {why:text}', 'control device /dev/tovio: {why}'),
    (None, 'missing end', T('tovio_open_failed', 'path'), 'control device {path} does not open'),
    (None, 'fail end', T('boot_parms_failed', 'errno'), 'boot parameters unreadable (errno {errno})'),
    (None, 'fail', T('gpio_null_record'), None),
    (None, 'fail', T('gpio_set_failed', 'pin'), 'GPIO {pin} set refused'),
    (None, 'fail', T('gpio_get_failed', 'pin'), 'GPIO {pin} read refused'),
    (None, 'fail', T('gpio_dir_in_failed', 'pin'), 'GPIO {pin} input direction refused'),

    # Alarm pairs (keys 0, 1, 2).
    ('alarm', 'ok', T('alarm_cycle_passed', 'pair', '_')),
    ('alarm', 'fail', T('alarm_triggered_wrong', 'pair', '_', 'value'),
     'input read {value} with the output triggered'),
    ('alarm', 'fail', T('alarm_released_wrong', 'pair', '_', 'value'),
     'input read {value} with the output released'),
    ('alarm', 'fail', T('alarm_trigger_failed', 'pair'), 'output trigger refused'),
    ('alarm', 'fail', T('alarm_release_failed', 'pair'), 'output release refused'),
    ('alarm', 'fail', T('alarm_triggered_read_failed', 'pair', '_'), 'input read refused (output triggered)'),
    ('alarm', 'fail', T('alarm_released_read_failed', 'pair', '_'), 'input read refused (output released)'),
    ('alarm', '', T('alarm_cycles_end', 'pair', '_')),
    ('alarm', 'pass end', T('alarm_all_passed', 'pair', '_')),
    ('alarm', 'fail end', T('alarm_some_failed', 'pair', '_', 'passed', 'failed'),
     '{passed} of 5 cycles passed'),
    ('alarm', 'fail end', T('alarm_pulse_failed', 'pair', '_'), 'pulse test failed'),
    ('alarm', 'fail end', T('alarm_pair_failed', 'pair'), 'pins could not be set up'),
    (None, 'fail', T('alarm_in_dir_failed', 'pin'), 'GPIO {pin} input direction refused'),
    (None, 'fail', T('alarm_out_dir_failed', 'pin'), 'GPIO {pin} output direction refused'),

    # RS-485 (keys 0, 3).
    ('rs485', '', T('rs485_opened')),
    ('rs485', 'missing end', T('rs485_missing'), 'no /dev/ttyS1'),
    ('rs485', 'fail', T('rs485_speed_failed'), 'port speed not set'),
    ('rs485', 'fail', T('rs485_parity_failed'), 'port framing not set'),
    ('rs485', '', T('tty_tcgetattr_failed', 'why')),
    ('rs485', 'missing end', T('tovio_open_failed_why', 'path', 'why'), 'control device {path}: {why}'),
    ('rs485', 'fail', T('rs485_dir_failed', 'pin', '_'), 'direction pin {pin} not set'),
    ('rs485', '', T('rs485_start')),
    ('rs485', 'ok', T('rs485_sent')),
    ('rs485', '', T('rs485_send_failed')),
    ('rs485', '', T('rs485_end')),
    ('rs485', 'zero', T('rs485_errors', 'errors'), '{errors} of 5 sends failed'),
    ('rs485', 'pass end', T('rs485_all_passed')),

    # RTC (keys 0, 4).
    ('rtc', '', T('rtc_start')),
    ('rtc', 'missing end', T('rtc_open_failed'), 'no /dev/rtc'),
    ('rtc', 'fail end', T('rtc_read_failed'), 'a reading failed after {readings_n} readings'),
    # rtc_reading, kept whole as one figure.
    ('rtc', '', 're:(?P<reading>\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d)'),
    ('rtc', 'pass end', T('rtc_passed')),
    ('rtc', 'fail end', T('rtc_failed'), 'the clock read {first_reading} then {last_reading} 5 s later'),

    # SD card (keys 0, d).
    ('sd', 'missing end', T('sd_no_node', 'node'), 'no card node {node}'),
    ('sd', '', T('sd_start', 'node')),
    ('sd', '', T('sd_size', 'size_g')),
    ('sd', '', T('sd_free', 'free_g')),
    # sd_progress, once a MiB written or read.
    ('sd', '', 're:#+'),
    ('sd', '', T('sd_write_speed', 'write_mib_s')),
    ('sd', '', T('sd_read_speed', 'read_mib_s')),
    ('sd', 'zero', T('sd_done', 'mib', 'errors'),
     '{errors} wrong bytes in {mib} MiB (write {write_mib_s} MiB/s, read {read_mib_s} MiB/s)'),
    ('sd', ' end', T('sd_end', 'closing_node')),
    ('sd', 'fail', T('sd_mount_failed'), 'the card on {node} does not mount'),
    ('sd', 'fail', T('sd_statfs_failed', 'why'), 'card size unreadable: {why}'),
    ('sd', 'fail', T('sd_no_room', 'need_mib'),
     'no room on the card: {free_g} G free, {need_mib} MiB needed'),
    ('sd', 'fail', T('sd_create_failed'), 'the test file could not be created'),
    ('sd', 'fail', T('sd_null_dev_name'), None),

    # IR-cut motor (keys 5 to a).
    ('ircut', 'ok', T('ircut_left_start')),
    ('ircut', 'ok', T('ircut_right_start')),
    ('ircut', '', T('ircut_left_done')),
    ('ircut', '', T('ircut_right_done')),
    ('ircut', 'fail', T('icr_day_failed'), 'day step refused'),
    ('ircut', 'fail', T('icr_night_failed'), 'night step refused'),
    ('ircut', '', T('ircut_day_steps_failed', 'steps')),

    # Front-end reset pin (key b).
    ('reset', '', T('reset_start')),
    ('reset', 'ok', T('reset_level_passed', 'value')),
    ('reset', 'fail', T('reset_not_high', 'value'), 'read {value} when driven high'),
    ('reset', 'fail', T('reset_not_low', 'value'), 'read {value} when driven low'),
    ('reset', 'fail', T('reset_dir_failed'), 'output direction refused'),
    ('reset', 'fail', T('reset_high_failed'), 'high level refused'),
    ('reset', 'fail', T('reset_low_failed'), 'low level refused'),
    ('reset', 'fail', T('reset_read_failed'), 'read-back refused'),
    ('reset', '', T('reset_end')),
    ('reset', 'fail', T('reset_totals', 'passed', 'failed'), '{passed} of 5 cycles passed'),

    # Restore-defaults pin (key c).
    ('restore', '', T('restore_start')),
    ('restore', 'ok', T('restore_read_passed', 'value')),
    ('restore', 'fail', T('restore_read_failed'), 'a read refused'),
    ('restore', 'fail', T('restore_dir_failed'), 'input direction refused'),
    ('restore', '', T('restore_end')),
    ('restore', 'fail', T('restore_totals', 'passed', 'failed'), '{passed} of 5 reads passed'),
    # Both pin tests end so; the part is the key's.
    (None, 'pass', T('pin_test_all_passed')),

    # Device information (key n).
    ('info', 'ok', T('info_front_end', 'front_end_type')),
    ('info', 'ok', T('info_ir', 'ir')),
    ('info', 'ok', T('info_motor_lens', 'motor_lens')),
    ('info', 'ok', T('info_wifi', 'wifi')),
    ('info', 'ok', T('info_audio', 'audio')),
    ('info', 'ok', T('info_local_output', 'local_output')),
    ('info', 'fail', T('info_front_end_unknown', 'video_in'),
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

KEY_NAMES = {key: name for key, name, handler in MENU if handler}

PART_NAMES = {'alarm1': 'alarm pair 1', 'alarm2': 'alarm pair 2', 'rs485': 'RS-485', 'rtc': 'RTC',
              'sd': 'SD card', 'ircut': 'IR-cut', 'reset': 'reset pin', 'restore': 'restore pin',
              'info': 'device info', 'menu': 'menu'}

# The menu prompt (no newline follows it).
PROMPT = T('prompt')
# The start of periphtest's BUILD line, before its figures: the board's build is kept.
BUILD = TEXTS['build_line'].split('%', 1)[0]
