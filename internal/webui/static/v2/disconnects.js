// The disconnect diagnosis page: the diagnostics row named by ?focus= is
// scrolled into view once and keeps its mark across refreshes, and the
// episodes block does not refresh itself while the keyboard focus is in
// its filter form (an open drop-down would be torn away).
(function () {
  'use strict';
  var focus = new URLSearchParams(window.location.search).get('focus');

  function mark(scroll) {
    if (!focus) return;
    var row = document.getElementById('diag-' + focus);
    if (!row) return;
    row.classList.add('row-focus');
    if (scroll) row.scrollIntoView({ block: 'center' });
  }

  mark(true);
  document.addEventListener('htmx:afterSettle', function () { mark(false); });

  document.addEventListener('htmx:beforeRequest', function (e) {
    var elt = e.detail && e.detail.elt;
    if (!elt || elt.id !== 'disc') return;
    var form = elt.querySelector('form.disc-filter');
    if (form && form.contains(document.activeElement)) e.preventDefault();
  });
})();
