"""The shift report: what queries.shift_report reads of a time range,
drawn as one HTML file that needs nothing else (tables, and charts drawn by
matplotlib as inline SVG), and the same as a PNG or PDF to mail. Nothing
here reads the database."""
import html
import io
import math
import os

import matplotlib
from matplotlib.figure import Figure

from . import queries, texts

# Every text of a chart is literal: a serial like SL$x^2$ is not a formula.
matplotlib.rcParams.update({'svg.fonttype': 'none', 'svg.hashsalt': 'station', 'font.size': 9,
                            'text.parse_math': False, 'text.usetex': False})



def frame(found, given, source, made):
    """What the page and the picture show: the records of
    queries.shift_report, the window as the operator gave it, the database
    they come from (its URL, safe to show) and when the report was made."""
    boards = found['boards']
    t0, t1 = found['range']
    return dict(found, range=(utc(t0), utc(t1)), given=given, db=source, made=made, boards=len(boards),
                order={(r[0], r[1]): i for i, r in enumerate(boards)},
                names={(r[0], r[1]): r[3] or '%s/%s' % (r[2], r[1]) for r in boards},
                board_rows={(r[0], r[1]): r for r in boards})


def utc(t):
    """The schema's UTC text as the report shows its times."""
    return t[:19].replace('T', ' ')


def series(data, part, name):
    """(board index, value, min, max) of a figure, the last attempt per
    board and key; a figure too big to draw (inf) is in the tables only."""
    last = {}
    for run, slot, key, attempt, p, n, value, lo, hi in data['figures']:
        if p == part and n == name and math.isfinite(value):
            last[(run, slot, key)] = (data['order'][(run, slot)], value, lo, hi)
    return sorted(last.values())


def charts(data):
    """(title, draw(ax)) of each chart: the parts' own (texts.CHARTS) with
    key durations in their place, then every other figure that has a limit."""
    out = []
    drawn = set()

    def own(ax, part, figs, unit):
        for n, label in figs.items():
            s = series(data, part, n)
            if s:
                limited(ax, s, label)
        finish(ax, unit, data)

    for place, part, title, figs, unit in texts.CHARTS:
        out.append((place, title, lambda ax, part=part, figs=figs, unit=unit: own(ax, part, figs, unit)))
        drawn |= {(part, n) for n in figs}

    def durations(ax):
        keys = sorted({k for k, _ in data['durations']})
        if keys:
            ax.boxplot([[s for k, s in data['durations'] if k == key] for key in keys], labels=keys)
        else:
            empty(ax)
        ax.set_xlabel('key')
        ax.set_ylabel('seconds')
        ax.grid(axis='y', alpha=.3)
    out.append((2, 'Key durations', durations))
    out = [(title, draw) for _, title, draw in sorted(out, key=lambda c: c[0])]

    others = sorted({(p, n) for (_, _, _, _, p, n, v, lo, hi) in data['figures']
                     if (lo is not None or hi is not None) and (p, n) not in drawn})
    for p, n in others:
        out.append(('%s: %s' % (texts.PART_NAMES.get(p, p), n),
                    lambda ax, p=p, n=n: (limited(ax, series(data, p, n), n), finish(ax, n, data))))
    return out


def limited(ax, s, label):
    """Values across boards, each limit as a line, values out of it in red."""
    x = [i for i, *_ in s]
    y = [v for _, v, *_ in s]
    line, = ax.plot(x, y, 'o-', ms=4, lw=1, label=label)
    bad = [(i, v) for i, v, lo, hi in s if (lo is not None and v < lo) or (hi is not None and v > hi)]
    if bad:
        ax.plot([i for i, _ in bad], [v for _, v in bad], 'o', ms=7, mfc='none', mec='#c00', mew=1.5,
                label='%s out of limit' % label)
    for kind, at in (('min', 2), ('max', 3)):
        levels = sorted({r[at] for r in s if r[at] is not None})
        for lv in levels:
            ax.axhline(lv, color=line.get_color(), ls='--', lw=1, label='%s %s %g' % (label, kind, lv))


def empty(ax):
    ax.text(.5, .5, 'no figures in this range', ha='center', va='center', transform=ax.transAxes, color='#777')


def finish(ax, unit, data):
    if not ax.lines:
        empty(ax)
    else:
        ax.legend(fontsize=7, loc='best')
    ax.set_ylabel(unit)
    ax.set_xlabel('board (in the order tested)')
    n = data['boards']
    if 0 < n <= 24:
        names = [None] * n
        for k, i in data['order'].items():
            names[i] = data['names'][k]
        ax.set_xticks(range(n))
        ax.set_xticklabels(names, rotation=60, ha='right', fontsize=7)
    ax.grid(alpha=.3)


def svg(title, draw):
    fig = Figure(figsize=(7, 3.4))
    ax = fig.add_subplot()
    draw(ax)
    ax.set_title(title)
    fig.tight_layout()
    buf = io.StringIO()
    fig.savefig(buf, format='svg', metadata={'Date': None})
    text = buf.getvalue()
    return text[text.index('<svg'):]


def h(v):
    return html.escape(str(v), quote=True)


class Num(str):
    """A cell of HTML that aligns as a number."""


def html_table(head, rows):
    """Cells are HTML already; numbers align right."""
    out = ['<table><tr>%s</tr>' % ''.join('<th>%s</th>' % h(c) for c in head)]
    for r in rows:
        out.append('<tr>%s</tr>' % ''.join('<td class="n">%s</td>' % c if isinstance(c, (int, Num)) else '<td>%s</td>' % c
                                           for c in r))
    if not rows:
        out.append('<tr><td colspan="%d" class="none">none</td></tr>' % len(head))
    out.append('</table>')
    return '\n'.join(out)


def yield_html(head, rows):
    return html_table((head, 'boards', 'first pass', 'first-pass yield', 'final', 'final yield'),
                      [(h(g), n, f, Num('<b>%s</b>' % p), fi, Num('<b>%s</b>' % fp)) for g, n, f, p, fi, fp in queries.yield_rows(rows)])


def failing_rows(data):
    rows = []
    for k, key, attempt, verdict, details in data['failing']:
        run, slot, station, unit, type_, started, status, passed, first = data['board_rows'][k]
        end = 'unfinished' if passed is None else 'passed on retry' if passed else 'failed'
        rows.append((unit or '-', '%s/%s' % (station, slot), type_ or '-', utc(started), key, attempt, verdict,
                     details, end, run))
    return rows


CSS = '''body{font:14px/1.4 sans-serif;margin:1.5em;color:#222}
h1{font-size:1.4em}h2{font-size:1.15em;margin-top:1.5em}
table{border-collapse:collapse;margin:.5em 0}td,th{border:1px solid #bbb;padding:.2em .6em;text-align:left;vertical-align:top}
td.n{text-align:right}th{background:#eee}td.none{text-align:center;color:#777}td.t{white-space:nowrap}
.fail{color:#b00}.charts{display:flex;flex-wrap:wrap;gap:1em}.chart{margin:0}.chart svg{width:560px;height:auto;display:block}
.detail{white-space:pre-wrap;text-align:left;font-family:monospace;font-size:12px}'''


def page(data):
    t0, t1 = data['range']
    fail = []
    for unit, slot, type_, started, key, attempt, verdict, details, end, run in failing_rows(data):
        fail.append((h(unit), h(slot), h(type_), h(started), h(key), attempt, '<span class="fail">%s</span>' % h(verdict),
                     '<div class="detail">%s</div>' % h('\n'.join(details)), h(end), h(run)))
    slots = [(h(g), n, n - int(first or 0), ', '.join('key %s &times;%d' % (h(k), c) for k, c in data['slot_keys'].get(g, [])))
             for g, n, first, _ in data['slots']]
    body = [
        '<h1>Shift report %s to %s UTC</h1>' % (h(t0), h(t1)),
        '<p>%d board(s) started from %s to %s (given as %s to %s); every time in UTC; made %s UTC from %s.</p>'
        % (data['boards'], h(t0), h(t1), h(data['given'][0]), h(data['given'][1]), h(data['made']),
           h(data['db'])),
        '<h2>Yield per key</h2>', yield_html('key', data['keys']),
        '<h2>Yield per board type</h2>', yield_html('board type', data['types']),
        '<h2>Failures by fixture slot</h2>',
        html_table(('station/slot', 'boards', 'not passed at first', 'keys failed at first'), slots),
        '<h2>Failing units</h2>',
        html_table(('unit', 'station/slot', 'type', 'started', 'key', 'attempt', 'verdict', 'details', 'board', 'run'),
                   fail),
        '<h2>Charts</h2>', '<div class="charts">',
    ]
    for title, draw in charts(data):
        body.append('<figure class="chart" title="%s">%s</figure>' % (h(title), svg(title, draw)))
    body.append('</div>')
    return ('<!DOCTYPE html>\n<html lang="en"><head><meta charset="utf-8">\n'
            # Nothing is fetched and nothing runs: a board's text is only text.
            '<meta http-equiv="Content-Security-Policy" content="default-src \'none\'; style-src \'unsafe-inline\'">\n'
            '<title>Shift report %s to %s UTC</title>\n<style>%s</style></head>\n<body>\n%s\n</body></html>\n'
            % (h(t0), h(t1), CSS, '\n'.join(body)))


def check_format(path, opt='--png/--pdf'):
    """The picture's format by the file's name (.png, .pdf, .svg, ...)."""
    fmt = os.path.splitext(path)[1][1:].lower()
    known = Figure().canvas.get_supported_filetypes()
    if fmt not in known:
        raise ValueError('%s %s: a picture is one of %s by its name'
                         % (opt, path, ', '.join('.' + k for k in sorted(known))))
    return fmt


def write_figure(data, f, fmt='png'):
    """The report on one page, into the file f (or a path)."""
    cs = charts(data)
    fail = failing_rows(data)
    shown = fail[:20]
    more = '' if len(fail) == len(shown) else ' (first %d of %d)' % (len(shown), len(fail))
    head = ('', 'boards', 'first pass', 'yield', 'final', 'yield')
    keys, types = queries.yield_rows(data['keys']), queries.yield_rows(data['types'])
    slots = [(g, n, n - int(f or 0), ', '.join('key %s x%d' % kc for kc in data['slot_keys'].get(g, [])))
             for g, n, f, _ in data['slots']]
    units = [(u, s, st, k, a, v, '; '.join(d).replace('\n', '; ')[:110], e)
             for u, s, _, st, k, a, v, d, e, _ in shown]
    tables = [((0, 1), 'Yield per key', head, keys, None),
              ((0, 2), 'Yield per board type', head, types, None),
              ((1, 3), 'Failures by fixture slot',
               ('station/slot', 'boards', 'not passed at first', 'keys failed at first'), slots, (2, 1, 1, 4)),
              ((2, 3), 'Failing units' + more, ('unit', 'slot', 'started', 'key', 'try', 'verdict', 'details', 'board'),
               units, (1.2, 1, 1.6, .4, .4, 1, 6, 1.1))]
    row_in = .2     # inches per table line
    heights = [max(len(keys), len(types)), len(slots), len(units)]
    heights = [(max(h_, 1) + 1) * row_in + .5 for h_ in heights]
    n_chart_rows = (len(cs) + 1) // 2
    ratios = heights + [3.4] * n_chart_rows
    fig = Figure(figsize=(11.7, sum(ratios) + .6))
    gs = fig.add_gridspec(len(ratios), 2, height_ratios=ratios)
    t0, t1 = data['range']
    fig.suptitle('Shift report %s to %s UTC: %d board(s)' % (t0, t1, data['boards']), fontsize=14)
    for (row, cols), title, head_, rows, widths in tables:
        ax = fig.add_subplot(gs[row, :] if cols == 3 else gs[row, cols - 1])
        ax.axis('off')
        ax.set_title(title, loc='left')
        if rows:
            cw = None if widths is None else [w / sum(widths) for w in widths]
            t = ax.table(cellText=[[str(c) for c in r] for r in rows], colLabels=head_, loc='upper left',
                         cellLoc='left', colWidths=cw)
            t.auto_set_font_size(False)
            t.set_fontsize(7)
        else:
            ax.text(0, .5, 'none', va='center', transform=ax.transAxes)
    for i, (title, draw) in enumerate(cs):
        ax = fig.add_subplot(gs[len(heights) + i // 2, i % 2])
        draw(ax)
        ax.set_title(title)
    fig.tight_layout(rect=(0, 0, 1, 1 - .5 / (sum(ratios) + .6)))
    if isinstance(f, str):
        fmt = check_format(f)
    fig.savefig(f, format=fmt, metadata={'Title': 'Shift report'} if fmt == 'pdf' else None, dpi=100)
