// The operations page: asking devices for a fresh state readback and
// swapping their rows in, the "刷新" and "状态刷新" buttons, the busy count
// that holds the table's own re-fetches back while that work runs, the
// selection kept across table swaps, the batch card's dispatch with its
// outcome texts and the effect verification over the devices it reached,
// and the upgrade stop.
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
  document.addEventListener('click', function (e) {
    var t = e.target instanceof Element ? e.target : null;
    if (!t || !t.closest('#ops-clear')) return;
    rowBoxes().forEach(function (c) { c.checked = false; });
    syncSelectAll();
  });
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

  // ---- The batch card -----------------------------------------------------
  function summary(text) {
    var s = $('#ops-summary');
    if (s) s.textContent = text;
  }
  function showDetails(lines) {
    var list = $('#ops-details');
    var toggle = $('#ops-details-toggle');
    if (!list || !toggle) return;
    list.textContent = '';
    lines.forEach(function (l) {
      var li = document.createElement('li');
      li.textContent = l;
      list.appendChild(li);
    });
    toggle.textContent = '详情(' + lines.length + ')';
    toggle.hidden = lines.length === 0;
    if (lines.length === 0) {
      list.hidden = true;
      toggle.setAttribute('aria-expanded', 'false');
    }
  }
  document.addEventListener('click', function (e) {
    var t = e.target instanceof Element ? e.target : null;
    var toggle = t && t.closest('#ops-details-toggle');
    var list = $('#ops-details');
    if (!toggle || !list) return;
    list.hidden = !list.hidden;
    toggle.setAttribute('aria-expanded', String(!list.hidden));
  });

  function tickedRows() {
    return enabledBoxes().filter(function (c) { return c.checked; }).map(function (c) { return c.closest('tr'); })
      .filter(function (tr) { return !!tr; });
  }
  function displayName(tr) {
    var cell = $('td.cell-name', tr);
    var v = cell && cell.getAttribute('data-value');
    return v || (cell && cell.textContent.trim()) || tr.getAttribute('data-device-id');
  }
  function nameOf(id) {
    var row = rowOf(id);
    return row ? displayName(row) : id;
  }

  // The status cell, detail text and count of each result of a dispatch.
  var SKIPPED = {
    skipped_offline: ['离线已跳过', '离线已跳过'],
    skipped_unsupported: ['agent 版本不支持·跳过', 'agent 版本不支持,跳过'],
    skipped_disabled: ['动作已禁用', '该动作已暂时禁用'],
    skipped_paused: ['升级已暂停', '升级已暂停,请先解锁'],
    skipped_busy: ['任务执行中', '有升级任务执行中'],
    skipped_already_current: ['已在目标版本·跳过', '已在目标版本,跳过'],
    skipped_below_floor: ['低于地板·跳过', '低于地板 v1.93.0,跳过'],
    skipped_version_unavailable: ['版本不可用·跳过', '版本不可用/残缺,跳过'],
    skipped_enforce_precheck: ['enforce 预检拦截·跳过', 'enforce 预检拦截,跳过'],
    skipped_retired: ['开关已退役·未下发', '该开关自 agent v2.31.0 起已退役(恒开),未下发'],
  };
  function outcomeView(result, action) {
    if (result === 'enqueued') {
      return { count: 'queued', cell: action === 'trigger_upgrade' ? '已加入队列' : '已推送', dots: true, detail: '' };
    }
    if (Object.prototype.hasOwnProperty.call(SKIPPED, result)) {
      return { count: 'skipped', cell: SKIPPED[result][0], dots: false, detail: SKIPPED[result][1] };
    }
    return { count: 'failed', cell: '入队失败', dots: false, detail: '入队失败' };
  }

  // The shell's styled confirmation, else the browser's own.
  function confirmThen(opts, run) {
    if (window.v2 && window.v2.confirm) {
      window.v2.confirm(opts, run);
      return;
    }
    var text = [opts.body].concat((opts.lines || []).map(function (l) { return l.text; })).join('\n');
    if (window.confirm(text)) run();
  }
  function generalConfirm(n) {
    return { title: '危险动作', body: '危险动作:确认对所选 ' + n + ' 台执行?', ok: '执行', danger: true };
  }

  // Posts the action for the rows and writes their outcomes, then verifies
  // the effect on the devices it reached.
  async function dispatch(url, action, params, rows, dangerous) {
    busy(+1);
    try {
      var form = new URLSearchParams();
      form.append('action', action);
      Object.keys(params).forEach(function (k) { form.append(k, params[k]); });
      rows.forEach(function (tr) { form.append('deviceIds', tr.getAttribute('data-device-id')); });
      if (dangerous) form.append('confirm', 'yes');
      form.append('csrf_token', token());
      var r, text;
      try {
        r = await fetch(url, {
          method: 'POST',
          credentials: 'same-origin',
          headers: { 'HX-Request': 'true', 'X-CSRF-Token': token() },
          body: form,
        });
        text = await r.text();
      } catch (err) {
        summary('网络错误');
        return;
      }
      if (window.v2.followLogin(r)) return;
      if (!r.ok) {
        summary('下发失败:' + r.status);
        return;
      }
      var outcomes = [];
      try {
        var answer = JSON.parse(text);
        if (answer && Array.isArray(answer.outcomes)) outcomes = answer.outcomes;
      } catch (err) {
        outcomes = [];
      }
      showDetails([]);
      var queued = [];
      var lines = [];
      var notSent = 0;
      outcomes.forEach(function (o) {
        var v = outcomeView(o.Result, action);
        showStatus(o.DeviceID, v.cell, v.dots);
        if (v.count === 'queued') {
          queued.push({ id: o.DeviceID, name: nameOf(o.DeviceID) });
        } else {
          notSent++;
          lines.push(nameOf(o.DeviceID) + ': ' + v.detail);
        }
      });
      var write = function (effective) {
        summary(action === 'trigger_upgrade' ? '已加入队列 ' + queued.length + ' · 跳过/失败 ' + notSent
          : '已下发 ' + queued.length + ' · 生效 ' + effective + ' · 失败/跳过 ' + notSent);
      };
      write(0);
      await verify(queued, action, params, {
        summary: function (effective) { write(effective); },
        details: function (missed) { showDetails(lines.concat(missed)); },
      });
    } finally {
      busy(-1);
    }
  }

  // A setting row's toggle and its "应用到所选".
  document.addEventListener('click', function (e) {
    var t = e.target instanceof Element ? e.target : null;
    var seg = t && t.closest('.ops-setting .seg-btn');
    if (!seg) return;
    var row = seg.closest('[data-setting]');
    var holder = $('input[data-holder]', row);
    if (holder) holder.value = seg.getAttribute('data-value');
    $all('.seg-btn', row).forEach(function (b) {
      b.classList.toggle('on', b === seg);
      b.setAttribute('aria-pressed', String(b === seg));
    });
  });
  function applySetting(row) {
    var rows = tickedRows();
    if (rows.length === 0) {
      summary('请先勾选设备');
      return;
    }
    var holder = $('input[data-holder]', row);
    var value = holder ? holder.value : '';
    var flag = row.getAttribute('data-flag');
    var url = '/ui/operations/control';
    var params = {};
    if (flag) {
      var kept = rows.filter(function (tr) { return tr.getAttribute('data-longlived') === '1'; });
      if (kept.length === 0) {
        summary('选中的设备都无法在此设置登录长期有效(跨账户)');
        return;
      }
      if (kept.length < rows.length) {
        summary('已跳过 ' + (rows.length - kept.length) + ' 台无法设置登录长期有效的设备(跨账户),对其余 ' +
          kept.length + ' 台执行');
      }
      rows = kept;
      url = '/ui/operations/flag';
      params.flag = flag;
    }
    params[holder ? holder.name : 'on'] = value;
    var action = row.getAttribute('data-action');
    var dangerous = row.getAttribute('data-danger-value') === value;
    var run = function () { dispatch(url, action, params, rows, dangerous); };
    if (dangerous) confirmThen(generalConfirm(rows.length), run); else run();
  }
  document.addEventListener('click', function (e) {
    var t = e.target instanceof Element ? e.target : null;
    var apply = t && t.closest('.ops-setting [data-apply]');
    if (apply) applySetting(apply.closest('[data-setting]'));
  });

  // The action choice: a button over its hidden radio; the upgrade shows
  // the version picker.
  function versionPicker() { return $('#ops-version-select'); }
  document.addEventListener('click', function (e) {
    var t = e.target instanceof Element ? e.target : null;
    var btn = t && t.closest('button.ops-act');
    if (!btn || btn.disabled) return;
    var act = btn.getAttribute('data-act');
    $all('button.ops-act').forEach(function (b) { b.classList.toggle('on', b === btn); });
    $all('input[name="action_choice"]').forEach(function (r) { r.checked = r.value === act; });
    var picker = versionPicker();
    if (!picker) return;
    picker.hidden = act !== 'trigger_upgrade';
    if (picker.hidden) {
      var sel = $('select', picker);
      if (sel) sel.selectedIndex = 0;
    }
  });

  // The script's version order: "v" stripped, three numbers on both sides.
  function versionNewer(a, b) {
    var parse = function (v) {
      var parts = String(v || '').replace(/^v/, '').split('.');
      if (parts.length !== 3 || !parts.every(function (p) { return /^\d+$/.test(p); })) return null;
      return parts.map(Number);
    };
    var x = parse(a), y = parse(b);
    if (!x || !y) return false;
    for (var i = 0; i < 3; i++) {
      if (x[i] !== y[i]) return x[i] > y[i];
    }
    return false;
  }
  function upgradeConfirm(rows, version) {
    var lines = [];
    if (rows.some(function (tr) { return versionNewer(tr.getAttribute('data-version'), version); })) {
      lines.push({ text: '' }, { text: '降级会抹除新版本引入的持久设置,升回后不恢复。', warn: true });
    }
    if (!versionNewer('v1.93.0', version) && versionNewer('v1.95.0', version)) {
      lines.push({ text: '目标 ∈ [v1.93.0, v1.95.0):quality-reroute enforce 将不可用且可能残显。', warn: true });
    }
    return { title: '危险动作', body: '将对 ' + rows.length + ' 台设备推到 ' + version, ok: '执行', danger: true,
      lines: lines };
  }
  document.addEventListener('click', function (e) {
    var t = e.target instanceof Element ? e.target : null;
    if (!t || !t.closest('#ops-run')) return;
    var rows = tickedRows();
    if (rows.length === 0) {
      summary('请先勾选设备');
      return;
    }
    var chosen = $('input[name="action_choice"]:checked');
    if (!chosen) {
      summary('请选择一个动作');
      return;
    }
    var action = chosen.value;
    var params = {};
    var ask = null;
    if (action === 'trigger_upgrade') {
      var sel = $('#ops-version-select select');
      var version = sel ? sel.value : '';
      if (version) {
        params.target_version = version;
        ask = upgradeConfirm(rows, version);
      } else {
        ask = generalConfirm(rows.length);
      }
    } else if (action === 'vpn_down') {
      ask = generalConfirm(rows.length);
    }
    var run = function () { dispatch('/ui/operations/control', action, params, rows, ask !== null); };
    if (ask) confirmThen(ask, run); else run();
  });

  // A submit button that asks first (the unlock).
  document.addEventListener('click', function (e) {
    var t = e.target instanceof Element ? e.target : null;
    var btn = t && t.closest('#ops-form button[data-confirm]');
    if (btn && !window.confirm(btn.getAttribute('data-confirm'))) e.preventDefault();
  });

  // ---- Upgrade stop -------------------------------------------------------
  function stopSummary(j) {
    var unpaused = j.unpaused ? ',已解除暂停' : '';
    if (Number(j.queued) === 0 && Number(j.inflight) === 0) {
      return '当前没有在途升级' + unpaused + '。现在可以重新选择设备升级。';
    }
    var s = '已停止升级:取消排队 ' + j.queued + ' 台、停止等待在途 ' + j.inflight + ' 台' + unpaused + '。';
    if (Number(j.picked) > 0) s += '其中 ' + j.picked + ' 台已取件,升级可能仍会完成;这几台 10 分钟内再选会被判跳过。';
    return s + '现在可以重新选择设备升级。';
  }
  async function stopUpgrades() {
    busy(+1);
    var ok = false;
    try {
      var r, text;
      try {
        r = await fetch('/ui/operations/upgrade-stop', {
          method: 'POST',
          credentials: 'same-origin',
          headers: { 'HX-Request': 'true', 'X-CSRF-Token': token() },
          body: new URLSearchParams({ csrf_token: token() }),
        });
        text = await r.text();
      } catch (err) {
        summary('停止失败:网络错误');
        return;
      }
      if (window.v2.followLogin(r)) return;
      if (!r.ok) {
        summary('停止失败:' + r.status);
        return;
      }
      var j;
      try {
        j = JSON.parse(text);
      } catch (err) {
        j = null;
      }
      if (!j || typeof j !== 'object') {
        summary('停止失败:回执无法解析');
        return;
      }
      showDetails([]);
      summary(stopSummary(j));
      $all('button.ops-act[data-act="trigger_upgrade"], input[name="action_choice"][value="trigger_upgrade"]')
        .forEach(function (c) {
          c.disabled = false;
          c.removeAttribute('title');
        });
      var line = $('#ops-upgrade-unavailable');
      if (line) line.hidden = true;
      ok = true;
    } finally {
      busy(-1);
    }
    if (ok) htmx.trigger(body, 'upgradeStopped');
  }
  document.addEventListener('click', function (e) {
    var t = e.target instanceof Element ? e.target : null;
    if (!t || !t.closest('button.ops-stop')) return;
    var counts = $('#ops-upgrade-counts');
    var queued = counts ? counts.getAttribute('data-queued') : '?';
    var inflight = counts ? counts.getAttribute('data-inflight') : '?';
    confirmThen({
      title: '停止升级',
      body: '将取消排队 ' + queued + ' 台、停止等待在途 ' + inflight + ' 台;已取件的设备可能仍会完成升级。' +
        '停止后可立即重新选择设备升级。',
      ok: '停止升级',
      danger: true,
    }, stopUpgrades);
  });

  window.opsPage = { busy: busy, refreshRow: refreshRow, refreshAll: refreshAll, effectTarget: effectTarget, verify: verify,
    outcomeView: outcomeView, stopSummary: stopSummary, versionNewer: versionNewer };

  // The first look leaves no command status behind.
  if ($('#ops-table')) refreshAll(false);
})();
