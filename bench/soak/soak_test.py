"""The soak's own reckoning: quantiles, restart windows, the page list."""
import os
import unittest

import soak

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")


class Reckoning(unittest.TestCase):
    def test_quantile_nearest_rank(self):
        cases = [([], 0.99, 0.0), ([7], 0.99, 7), ([3, 1, 2], 0.5, 2), ([1, 2, 3, 4], 0.5, 2),
                 (list(range(1, 101)), 0.99, 99), (list(range(1, 1001)), 0.99, 990), ([5, 1, 4], 1.0, 5)]
        for xs, q, want in cases:
            self.assertEqual(soak.quantile(xs, q), want, (xs[:5], q))

    def test_failures_outside_windows(self):
        windows = [(1000, 2000), (5000, 6000)]
        cases = [([], 0), ([999, 2001, 4999, 6001], 4), ([1000, 2000, 5500], 0), ([3000, 1500], 1)]
        for times, want in cases:
            self.assertEqual(soak.count_outside(times, windows), want, times)
        self.assertEqual(soak.count_outside([1, 2], []), 2)

    def test_answers_compared_without_last_seen(self):
        a = b'{"version":7,"peers":[{"id":"d1","lastSeenAt":"2026-12-17T22:00:00.5Z","x":1},{"id":"d2"}]}'
        b = b'{"version":7,"peers":[{"id":"d1","lastSeenAt":"2026-12-17T22:00:31Z","x":1},{"id":"d2"}]}'
        self.assertEqual(soak.unstamped(a), soak.unstamped(b))
        self.assertEqual(soak.unstamped(a), b'{"version":7,"peers":[{"id":"d1","x":1},{"id":"d2"}]}')
        self.assertNotEqual(soak.unstamped(a), soak.unstamped(a.replace(b'"x":1', b'"x":2')))

    def test_standby_peer_list_compared_without_version_and_role(self):
        primary = b'{"version":"41","peers":[{"id":"d1","lastSeenAt":"2026-12-17T22:00:00Z"}],"writable":true}\n'
        standby = b'{"version":"0","peers":[{"id":"d1"}],"writable":false}\n'
        self.assertEqual(soak.unversioned(primary), soak.unversioned(standby))
        self.assertNotEqual(soak.unversioned(primary), soak.unversioned(standby.replace(b'"d1"', b'"d2"')))
        # Only the answer's own version: a device's "version" stays.
        self.assertNotEqual(soak.unversioned(b'{"version":"1","peers":[{"version":"v2.20.0"}]}'),
                            soak.unversioned(b'{"version":"1","peers":[{"version":"v2.21.0"}]}'))

    def test_listener_ports_stay_below_the_outgoing_range(self):
        import random
        ports = soak.listener_ports(8, rng=random.Random(7), text="32768\t60999\n")
        self.assertEqual(len(set(ports)), 8)
        self.assertTrue(all(10000 <= p < 32768 for p in ports), ports)
        self.assertEqual(soak.local_port_range("1024 65000\n"), (1024, 65000))
        self.assertNotIn(ports[0], soak.listener_ports(3, taken=set(ports[:1]), rng=random.Random(7),
                                                       text="32768 60999"))

    def test_growth_compares_quarters_of_equal_uptime(self):
        # An hour with a restart every ten minutes: the quarters fall 5, 10,
        # 5 and 10 minutes into a coord's life (the hour run's figures).
        hour = [{"q": 1, "up": 298, "rss": 7198.2, "fds": 10041}, {"q": 2, "up": 597, "rss": 8428.0, "fds": 10041},
                {"q": 3, "up": 296, "rss": 7639.1, "fds": 10041}, {"q": 4, "up": 594, "rss": 8940.5, "fds": 10041}]
        pairs = [(a["q"], b["q"], round(soak.growth(a["rss"], b["rss"]), 1)) for a, b in soak.equal_uptime_pairs(hour)]
        self.assertEqual(pairs, [(1, 3, 6.1), (2, 4, 6.1)])
        cases = [([], []), (hour[:1], []), (hour[:2], []),
                 ([{"q": 1, "up": 100, "rss": 0, "fds": 1}, {"q": 2, "up": 100, "rss": 5, "fds": 1}], []),
                 ([{"q": 1, "up": 0, "rss": 5, "fds": 1}, {"q": 2, "up": 0, "rss": 5, "fds": 1}], []),
                 ([dict(q=n, up=300, rss=100, fds=1) for n in (1, 2, 3)], [(1, 2), (1, 3)])]
        for quarters, want in cases:
            got = [(a["q"], b["q"]) for a, b in soak.equal_uptime_pairs(quarters)]
            self.assertEqual(got, want, quarters)
        self.assertEqual(soak.growth(0, 5), 0.0)

    def test_core_lists(self):
        for text, want in (("6,7", {6, 7}), ("4-5", {4, 5}), ("0-1,6", {0, 1, 6}), ("3", {3}), (" 2 , 4-4 ", {2, 4})):
            self.assertEqual(soak.cpu_list(text), want, text)
        for bad in ("", ",", "5-4", "x", "-1"):
            with self.assertRaises(ValueError, msg=bad):
                soak.cpu_list(bad)

    def test_pages_come_from_the_route_table(self):
        pages = soak.console_pages(os.path.join(ROOT, "internal/webui"))
        for want in ("/ui/devices", "/ui/account", "/ui/login", "/", "/ui/", "/ui/devices/{id}/endpoints",
                     "/ui/admin/servers"):
            self.assertIn(want, pages)
        for left_out in ("/ui/static/", "/gw/authorize", "/ui/admin/terminal/", "/ui/admin/terminal-edge/"):
            self.assertNotIn(left_out, pages)
        self.assertFalse([p for p in pages if "/devterm/launch/" in p])
        self.assertEqual(len(pages), len(set(pages)))


if __name__ == "__main__":
    unittest.main()
