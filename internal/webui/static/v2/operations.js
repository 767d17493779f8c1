// The operations page: asking devices for a fresh state readback and
// swapping their rows in, the "刷新" and "状态刷新" buttons, the busy count
// that holds the table's own re-fetches back while that work runs, the
// selection kept across table swaps, and the effect verification a batch
// dispatch runs over the devices it reached (window.opsPage.verify).
(function () {
  'use strict';

  var body = document.body;
  function $(sel, root) { return (root || document).querySelector(sel); }
  function $all(sel, root) { return Array.prototype.slice.call((root || document).querySelectorAll(sel)); }
  function sleep(ms) { return new Promise(function (resolve) { setTimeout(resolve, ms); }); }
  function token() {
    var f = $('#ops-form input[name="csrf_token"]');
    return (f && f.value) || body.getAttribute('data-csrf') || '';
  }

  // ---- Busy count, mirrored into the shell's busy flag --------------------
  var busyCount = 0;
  function busy(delta) {
    var before = busyCount;
    busyCount = Math.max(0, busyCount + (delta > 0 ? 1 : -1));
    if (before === 0 && busyCount > 0) window.v2.busy(+1);
    if (before > 0 && busyCount === 0) window.v2.busy(-1);
  }
  // The wrapper's and the poll's table fetches wait for the page's own work;
  // the account picker's fetch does not.
  document.addEventListener('htmx:beforeRequest', function (e) {
    var elt = e.detail && e.detail.elt;
    if (busyCount > 0 && elt && (elt.id === 'ops-wrap' || (elt.classList && elt.classList.contains('ops-poll')))) {
      e.preventDefault();
    }
  });

  // ---- Selection ----------------------------------------------------------
  function rowBoxes() { return $all('#ops-table input.ops-tick'); }
  function enabledBoxes() { return rowBoxes().filter(function (c) { return !c.disabled; }); }
  function syncSelectAll() {
    var boxes = enabledBoxes();
    var all = boxes.length > 0 && boxes.every(function (c) { return c.checked; });
    $all('input.ops-tick-all').forEach(function (c) { c.checked = all; });
    var hint = $('#ops-hint');
    if (hint) {
      var n = boxes.filter(function (c) { return c.checked; }).length;
      hint.textContent = n === 0 ? '勾选设备以启用' : '作用于勾选的 ' + n + ' 台';
    }
  }
  document.addEventListener('change', function (e) {
    var t = e.target;
    if (!(t instanceof HTMLInputElement)) return;
    if (t.classList.contains('ops-tick-all')) {
      enabledBoxes().forEach(function (c) { c.checked = t.checked; });
      syncSelectAll();
    } else if (t.classList.contains('ops-tick')) {
      syncSelectAll();
    }
  });
  var remembered = null;
  document.addEventListener('htmx:beforeSwap', function (e) {
    var target = e.detail && e.detail.target;
    if (!target || target.id !== 'ops-table') return;
    remembered = rowBoxes().filter(function (c) { return c.checked; }).map(function (c) { return c.value; });
  });
  document.addEventListener('htmx:afterSwap', function () {
    if (remembered === null) return;
    var ids = remembered;
    remembered = null;
    enabledBoxes().forEach(function (c) { if (ids.indexOf(c.value) >= 0) c.checked = true; });
    syncSelectAll();
  });

  // ---- One row's refresh --------------------------------------------------
  function rowOf(id) { return document.getElementById('opsrow-' + id); }
  function statusOf(id) { return document.getElementById('opsstatus-' + id); }
  function showStatus(id, text, dots) {
    var cell = statusOf(id);
    if (!cell) return;
    cell.textContent = text;
    if (dots) {
      var d = document.createElement('span');
      d.className = 'dots';
      d.setAttribute('aria-hidden', 'true');
      cell.appendChild(d);
    }
  }
  function replaceRow(id, html) {
    var old = rowOf(id);
    if (!old) return;
    var tpl = document.createElement('template');
    tpl.innerHTML = '<table><tbody>' + html + '</tbody></table>';
    var row = tpl.content.querySelector('tr');
    if (!row) return;
    var was = $('input.ops-tick', old);
    var ticked = !!was && was.checked;
    old.replaceWith(row);
    var box = $('input.ops-tick', row);
    if (box && ticked && !box.disabled) box.checked = true;
    htmx.process(row);
    var table = row.closest('table');
    if (table) window.v2.initFold(table);
    syncSelectAll();
  }
  // Asks the device for a readback, then reads its row until it is
  // resolved (10 tries 1.5 s apart); true when the row was replaced.
  async function refreshRow(id, record) {
    var path = '/ui/operations/state/' + encodeURIComponent(id);
    try {
      var sent = await fetch(path, {
        method: 'POST',
        credentials: 'same-origin',
        headers: { 'X-CSRF-Token': token() },
        body: new URLSearchParams(record ? { record: '1' } : {}),
      });
      await sent.text();
    } catch (err) {
      return false;
    }
    for (var i = 0; i < 10; i++) {
      await sleep(1500);
      var r, html;
      try {
        r = await fetch(path, { credentials: 'same-origin', headers: { 'HX-Request': 'true' } });
        // An answer that breaks off mid-body fails this refresh like no answer.
        html = await r.text();
      } catch (err) {
        return false;
      }
      if (!r.ok) {
        window.v2.followLogin(r);
        return false;
      }
      if (html.indexOf('data-resolved="true"') >= 0) {
        replaceRow(id, html);
        return true;
      }
    }
    return false;
  }

  document.addEventListener('click', async function (e) {
    var t = e.target instanceof Element ? e.target : null;
    var btn = t && t.closest('button.ops-refresh');
    if (!btn || btn.disabled) return;
    var row = btn.closest('tr');
    var id = row && row.getAttribute('data-device-id');
    if (!id) return;
    btn.disabled = true;
    btn.classList.add('is-busy');
    busy(+1);
    showStatus(id, '刷新中', true);
    var ok = false;
    try {
      ok = await refreshRow(id, true);
    } finally {
      if (!ok) showStatus(id, '刷新超时', false);
      busy(-1);
      btn.disabled = false;
      btn.classList.remove('is-busy');
    }
  });

  // ---- Every refreshable row ----------------------------------------------
  function progress(text) {
    var p = $('#ops-progress');
    if (p) p.textContent = text;
  }
  async function refreshAll(record) {
    busy(+1);
    try {
      var ids = $all('#ops-table tr.ops-row').filter(function (tr) {
        return !!$('button.ops-refresh', tr);
      }).map(function (tr) { return tr.getAttribute('data-device-id'); });
      if (ids.length === 0) {
        progress('无可刷新设备');
        return;
      }
      var missed = 0;
      for (var i = 0; i < ids.length; i++) {
        progress('状态更新中…(' + i + '/' + ids.length + ')');
        showStatus(ids[i], '刷新中', true);
        if (!(await refreshRow(ids[i], record))) {
          missed++;
          showStatus(ids[i], '未响应', false);
        }
      }
      var at = new Date().toLocaleTimeString();
      progress(missed === 0 ? '更新完成(更新于 ' + at + ')' : '更新完成,' + missed + ' 台未响应(更新于 ' + at + ')');
    } finally {
      busy(-1);
    }
  }
  document.addEventListener('click', function (e) {
    var t = e.target instanceof Element ? e.target : null;
    if (t && t.closest('#ops-refresh-all')) refreshAll(true);
  });

  // ---- Effect verification after a batch ----------------------------------
  var EFFECT_CELLS = {
    set_multi_relay: 'cell-multirelay',
    set_relay_self_heal: 'cell-selfheal',
    set_link_stability: 'cell-linkstability',
    set_relay_only: 'cell-relayonly',
  };
  // The cell and value that show the action took effect; null for an
  // action with nothing to compare.
  function effectTarget(action, params) {
    params = params || {};
    if (EFFECT_CELLS[action]) return { cell: EFFECT_CELLS[action], want: params.on === 'true' ? '○' : '✕' };
    if (action === 'set_quality_reroute') return { cell: 'cell-quality', want: params.mode || '' };
    if (action === 'vpn_up') return { cell: 'cell-up', want: '○' };
    if (action === 'vpn_down') return { cell: 'cell-up', want: '✕' };
    if (action === 'set_longlived') {
      var on = params.flag_on !== undefined ? params.flag_on === 'on' : params.on === 'true';
      return { cell: 'cell-longlived', want: on ? '○' : '✕' };
    }
    return null;
  }
  function cellValue(id, cls) {
    var row = rowOf(id);
    var cell = row && $('td.' + cls, row);
    if (!cell) return null;
    var v = cell.getAttribute('data-value');
    return (v !== null ? v : cell.textContent).trim();
  }
  // devices: [{id, name}] in order. hooks.summary(effective, done) after
  // each device; hooks.details(lines) once at the end.
  async function verify(devices, action, params, hooks) {
    hooks = hooks || {};
    var target = effectTarget(action, params);
    var effective = 0;
    var lines = [];
    busy(+1);
    try {
      for (var i = 0; i < devices.length; i++) {
        var d = devices[i];
        for (var tries = 1; tries <= 6; tries++) {
          await refreshRow(d.id, false);
          if (!target) break;
          if (cellValue(d.id, target.cell) === target.want) {
            showStatus(d.id, '已生效 ○', false);
            effective++;
            break;
          }
          if (tries === 6) {
            showStatus(d.id, '已下发·未生效 ✕', false);
            lines.push(d.name + ': 已下发·未生效');
            break;
          }
          await sleep(5000);
        }
        if (hooks.summary) hooks.summary(effective, i + 1);
      }
      if (hooks.details) hooks.details(lines);
    } finally {
      busy(-1);
    }
    return { effective: effective, missed: lines };
  }

  window.opsPage = { busy: busy, refreshRow: refreshRow, refreshAll: refreshAll, effectTarget: effectTarget, verify: verify };

  // The first look leaves no command status behind.
  if ($('#ops-table')) refreshAll(false);
})();
