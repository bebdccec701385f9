"""What periphtest's keys, parts and verdicts mean to the station: one table.

Every other module (the parser, the figures a limit may be set on, the
reports, the shift report, the live page) reads its names from here; adding
a part is one PARTS row, adding a key one KEYS row (and the catalogue's
texts for both).

A part row (Part) holds:
  id       the part's name in the reports' JSON, the events and the database
  name     the part as the reports' text and the page show it
  lines    the lines periphtest prints for it, each Line(outcome, text, note):
    outcome  ''        known, changes nothing (figures are still taken)
             'pass'    the part passed (unless something failed)
             'fail'    the part failed; the note says how
             'missing' a device of the part is not there
             'ok'      one step of the part went well (counted in `ok`)
             'zero'    the part passed if the figure 'errors' is 0, else failed
             'reboot'  the board started again under the station
             ' end' after any of these: the part's last line (a line of no
             part that follows goes to the key's next part)
    text     the program's own text, as on its console once decoded from
             GBK: T(id, names...) takes it from periphtest's catalogue
             (periphtest/texts.def, by the build made periph_texts.py) and
             names its printf figures in order. {name} is a number taken as
             the figure name, {name:text} any text (%s, %c), {_} a number
             not kept; a text starting with 're:' is a regular expression (a
             shape the station reads, not a text of the program).
    note     what a failure says in the report, formatted with the part's
             figures; None where the text itself is the best report.
    running  the line names no part of its own (a primitive several tests
             share): it goes to the part the key is in.
  ok       the figure that counts the part's 'ok' lines
  passes   'ok' lines enough for a pass, for a part with no verdict line of
           its own (a key's row may say otherwise for its key)
  units    the unit of each figure that has one
  made     figures the station works out at the key's end: name -> a
           function of the part's figures (None when it cannot)
  each     (figure, values): one part per value, its id and name ending in
           the value the lines carry in that figure (the alarm pairs)
  keys_only  its lines are read only in the keys that run it (elsewhere
           they are the banner and the menu the program starts with)
  readings the part keeps its readings; a failure gives readings_n,
           first_reading and last_reading to its note
  chart    (place, title, {figure: label}): a chart of the shift report, in
           its place among them (the key durations' is 2)
  limited  a limit may be set on its figures
  identity its figures (but its ok count) tell who the board is, once passed
"""
import datetime
import re
from collections import namedtuple

from .catalogue import MENU, TEXTS, T, head

Line = namedtuple('Line', 'outcome text note running', defaults=(None, False))


def running(outcome, text, note=None):
    return Line(outcome, text, note, True)


Part = namedtuple('Part', 'id name lines ok passes units made each keys_only readings chart limited identity',
                  defaults=(None, None, {}, {}, None, False, False, None, True, False))

Key = namedtuple('Key', 'key parts passes')


def key(k, *parts, passes=None):
    """A menu key: the parts it runs, in order; passes: 'ok' lines enough
    for a part in this key where keys differ."""
    return Key(k, parts, passes or {})


def rtc_advance(figures):
    """Seconds from the first reading to the last."""
    readings = figures.get('readings')
    try:
        a, b = (datetime.datetime.strptime(readings[i], '%Y-%m-%d %H:%M:%S') for i in (0, -1))
    except (ValueError, IndexError, TypeError):
        return None
    return (b - a).total_seconds()


# Verdicts: the name every output gives it, the live page's class and label,
# the summary's mark and what the summary's legend says of that mark, whether
# the board stopped answering (the keys after it are not run), and its mark
# on the station's own terminal.
Verdict = namedtuple('Verdict', 'name page_class page_label mark says stopped term')
VERDICTS = [
    Verdict('pass', 'pass', 'pass', 'pass', None, False, '+'),
    Verdict('fail', 'fail', 'FAIL', 'FAIL', 'failed', False, 'F'),
    Verdict('device missing', 'missing', 'missing', 'MISS', 'device missing', False, 'M'),
    Verdict('no answer', 'noanswer', 'no answer', 'NOANS', 'no answer', True, 'N'),
    Verdict('disconnected', 'disconnected', 'disc.', 'DISC', 'disconnected', True, 'D'),
    Verdict('rebooted', 'rebooted', 'rebooted', 'RBOOT', 'rebooted', True, 'R'),
    Verdict('not run', 'notrun', 'not run', '-', 'not run', False, '-'),
]
PASS, FAIL, MISSING, NO_ANSWER, DISCONNECTED, REBOOTED, NOT_RUN = (v.name for v in VERDICTS)
# A board's own result once it ended, on the station's terminal: (its row,
# its plain line) by whether it passed.
BOARD_VERDICTS = {True: ('PASS', 'passed'), False: ('FAIL', 'FAILED')}

# Lines any test can print (the control device's primitives): they go to
# the part the key is in.
ANY_PART = [
    # perror's form: the head, ': ' and why.
    Line('missing end', T('tovio_perror_head') + ': {why:text}', 'control device /dev/tovio: {why}'),
    Line('missing end', T('tovio_open_failed', 'path'), 'control device {path} does not open'),
    Line('fail end', T('boot_parms_failed', 'errno'), 'boot parameters unreadable (errno {errno})'),
    Line('fail', T('gpio_null_record')),
    Line('fail', T('gpio_set_failed', 'pin'), 'GPIO {pin} set refused'),
    Line('fail', T('gpio_get_failed', 'pin'), 'GPIO {pin} read refused'),
    Line('fail', T('gpio_dir_in_failed', 'pin'), 'GPIO {pin} input direction refused'),
]

# The board starting again under the station: no part's, it stops the key.
BOARD = ('board', [
    Line('reboot', 're:.*Booting Linux on physical CPU.*'),
    Line('reboot', 're:U-Boot .*'),
    Line('reboot', 'board: up {uptime:text}'),
])

PARTS = [
    Part('alarm', 'alarm pair {pair}', each=('pair', (1, 2)), ok='cycles_passed', lines=[
        Line('ok', T('alarm_cycle_passed', 'pair', '_')),
        Line('fail', T('alarm_triggered_wrong', 'pair', '_', 'value'),
             'input read {value} with the output triggered'),
        Line('fail', T('alarm_released_wrong', 'pair', '_', 'value'),
             'input read {value} with the output released'),
        Line('fail', T('alarm_trigger_failed', 'pair'), 'output trigger refused'),
        Line('fail', T('alarm_release_failed', 'pair'), 'output release refused'),
        Line('fail', T('alarm_triggered_read_failed', 'pair', '_'), 'input read refused (output triggered)'),
        Line('fail', T('alarm_released_read_failed', 'pair', '_'), 'input read refused (output released)'),
        Line('', T('alarm_cycles_end', 'pair', '_')),
        Line('pass end', T('alarm_all_passed', 'pair', '_')),
        Line('fail end', T('alarm_some_failed', 'pair', '_', 'passed', 'failed'),
             '{passed} of 5 cycles passed'),
        Line('fail end', T('alarm_pulse_failed', 'pair', '_'), 'pulse test failed'),
        Line('fail end', T('alarm_pair_failed', 'pair'), 'pins could not be set up'),
        running('fail', T('alarm_in_dir_failed', 'pin'), 'GPIO {pin} input direction refused'),
        running('fail', T('alarm_out_dir_failed', 'pin'), 'GPIO {pin} output direction refused'),
    ]),
    Part('rs485', 'RS-485', ok='sends_ok', lines=[
        Line('', T('rs485_opened')),
        Line('missing end', T('rs485_missing'), 'no /dev/ttyS1'),
        Line('fail', T('rs485_speed_failed'), 'port speed not set'),
        Line('fail', T('rs485_parity_failed'), 'port framing not set'),
        Line('', T('tty_tcgetattr_failed', 'why')),
        Line('missing end', T('tovio_open_failed_why', 'path', 'why'), 'control device {path}: {why}'),
        Line('fail', T('rs485_dir_failed', 'pin', '_'), 'direction pin {pin} not set'),
        Line('', T('rs485_start')),
        Line('ok', T('rs485_sent')),
        Line('', T('rs485_send_failed')),
        Line('', T('rs485_end')),
        Line('zero', T('rs485_errors', 'errors'), '{errors} of 5 sends failed'),
        Line('pass end', T('rs485_all_passed')),
    ]),
    Part('rtc', 'RTC', readings=True, chart=(3, 'RTC advance', {'advance_s': 'advance_s'}),
         units={'advance_s': 'seconds'}, made={'advance_s': rtc_advance}, lines=[
        Line('', T('rtc_start')),
        Line('missing end', T('rtc_open_failed'), 'no /dev/rtc'),
        Line('fail end', T('rtc_read_failed'), 'a reading failed after {readings_n} readings'),
        # rtc_reading, kept whole as one figure.
        Line('', 're:(?P<reading>\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d)'),
        Line('pass end', T('rtc_passed')),
        Line('fail end', T('rtc_failed'), 'the clock read {first_reading} then {last_reading} 5 s later'),
    ]),
    Part('sd', 'SD card', chart=(1, 'SD card write and read speed', {'write_mib_s': 'write', 'read_mib_s': 'read'}),
         units={'size_g': 'G', 'free_g': 'G', 'write_mib_s': 'MiB/s', 'read_mib_s': 'MiB/s', 'mib': 'MiB',
                'need_mib': 'MiB'}, lines=[
        Line('missing end', T('sd_no_node', 'node'), 'no card node {node}'),
        Line('', T('sd_start', 'node')),
        Line('', T('sd_size', 'size_g')),
        Line('', T('sd_free', 'free_g')),
        # sd_progress, once a MiB written or read.
        Line('', 're:#+'),
        Line('', T('sd_write_speed', 'write_mib_s')),
        Line('', T('sd_read_speed', 'read_mib_s')),
        Line('zero', T('sd_done', 'mib', 'errors'),
             '{errors} wrong bytes in {mib} MiB (write {write_mib_s} MiB/s, read {read_mib_s} MiB/s)'),
        Line(' end', T('sd_end', 'closing_node')),
        Line('fail', T('sd_mount_failed'), 'the card on {node} does not mount'),
        Line('fail', T('sd_statfs_failed', 'why'), 'card size unreadable: {why}'),
        Line('fail', T('sd_no_room', 'need_mib'), 'no room on the card: {free_g} G free, {need_mib} MiB needed'),
        Line('fail', T('sd_create_failed'), 'the test file could not be created'),
        Line('fail', T('sd_null_dev_name')),
    ]),
    Part('ircut', 'IR-cut', ok='moves_started', lines=[
        Line('ok', T('ircut_left_start')),
        Line('ok', T('ircut_right_start')),
        Line('', T('ircut_left_done')),
        Line('', T('ircut_right_done')),
        Line('fail', T('icr_day_failed'), 'day step refused'),
        Line('fail', T('icr_night_failed'), 'night step refused'),
        Line('', T('ircut_day_steps_failed', 'steps')),
    ]),
    Part('reset', 'reset pin', ok='checks_passed', lines=[
        Line('', T('reset_start')),
        Line('ok', T('reset_level_passed', 'value')),
        Line('fail', T('reset_not_high', 'value'), 'read {value} when driven high'),
        Line('fail', T('reset_not_low', 'value'), 'read {value} when driven low'),
        Line('fail', T('reset_dir_failed'), 'output direction refused'),
        Line('fail', T('reset_high_failed'), 'high level refused'),
        Line('fail', T('reset_low_failed'), 'low level refused'),
        Line('fail', T('reset_read_failed'), 'read-back refused'),
        Line('', T('reset_end')),
        Line('fail', T('reset_totals', 'passed', 'failed'), '{passed} of 5 cycles passed'),
    ]),
    Part('restore', 'restore pin', ok='reads_passed', lines=[
        Line('', T('restore_start')),
        Line('ok', T('restore_read_passed', 'value')),
        Line('fail', T('restore_read_failed'), 'a read refused'),
        Line('fail', T('restore_dir_failed'), 'input direction refused'),
        Line('', T('restore_end')),
        Line('fail', T('restore_totals', 'passed', 'failed'), '{passed} of 5 reads passed'),
        # The reset pin's test ends so too.
        running('pass', T('pin_test_all_passed')),
    ]),
    Part('info', 'device info', ok='report_lines', passes=6, identity=True, lines=[
        Line('ok', T('info_front_end', 'front_end_type')),
        Line('ok', T('info_ir', 'ir')),
        Line('ok', T('info_motor_lens', 'motor_lens')),
        Line('ok', T('info_wifi', 'wifi')),
        Line('ok', T('info_audio', 'audio')),
        Line('ok', T('info_local_output', 'local_output')),
        Line('fail', T('info_front_end_unknown', 'video_in'), 'front-end type {video_in} not known'),
    ]),
    # The banner, the menu and the console loop.
    Part('menu', 'menu', passes=0, keys_only=True, limited=False, lines=[
        Line('', T('banner_rule')),
        Line('', T('banner_title')),
        Line('', T('build_line', 'date', 'time')),
        Line('', T('menu_title')),
        Line('', T('menu_row', '_', '_')),
        # The signal handler writes the number after it.
        Line('', T('user_exit') + '{sig}'),
        Line('fail', head('readline_') + '{step:text}', 'console read: {step}'),
        Line('fail', head('main_') + '{step:text}', 'menu loop: {step}'),
    ]),
]

KEYS = [
    key('0', 'alarm1', 'rs485', 'rtc', 'sd'),
    key('1', 'alarm1'),
    key('2', 'alarm1', 'alarm2'),
    key('3', 'rs485'),
    key('4', 'rtc'),
    # The IR-cut keys: a move each way, or one.
    key('5', 'ircut', passes={'ircut': 2}),
    key('6', 'ircut', passes={'ircut': 1}),
    key('7', 'ircut', passes={'ircut': 1}),
    key('8', 'ircut', passes={'ircut': 2}),
    key('9', 'ircut', passes={'ircut': 1}),
    key('a', 'ircut', passes={'ircut': 1}),
    key('b', 'reset'),
    key('c', 'restore'),
    key('d', 'sd'),
    key('n', 'info'),
    key('h', 'menu'),
]


def _parts(parts):
    """The rows by part id, a row of `each` once per value."""
    out = {}
    for p in parts:
        if p.each:
            fig, values = p.each
            for v in values:
                out[p.id + str(v)] = p._replace(id=p.id + str(v), name=p.name.format(**{fig: v}))
        else:
            out[p.id] = p
    return out


def _figures(part):
    """The numbers periphtest prints and the station works out, by part:
    what a limit may be set on."""
    out = {}
    for i, p in part.items():
        if not p.limited:
            continue
        kept = p.each[0] if p.each else None
        names = set(p.made) | ({p.ok} if p.ok else set())
        for l in p.lines:
            if l.running or l.text.startswith('re:'):
                continue
            names |= {m.group(1) for m in re.finditer(r'\{(\w+)(:text)?\}', l.text)
                      if not m.group(2) and m.group(1) not in ('_', kept)}
        out[i] = names
    return out


def tables(parts, keys):
    """What every reader takes of the rows (the module's names below)."""
    part = _parts(parts)
    # Parts without a closing verdict line of their own pass on that many
    # 'ok' lines (by key where the keys differ) and no failure.
    pass_by_ok = {}
    for k in keys:
        for p, n in k.passes.items():
            pass_by_ok.setdefault(p, {})[k.key] = n
    pass_by_ok.update({i: p.passes for i, p in part.items() if p.passes is not None})
    return dict(
        PART=part,
        PART_NAMES={i: p.name for i, p in part.items()},
        KEY_PARTS={k.key: list(k.parts) for k in keys},
        # The rows the parser reads, one per text: (part, outcome, text,
        # note, each), the part None for a line that goes to the part the
        # key is in; a part with `each` as its row's id, the part the line
        # names its id and the value of the figure `each` names. The banner
        # and the menu first: the program prints them before any test.
        ROWS=([(p.id, l.outcome, l.text, l.note, None) for p in parts if p.keys_only for l in p.lines]
              + [(None, l.outcome, l.text, l.note, None) for l in ANY_PART]
              + [(None, l.outcome, l.text, l.note, None) if l.running else
                 (p.id, l.outcome, l.text, l.note, p.each and p.each[0])
                 for p in parts if not p.keys_only for l in p.lines]
              + [(BOARD[0], l.outcome, l.text, l.note, None) for l in BOARD[1]]),
        PASS_BY_OK=pass_by_ok,
        OK_FIGURE={i: p.ok for i, p in part.items() if p.ok},
        FIGURES=_figures(part),
        # The parts of lines that are not periphtest's tests (its banner and
        # menu, the board starting again).
        NOT_TESTS=(BOARD[0],) + tuple(i for i, p in part.items() if p.keys_only),
        # The shift report's charts: (place, part, title, {figure: label}, unit).
        CHARTS=sorted((p.chart[0], i, p.chart[1], p.chart[2], p.units.get(next(iter(p.chart[2]))))
                      for i, p in part.items() if p.chart),
    )


_t = tables(PARTS, KEYS)
PART, PART_NAMES, KEY_PARTS, ROWS = _t['PART'], _t['PART_NAMES'], _t['KEY_PARTS'], _t['ROWS']
PASS_BY_OK, OK_FIGURE, FIGURES = _t['PASS_BY_OK'], _t['OK_FIGURE'], _t['FIGURES']
NOT_TESTS, CHARTS = _t['NOT_TESTS'], _t['CHARTS']
KEY_NAMES = {k: name for k, name, handler in MENU if handler}

# The menu prompt (no newline follows it).
PROMPT = T('prompt')
# The start of periphtest's BUILD line, before its figures: the board's build is kept.
BUILD = TEXTS['build_line'].split('%', 1)[0]
