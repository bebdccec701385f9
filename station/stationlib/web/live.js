// The station's live page: a snapshot, then the events as they come.
// Everything a board sent is put in as text (textContent, attributes), never
// as markup.
'use strict';

const SHOWN_LINES = 6;
// A report's link says its kind; the file's whole name is its title.
const KINDS = [['.json', 'json'], ['.junit.xml', 'junit'], ['.console.txt', 'text'],
               ['.console.bin', 'console'], ['.txt', 'summary']];

let run = {};
let runFiles = [];
let boards = new Map();   // slot -> board state, as the server folds it
let rows = new Map();     // slot -> {tr, cells: {key: td}, ...}
let keys = [];            // the columns: every board's keys, in order
let partNames = {};      // part -> the name the reports give it
// The verdicts as the server names them: shown (verdict -> [class, label]),
// pass and not_run.
let verdicts = {shown: {}, pass: null, not_run: null};
let offset = 0;           // server clock - this clock, seconds
let source = null;
let connects = 0;
const dirty = new Set();
let flushTimer = null;

function el(tag, cls, text) {
  const e = document.createElement(tag);
  if (cls) e.className = cls;
  if (text !== undefined && text !== null) e.textContent = String(text);
  return e;
}

function newBoard(slot) {
  return {slot, address: null, type: null, keys: [], state: null, unit: null, identity: {},
          status: null, started: null, ended: null, passed: null, first_pass: null,
          current: null, results: {}, console: [], files: []};
}

function board(slot) {
  if (!boards.has(slot)) boards.set(slot, newBoard(slot));
  return boards.get(slot);
}

// The same fold as the server's.
function apply(ev) {
  const t = ev.type;
  if (t === 'run') {
    run = {run: ev.run, station: ev.station, operator: ev.operator, out: ev.out,
           started: ev.t, ended: null, status: null};
    for (const b of ev.boards || []) {
      Object.assign(board(b.slot), {address: b.address, type: b.type, keys: b.keys || []});
    }
    layout();
    return;
  }
  if (t === 'run_end') {
    run.ended = ev.t;
    run.status = ev.status;
    header();
    ended();
    return;
  }
  if (t === 'run_files') {
    runFiles = ev.files || [];
    header();
    return;
  }
  if (ev.slot === undefined || ev.slot === null) return;
  const fresh = !boards.has(ev.slot);
  const b = board(ev.slot);
  if (t === 'board') {
    // Its status is its end's: the driver's before that says 'complete'
    // from the first key on.
    Object.assign(b, {state: ev.state, unit: ev.unit, identity: ev.identity || {}});
    if (b.started === null) b.started = ev.t;
  } else if (t === 'key_start') {
    b.current = {key: ev.key, attempt: ev.attempt, started: ev.t};
  } else if (t === 'key_end') {
    b.current = null;
    b.results[ev.key] = {verdict: ev.verdict, attempt: ev.attempt, seconds: ev.seconds, parts: ev.parts,
                         details: ev.details};
  } else if (t === 'console') {
    b.console = b.console.concat(String(ev.text).split('\n')).slice(-20);
  } else if (t === 'board_end') {
    Object.assign(b, {ended: ev.t, status: ev.status, passed: ev.passed, first_pass: ev.first_pass,
                      current: null});
  } else if (t === 'files') {
    b.files = ev.files || [];
  }
  if (fresh) layout(); else touch(ev.slot);
}

function load(snap) {
  offset = snap.now - Date.now() / 1000;
  partNames = snap.part_names || {};
  verdicts = snap.verdicts || verdicts;
  run = snap.run || {};
  runFiles = snap.run_files || [];
  boards = new Map();
  for (const b of snap.boards) boards.set(b.slot, Object.assign(newBoard(b.slot), b));
  layout();
  if (run.ended) ended();
}

// --- drawing -------------------------------------------------------------
function layout() {
  keys = [];
  for (const b of boards.values()) for (const k of b.keys) if (!keys.includes(k)) keys.push(k);
  const head = document.getElementById('head');
  head.replaceChildren(...['slot', 'unit', 'type', 'elapsed', 'under way'].map(h => el('th', null, h)),
                       ...keys.map(k => el('th', 'key', 'key ' + k)),
                       ...['status', 'console', 'reports'].map(h => el('th', null, h)));
  const body = document.getElementById('boards');
  body.replaceChildren();
  rows = new Map();
  for (const b of boards.values()) {
    const tr = el('tr', 'board');
    tr.dataset.slot = b.slot;
    const r = {tr, cells: {}, detail: null, open: null};
    for (const name of ['slot', 'unit', 'type', 'elapsed', 'current']) {
      r[name] = tr.appendChild(el('td', name));
    }
    for (const k of keys) {
      const td = tr.appendChild(el('td', 'key'));
      td.dataset.key = k;
      td.addEventListener('click', () => toggleDetail(b.slot, k));
      r.cells[k] = td;
    }
    r.status = tr.appendChild(el('td', 'status'));
    r.console = tr.appendChild(el('td', 'console')).appendChild(el('pre', 'console'));
    r.files = tr.appendChild(el('td', 'files'));
    body.appendChild(tr);
    rows.set(b.slot, r);
    draw(b.slot);
  }
  header();
}

// Many consoles print at once: their rows are drawn together, at most 20
// times a second.
function touch(slot) {
  dirty.add(slot);
  if (flushTimer === null) flushTimer = setTimeout(flush, 50);
}

function flush() {
  if (flushTimer !== null) clearTimeout(flushTimer);
  flushTimer = null;
  for (const s of dirty) draw(s);
  dirty.clear();
  header();
}

function partLines(res) {
  const out = [];
  for (const p of res.parts || []) {
    if (p.verdict === verdicts.pass && res.verdict !== verdicts.pass) continue;
    let line = (partNames[p.name] || p.name) + ': ' + p.verdict;
    out.push(line);
    for (const d of p.details || []) out.push('  ' + d);
    const lim = p.limits || {};
    for (const f of Object.keys(p.figures || {})) {
      const l = lim[f];
      const bound = l ? ' (limit ' + ['min', 'max'].filter(x => x in l).map(x => x + ' ' + l[x]).join(', ') + ')' : '';
      if (res.verdict !== verdicts.pass || bound) out.push('  ' + f + ' = ' + p.figures[f] + bound);
    }
  }
  return out;
}

// The key's failing detail as the reports word it: one line per part that
// did not pass.
function failing(res) {
  if (Array.isArray(res.details) && res.details.length) return res.details;
  const out = [];
  for (const p of res.parts || []) {
    if (p.verdict === verdicts.pass) continue;
    const d = (p.details || []).length ? p.details : ['no result line'];
    out.push((partNames[p.name] || p.name) + ': ' + d.join('; '));
  }
  return out.length ? out : [res.verdict];
}

function draw(slot) {
  const b = boards.get(slot);
  const r = rows.get(slot);
  if (!b || !r) return;
  r.slot.textContent = b.slot;
  r.slot.title = b.address || '';
  r.unit.textContent = b.unit || '';
  r.unit.title = Object.entries(b.identity || {}).map(([k, v]) => k + ': ' + v).join('\n');
  r.type.textContent = b.type || '';
  r.current.textContent = b.current ? 'key ' + b.current.key +
      (b.current.attempt > 1 ? ' (try ' + b.current.attempt + ')' : '') : (b.state || '');
  for (const k of keys) {
    const td = r.cells[k];
    const res = b.results[k];
    let cls = 'key', label = '', title = '';
    const running = b.current && b.current.key === k;
    if (!b.keys.includes(k)) {
      cls += ' absent';
    } else if (running) {
      // A key tried again is under way again.
      cls += ' v-running';
      label = 'under way' + (b.current.attempt > 1 ? ' (try ' + b.current.attempt + ')' : '');
      if (res) title = 'try ' + res.attempt + ': ' + res.verdict + '\n' + failing(res).join('\n');
    } else if (res) {
      const [c, short] = verdicts.shown[res.verdict] || ['other', String(res.verdict)];
      cls += ' v-' + c;
      label = short + (res.attempt > 1 ? ' (try ' + res.attempt + ')' : '');
      title = res.verdict === verdicts.pass ? res.verdict : failing(res).join('\n');
      if (typeof res.seconds === 'number') title += '\n' + res.seconds.toFixed(1) + ' s';
    } else if (b.ended) {
      // The board ended before this key: not run, as in its reports.
      const [c, short] = verdicts.shown[verdicts.not_run] || ['other', String(verdicts.not_run)];
      cls += ' v-' + c;
      label = short;
      title = b.status || '';
    }
    td.className = cls;
    td.title = title;
    td.dataset.verdict = running ? 'running' : res ? res.verdict : b.ended ? verdicts.not_run : '';
    td.replaceChildren(el('span', 'k', k), document.createTextNode(label));
  }
  r.status.textContent = b.ended ? b.status || '' : 'running';
  r.status.classList.toggle('running', !b.ended);
  r.tr.className = 'board' + (b.ended ? (b.passed ? ' ended-pass' : ' ended-fail') : '');
  r.console.textContent = b.console.slice(-SHOWN_LINES).join('\n');
  r.files.replaceChildren(...sorted(b.files || []).map(link));
  if (r.open) fillDetail(slot, r.open);
  tick(slot);
}

function kind(name) {
  const i = KINDS.findIndex(([end]) => name.endsWith(end));
  return i < 0 ? [KINDS.length, 'file'] : [i, KINDS[i][1]];
}

function sorted(names) {
  return names.slice().sort((a, b) => kind(a)[0] - kind(b)[0]);
}

function link(name) {
  const a = el('a', null, kind(name)[1]);
  a.href = 'reports/' + encodeURIComponent(name);
  a.title = name;
  return a;
}

function toggleDetail(slot, key) {
  const r = rows.get(slot);
  if (r.detail) {
    r.detail.remove();
    r.detail = null;
    if (r.open === key) { r.open = null; return; }
  }
  r.open = key;
  r.detail = el('tr', 'detail');
  r.detail.dataset.slot = slot;
  const td = r.detail.appendChild(el('td'));
  td.colSpan = 8 + keys.length;
  r.tr.after(r.detail);
  fillDetail(slot, key);
}

function fillDetail(slot, key) {
  const b = boards.get(slot);
  const r = rows.get(slot);
  const res = b.results[key];
  const text = res ? ['key ' + key + ': ' + res.verdict].concat(partLines(res)).join('\n')
                   : 'key ' + key + ': no result yet';
  r.detail.firstChild.replaceChildren(el('pre', null, text));
}

function fmt(s) {
  s = Math.max(0, Math.floor(s));
  const m = Math.floor(s / 60);
  return m + ':' + String(s % 60).padStart(2, '0');
}

function tick(slot) {
  const b = boards.get(slot);
  const r = rows.get(slot);
  if (!b || !r) return;
  const now = Date.now() / 1000 + offset;
  r.elapsed.textContent = b.started ? fmt((b.ended || now) - b.started) : '';
}

function header() {
  document.getElementById('station').textContent = run.station || '';
  const parts = [];
  if (run.run) parts.push('run ' + run.run);
  if (run.operator) parts.push('operator ' + run.operator);
  if (run.started) parts.push('started ' + new Date(run.started * 1000).toLocaleString());
  if (run.out) parts.push('reports in ' + run.out);
  if (run.ended) parts.push('ended, status ' + run.status);
  document.getElementById('run').textContent = parts.join(' · ');
  let passed = 0, failed = 0, going = 0;
  for (const b of boards.values()) {
    if (!b.ended) going++; else if (b.passed) passed++; else failed++;
  }
  document.getElementById('counts').textContent =
      boards.size + ' boards: ' + passed + ' passed, ' + failed + ' failed, ' + going + ' under way';
  document.getElementById('runfiles').replaceChildren(...sorted(runFiles).map(link));
}

function conn(cls, text) {
  const c = document.getElementById('conn');
  c.className = 'conn ' + cls;
  c.textContent = text;
}

function ended() {
  flush();
  document.body.dataset.run = 'ended';
  if (source) { source.close(); source = null; }
  conn('ended', 'run ended');
}

// --- the stream ------------------------------------------------------------
function connect() {
  source = new EventSource('events');
  source.onopen = () => {
    connects++;
    document.body.dataset.connects = String(connects);
    conn('live', 'live');
  };
  source.onerror = () => {
    if (run.ended) { ended(); return; }
    // EventSource connects again by itself, with the last id it saw.
    conn('lost', 'reconnecting');
  };
  source.addEventListener('snapshot', e => load(JSON.parse(e.data)));
  source.addEventListener('ev', e => apply(JSON.parse(e.data)));
}

setInterval(() => { for (const s of rows.keys()) tick(s); }, 1000);
connect();
