"""The lab's verdicts on hand-made logs: each fault the lab is there to see must fail the
check that would meet it, and a log without fault must pass."""
import unittest

import verify


def line(client, worker, run, name=None):
    name = name or 'Node user c%dw%02d r%06d' % (client, worker, run)
    return b'%-31s 12:34:56 12-24-2026\r\n' % name.encode()


RUNS = [(1, 0, 0), (2, 0, 0), (1, 1, 0), (2, 1, 0)]
GOOD = b''.join(line(*run) for run in RUNS)


def records(runs, status=0):
    """A driver's records: client worker status us run start-us end-us."""
    return '\n'.join('%d %d %d 1000 %d 0 0' % (c, w, status, r) for c, w, r in runs) + '\n'


def stream(runs, ended=True):
    """A cut's streamed records: a start, and an end with status 0."""
    out = b''
    for c, w, r in runs:
        out += b'S %d %d %d 0\n' % (c, w, r)
        if ended:
            out += b'E %d %d %d 0 1000 0 0\n' % (c, w, r)
    return out


class SharedLogTest(unittest.TestCase):
    def test_each_fault_fails_and_is_counted(self):
        second = len(line(1, 0, 0))
        cases = [
            # name, log, what the result must say
            ('whole', GOOD, {'pass': True, 'lost_lines': 0, 'bad_slots': 0}),
            # the last run found the end one line short and wrote over the second line
            ('a lost line (overwritten)', GOOD[:second] + line(2, 1, 0) + GOOD[2 * second:3 * second],
             {'pass': False, 'lost_lines': 1, 'bad_slots': 0}),
            ('a torn line', GOOD[:-20], {'pass': False, 'lost_lines': 1, 'bad_slots': 1}),
            ('a zero-filled hole', GOOD[:second] + b'\0' * second + GOOD[2 * second:],
             {'pass': False, 'lost_lines': 1, 'bad_slots': 1, 'zero_slots': 1}),
            ('an extra line', GOOD + line(1, 0, 0), {'pass': False, 'extra_lines': 1}),
            ('a line off the grid', b'x' + GOOD, {'pass': False, 'off_grid_lines': 4}),
        ]
        for name, log, expected in cases:
            with self.subTest(name):
                result = verify.check_shared(log, [records(RUNS)])
                self.assertEqual({k: result[k] for k in expected}, expected)

    def test_a_loss_is_laid_to_the_client_whose_run_it_was(self):
        second = len(line(1, 0, 0))
        # client 2's first line overwritten by client 1's second
        log = GOOD[:second] + line(1, 1, 0) + GOOD[3 * second:]
        clients = verify.check_shared(log, [records(RUNS)])['clients']
        self.assertEqual((clients['1']['lost_lines'], clients['1']['whole_lines']), (0, 2))
        self.assertEqual((clients['2']['lost_lines'], clients['2']['whole_lines']), (1, 1))

    def test_a_run_that_gave_up_on_the_lock_writes_nothing(self):
        busy = records([(1, 2, 0)], status=verify.LOCK_BUSY)
        self.assertTrue(verify.check_shared(GOOD, [records(RUNS), busy])['pass'])
        # ... and its line in the log is one no run accounts for
        self.assertFalse(verify.check_shared(GOOD + line(1, 2, 0), [records(RUNS), busy])['pass'])
        other = records([(1, 2, 0)], status=1)
        self.assertFalse(verify.check_shared(GOOD, [records(RUNS), other])['pass'])

    def test_a_control_passes_only_when_it_lost_lines(self):
        result = verify.check_shared(GOOD[:-53], [records(RUNS)], label='nfs3-nolock')
        self.assertEqual(verify.verdict(result), 'control: loss detected')
        result = verify.check_shared(GOOD, [records(RUNS)], label='smb3-nobrl.2')
        self.assertEqual(verify.verdict(result), 'control: NOTHING DETECTED')


class PowerCutTest(unittest.TestCase):
    AFTER = line(0, 0, 0, name='After the cut')

    def check(self, log, after=None, streams=None):
        after = log + self.AFTER if after is None else after
        return verify.check_cut(log, streams or [stream(RUNS)], {'fs': 'ext4'}, 0, after)

    def test_each_fault_fails_and_is_counted(self):
        cases = [
            ('whole', GOOD, {'pass': True, 'lost': 0, 'torn': 0, 'zero': 0}),
            ('a lost line of a run that ended 0', GOOD[:-53], {'pass': False, 'lost': 1}),
            ('a torn last line (the size at a page end)', GOOD[:-20],
             {'pass': False, 'lost': 1, 'torn': 1}),
            ('a zero-filled tail', GOOD + b'\0' * 53, {'pass': False, 'zero': 1}),
            ('an extra line (of a run that never started)', GOOD + line(1, 9, 0),
             {'pass': False, 'foreign': 1}),
            ('a line twice', GOOD + line(1, 0, 0), {'pass': False, 'dup': 1}),
        ]
        for name, log, expected in cases:
            with self.subTest(name):
                result = self.check(log)
                self.assertEqual({k: result[k] for k in expected}, expected)

    def test_a_run_still_running_at_the_cut_may_keep_its_line_or_not(self):
        running = stream([(1, 5, 0)], ended=False)
        for log in (GOOD, GOOD + line(1, 5, 0)):
            with self.subTest(len(log)):
                result = self.check(log, streams=[stream(RUNS), running])
                self.assertTrue(result['pass'], result)
                self.assertEqual(result['inflight'], 1)

    def test_the_next_run_must_land_on_the_grid(self):
        torn = GOOD[:-20]
        cases = [
            ('after whole lines', GOOD, GOOD + self.AFTER, True),
            ('after a torn tail that was cut back', torn, GOOD[:-53] + self.AFTER, True),
            ('after a torn tail left in place', torn, torn + self.AFTER, False),
            ('after zeros left in place', GOOD + b'\0' * 9, GOOD + b'\0' * 9 + self.AFTER, False),
            ('no line at all', GOOD, GOOD, False),
        ]
        for name, log, after, on_grid in cases:
            with self.subTest(name):
                self.assertEqual(verify.check_after(log, after)['on_grid'], on_grid)
        # no next run is a failed cut, even on a whole log
        self.assertFalse(verify.check_cut(GOOD, [stream(RUNS)], after=None)['pass'])


if __name__ == '__main__':
    unittest.main()
