// The topology page: the two tabs (kept across every swap of the body or
// the matrix), the crosshair over the matrix, the pair-policy popover in
// the shell's overlay host (busy while open; one policy request at a
// time) and the link table's source and target filters.
(function () {
  'use strict';

  var body = document.body;
  var pane = 'matrix';
  var NAMES = { '': 'Auto', 'relay-only': '强制中继', 'direct-only': '仅直连', 'blocked': '封锁' };
  var OPTIONS = [
    { value: '', label: 'Auto(默认)' },
    { value: 'relay-only', label: '强制中继' },
    { value: 'direct-only', label: '仅直连' },
    { value: 'blocked', label: '封锁' },
  ];
  var POLICY_PATH = '/ui/admin/pair-policy';

  function $(sel, root) { return (root || document).querySelector(sel); }
  function $all(sel, root) { return Array.prototype.slice.call((root || document).querySelectorAll(sel)); }
  function el(tag, cls, text) {
    var e = document.createElement(tag);
    if (cls) e.className = cls;
    if (text != null) e.textContent = text;
    return e;
  }

  // ---- Tabs --------------------------------------------------------------
  function applyTabs() {
    $all('.topo-pane').forEach(function (p) { p.hidden = p.getAttribute('data-pane') !== pane; });
    $all('[data-topo-tab]').forEach(function (t) {
      var on = t.getAttribute('data-topo-tab') === pane;
      t.classList.toggle('active', on);
      t.setAttribute('aria-selected', on ? 'true' : 'false');
    });
  }

  // ---- Link filters ---------------------------------------------------------
  function applyFilters() {
    $all('.topo-group').forEach(function (g) {
      var src = $('.topo-f-src', g), dst = $('.topo-f-dst', g);
      var s = src ? src.value : '', d = dst ? dst.value : '';
      $all('.topo-links tbody tr[data-src]', g).forEach(function (r) {
        r.hidden = !((!s || r.getAttribute('data-src') === s) && (!d || r.getAttribute('data-dst') === d));
      });
    });
  }

  // The refresh button follows the body's own refresh address (the account
  // picker changes it).
  function syncRefresh() {
    var b = $('#topology-body'), btn = $('#topo-refresh');
    if (!b || !btn) return;
    var url = b.getAttribute('data-refresh-url');
    if (url && btn.getAttribute('hx-get') !== url) {
      btn.setAttribute('hx-get', url);
      htmx.process(btn);
    }
  }

  // ---- Crosshair --------------------------------------------------------------
  var lit = [];
  function clearCross() {
    lit.forEach(function (e) { e.classList.remove('xh'); });
    lit = [];
  }
  function cross(td) {
    clearCross();
    var table = td.closest('table');
    var r = td.getAttribute('data-row'), c = td.getAttribute('data-col');
    lit = $all('[data-row="' + r + '"],[data-col="' + c + '"]', table);
    lit.forEach(function (e) { e.classList.add('xh'); });
  }

  // ---- Policy popover -----------------------------------------------------------
  var pop = null; // {cell, root, mask, picker}
  var inFlight = false;

  function headName(table, attr, idx) {
    var h = $('th[' + attr + '="' + idx + '"] .nm', table);
    return h ? h.textContent : '';
  }

  function closePop() {
    if (!pop) return;
    pop.root.remove();
    pop.mask.remove();
    pop = null;
    v2.busy(-1);
  }

  function commit(policy, region) {
    if (inFlight) {
      v2.toast('上一条链路策略还在提交,请稍候', 'warn');
      return;
    }
    var cell = pop.cell;
    var picker = $('#topo-account');
    closePop();
    htmx.ajax('PUT', POLICY_PATH, {
      source: body,
      target: '#topology-matrix',
      select: '#topology-matrix',
      swap: 'outerHTML',
      values: {
        device_a: cell.getAttribute('data-a'),
        device_b: cell.getAttribute('data-b'),
        policy: policy || 'auto',
        relay_region: policy === 'relay-only' ? (region || '') : '',
        account: picker ? picker.value : '',
      },
    });
  }

  function openPop(td) {
    closePop();
    var table = td.closest('table');
    var current = td.getAttribute('data-policy') || '';
    var mask = el('div', 'topo-pop-mask');
    var root = el('div', 'topo-pop');
    root.setAttribute('role', 'dialog');
    var pair = headName(table, 'data-row', td.getAttribute('data-row')) + ' → ' +
      headName(table, 'data-col', td.getAttribute('data-col'));
    root.setAttribute('aria-label', pair);
    root.appendChild(el('div', 'topo-pop-head', pair));
    var picker = null;
    var tpl = document.getElementById('topo-region-opts');
    OPTIONS.forEach(function (o) {
      var b = el('button', 'topo-pop-opt', (o.value === current ? '✓ ' : '') + o.label);
      b.type = 'button';
      b.setAttribute('data-policy', o.value);
      root.appendChild(b);
    });
    if (tpl) {
      var wrap = el('label', 'topo-pop-region');
      wrap.appendChild(el('span', '', '中继区域'));
      picker = document.createElement('select');
      picker.appendChild(tpl.content.cloneNode(true));
      picker.value = td.getAttribute('data-region') || '';
      wrap.appendChild(picker);
      wrap.hidden = current !== 'relay-only';
      root.appendChild(wrap);
    }
    var host = document.getElementById('overlay-host') || body;
    host.appendChild(mask);
    host.appendChild(root);
    pop = { cell: td, root: root, mask: mask, picker: picker };
    v2.busy(+1);

    // Under the cell, above it when it would leave the window.
    var rc = td.getBoundingClientRect();
    var h = root.offsetHeight, w = root.offsetWidth;
    var top = rc.bottom + 4;
    if (top + h > window.innerHeight) top = Math.max(4, rc.top - h - 4);
    var left = Math.min(rc.left, window.innerWidth - w - 4);
    root.style.top = top + 'px';
    root.style.left = Math.max(4, left) + 'px';

    mask.addEventListener('click', closePop);
    root.addEventListener('click', function (e) {
      var b = e.target.closest('.topo-pop-opt');
      if (!b) return;
      var p = b.getAttribute('data-policy');
      if (p === 'relay-only' && picker && picker.parentNode.hidden) {
        picker.parentNode.hidden = false;
        return;
      }
      commit(p, picker ? picker.value : '');
    });
    if (picker) picker.addEventListener('change', function () { commit('relay-only', picker.value); });
  }

  // ---- Wiring ----------------------------------------------------------------------
  document.addEventListener('click', function (e) {
    var t = e.target;
    if (!(t instanceof Element)) return;
    var tab = t.closest('[data-topo-tab]');
    if (tab) {
      pane = tab.getAttribute('data-topo-tab');
      applyTabs();
      return;
    }
    var td = t.closest('#topology-matrix td.pick');
    if (!td) return;
    if (pop && pop.cell === td) { closePop(); return; }
    openPop(td);
  });
  document.addEventListener('keydown', function (e) { if (e.key === 'Escape') closePop(); });
  document.addEventListener('mouseover', function (e) {
    var td = e.target instanceof Element ? e.target.closest('#topology-matrix td.c') : null;
    if (td) cross(td);
  });
  document.addEventListener('mouseout', function (e) {
    var table = e.target instanceof Element ? e.target.closest('#topology-matrix') : null;
    if (table && !(e.relatedTarget instanceof Element && table.contains(e.relatedTarget))) clearCross();
  });
  document.addEventListener('change', function (e) {
    if (e.target instanceof Element && e.target.matches('.topo-f-src, .topo-f-dst')) applyFilters();
  });

  body.addEventListener('htmx:beforeRequest', function (e) {
    if (e.detail.elt === body) inFlight = true;
  });
  body.addEventListener('htmx:afterRequest', function (e) {
    if (e.detail.elt !== body) return;
    inFlight = false;
    var path = e.detail.pathInfo && e.detail.pathInfo.requestPath || '';
    var xhr = e.detail.xhr;
    if (path.split('?')[0] !== POLICY_PATH || !e.detail.successful || !xhr) return;
    var sent = e.detail.requestConfig && e.detail.requestConfig.parameters || {};
    var p = sent.policy === 'auto' ? '' : sent.policy || '';
    v2.toast('链路策略已更新:' + (NAMES[p] || p));
  });
  body.addEventListener('htmx:beforeSwap', function (e) {
    var t = e.detail.target;
    if (t && (t.id === 'topology-body' || t.id === 'topology-matrix')) { closePop(); clearCross(); }
  });
  body.addEventListener('htmx:afterSettle', function () {
    applyTabs();
    applyFilters();
    syncRefresh();
  });

  applyTabs();
  applyFilters();
})();
