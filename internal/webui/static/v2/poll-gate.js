// The polling gate: loaded in the head right after htmx, before any poll
// starts. While the user scrolls, timed poll ticks are dropped (the poll's
// schedule goes on and the next tick tries again), so a table refresh never
// swaps rows under a moving finger. User actions and event-driven refreshes
// always pass, and a fault in here lets the request through.
(function () {
  'use strict';
  var HOLD_MS = 450;
  var lastScroll = -Infinity; // performance.now() of the last scroll activity

  function record() {
    lastScroll = performance.now();
  }
  var opts = { capture: true, passive: true };
  ['scroll', 'touchstart', 'touchmove', 'wheel'].forEach(function (name) {
    window.addEventListener(name, record, opts);
  });

  // A timed tick: no triggering event and an hx-trigger of the issuing
  // element that says "every".
  function isPollTick(detail) {
    var rc = detail.requestConfig;
    if (rc && rc.triggeringEvent) return false;
    var elt = detail.elt;
    var trig = elt && elt.getAttribute && (elt.getAttribute('hx-trigger') || elt.getAttribute('data-hx-trigger'));
    return !!trig && /\bevery\b/.test(trig);
  }

  document.addEventListener('htmx:beforeRequest', function (e) {
    try {
      if (!isPollTick(e.detail)) return;
      var since = performance.now() - lastScroll;
      // A negative difference counts as scrolling long past.
      if (since >= 0 && since < HOLD_MS) e.preventDefault();
    } catch (err) {
      // Let the request through.
    }
  }, true);
})();
