// The device-terminal page: per-open user and relay picks that rewrite the
// slot's open link, the default-user and default-relay forms, relay latency
// probes, and the slot-remark dialog. The body refreshes every 10 s unless
// veltaDevtermEditing() says the person is in the middle of something.
(function () {
  'use strict';
  var container = document.getElementById('devterm-body');
  if (!container) return;

  function $all(sel, root) { return Array.prototype.slice.call((root || document).querySelectorAll(sel)); }
  function rowOf(node) { return node.closest ? node.closest('tr[id^="dt-row-"]') : null; }
  function openLink(row, slot) { return row ? row.querySelector('a.dt-open[data-slot="' + slot + '"]') : null; }

  // ---- Picks: kept per device, slot and kind while the page lives -------
  var picks = new Map(); // "device|slot|user" -> value
  var used = new Set();  // "device|slot" whose switched relay was opened
  function key(row, slot, kind) { return row.getAttribute('data-id') + '|' + slot + '|' + kind; }

  function rewrite(row, slot, param, value) {
    var a = openLink(row, slot);
    if (!a) return;
    var u = new URL(a.getAttribute('href'), location.origin);
    if (value) u.searchParams.set(param, value); else u.searchParams.delete(param);
    a.setAttribute('href', u.pathname + u.search);
  }
  function kindOf(select) {
    if (select.classList.contains('dt-user-pick')) return 'user';
    if (select.classList.contains('dt-relay-pick')) return 'relay';
    return '';
  }
  function offered(select, value) {
    return Array.prototype.some.call(select.options, function (o) { return o.value === value && !o.disabled; });
  }
  function applyPicks(root) {
    $all('select.dt-user-pick, select.dt-relay-pick', root).forEach(function (sel) {
      var row = rowOf(sel);
      if (!row) return;
      var slot = sel.getAttribute('data-slot');
      var kind = kindOf(sel);
      var k = key(row, slot, kind);
      if (!picks.has(k)) return;
      var v = picks.get(k);
      if (!offered(sel, v)) { picks.delete(k); return; }
      sel.value = v;
      if (kind === 'relay' && sel.hidden && v) sel.hidden = false;
      rewrite(row, slot, kind, v);
    });
  }
  document.addEventListener('change', function (e) {
    var sel = e.target;
    if (!(sel instanceof HTMLSelectElement)) return;
    var kind = kindOf(sel);
    var row = rowOf(sel);
    if (!kind || !row) return;
    var slot = sel.getAttribute('data-slot');
    if (sel.value) picks.set(key(row, slot, kind), sel.value); else picks.delete(key(row, slot, kind));
    used.delete(row.getAttribute('data-id') + '|' + slot);
    rewrite(row, slot, kind, sel.value);
  });

  // ---- Buttons: the relay switch, the pens and the forms' cancel --------
  document.addEventListener('click', function (e) {
    var t = e.target instanceof Element ? e.target : null;
    if (!t || !container.contains(t)) return;
    var open = t.closest('a.dt-open');
    if (open) {
      var r = rowOf(open);
      if (r) used.add(r.getAttribute('data-id') + '|' + open.getAttribute('data-slot'));
      return;
    }
    var sw = t.closest('.dt-relay-switch');
    if (sw) {
      var pick = sw.parentElement.querySelector('select.dt-relay-pick');
      if (pick) { pick.hidden = false; pick.focus(); }
      return;
    }
    var pen = t.closest('.dt-relay-edit, .dt-user-edit');
    if (pen) {
      var box = pen.parentElement.querySelector('.dt-relay-form, .dt-user-form');
      if (box) {
        box.hidden = false;
        var f = box.querySelector('select, input[type=text]');
        if (f) f.focus();
      }
      return;
    }
    var cancel = t.closest('.dt-form-cancel');
    if (cancel) {
      var holder = cancel.closest('.dt-relay-form, .dt-user-form');
      var form = cancel.closest('form');
      if (form) form.reset();
      if (holder) holder.hidden = true;
    }
  });

  // ---- The refresh gate ------------------------------------------------
  function unsaved(form) {
    return $all('input[type=text], select', form).some(function (f) {
      if (f instanceof HTMLSelectElement) {
        return Array.prototype.some.call(f.options, function (o) { return o.selected !== o.defaultSelected; });
      }
      return f.value !== f.defaultValue;
    });
  }
  window.veltaDevtermEditing = function () {
    var a = document.activeElement;
    if (a && a !== container && container.contains(a) && /^(INPUT|SELECT|TEXTAREA)$/.test(a.tagName)) return true;
    var forms = $all('.dt-relay-form:not([hidden]) form, .dt-user-form:not([hidden]) form', container);
    if (forms.some(unsaved)) return true;
    return $all('.dt-relay select.dt-relay-pick', container).some(function (sel) {
      var cell = sel.closest('.dt-relay');
      if (!cell || cell.getAttribute('data-shape') === 'empty' || sel.hidden || !sel.value) return false;
      if (!cell.querySelector('.dt-relay-switch')) return false;
      var row = rowOf(sel);
      return !(row && used.has(row.getAttribute('data-id') + '|' + sel.getAttribute('data-slot')));
    });
  };

  // ---- Relay latency: three probes of 3 s each, the median, cached 60 s --
  var pingPath = container.getAttribute('data-ping') || '/dt/ping';
  var cache = new Map(); // origin -> {at, ms (null: unreachable), pending}
  var TTL = 60000;

  function probeOnce(origin) {
    var ctl = new AbortController();
    var timer = setTimeout(function () { ctl.abort(); }, 3000);
    var t0 = performance.now();
    return fetch(origin + pingPath, { mode: 'cors', credentials: 'omit', cache: 'no-store', signal: ctl.signal })
      .then(function (r) {
        if (!r.ok) throw new Error('status ' + r.status);
        return r.json();
      })
      .then(function (j) {
        if (!j || typeof j !== 'object' || !('relay' in j)) throw new Error('not a relay');
        return performance.now() - t0;
      })
      .finally(function () { clearTimeout(timer); });
  }
  function measure(origin) {
    var c = cache.get(origin);
    if (c && (c.pending || performance.now() - c.at < TTL)) return c.pending || Promise.resolve(c.ms);
    var times = [];
    var run = [0, 1, 2].reduce(function (p) {
      return p.then(function () {
        return probeOnce(origin).then(function (ms) { times.push(ms); }, function () {});
      });
    }, Promise.resolve());
    var entry = { at: 0, ms: null, pending: null };
    entry.pending = run.then(function () {
      times.sort(function (a, b) { return a - b; });
      entry.ms = times.length ? Math.round(times[Math.floor((times.length - 1) / 2)]) : null;
      entry.at = performance.now();
      entry.pending = null;
      return entry.ms;
    });
    cache.set(origin, entry);
    return entry.pending;
  }
  function latencyText(ms) { return ms == null ? ' · 不通' : ' · ' + ms + ' ms'; }
  function showLatency(root) {
    $all('.dt-lat[data-entry]', root).forEach(function (span) {
      var origin = span.getAttribute('data-entry');
      measure(origin).then(function (ms) {
        if (!span.isConnected) return;
        span.textContent = latencyText(ms);
        span.classList.toggle('dead', ms == null);
        // A running session whose relay does not answer: offer the switch.
        var cell = span.closest('.dt-relay');
        if (ms == null && cell && cell.getAttribute('data-shape') === 'in_use') {
          var pick = cell.querySelector('select.dt-relay-pick[hidden]');
          if (pick) pick.hidden = false;
        }
      });
    });
    $all('select.dt-relay-pick option[data-entry]', root).forEach(function (opt) {
      if (!opt.hasAttribute('data-label')) opt.setAttribute('data-label', opt.textContent);
      measure(opt.getAttribute('data-entry')).then(function (ms) {
        if (opt.isConnected) opt.textContent = opt.getAttribute('data-label') + latencyText(ms);
      });
    });
  }

  htmx.onLoad(function (root) {
    if (!(root instanceof Element) || !(container.contains(root) || root.contains(container))) return;
    applyPicks(root);
    showLatency(root);
  });
  applyPicks(container);
  showLatency(container);

  // ---- The remark dialog -----------------------------------------------
  var dlg = document.getElementById('dt-remark-dialog');
  if (!dlg) return;
  var form = document.getElementById('dt-remark-form');
  var input = document.getElementById('dt-remark-input');
  var label = document.getElementById('dt-remark-label');
  var err = document.getElementById('dt-remark-err');
  var save = document.getElementById('dt-remark-save');
  var held = false;
  function setErr(msg) { err.textContent = msg || ''; err.hidden = !msg; }
  function hold() { if (!held) { held = true; window.v2.busy(+1); } }
  function release() { if (held) { held = false; window.v2.busy(-1); } }

  document.addEventListener('click', function (e) {
    var t = e.target instanceof Element ? e.target.closest('.dt-remark-edit') : null;
    if (!t) return;
    e.preventDefault();
    dlg.setAttribute('data-id', t.getAttribute('data-id') || '');
    dlg.setAttribute('data-slot', t.getAttribute('data-slot') || '');
    label.textContent = t.getAttribute('data-label') || '';
    input.value = t.getAttribute('data-remark') || '';
    setErr('');
    if (!dlg.open) dlg.showModal();
    hold();
    input.select();
  });
  dlg.addEventListener('close', release);
  $all('[data-dlg-cancel]', dlg).forEach(function (b) {
    b.addEventListener('click', function () { dlg.close(); });
  });

  form.addEventListener('submit', function (e) {
    e.preventDefault();
    if (save.disabled) return;
    var id = dlg.getAttribute('data-id') || '';
    var row = document.getElementById('dt-row-' + id);
    if (!row) { setErr('这台设备已不在列表里,请关掉弹窗刷新页面'); return; }
    save.disabled = true;
    fetch('/ui/admin/devterm/remark', {
      method: 'POST',
      credentials: 'same-origin',
      headers: { 'X-CSRF-Token': window.v2.csrf, 'HX-Request': 'true' },
      body: new URLSearchParams({ d: id, slot: dlg.getAttribute('data-slot') || '', remark: input.value }),
    }).then(function (r) {
      if (window.v2.followLogin(r)) return;
      return r.text().then(function (text) {
        if (!r.ok) { setErr(text.trim() || ('保存失败(' + r.status + ')')); return; }
        var now = document.getElementById('dt-row-' + id);
        if (now) {
          now.outerHTML = text;
          var fresh = document.getElementById('dt-row-' + id);
          if (fresh) {
            htmx.process(fresh);
            if (window.v2.initFold) window.v2.initFold(fresh.closest('section') || document.body);
            applyPicks(fresh);
            showLatency(fresh);
          }
        }
        dlg.close();
        window.v2.toast('终端备注已保存');
      });
    }, function () {
      setErr('网络错误,请重试');
    }).finally(function () { save.disabled = false; });
  });
})();
