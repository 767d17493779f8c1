// The console's shared client script, loaded at the end of every page's
// body before any page script. The pages do their data flow with htmx
// attributes; this script does what htmx cannot: overlays that outlive a
// fragment swap, the styled confirmation, the bulk runner with its
// re-authentication, toasts, error reporting and a few layout aids. Page
// scripts use the `v2` surface instead of keeping their own copies, so a
// tab has one busy gate and one toast.
(function () {
  'use strict';

  var NET_ERROR = '网络错误:请求没有送达,请检查网络后重试';
  var body = document.body;

  function $(sel, root) { return (root || document).querySelector(sel); }
  function $all(sel, root) { return Array.prototype.slice.call((root || document).querySelectorAll(sel)); }
  // root itself when it matches, then its descendants.
  function within(root, sel) {
    var out = root.matches && root.matches(sel) ? [root] : [];
    return root.querySelectorAll ? out.concat($all(sel, root)) : out;
  }
  function on(name, fn) { body.addEventListener(name, fn); }
  function el(tag, cls, text) {
    var e = document.createElement(tag);
    if (cls) e.className = cls;
    if (text != null) e.textContent = text;
    return e;
  }
  function csrf() { return body.getAttribute('data-csrf') || ''; }
  function fire(name, detail) { htmx.trigger(body, name, detail || {}); }

  // ---- Busy gate -------------------------------------------------------
  // Overlays and running jobs hold one count each; polls whose trigger
  // tests v2Busy skip their tick while it is set.
  var busyCount = 0;
  window.v2Busy = false;
  function busy(delta) {
    busyCount = Math.max(0, busyCount + (delta > 0 ? 1 : -1));
    window.v2Busy = busyCount > 0;
  }

  // ---- Toasts ----------------------------------------------------------
  // One toast at a time; a new one replaces the text and restarts the
  // timer. Silenced once the tab is leaving for the login page, unless the
  // browser shows the page again from its back-forward cache.
  var leaving = false;
  var toastTimer = 0;
  window.addEventListener('pageshow', function (e) { if (e.persisted) leaving = false; });

  function toastEl() {
    var t = $('#toast');
    if (!t) {
      t = el('div', 'toast');
      t.id = 'toast';
      t.setAttribute('role', 'status');
      t.setAttribute('aria-live', 'polite');
      body.appendChild(t);
    }
    return t;
  }
  function hideToast() {
    var t = toastEl();
    clearTimeout(toastTimer);
    t.classList.remove('show');
    t.hidden = true;
  }
  function toast(msg, kind) {
    if (leaving || msg == null || msg === '') return;
    var t = toastEl();
    var k = kind === 'warn' || kind === 'danger' ? kind : '';
    t.textContent = String(msg);
    if (k) t.setAttribute('data-kind', k); else t.removeAttribute('data-kind');
    t.hidden = false;
    t.classList.add('show');
    clearTimeout(toastTimer);
    toastTimer = setTimeout(hideToast, k ? 5000 : 2400);
  }
  toastEl().hidden = !toastEl().classList.contains('show');

  // A fetch caller's answer that says the session ended: follow the login
  // redirect as htmx does, and report true.
  function followLogin(resp) {
    var to = resp && resp.status === 401 && resp.headers && resp.headers.get('HX-Redirect');
    if (!to) return false;
    leaving = true;
    hideToast();
    location.href = to;
    return true;
  }

  // ---- Confirmation dialog ---------------------------------------------
  var cf = null; // {dlg, onOK, reauth}

  function errSlot(dlg) {
    var s = $('[data-dlg-err]', dlg);
    if (!s) {
      s = el('p', 'err');
      s.setAttribute('data-dlg-err', '');
      s.hidden = true;
      var actions = $('.dlg-actions', dlg);
      if (actions) dlg.insertBefore(s, actions); else dlg.appendChild(s);
    }
    return s;
  }
  function setErr(dlg, msg) {
    var s = errSlot(dlg);
    s.textContent = msg || '';
    s.hidden = !msg;
  }
  function confirmDialog() {
    var d = $('#confirm-dialog');
    if (d) return d;
    d = el('dialog', 'dlg');
    d.id = 'confirm-dialog';
    d.innerHTML = '<h2 class="dlg-title"></h2><div class="dlg-body"></div><div class="dlg-actions">' +
      '<button type="button" data-dlg-cancel>取消</button><button type="button" class="primary" data-dlg-ok>确认</button></div>';
    body.appendChild(d);
    return d;
  }
  // An open dialog holds one busy count until it closes, whether by a
  // button or by the browser (Esc). The close event comes a task later, so
  // a dialog reopened meanwhile keeps its count.
  var modals = new Set();
  function release(dlg) { if (modals.delete(dlg)) busy(-1); }
  function openModal(dlg) {
    if (!dlg.open) dlg.showModal();
    if (!modals.has(dlg)) { modals.add(dlg); busy(+1); }
  }
  function closeModal(dlg) {
    if (dlg.open) dlg.close();
    release(dlg);
    if (cf && cf.dlg === dlg) cf = null;
  }
  document.addEventListener('close', function (e) {
    var dlg = e.target;
    if (!(dlg instanceof HTMLDialogElement) || dlg.open) return;
    release(dlg);
    if (cf && cf.dlg === dlg) cf = null;
  }, true);

  // opts: {title, body, ok, danger, lines: [{text, danger, warn}], reauth}.
  // onOK runs after the dialog closed; with reauth the password is checked
  // first and the dialog stays open while it is wrong.
  function showConfirm(opts, onOK) {
    var dlg = confirmDialog();
    closeModal(dlg);
    $('.dlg-title', dlg).textContent = opts.title || '确认操作';
    var b = $('.dlg-body', dlg);
    b.textContent = '';
    b.appendChild(el('p', 'cf-q', opts.body || ''));
    (opts.lines || []).forEach(function (l) {
      b.appendChild(el('p', 'cf-line' + (l.danger ? ' danger' : l.warn ? ' warn' : ''), l.text || '\u00a0'));
    });
    if (opts.reauth) {
      var box = el('div', 'dlg-reauth');
      box.appendChild(el('p', 'hint', '批量操作要先输入当前账号的密码确认,之后 10 分钟内不再询问。'));
      var pw = el('input', 'reauth-pw');
      pw.type = 'password';
      pw.autocomplete = 'current-password';
      pw.setAttribute('aria-label', '当前账号的密码');
      box.appendChild(pw);
      b.appendChild(box);
    }
    var ok = $('[data-dlg-ok]', dlg);
    ok.textContent = opts.ok || '确认';
    ok.disabled = false;
    ok.classList.toggle('danger', !!opts.danger);
    setErr(dlg, opts.error || '');
    cf = { dlg: dlg, onOK: onOK, reauth: !!opts.reauth };
    openModal(dlg);
    var focus = opts.reauth ? $('.reauth-pw', dlg) : ok;
    if (focus) focus.focus();
  }

  function confirmOK() {
    var c = cf;
    if (!c) return;
    if (!c.reauth) {
      closeModal(c.dlg);
      c.onOK();
      return;
    }
    var pw = $('.reauth-pw', c.dlg);
    var password = pw ? pw.value : '';
    if (pw) pw.value = '';
    if (!password) { setErr(c.dlg, '请输入密码'); return; }
    var ok = $('[data-dlg-ok]', c.dlg);
    ok.disabled = true;
    reauth(password).then(function (err) {
      ok.disabled = false;
      if (cf !== c) return;
      if (err) { setErr(c.dlg, err); return; }
      closeModal(c.dlg);
      c.onOK();
    });
  }

  document.addEventListener('click', function (e) {
    var t = e.target;
    if (!(t instanceof Element)) return;
    var dlg = t.closest('dialog');
    if (dlg && t.closest('[data-dlg-cancel]')) { closeModal(dlg); return; }
    if (dlg && dlg.id === 'confirm-dialog' && t.closest('[data-dlg-ok]')) confirmOK();
  });
  document.addEventListener('keydown', function (e) {
    if (e.key === 'Enter' && e.target instanceof Element && e.target.classList.contains('reauth-pw')) {
      e.preventDefault();
      confirmOK();
    }
  });

  // htmx requests whose element carries a question are held until OK.
  on('htmx:confirm', function (e) {
    var q = e.detail.question;
    if (!q) return;
    e.preventDefault();
    var elt = e.detail.elt;
    var attr = function (n) {
      if (elt.hasAttribute(n)) return elt.getAttribute(n);
      var holder = elt.closest('[' + n + ']');
      return holder ? holder.getAttribute(n) : null;
    };
    showConfirm({
      title: attr('data-cf-title') || '确认操作',
      body: q,
      ok: attr('data-cf-ok') || '确认',
      danger: attr('data-cf-danger') != null,
    }, function () { e.detail.issueRequest(true); });
  });

  // ---- Bulk re-authentication --------------------------------------------
  // The page's belief about the re-authentication window: an end time in
  // milliseconds, first from the seconds the page was rendered with.
  var reauthUntil = 0;
  (function () {
    var holder = $('[data-reauth-expires-in]');
    var s = holder ? Number(holder.getAttribute('data-reauth-expires-in')) : 0;
    if (s > 0) reauthUntil = Date.now() + s * 1000;
  })();
  function reauthLive() { return Date.now() < reauthUntil; }

  // Resolves to an error text, or to '' once the window is open.
  function reauth(password) {
    var form = new URLSearchParams();
    form.set('password', password);
    return fetch('/ui/reauth', {
      method: 'POST',
      credentials: 'same-origin',
      headers: { 'X-CSRF-Token': csrf(), 'Content-Type': 'application/x-www-form-urlencoded' },
      body: form,
    }).then(function (resp) {
      if (followLogin(resp)) return new Promise(function () {});
      if (resp.ok) {
        var s = Number(resp.headers.get('X-Reauth-Expires-In')) || 0;
        reauthUntil = Date.now() + s * 1000;
        return '';
      }
      return resp.text().then(function (t) {
        return (t || '').trim() || '请求失败 (HTTP ' + resp.status + ')';
      });
    }, function () { return NET_ERROR; });
  }

  // ---- Devices page state: selection, row menu, drawer -------------------
  var sel = new Set();
  var menuOpen = false;
  var drawerId = '';

  function closeMenu() {
    var pop = $('#rowmenu-pop'), mask = $('#rowmenu-mask');
    if (!menuOpen) return;
    menuOpen = false;
    if (pop) { pop.hidden = true; pop.textContent = ''; }
    if (mask) mask.hidden = true;
    busy(-1);
  }
  function closeDrawer() {
    var d = $('#device-drawer');
    if (!drawerId) return;
    drawerId = '';
    if (d) { d.hidden = true; d.classList.remove('open'); d.removeAttribute('data-device-id'); }
    busy(-1);
  }

  // ---- Bulk runner ---------------------------------------------------------
  var KINDS = {
    kick: {
      url: function (id) { return '/ui/admin/devices/' + encodeURIComponent(id) + '/kick'; },
      takes: function (r) { return !r.hasAttribute('data-self') && !r.hasAttribute('data-shared'); },
      none: '选中的设备都是本机或共享进来的,不能踢下线',
      skipped: function (n) { return '已跳过 ' + n + ' 台本机或共享进来的设备'; },
      question: function (n) { return '踢下线选中的 ' + n + ' 台设备?它们需重新登录。'; },
      title: '批量踢下线', ok: '踢下线', danger: false,
      done: function (n) { return '已对 ' + n + ' 台设备踢下线'; },
    },
    delete: {
      url: function (id) { return '/ui/devices/' + encodeURIComponent(id) + '/delete'; },
      takes: function (r) { return r.hasAttribute('data-may-delete'); },
      none: '选中的设备都不能删除(本机、共享进来的或没有删除权限)',
      skipped: function (n) { return '已跳过 ' + n + ' 台本机、共享进来的或没有删除权限的设备'; },
      question: function (n) { return '删除选中的 ' + n + ' 台设备?可恢复。'; },
      title: '批量删除', ok: '删除', danger: true,
      done: function (n) { return '已删除 ' + n + ' 台'; },
    },
  };

  function rowsOf(id) {
    return $all('[data-dev-id]').filter(function (r) { return r.getAttribute('data-dev-id') === id; });
  }
  // The ticked devices that are shown and all of whose rows take part.
  function bulkTargets(kind, ids) {
    var k = KINDS[kind];
    return ids.filter(function (id) {
      var rows = rowsOf(id);
      return sel.has(id) && rows.length > 0 && rows.every(k.takes);
    });
  }
  function sameList(a, b) {
    return a.length === b.length && a.every(function (x, i) { return x === b[i]; });
  }
  // The selection projected onto the page: ticks, row marks, the
  // select-all box and the bulk bar (open, and holding a busy count, while
  // anything is ticked).
  var bulkbarOpen = false;
  function setTicks() {
    var ticks = $all('input.dev-tick');
    ticks.forEach(function (box) { box.checked = sel.has(box.value); });
    $all('[data-dev-id]').forEach(function (r) { r.classList.toggle('ticked', sel.has(r.getAttribute('data-dev-id'))); });
    var all = $('input.dev-tick-all');
    if (all) all.checked = ticks.length > 0 && ticks.every(function (b) { return b.checked; });
    var count = $('[data-bulk-count]');
    if (count) count.textContent = String(sel.size);
    var bar = $('#bulkbar');
    var open = sel.size > 0 && !!bar && bar.hasChildNodes();
    if (bar) bar.hidden = !open;
    if (open !== bulkbarOpen) { bulkbarOpen = open; busy(open ? +1 : -1); }
  }
  function bulkButton(kind) { return $('[data-bulk="' + kind + '"]'); }

  function bulk(kind) {
    var k = KINDS[kind];
    if (!k) return;
    var ticked = Array.from(sel);
    var targets = bulkTargets(kind, ticked);
    if (!targets.length) { toast(k.none, 'danger'); return; }
    if (targets.length < ticked.length) toast(k.skipped(ticked.length - targets.length), 'danger');
    var run = { kind: kind, done: [], fails: [] };
    askBulk(run, targets, null);
  }

  function askBulk(run, targets, stopText) {
    var k = KINDS[run.kind];
    var online = targets.filter(function (id) {
      return rowsOf(id).some(function (r) { return r.hasAttribute('data-online'); });
    });
    var lines = [];
    if (online.length) {
      var names = online.map(function (id) { return rowsOf(id)[0].getAttribute('data-name') || id; });
      lines.push({ text: '' }, { text: '其中 ' + online.length + ' 台在线,确认后会立即断开:' + names.join('、'), warn: true });
    }
    showConfirm({
      title: k.title, body: k.question(targets.length), ok: k.ok, danger: k.danger, lines: lines,
      reauth: stopText != null || !reauthLive(), error: stopText || '',
    }, function () {
      var again = bulkTargets(run.kind, targets);
      if (!sameList(again, targets)) { toast('勾选已变化,请重新确认', 'warn'); return; }
      sendBulk(run, targets);
    });
  }

  function sendBulk(run, targets) {
    var k = KINDS[run.kind];
    var btn = bulkButton(run.kind);
    var label = btn ? btn.textContent : '';
    busy(+1);
    var i = 0;
    function finish() {
      busy(-1);
      if (btn) { btn.textContent = label; btn.disabled = false; }
    }
    function next() {
      if (i >= targets.length) { finish(); endBulk(run); return; }
      var id = targets[i];
      if (btn) { btn.textContent = k.ok + ' ' + (i + 1) + '/' + targets.length + '…'; btn.disabled = true; }
      fetch(k.url(id), {
        method: 'POST',
        credentials: 'same-origin',
        headers: { 'X-CSRF-Token': csrf(), 'X-Bulk-Op': '1' },
      }).then(function (resp) {
        if (followLogin(resp)) { finish(); return; }
        if (resp.status === 403 && resp.headers.get('X-Reauth-Required')) {
          return resp.text().then(function (t) { finish(); stopBulk(run, targets.slice(i), t); });
        }
        if (resp.ok) {
          run.done.push(id);
          sel.delete(id);
          i++;
          return next();
        }
        return resp.text().then(function (t) {
          run.fails.push((t || '').trim() || 'HTTP ' + resp.status);
          sel.delete(id);
          i++;
          return next();
        });
      }, function () {
        run.fails.push('网络错误');
        sel.delete(id);
        i++;
        next();
      });
    }
    next();
  }

  // The server wants the password again: the refused device and those not
  // yet sent stay ticked, and OK resumes with them.
  function stopBulk(run, rest, text) {
    reauthUntil = 0;
    setTicks();
    if (run.done.length) fire('devicesChanged');
    var msg = (text || '').trim() || '批量操作需要先确认密码';
    if (run.done.length) msg += ';已完成 ' + run.done.length + ' 台';
    if (run.fails.length) msg += ';' + run.fails.length + ' 台失败:' + run.fails[0];
    askBulk(run, rest, msg);
  }

  function endBulk(run) {
    var k = KINDS[run.kind];
    sel.clear();
    setTicks();
    if (drawerId && run.done.indexOf(drawerId) >= 0) closeDrawer();
    fire('devicesChanged');
    if (run.fails.length) {
      toast(run.done.length + ' 台成功,' + run.fails.length + ' 台失败:' + run.fails[0], 'danger');
    } else {
      toast(k.done(run.done.length));
    }
  }

  document.addEventListener('change', function (e) {
    var t = e.target;
    if (!(t instanceof HTMLInputElement) || !t.classList.contains('dev-tick')) return;
    if (t.checked) sel.add(t.value); else sel.delete(t.value);
    setTicks();
  });
  document.addEventListener('click', function (e) {
    var t = e.target instanceof Element ? e.target.closest('[data-bulk]') : null;
    if (t) bulk(t.getAttribute('data-bulk'));
  });

  // ---- Devices page: refreshes, chips, selection, row menu, drawer, twins ------
  // The controls form is never replaced; it issues every table refresh
  // (htmx queues them on the scroll container: a newer one replaces a
  // waiting one, the poll only enters an empty queue).
  var controls = $('#dev-controls');
  function refreshList() { if (controls) htmx.trigger(controls, 'refresh-list'); }
  var searchTimer = 0;
  document.addEventListener('input', function (e) {
    var t = e.target;
    if (!controls || !(t instanceof HTMLInputElement) || t.form !== controls || t.name !== 'q') return;
    clearTimeout(searchTimer);
    searchTimer = setTimeout(refreshList, 300);
  });
  document.addEventListener('change', function (e) {
    var t = e.target;
    if (controls && t instanceof HTMLSelectElement && t.form === controls && t.name === 'account') refreshList();
    if (t instanceof HTMLInputElement && t.classList.contains('dev-tick-all')) {
      $all('input.dev-tick').forEach(function (b) { if (t.checked) sel.add(b.value); else sel.delete(b.value); });
      setTicks();
    }
  });
  if (controls) {
    controls.addEventListener('submit', function () { clearTimeout(searchTimer); });
  }

  // Ids no longer shown leave the selection after every swap.
  function projectSelection() {
    if (!$('#dev-list')) return;
    var shown = new Set($all('[data-dev-id]').map(function (r) { return r.getAttribute('data-dev-id'); }));
    Array.from(sel).forEach(function (id) { if (!shown.has(id)) sel.delete(id); });
    setTicks();
  }
  on('htmx:afterSettle', projectSelection);

  // The bulk bar's body arrives inert with the page.
  (function () {
    var tpl = $('#bulkbar-body'), bar = $('#bulkbar');
    if (tpl && bar && !bar.hasChildNodes()) bar.appendChild(tpl.content.cloneNode(true));
  })();

  // Requests of a closed menu finish inside a hidden holder, so their
  // issuer stays in the document until the answer is handled.
  function holder() {
    var h = $('#req-holder');
    if (!h) {
      h = el('div', 'req-holder');
      h.id = 'req-holder';
      h.hidden = true;
      ($('#overlay-host') || body).appendChild(h);
    }
    return h;
  }
  function openMenu(btn) {
    // A card has no copy of its own: the row of the same device holds it.
    var row = btn.closest('[data-dev-id]');
    var id = row ? row.getAttribute('data-dev-id') : '';
    var tpl = row && ($('template.dev-menu-tpl', row) ||
      $('tr[data-dev-id="' + CSS.escape(id) + '"] template.dev-menu-tpl'));
    var pop = $('#rowmenu-pop'), mask = $('#rowmenu-mask');
    if (!tpl || !pop) return;
    closeMenu();
    pop.textContent = '';
    pop.appendChild(tpl.content.cloneNode(true));
    pop.setAttribute('data-device-id', id);
    pop.hidden = false;
    if (mask) mask.hidden = false;
    menuOpen = true;
    busy(+1);
    htmx.process(pop);
    syncTwins(pop);
    var r = btn.getBoundingClientRect();
    var w = pop.offsetWidth, h = pop.offsetHeight;
    var top = r.bottom + 4;
    if (top + h > window.innerHeight - 8 && r.top - h - 4 > 8) top = r.top - h - 4;
    pop.style.top = Math.max(8, top) + 'px';
    pop.style.left = Math.max(8, Math.min(r.right - w, window.innerWidth - w - 8)) + 'px';
  }
  on('htmx:beforeRequest', function (e) {
    if (e.defaultPrevented || !menuOpen) return;
    var pop = $('#rowmenu-pop');
    if (!pop || !pop.contains(e.detail.elt)) return;
    var keep = el('div');
    while (pop.firstChild) keep.appendChild(pop.firstChild);
    holder().appendChild(keep);
    e.detail.xhr.addEventListener('loadend', function () { setTimeout(function () { keep.remove(); }, 0); });
    closeMenu();
  });

  function openDrawer(id) {
    var d = $('#device-drawer');
    if (!d) return;
    if (!drawerId) busy(+1);
    drawerId = id;
    d.setAttribute('data-device-id', id);
    d.hidden = false;
    d.classList.add('open');
    htmx.ajax('GET', '/ui/v2/devices/' + encodeURIComponent(id) + '/panel', { source: d, target: d, swap: 'innerHTML' });
  }
  var ROW_CONTROLS = 'button, a, input, label, select, textarea, form, template';
  document.addEventListener('click', function (e) {
    var t = e.target instanceof Element ? e.target : null;
    if (!t) return;
    var more = t.closest('[data-rowmenu]');
    if (more) { e.preventDefault(); openMenu(more); return; }
    if (t.closest('#rowmenu-mask')) { closeMenu(); return; }
    if (t.closest('[data-drawer-close]')) { closeDrawer(); return; }
    if (t.closest('[data-bulk-clear]')) { sel.clear(); setTicks(); return; }
    var chip = t.closest('.chip[data-filter]');
    if (chip && controls) {
      controls.elements.filter.value = chip.getAttribute('data-filter');
      refreshList();
      return;
    }
    var lay = t.closest('[data-dev-layout]');
    if (lay) { setLayout(lay.getAttribute('data-dev-layout'), true); return; }
    var row = t.closest('#dev-list [data-dev-id]');
    if (row && !t.closest(ROW_CONTROLS)) openDrawer(row.getAttribute('data-dev-id'));
  });

  // Twin actions (the same request from the row menu and the drawer, or a
  // row's and its card's upgrade button): while one is in flight the others
  // are disabled.
  var inflight = new Map();
  function twinKey(elt) {
    if (!(elt instanceof Element)) return '';
    var verb = elt.hasAttribute('hx-post') ? 'post' : elt.hasAttribute('hx-delete') ? 'delete' : '';
    if (!verb) return '';
    var vals = {};
    try { vals = JSON.parse(elt.getAttribute('hx-vals') || '{}'); } catch (err) { vals = {}; }
    delete vals.layout;
    return verb + ' ' + elt.getAttribute('hx-' + verb) + ' ' + JSON.stringify(vals);
  }
  function syncTwins(root) {
    within(root instanceof Element ? root : body, 'button[hx-post], button[hx-delete]').forEach(function (b) {
      var held = inflight.has(twinKey(b));
      if (held && !b.hasAttribute('data-twin-title')) {
        b.setAttribute('data-twin-title', b.getAttribute('title') || '');
        b.disabled = true;
        b.title = '处理中…';
      } else if (!held && b.hasAttribute('data-twin-title')) {
        var title = b.getAttribute('data-twin-title');
        b.removeAttribute('data-twin-title');
        b.disabled = false;
        if (title) b.title = title; else b.removeAttribute('title');
      }
    });
  }
  on('htmx:beforeRequest', function (e) {
    if (e.defaultPrevented) return;
    var k = twinKey(e.detail.elt);
    if (!k) return;
    inflight.set(k, (inflight.get(k) || 0) + 1);
    e.detail.xhr.addEventListener('loadend', function () {
      var n = (inflight.get(k) || 1) - 1;
      if (n > 0) inflight.set(k, n); else inflight.delete(k);
      syncTwins();
    });
    syncTwins();
  });
  htmx.onLoad(function (root) { if (inflight.size) syncTwins(root); });

  // The narrow-screen layout: card (default), compact or grouped.
  function setLayout(name, keep) {
    var list = $('#dev-list');
    if (!list) return;
    if (['card', 'compact', 'grouped'].indexOf(name) < 0) name = 'card';
    list.setAttribute('data-layout', name);
    $all('[data-dev-layout]').forEach(function (b) { b.classList.toggle('on', b.getAttribute('data-dev-layout') === name); });
    if (keep) { try { localStorage.setItem('v2DevLayout', name); } catch (err) { /* private mode */ } }
  }
  (function () {
    var v = '';
    try { v = localStorage.getItem('v2DevLayout') || ''; } catch (err) { v = ''; }
    setLayout(v, false);
  })();

  // ---- Events from the server ------------------------------------------------
  on('v2Notice', function (e) {
    var d = e.detail || {};
    var kind = d.kind == null || d.kind === '' ? 'warn' : d.kind;
    toast(d.msg != null ? d.msg : d.value, kind === 'ok' ? '' : kind);
  });
  on('devicesChanged', function (e) {
    if (!drawerId) return;
    // The issuer (also when the event was dispatched again on the body).
    var src = (e.detail && e.detail.elt) || e.target;
    if (src instanceof Element && src.getAttribute('data-removes') === drawerId) { closeDrawer(); return; }
    var d = $('#device-drawer');
    htmx.ajax('GET', '/ui/v2/devices/' + encodeURIComponent(drawerId) + '/panel',
      { source: d, target: d, swap: 'innerHTML', event: e });
  });
  on('vipChanged', function () {
    var d = $('#ip-dialog');
    if (d) closeModal(d);
    toast('IP 已更新,下次 sync 生效');
  });
  on('noteChanged', function () {
    var d = $('#note-dialog');
    if (d) closeModal(d);
    toast('备注已保存');
  });

  // ---- Events of a detached issuer ----------------------------------------------
  // When the element that issued a request is no longer in the document by
  // the time its answer is handled, the events htmx fires on it would
  // reach no listener. They are dispatched again on the body with the same
  // detail, each followed by its kebab-case twin as htmx does; cancelling
  // either cancels the issuer's.
  var OUTCOME = ['htmx:beforeOnLoad', 'htmx:afterRequest', 'htmx:afterOnLoad', 'htmx:responseError',
    'htmx:sendError', 'htmx:sendAbort', 'htmx:timeout'];
  function kebab(name) { return name.replace(/([a-z0-9])([A-Z])/g, '$1-$2').toLowerCase(); }
  function redispatch(e) {
    var ok = body.dispatchEvent(new CustomEvent(e.type, { bubbles: true, cancelable: true, detail: e.detail }));
    var twin = kebab(e.type);
    if (ok && twin !== e.type) ok = body.dispatchEvent(new CustomEvent(twin, { bubbles: true, cancelable: true, detail: e.detail }));
    if (!ok) e.preventDefault();
  }
  function triggerNames(xhr) {
    var h = xhr.getResponseHeader('HX-Trigger');
    if (!h) return [];
    if (h.charAt(0) === '{') {
      try { return Object.keys(JSON.parse(h)); } catch (err) { return []; }
    }
    return h.split(',').map(function (s) { return s.trim(); }).filter(Boolean);
  }
  function relayDetached(elt, xhr) {
    var names = [];
    function handler(e) {
      if (e.target !== elt || elt.isConnected) return;
      if (e.detail && e.detail.xhr && e.detail.xhr !== xhr) return;
      redispatch(e);
    }
    function onLoad(e) {
      if (e.target !== elt || e.detail.xhr !== xhr) return;
      names = triggerNames(xhr).filter(function (n) { return OUTCOME.indexOf(n) < 0; });
      names.forEach(function (n) { elt.addEventListener(n, handler); });
    }
    // Registered before the relay's own beforeOnLoad handler, so the
    // header's names are listened for before htmx fires them.
    elt.addEventListener('htmx:beforeOnLoad', onLoad);
    OUTCOME.forEach(function (n) { elt.addEventListener(n, handler); });
    xhr.addEventListener('loadend', function () {
      elt.removeEventListener('htmx:beforeOnLoad', onLoad);
      OUTCOME.concat(names).forEach(function (n) { elt.removeEventListener(n, handler); });
    });
  }

  // ---- Answers for a region already replaced -----------------------------------
  // A poll's answer may come after a write's answer replaced the region it
  // was for, or the other way round. An answer that is to replace (or go
  // beside) an element no longer in the page is stale and is dropped: htmx
  // would put it nowhere, or fail on an element without a parent.
  function swapStyle(d) {
    var style = (d.xhr && d.xhr.getResponseHeader('HX-Reswap')) || (d.etc && d.etc.swapOverride) || '';
    if (!style && d.elt instanceof Element) {
      var holder = d.elt.closest('[hx-swap]');
      style = holder ? holder.getAttribute('hx-swap') : '';
    }
    return (style || htmx.config.defaultSwapStyle || '').trim().split(/\s+/)[0];
  }
  // Listened for on the issuer: one that left the page hears it alone.
  on('htmx:beforeRequest', function (e) {
    if (e.defaultPrevented) return;
    var elt = e.detail.elt, xhr = e.detail.xhr;
    function dropStale(ev) {
      var t = ev.detail.target;
      if (ev.detail.xhr !== xhr || !(t instanceof Element) || t.isConnected) return;
      if (['outerHTML', 'beforebegin', 'afterend'].indexOf(swapStyle(ev.detail)) >= 0) ev.detail.shouldSwap = false;
    }
    elt.addEventListener('htmx:beforeSwap', dropStale);
    xhr.addEventListener('loadend', function () { elt.removeEventListener('htmx:beforeSwap', dropStale); });
  });

  // ---- Request bookkeeping: success toasts, login redirects, errors -------------
  var toasts = new WeakMap();   // xhr -> data-toast text read at the start
  var reported = new WeakSet(); // xhrs whose failure was reported

  on('htmx:beforeRequest', function (e) {
    if (e.defaultPrevented) return;
    var elt = e.detail.elt, xhr = e.detail.xhr;
    var msg = elt.getAttribute && elt.getAttribute('data-toast');
    if (msg) toasts.set(xhr, msg);
    relayDetached(elt, xhr);
  });
  on('htmx:beforeOnLoad', function (e) {
    var xhr = e.detail.xhr;
    if (xhr.status === 401 && xhr.getResponseHeader('HX-Redirect')) { leaving = true; hideToast(); }
  });
  on('htmx:afterRequest', function (e) {
    var xhr = e.detail.xhr;
    var msg = toasts.get(xhr);
    if (!msg) return;
    toasts.delete(xhr);
    if (xhr.status >= 200 && xhr.status < 300) toast(msg);
  });

  // The message goes into the open dialog that issued the request (its
  // error slot, else the request's target inside it), else into a toast.
  function report(detail, msg) {
    var elt = detail.elt;
    var dlg = elt instanceof Element ? elt.closest('dialog') : null;
    if (dlg && dlg.open) {
      var slot = $('[data-dlg-err]', dlg);
      if (slot) { slot.textContent = msg; slot.hidden = false; return; }
      var target = detail.target;
      if (target && dlg.contains(target)) { target.replaceChildren(el('p', 'err', msg)); return; }
    }
    toast(msg, 'danger');
  }
  function drawerPanelId(detail) {
    var m = /^\/ui\/v2\/devices\/([^/?#]+)\/panel(?:[?#]|$)/.exec(detail.pathInfo && detail.pathInfo.requestPath || '');
    return m ? decodeURIComponent(m[1]) : null;
  }
  on('htmx:responseError', function (e) {
    var xhr = e.detail.xhr;
    if (reported.has(xhr)) return;
    reported.add(xhr);
    var panel = xhr.status === 404 ? drawerPanelId(e.detail) : null;
    if (panel != null) {
      // A stale refresh (the drawer moved on meanwhile) says nothing.
      if (panel === drawerId) { closeDrawer(); toast('该设备已不存在', 'danger'); }
      return;
    }
    report(e.detail, (xhr.responseText || '').trim() || '请求失败 (HTTP ' + xhr.status + ')');
  });
  // Background refreshes (poll ticks, GETs raised by a "…Changed" event)
  // fail quietly when no answer came: the next one will tell.
  function background(detail) {
    var rc = detail.requestConfig || {};
    if (String(rc.verb).toLowerCase() !== 'get') return false;
    var ev = rc.triggeringEvent;
    if (ev) return /Changed$/.test(ev.type);
    var trig = detail.elt && detail.elt.getAttribute && (detail.elt.getAttribute('hx-trigger') || '');
    return /\bevery\b/.test(trig);
  }
  function noAnswer(e) {
    var xhr = e.detail.xhr;
    if (reported.has(xhr)) return;
    reported.add(xhr);
    if (!background(e.detail)) report(e.detail, NET_ERROR);
  }
  on('htmx:sendError', noAnswer);
  on('htmx:timeout', noAnswer);

  // ---- IP and note dialogs ---------------------------------------------------
  var EDITS = {
    'vip-edit': { dlg: 'ip-dialog', field: 'vip', url: function (d) { return '/ui/admin/devices/' + encodeURIComponent(d.id) + '/vip'; } },
    'note-edit': { dlg: 'note-dialog', field: 'note', url: function (d) { return (d.base || '') + encodeURIComponent(d.id) + '/note'; } },
  };
  function openEdit(kind, src) {
    var spec = EDITS[kind];
    var dlg = document.getElementById(spec.dlg);
    if (!dlg) return;
    dlg.setAttribute('data-id', src.getAttribute('data-id') || '');
    if (kind === 'note-edit') dlg.setAttribute('data-base', src.getAttribute('data-note-base') || '');
    $all('[data-dlg-host]', dlg).forEach(function (h) { h.textContent = src.getAttribute('data-host') || ''; });
    $all('[data-dlg-cur]', dlg).forEach(function (h) { h.textContent = src.getAttribute('data-vip') || ''; });
    var input = $('[name="' + spec.field + '"]', dlg);
    if (input) input.value = kind === 'note-edit' ? src.getAttribute('data-note') || '' : '';
    var slot = errSlot(dlg);
    slot.replaceChildren();
    slot.hidden = true;
    openModal(dlg);
    if (input) input.focus();
  }
  function submitEdit(dlg) {
    var kind = dlg.id === 'ip-dialog' ? 'vip-edit' : 'note-edit';
    var spec = EDITS[kind];
    var ok = $('[data-dlg-ok]', dlg);
    if (!ok || ok.disabled) return;
    var input = $('[name="' + spec.field + '"]', dlg);
    var values = {};
    values[spec.field] = input ? input.value : '';
    var slot = errSlot(dlg);
    ok.disabled = true;
    var done = function () { ok.disabled = false; };
    htmx.ajax('POST', spec.url({ id: dlg.getAttribute('data-id'), base: dlg.getAttribute('data-base') }), {
      source: ok, target: slot, swap: 'innerHTML', values: values, headers: { 'X-CSRF-Token': csrf() },
    }).then(done, done);
  }
  document.addEventListener('click', function (e) {
    var t = e.target instanceof Element ? e.target : null;
    if (!t) return;
    var src = t.closest('.vip-edit, .note-edit');
    if (src) { e.preventDefault(); openEdit(src.classList.contains('vip-edit') ? 'vip-edit' : 'note-edit', src); return; }
    var dlg = t.closest('#ip-dialog, #note-dialog');
    if (dlg && t.closest('[data-dlg-ok]')) submitEdit(dlg);
  });
  document.addEventListener('keydown', function (e) {
    var t = e.target;
    if (e.key !== 'Enter' || !(t instanceof HTMLInputElement)) return;
    var dlg = t.closest('#ip-dialog, #note-dialog');
    if (dlg) { e.preventDefault(); submitEdit(dlg); }
  });
  on('htmx:afterSwap', function (e) {
    var t = e.detail.target;
    if (t instanceof Element && t.hasAttribute('data-dlg-err')) t.hidden = !t.textContent.trim();
  });

  // ---- Page dialogs ------------------------------------------------------------
  // A button marked data-dialog-open="<id>" opens that dialog, its forms back
  // at the values the page rendered and its error slot empty. A dialog that
  // a swap removed while open gives its busy count back.
  document.addEventListener('click', function (e) {
    var t = e.target instanceof Element ? e.target.closest('[data-dialog-open]') : null;
    if (!t) return;
    var dlg = document.getElementById(t.getAttribute('data-dialog-open'));
    if (!(dlg instanceof HTMLDialogElement)) return;
    e.preventDefault();
    $all('form', dlg).forEach(function (f) { f.reset(); });
    setErr(dlg, '');
    openModal(dlg);
  });
  on('htmx:afterSwap', function () {
    modals.forEach(function (d) { if (!d.isConnected) release(d); });
  });

  // ---- Layout aids ------------------------------------------------------------
  // Open states of folded rows and collapsed notes, kept across swaps and
  // keyed by the enclosing section's id and the row id or note label.
  var opened = new Map();
  function sectionOf(node) {
    var s = node.parentElement && node.parentElement.closest('section[id], [id]');
    return s ? s.id : '';
  }
  function initFold(root) {
    within(root, 'table.foldable').forEach(function (table) {
      var heads = $all('thead th', table).map(function (th) { return th.textContent.trim(); });
      var sec = sectionOf(table);
      $all('tbody > tr', table).forEach(function (tr) {
        if (tr.hasAttribute('data-fold-key')) return;
        Array.prototype.forEach.call(tr.cells, function (td, i) {
          if (heads[i] && !td.hasAttribute('data-label')) td.setAttribute('data-label', heads[i]);
        });
        var key = sec + '|' + (tr.id || tr.getAttribute('data-dev-id') || tr.rowIndex);
        tr.setAttribute('data-fold-key', key);
        var open = opened.get('row:' + key) === true;
        tr.classList.toggle('open', open);
        var btn = el('button', 'fold-btn', open ? '收起' : '展开');
        btn.type = 'button';
        if (tr.cells[0]) tr.cells[0].appendChild(btn);
      });
    });
    within(root, '[data-collapsible]').forEach(function (note) {
      if (note.hasAttribute('data-note-key')) return;
      var label = note.getAttribute('data-note') || '本页说明';
      var key = sectionOf(note) + '|' + label;
      note.setAttribute('data-note-key', key);
      var open = opened.get('note:' + key) === true;
      note.classList.toggle('collapsed', !open);
      var bar = el('button', 'note-bar', label);
      bar.type = 'button';
      bar.setAttribute('aria-expanded', String(open));
      note.insertBefore(bar, note.firstChild);
    });
    applyOpsCols(root);
    syncUpgradeStop();
  }
  document.addEventListener('click', function (e) {
    var t = e.target instanceof Element ? e.target : null;
    var btn = t && t.closest('.fold-btn');
    if (btn) {
      var tr = btn.closest('tr');
      var open = !tr.classList.contains('open');
      tr.classList.toggle('open', open);
      btn.textContent = open ? '收起' : '展开';
      opened.set('row:' + tr.getAttribute('data-fold-key'), open);
      return;
    }
    var bar = t && t.closest('.note-bar');
    if (bar) {
      var note = bar.closest('[data-collapsible]');
      var nowOpen = note.classList.contains('collapsed');
      note.classList.toggle('collapsed', !nowOpen);
      bar.setAttribute('aria-expanded', String(nowOpen));
      opened.set('note:' + note.getAttribute('data-note-key'), nowOpen);
    }
  });

  // The operations page's column groups: shown groups are kept as a comma
  // list in local storage and set as classes "cols-<group>" on the table's
  // container; each group has a checkbox [data-cols-toggle=<group>].
  var COL_GROUPS = ['settings', 'linkhealth'];
  function shownCols() {
    var v = '';
    try { v = localStorage.getItem('ops-cols-shown') || ''; } catch (err) { v = ''; }
    return v.split(',').filter(function (g) { return COL_GROUPS.indexOf(g) >= 0; });
  }
  function applyOpsCols(root) {
    var shown = shownCols();
    within(root || body, '[data-ops-cols]').forEach(function (box) {
      COL_GROUPS.forEach(function (g) { box.classList.toggle('cols-' + g, shown.indexOf(g) >= 0); });
    });
    within(root || body, 'input[data-cols-toggle]').forEach(function (c) {
      c.checked = shown.indexOf(c.getAttribute('data-cols-toggle')) >= 0;
    });
  }
  document.addEventListener('change', function (e) {
    var t = e.target;
    if (!(t instanceof HTMLInputElement) || !t.hasAttribute('data-cols-toggle')) return;
    var g = t.getAttribute('data-cols-toggle');
    var shown = shownCols().filter(function (x) { return x !== g; });
    if (t.checked && COL_GROUPS.indexOf(g) >= 0) shown.push(g);
    try { localStorage.setItem('ops-cols-shown', shown.join(',')); } catch (err) { /* private mode */ }
    applyOpsCols(body);
  });
  // The upgrade stop button hides while the upgrade status cell says "idle".
  function syncUpgradeStop() {
    var cell = $('[data-upgrade-status]');
    var idle = !!cell && cell.textContent.trim() === 'idle';
    $all('[data-upgrade-stop]').forEach(function (b) { b.hidden = idle; });
  }

  // ---- Exit-node page ------------------------------------------------------
  // The polls hold off while the assignment card has unsaved edits or the
  // exempt card has focus; events always pass.
  window.veltaExitDirty = function () {
    return $all('[data-exit-assign] input, [data-exit-assign] select, [data-exit-assign] textarea').some(function (c) {
      if (c.type === 'checkbox' || c.type === 'radio') return c.checked !== c.defaultChecked;
      if (c.tagName === 'SELECT') {
        // The rendered choice: the option marked selected, else the first.
        var rendered = Array.prototype.find.call(c.options, function (o) { return o.defaultSelected; }) || c.options[0];
        return !!rendered && c.value !== rendered.value;
      }
      return c.value !== c.defaultValue;
    });
  };
  window.veltaExemptEditing = function () {
    var a = document.activeElement;
    return !!a && !!a.closest && !!a.closest('[data-exempt-card]');
  };

  // An assign cell shows one button: "应用" for a real exit other than the
  // rendered one (or a changed LAN box), else "取消使用" while the device
  // uses an exit, else a disabled "应用".
  function syncAssign(cell) {
    var sel = $('select[name="exitNode"]', cell);
    var apply = $('[data-exit-apply]', cell);
    if (!sel || !apply) return;
    var clear = $('[data-exit-clear]', cell);
    var rendered = '';
    Array.prototype.forEach.call(sel.options, function (o) { if (o.defaultSelected) rendered = o.value; });
    var lan = $('input[name="lanAccess"]', cell);
    var lanChanged = !!lan && lan.checked !== lan.defaultChecked;
    if ((sel.value !== '' && sel.value !== rendered) || lanChanged) {
      apply.hidden = false;
      apply.disabled = false;
      apply.removeAttribute('title');
      if (clear) clear.hidden = true;
    } else if (cell.hasAttribute('data-using')) {
      apply.hidden = true;
      if (clear) clear.hidden = false;
    } else {
      apply.hidden = false;
      apply.disabled = true;
      apply.title = '先选择一个出口';
    }
  }
  document.addEventListener('change', function (e) {
    var cell = e.target instanceof Element ? e.target.closest('[data-exit-assign]') : null;
    if (cell) syncAssign(cell);
  });

  // One candidate toggle at a time: while one is in flight the section's
  // toggle buttons are disabled and further toggles dropped (its answer
  // replaces the section). Captured ahead of the shell's own bookkeeping.
  var candidateInFlight = false;
  function candidateButtons(disabled) {
    $all('#exit-supply [data-exit-candidate] button').forEach(function (b) { b.disabled = disabled; });
  }
  document.addEventListener('htmx:beforeRequest', function (e) {
    var f = e.detail.elt;
    if (!(f instanceof Element) || !f.hasAttribute('data-exit-candidate')) return;
    if (candidateInFlight) { e.preventDefault(); return; }
    candidateInFlight = true;
    candidateButtons(true);
    e.detail.xhr.addEventListener('loadend', function () {
      candidateInFlight = false;
      candidateButtons(false);
    });
  }, true);

  // Sections marked data-keep-edits keep what the user typed or ticked
  // (textareas and checkboxes, by element id) and the focus across a swap
  // of themselves.
  var keptEdits = null;
  function editsIn(root) {
    var out = {};
    $all('textarea[id], input[type="checkbox"][id]', root).forEach(function (c) {
      if (c.type === 'checkbox') {
        if (c.checked !== c.defaultChecked) out[c.id] = { checked: c.checked };
      } else if (c.value !== c.defaultValue) {
        out[c.id] = { value: c.value };
      }
    });
    return out;
  }
  on('htmx:beforeSwap', function (e) {
    var t = e.detail.target;
    keptEdits = null;
    if (!(t instanceof Element) || !t.id || !t.hasAttribute('data-keep-edits') || !e.detail.shouldSwap) return;
    var a = document.activeElement;
    keptEdits = { id: t.id, edits: editsIn(t), focus: a && a.id && t.contains(a) ? a.id : '' };
  });
  on('htmx:afterSwap', function () {
    var k = keptEdits;
    keptEdits = null;
    var root = k && document.getElementById(k.id);
    if (!root) return;
    Object.keys(k.edits).forEach(function (id) {
      var c = document.getElementById(id);
      if (!c || !root.contains(c)) return;
      if ('checked' in k.edits[id]) c.checked = k.edits[id].checked; else c.value = k.edits[id].value;
    });
    var f = k.focus && document.getElementById(k.focus);
    if (f && root.contains(f)) f.focus();
  });

  // The sidebar: the collapse toggle flips the class at once and keeps the
  // choice in a cookie the server reads for the first paint; collapsed nav
  // items show their label as a tooltip.
  function shell() { return $('.shell') || body; }
  function syncNavTitles() {
    var collapsed = shell().classList.contains('collapsed');
    $all('.nav-item').forEach(function (a) {
      var label = $('.nav-label', a);
      if (collapsed) a.title = (label || a).textContent.trim(); else a.removeAttribute('title');
    });
    $all('[data-nav-toggle]').forEach(function (b) { b.title = collapsed ? '展开导航栏' : '收起导航栏'; });
  }
  document.addEventListener('click', function (e) {
    var t = e.target instanceof Element ? e.target : null;
    if (t && t.closest('[data-nav-toggle]')) {
      var collapsed = shell().classList.toggle('collapsed');
      document.cookie = 'sidebar_collapsed=' + (collapsed ? '1' : '0') + '; path=/ui; max-age=31536000; SameSite=Lax';
      syncNavTitles();
      return;
    }
    if (t && t.closest('[data-drawer-open]')) {
      var sb = $('#sidebar');
      if (sb) sb.classList.toggle('open');
    }
  });
  syncNavTitles();

  // Esc closes exactly one layer: an open dialog (the browser does that),
  // the account menu, the sidebar drawer, the row menu, the device drawer.
  document.addEventListener('keydown', function (e) {
    if (e.key !== 'Escape') return;
    if ($('dialog[open]')) return;
    var acct = $('#account-menu');
    if (acct && acct.hasAttribute('open')) { acct.removeAttribute('open'); return; }
    var sb = $('#sidebar');
    if (sb && sb.classList.contains('open')) { sb.classList.remove('open'); return; }
    if (menuOpen) { closeMenu(); return; }
    if (drawerId) closeDrawer();
  });

  initFold(body);
  htmx.onLoad(initFold);

  window.v2 = {
    toast: toast,
    busy: busy,
    get csrf() { return csrf(); },
    followLogin: followLogin,
    closeMenu: closeMenu,
    initFold: initFold,
    confirm: function (opts, onOK) {
      showConfirm({ title: opts.title, body: opts.body, ok: opts.ok, danger: opts.danger, lines: opts.lines }, onOK);
    },
  };
})();
