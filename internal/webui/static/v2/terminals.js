// The terminals page: after a terminal is entered from a device row (the
// link opens a new tab), that row alone is fetched again, so the slot the
// new session took shows up without reloading the page. The page itself is
// never polled: a whole-body refresh would close open cards, lose preset
// text being typed and race the row forms.
(function () {
  'use strict';
  if (!document.getElementById('terminals-body')) return;

  var DELAY_MS = 2500;
  var MAX_TRIES = 4;
  // device id -> {kills: kill forms when remembered, tries, inflight}
  var watched = new Map();

  function rowOf(id) { return document.getElementById('term-row-' + id); }
  function kills(row) { return row.querySelectorAll('form.term-kill-form').length; }

  // A row is being edited while one of its requests is in flight, while
  // focus is on one of its fields, or while its preset differs from the
  // saved one.
  function edited(row) {
    if (row.classList.contains('htmx-request') || row.querySelector('.htmx-request')) return true;
    var f = document.activeElement;
    if (f && row.contains(f) && /^(INPUT|TEXTAREA|SELECT)$/.test(f.tagName)) return true;
    var preset = row.querySelector('textarea[name="preset"]');
    return !!preset && preset.value !== (preset.getAttribute('data-saved') || '');
  }

  function refresh(id, st) {
    var row = rowOf(id);
    if (!row) { watched.delete(id); return; }
    if (st.inflight || edited(row)) return;
    st.inflight = true;
    htmx.ajax('GET', '/ui/admin/terminals/row?device_id=' + encodeURIComponent(id),
      { source: row, target: row, swap: 'outerHTML' }).then(function () {
      st.inflight = false;
      st.tries++;
      var now = rowOf(id);
      if (!now || kills(now) > st.kills || st.tries >= MAX_TRIES) watched.delete(id);
    }, function () {
      st.inflight = false;  // no answer: the next occasion tries again
    });
  }

  function refreshAll() { watched.forEach(function (st, id) { refresh(id, st); }); }

  function entered(e) {
    if (e.button !== 0 && e.button !== 1) return;
    var t = e.target;
    if (!(t instanceof Element)) return;
    var a = t.closest('a[target="_blank"]');
    var row = a && a.closest('tr[id^="term-row-"]');
    if (!row) return;
    var id = row.getAttribute('data-id') || row.id.slice('term-row-'.length);
    watched.set(id, { kills: kills(row), tries: 0, inflight: false });
    setTimeout(function () { if (document.visibilityState === 'visible') refreshAll(); }, DELAY_MS);
  }
  document.addEventListener('click', entered, true);
  document.addEventListener('auxclick', entered, true);
  document.addEventListener('visibilitychange', function () {
    if (document.visibilityState === 'visible') refreshAll();
  });
  window.addEventListener('focus', refreshAll);
})();

// The slot-note dialog: any edit button of the page (a row's slot or the
// all-web-terminals block) opens it for its device and slot. While it is
// open the page's busy gate is held; a saved note closes it.
(function () {
  'use strict';
  var dlg = document.getElementById('slot-note-dialog');
  if (!dlg) return;
  var form = document.getElementById('slot-note-form');
  var input = document.getElementById('slot-note-input');
  var label = document.getElementById('slot-note-host');
  var err = document.getElementById('slot-note-err');
  var submit = document.getElementById('slot-note-submit');
  var held = false;

  function clearErr() { err.replaceChildren(); err.hidden = true; }
  function hold() { if (!held) { held = true; window.v2.busy(+1); } }
  function release() { if (held) { held = false; window.v2.busy(-1); } }

  document.addEventListener('click', function (e) {
    var t = e.target instanceof Element ? e.target.closest('.slot-note-edit') : null;
    if (!t) return;
    e.preventDefault();
    dlg.setAttribute('data-id', t.getAttribute('data-id') || '');
    dlg.setAttribute('data-slot', t.getAttribute('data-slot') || '');
    label.textContent = t.getAttribute('data-label') || '';
    clearErr();
    input.value = t.getAttribute('data-note') || '';
    if (!dlg.open) dlg.showModal();
    hold();
    input.select();
  });
  dlg.addEventListener('close', release);

  form.addEventListener('submit', function (e) {
    e.preventDefault();
    if (submit.disabled) return;
    submit.disabled = true;
    var done = function () { submit.disabled = false; };
    htmx.ajax('POST', '/ui/admin/terminals/slot-note', {
      source: submit, target: err, swap: 'innerHTML',
      values: { device_id: dlg.getAttribute('data-id') || '', slot: dlg.getAttribute('data-slot') || '', note: input.value },
      headers: { 'X-CSRF-Token': window.v2.csrf },
    }).then(done, done);
  });

  document.body.addEventListener('slotNoteChanged', function () {
    if (dlg.open) dlg.close();
    release();
    window.v2.toast('终端备注已保存');
  });
})();

// The theme editor's sample: painted from the form's colour inputs, font
// size and family as they change, and again whenever a swap brings a
// group (or the page) in.
(function () {
  'use strict';
  if (!document.getElementById('terminals-body')) return;
  function value(form, name) {
    var i = form.querySelector('[name="' + name + '"]');
    return i ? i.value : '';
  }
  function paint(form) {
    var p = form.querySelector('.term-preview');
    if (!p) return;
    p.style.background = value(form, 'color_background');
    p.style.color = value(form, 'color_foreground');
    var size = parseInt(value(form, 'font_size'), 10);
    p.style.fontSize = size > 0 ? size + 'px' : '';
    p.style.fontFamily = value(form, 'font_family');
    var cur = p.querySelector('.term-preview-cursor');
    if (cur) cur.style.background = value(form, 'color_cursor');
    var sel = p.querySelector('.term-preview-sel');
    if (sel) sel.style.background = value(form, 'color_selectionBackground');
  }
  function paintAll(root) {
    var forms = root.querySelectorAll ? root.querySelectorAll('form.term-theme-form') : [];
    Array.prototype.forEach.call(forms, paint);
    if (root.matches && root.matches('form.term-theme-form')) paint(root);
  }
  document.addEventListener('input', function (e) {
    var f = e.target instanceof Element ? e.target.closest('form.term-theme-form') : null;
    if (f) paint(f);
  });
  document.addEventListener('change', function (e) {
    var f = e.target instanceof Element ? e.target.closest('form.term-theme-form') : null;
    if (f) paint(f);
  });
  htmx.onLoad(paintAll);
  paintAll(document);
})();
