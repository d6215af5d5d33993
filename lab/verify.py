#!/usr/bin/env python3
"""The lab's two verdicts on a log that many runs appended to.

  verify.py shared [--label L] [--seconds S] LOG RECORDS...   one phase on a shared log
  verify.py cut CUTDIR                                         the log that a power cut left
  verify.py table JSON...        the phases' results as a table
  verify.py cut-table JSON...    the cuts' results as a table, with totals per file system

Every line the lab's driver (kdrive.c) makes a run write is
  "Node user cCwWW rNNNNNN" padded with blanks to 31 bytes, ' ', hh:mm:ss, ' ', mm-dd-yyyy, CR LF
so each line names the client, the worker and the run that wrote it. The log is read as
53-byte slots; a slot is a whole line, or "zero" (it holds a NUL byte: the file's size ran ahead
of its data) or "torn" (anything else, a partial last slot included).

shared: RECORDS has one line per run, "client worker status microseconds run start-us end-us".
  A run that ended with 0 must have exactly one whole line, on the grid; a run that ended with
  70 (the lock stayed busy through its 10 s) none; any other status fails. "lost" counts the
  runs that ended 0 without their line, "extra" the lines no run accounts for.
cut: CUTDIR/rec/*.rec were streamed to the host as the runs went ("S c w run start-us" before
  a run, "E c w run status us start-us end-us" after it), so they tell which runs had ended 0
  when the power went. CUTDIR/logdir/mylog.txt is the log after the checker and a mount,
  CUTDIR/after.txt the same log after one more run (named "After the cut"). A cut passes when
  no slot is torn or zero, no line is foreign (a run that never started or did not end 0 and
  finished) or twice, no run that ended 0 lost its line, and the next run's line went at a
  multiple of 53 bytes with every slot before it whole.

Each check prints one JSON object and exits 0 when it passes.
"""
import glob
import json
import os
import re
import sys
from collections import Counter, defaultdict

LINE = re.compile(rb'Node user c(\d)w(\d\d) r(\d{6}) {8} \d\d:\d\d:\d\d \d\d-\d\d-\d{4}\r\n')
AFTER = re.compile(rb'After the cut {18} \d\d:\d\d:\d\d \d\d-\d\d-\d{4}\r\n')
SLOT = 53
LOCK_BUSY = 70


def percentile(values, p):
    """The p-th percentile of sorted values (nearest rank), None when there are none."""
    if not values:
        return None
    rank = min(len(values) - 1, max(0, int(round(p / 100.0 * len(values) + 0.5)) - 1))
    return values[rank]


def slots(log):
    """Each 53-byte slot as (offset, key or None, kind): kind is 'line', 'zero' or 'torn'."""
    for offset in range(0, len(log), SLOT):
        slot = log[offset:offset + SLOT]
        match = LINE.fullmatch(slot)
        if match:
            yield offset, (int(match.group(1)), int(match.group(2)), int(match.group(3))), 'line'
        else:
            yield offset, None, 'zero' if b'\0' in slot else 'torn'


def is_control(label):
    """A phase without the lock (its name ends in -nolock or -nobrl): it must lose lines."""
    base = label.split('.')[0]
    return base.endswith('nolock') or base.endswith('nobrl')


def check_shared(log, record_texts, label='', seconds=None):
    """The verdict on one phase: log is the shared log's bytes, record_texts the drivers' records."""
    ok_runs = Counter()
    statuses = Counter()
    durations = []
    by_client = defaultdict(list)
    elapsed = 0.0
    run_info = {}
    for text in record_texts:
        for line in text.split('\n'):
            fields = line.split()
            if not fields:
                continue
            if fields[0] == '#':
                if 'elapsed' in fields:
                    elapsed = max(elapsed, float(fields[fields.index('elapsed') + 1]))
                continue
            client, worker, status, micros, run = (int(f) for f in fields[:5])
            key = (client, worker, run)
            statuses[status] += 1
            if status == 0:
                ok_runs[key] += 1
            run_info[key] = ' '.join(fields)
            durations.append(micros)
            by_client[client].append(micros)
    durations.sort()
    found = Counter()
    bad = zero = off_grid = 0
    for _, key, kind in slots(log):
        if kind == 'line':
            found[key] += 1
        else:
            bad += 1
            zero += kind == 'zero'
    # a whole line that does not start on the grid shows as torn slots around it; count it too
    for match in LINE.finditer(log):
        if match.start() % SLOT:
            off_grid += 1
            found[(int(match.group(1)), int(match.group(2)), int(match.group(3)))] += 1
    runs = sum(statuses.values())
    ok = sum(ok_runs.values())
    lost = sum(max(0, n - found[key]) for key, n in ok_runs.items())
    extra = sum(max(0, n - ok_runs[key]) for key, n in found.items())
    result = {
        'label': label, 'runs': runs, 'ok_runs': ok,
        'statuses': {str(k): v for k, v in sorted(statuses.items())},
        'runs_per_s': round(runs / (elapsed or seconds or 1), 1), 'elapsed_s': elapsed,
        'log_bytes': len(log), 'expected_bytes': SLOT * ok,
        'whole_lines': sum(found.values()), 'off_grid_lines': off_grid,
        'bad_slots': bad, 'zero_slots': zero, 'lost_lines': lost, 'extra_lines': extra,
        'lost_runs': [run_info[key] for key in sorted(ok_runs) if found[key] < ok_runs[key]][:20],
        'p50_ms': durations and round(percentile(durations, 50) / 1000.0, 3),
        'p99_ms': durations and round(percentile(durations, 99) / 1000.0, 3),
        'max_ms': durations and round(durations[-1] / 1000.0, 3),
    }
    # each client's own share: on a network of mixed machines, which one lost lines and how fast it ran
    result['clients'] = {}
    for client, times in sorted(by_client.items()):
        times.sort()
        mine = {key: n for key, n in ok_runs.items() if key[0] == client}
        result['clients'][str(client)] = {
            'runs': len(times), 'ok_runs': sum(mine.values()),
            'whole_lines': sum(n for key, n in found.items() if key[0] == client),
            'lost_lines': sum(max(0, n - found[key]) for key, n in mine.items()),
            'extra_lines': sum(max(0, n - ok_runs[key]) for key, n in found.items() if key[0] == client),
            'runs_per_s': round(len(times) / (elapsed or seconds or 1), 1),
            'p50_ms': round(percentile(times, 50) / 1000.0, 3),
            'p99_ms': round(percentile(times, 99) / 1000.0, 3),
            'max_ms': round(times[-1] / 1000.0, 3),
        }
    result['pass'] = (ok > 0 and len(log) == SLOT * ok and lost == 0 and extra == 0 and bad == 0
                      and off_grid == 0 and ok + statuses[LOCK_BUSY] == runs)
    return result


def read_stream(texts):
    """The streamed records of a cut: {run: start-us} and {run: (status, start-us, end-us)}."""
    started, ended = {}, {}
    for data in texts:
        lines = data.split(b'\n')
        lines.pop()  # after the last newline: a record the cut broke off, or nothing
        for line in lines:
            f = line.decode('ascii', 'replace').split()
            if len(f) == 5 and f[0] == 'S':
                started[(int(f[1]), int(f[2]), int(f[3]))] = int(f[4])
            elif len(f) == 8 and f[0] == 'E':
                ended[(int(f[1]), int(f[2]), int(f[3]))] = (int(f[4]), int(f[6]), int(f[7]))
    return started, ended


def check_after(log, after):
    """Where the run after the cut put its line: on the grid, after whole lines only."""
    at = after.find(b'After the cut')
    before = after[:max(at, 0)]
    whole_before = all(kind == 'line' for _, _, kind in slots(before))
    return {'bytes': len(after), 'line_at': at, 'kept_log': after[:len(log)] == log,
            'on_grid': (at >= 0 and whole_before and len(after) == at + SLOT
                        and AFTER.fullmatch(after[at:]) is not None)}


def check_cut(log, stream_texts, cut=None, fsck_rc=None, after=None, log_exists=True):
    """The verdict on one power cut (see the module's comment)."""
    cut = cut or {}
    started, ended = read_stream(stream_texts)
    present = Counter()
    torn = zero = 0
    bad_at = []
    for offset, key, kind in slots(log):
        if kind == 'line':
            present[key] += 1
        else:
            bad_at.append(offset)
            torn += kind == 'torn'
            zero += kind == 'zero'
    ok = {key for key, (status, _, _) in ended.items() if status == 0}
    lost = sorted(key for key in ok if not present[key])
    inflight = [key for key in started if key not in ended]
    foreign = sum(n for key, n in present.items()
                  if key not in started or (key in ended and ended[key][0] != 0))
    dup = sum(n - 1 for n in present.values() if n > 1)
    result = {
        'fs': cut.get('fs', '?'), 'writeback': cut.get('writeback', '?'),
        'cut': int(cut.get('cut', 0) or 0), 'delay_s': float(cut.get('delay', 0) or 0),
        'log_exists': log_exists, 'log_bytes': len(log), 'lines': sum(present.values()),
        'runs_started': len(started), 'runs_ok': len(ok), 'lost': len(lost),
        'inflight': len(inflight), 'inflight_kept': sum(1 for key in inflight if present[key]),
        'torn': torn, 'zero': zero, 'foreign': foreign, 'dup': dup,
        'first_bad_offset': bad_at[0] if bad_at else None, 'fsck_rc': fsck_rc,
        'lost_runs': ['c%dw%02d r%06d' % key for key in lost][:8],
    }
    if after is not None:
        result['after'] = check_after(log, after)
    result['pass'] = (torn == 0 and zero == 0 and foreign == 0 and dup == 0 and not lost
                      and after is not None and result['after']['on_grid'])
    return result


def read_cut_dir(directory):
    """check_cut on a cut's folder as powercut leaves it."""
    cut = {}
    cut_file = os.path.join(directory, 'cut.txt')
    if os.path.exists(cut_file):
        for line in open(cut_file):
            key, _, value = line.strip().partition('=')
            if key:
                cut[key] = value
    streams = [open(f, 'rb').read() for f in sorted(glob.glob(os.path.join(directory, 'rec', '*.rec')))]
    log_path = os.path.join(directory, 'logdir', 'mylog.txt')
    log = open(log_path, 'rb').read() if os.path.exists(log_path) else b''
    after_path = os.path.join(directory, 'after.txt')
    after = open(after_path, 'rb').read() if os.path.exists(after_path) else None
    try:
        fsck_rc = int(open(os.path.join(directory, 'fsck.rc')).read().strip())
    except (OSError, ValueError):
        fsck_rc = None
    return check_cut(log, streams, cut, fsck_rc, after, os.path.exists(log_path))


def verdict(result):
    if is_control(result['label']):
        return 'control: loss detected' if not result['pass'] else 'control: NOTHING DETECTED'
    return 'PASS' if result['pass'] else 'FAIL'


def table(results):
    row = '%-12s %6s %6s %6s %6s %6s %6s %7s %8s %8s %8s  %s'
    print(row % ('phase', 'runs', 'ok', 'whole', 'lost', 'bad', 'extra', 'runs/s', 'p50 ms',
                 'p99 ms', 'max ms', 'verdict'))
    for r in results:
        print(row % (r['label'], r['runs'], r['ok_runs'], r['whole_lines'], r['lost_lines'],
                     r['bad_slots'], r['extra_lines'], r['runs_per_s'], r['p50_ms'] or 0,
                     r['p99_ms'] or 0, r['max_ms'] or 0,
                     verdict(r) + ' (statuses %s)' % ','.join('%s:%s' % s for s in r['statuses'].items())))
        for client, c in r.get('clients', {}).items():
            print(row % ('  c' + client, c['runs'], c['ok_runs'], c['whole_lines'], c['lost_lines'], '',
                         c['extra_lines'], c['runs_per_s'], c['p50_ms'], c['p99_ms'], c['max_ms'], ''))


def cut_table(results):
    results.sort(key=lambda r: (r['fs'], r['writeback'], r['cut']))
    row = '%-5s %-7s %4s %6s %6s %7s %5s %9s %5s %5s %8s %5s %6s  %s'
    print(row % ('fs', 'wback', 'cut', 'cut@s', 'lines', 'runs ok', 'lost', 'inflight', 'torn',
                 'zero', 'foreign', 'fsck', 'after', 'verdict'))
    totals = defaultdict(Counter)
    for r in results:
        after = r.get('after')
        print(row % (r['fs'], r['writeback'], r['cut'], '%.1f' % r['delay_s'], r['lines'], r['runs_ok'],
                     r['lost'], '%d/%d' % (r['inflight_kept'], r['inflight']), r['torn'], r['zero'],
                     r['foreign'] + r['dup'], r['fsck_rc'],
                     '-' if after is None else 'grid' if after['on_grid'] else 'OFF',
                     'ok' if r['pass'] else 'FAIL'))
        t = totals[(r['fs'], r['writeback'])]
        t['cuts'] += 1
        t['failed'] += not r['pass']
        t['off_grid'] += after is not None and not after['on_grid']
        for key in ('lines', 'runs_ok', 'lost', 'torn', 'zero', 'foreign', 'dup'):
            t[key] += r[key]
        t['cuts_lost'] += r['lost'] > 0
        t['cuts_torn'] += r['torn'] > 0
        t['cuts_zero'] += r['zero'] > 0
    print()
    for (fs, writeback), t in sorted(totals.items()):
        print('%s, %s writeback: %d cuts, %d lines, %d runs ended 0, %d of their lines lost (in %d cuts), '
              'torn %d (in %d cuts), zero-filled %d (in %d cuts), foreign/twice %d, next run off the grid %d -> %s'
              % (fs, writeback, t['cuts'], t['lines'], t['runs_ok'], t['lost'], t['cuts_lost'], t['torn'],
                 t['cuts_torn'], t['zero'], t['cuts_zero'], t['foreign'] + t['dup'], t['off_grid'],
                 'PASS' if not t['failed'] else '%d cuts FAILED' % t['failed']))


def main(argv):
    if len(argv) >= 1 and argv[0] in ('table', 'cut-table'):
        results = [json.load(open(f)) for f in argv[1:]]
        (table if argv[0] == 'table' else cut_table)(results)
        return 0
    if len(argv) == 2 and argv[0] == 'cut':
        result = read_cut_dir(argv[1])
    elif len(argv) >= 2 and argv[0] == 'shared':
        args = argv[1:]
        options = {}
        while args and args[0].startswith('--'):
            options[args[0]] = args[1]
            args = args[2:]
        log = open(args[0], 'rb').read()
        records = []
        for name in args[1:]:
            try:
                records.append(open(name).read())
            except OSError:
                pass
        result = check_shared(log, records, options.get('--label', ''),
                              float(options['--seconds']) if '--seconds' in options else None)
        if result['lost_runs']:
            print('runs whose line is missing (client worker status us run start-us end-us):',
                  *result['lost_runs'], sep='\n  ', file=sys.stderr)
    else:
        print(__doc__, file=sys.stderr)
        return 2
    print(json.dumps(result))
    return 0 if result['pass'] else 1


if __name__ == '__main__':
    sys.exit(main(sys.argv[1:]))
