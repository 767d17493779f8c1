// The account page: a row's (or the password form's) template opened in a
// modal drawer, the capability presets, the pool's warnings, the pool
// shrink confirmation computed at submit, the forms' confirmations in the
// shell's dialog, and copying a new key. The forms stay server-rendered.
(function () {
  'use strict';

  var body = document.body;
  if (!body.classList.contains('account')) return;
  function $(sel, root) { return (root || document).querySelector(sel); }
  function $all(sel, root) { return Array.prototype.slice.call((root || document).querySelectorAll(sel)); }
  function toast(msg, kind) { if (window.v2 && window.v2.toast) window.v2.toast(msg, kind); }

  // ---- Drawer ---------------------------------------------------------------
  var FOCUSABLE = 'a[href], button:not([disabled]), input:not([disabled]):not([type="hidden"]), ' +
    'select:not([disabled]), textarea:not([disabled]), [tabindex]:not([tabindex="-1"])';
  var drawer = null; // {mask, aside, content, trigger}

  function build() {
    var host = $('#overlay-host') || body;
    var mask = document.createElement('div');
    mask.className = 'acct-mask';
    mask.hidden = true;
    var aside = document.createElement('aside');
    aside.className = 'drawer acct-drawer';
    aside.id = 'account-drawer';
    aside.setAttribute('role', 'dialog');
    aside.setAttribute('aria-modal', 'true');
    aside.hidden = true;
    var head = document.createElement('div');
    head.className = 'acct-drawer-head';
    var title = document.createElement('h2');
    title.id = 'account-drawer-title';
    aside.setAttribute('aria-labelledby', title.id);
    var close = document.createElement('button');
    close.type = 'button';
    close.className = 'btn';
    close.setAttribute('data-acct-close', '');
    close.setAttribute('aria-label', '关闭');
    close.textContent = '✕';
    head.appendChild(title);
    head.appendChild(close);
    var content = document.createElement('div');
    content.className = 'acct-drawer-body';
    aside.appendChild(head);
    aside.appendChild(content);
    host.appendChild(mask);
    host.appendChild(aside);
    return { mask: mask, aside: aside, title: title, content: content, trigger: null };
  }

  function focusables() { return $all(FOCUSABLE, drawer.aside).filter(function (e) { return !e.closest('[hidden]'); }); }

  function openDrawer(tpl, trigger) {
    if (!drawer) drawer = build();
    drawer.title.textContent = tpl.getAttribute('data-title') || '';
    drawer.content.textContent = '';
    drawer.content.appendChild(tpl.content.cloneNode(true));
    drawer.trigger = trigger;
    drawer.mask.hidden = false;
    drawer.aside.hidden = false;
    var shell = $('.shell');
    if (shell) shell.inert = true;
    body.classList.add('acct-noscroll');
    // The first control of the form, else the close button.
    var first = focusables().filter(function (e) { return !e.hasAttribute('data-acct-close'); })[0] ||
      focusables()[0];
    if (first) first.focus();
  }

  function closeDrawer() {
    if (!drawer || drawer.aside.hidden) return;
    drawer.aside.hidden = true;
    drawer.mask.hidden = true;
    drawer.content.textContent = '';
    var shell = $('.shell');
    if (shell) shell.inert = false;
    body.classList.remove('acct-noscroll');
    var t = drawer.trigger;
    drawer.trigger = null;
    if (t && document.contains(t)) t.focus();
  }
  function drawerOpen() { return drawer && !drawer.aside.hidden; }

  document.addEventListener('click', function (e) {
    var t = e.target instanceof Element ? e.target : null;
    if (!t) return;
    var opener = t.closest('[data-drawer]');
    if (opener) {
      var tpl = document.getElementById(opener.getAttribute('data-drawer'));
      if (tpl instanceof HTMLTemplateElement) { e.preventDefault(); openDrawer(tpl, opener); }
      return;
    }
    if (drawerOpen() && (t.closest('[data-acct-close]') || t === drawer.mask)) closeDrawer();
  });

  document.addEventListener('keydown', function (e) {
    if (!drawerOpen()) return;
    if (e.key === 'Escape') {
      if ($('dialog[open]')) return; // the dialog above closes first
      e.preventDefault();
      closeDrawer();
      return;
    }
    if (e.key !== 'Tab') return;
    var list = focusables();
    if (!list.length) { e.preventDefault(); return; }
    var first = list[0], last = list[list.length - 1];
    var inside = drawer.aside.contains(document.activeElement);
    if (e.shiftKey && (document.activeElement === first || !inside)) { e.preventDefault(); last.focus(); }
    else if (!e.shiftKey && (document.activeElement === last || !inside)) { e.preventDefault(); first.focus(); }
  });

  // ---- Presets and pool warnings ----------------------------------------------
  document.addEventListener('change', function (e) {
    var t = e.target;
    if (t instanceof HTMLSelectElement && t.name === 'preset') {
      var opt = t.options[t.selectedIndex];
      if (!opt || !opt.value) return;
      var caps = (opt.getAttribute('data-caps') || '').split(' ').filter(Boolean);
      $all('input[name="caps"]', t.form).forEach(function (box) { box.checked = caps.indexOf(box.value) >= 0; });
      return;
    }
    if (t instanceof HTMLInputElement && t.hasAttribute('data-warn-r1')) {
      var warn = $('.cap-r1', t.closest('label'));
      if (warn) warn.hidden = !t.checked;
    }
  });

  // ---- Pool shrink confirmation ------------------------------------------------
  // Every member row's ticked capabilities that the submitted pool leaves out,
  // read from the row templates (opened or not).
  function shrinkText(form) {
    var removed = {};
    $all('input[name="pool_caps"]', form).forEach(function (box) { if (!box.checked) removed[box.value] = true; });
    var affected = {};
    $all('template[data-role="member"]').forEach(function (tpl) {
      var caps = $all('input[name="caps"]', tpl.content)
        .filter(function (box) { return box.defaultChecked && removed[box.value]; })
        .map(function (box) { return box.value; });
      if (caps.length) affected[tpl.getAttribute('data-email')] = caps.sort();
    });
    var emails = Object.keys(affected).sort();
    if (!emails.length) return '保存成员权限池,不会撤销任何账号已持有的能力。';
    return ['保存成员权限池,以下账号的这些能力将被立即撤销,撤销后无法通过这里重新授予:', '']
      .concat(emails.map(function (m) { return m + '：' + affected[m].join('、'); }))
      .concat(['', '此操作不可逆,确定继续?']).join('\n');
  }

  // ---- Confirmations -----------------------------------------------------------
  // A form with a confirmation is held at submit (the browser's validation has
  // run by then) and sent once the shell's dialog says OK.
  document.addEventListener('submit', function (e) {
    var form = e.target;
    if (!(form instanceof HTMLFormElement) || !form.hasAttribute('data-confirm')) return;
    if (form.id === 'pool-form') form.setAttribute('data-confirm', shrinkText(form));
    var lines = form.getAttribute('data-confirm').split('\n');
    // A revoke whose cascade box is unticked leaves the key's devices alone.
    var cascade = form.elements.namedItem('cascade');
    if (form.hasAttribute('data-confirm-alone') && cascade && !cascade.checked) {
      lines = form.getAttribute('data-confirm-alone').split('\n');
    }
    e.preventDefault();
    window.v2.confirm({
      title: form.getAttribute('data-cf-title') || '确认操作',
      body: lines[0],
      lines: lines.slice(1).map(function (l) { return { text: l, danger: /：/.test(l) }; }),
      ok: form.getAttribute('data-cf-ok') || '确认',
      danger: form.hasAttribute('data-cf-danger'),
    }, function () { HTMLFormElement.prototype.submit.call(form); });
  });

  // ---- Copy the new key --------------------------------------------------------
  function selectKey(el) {
    var range = document.createRange();
    range.selectNodeContents(el);
    var sel = window.getSelection();
    sel.removeAllRanges();
    sel.addRange(range);
  }
  function copyFallback(text) {
    var ta = document.createElement('textarea');
    ta.value = text;
    ta.setAttribute('readonly', '');
    ta.className = 'acct-copy-area';
    ta.style.position = 'fixed';
    ta.style.opacity = '0';
    body.appendChild(ta);
    ta.select();
    var ok = false;
    try { ok = document.execCommand('copy'); } catch (err) { ok = false; }
    ta.remove();
    return ok;
  }
  document.addEventListener('click', function (e) {
    var btn = e.target instanceof Element ? e.target.closest('[data-copy-key]') : null;
    if (!btn) return;
    var el = $('#new-key-text');
    if (!el) return;
    var text = el.textContent;
    var failed = function () { selectKey(el); toast('复制失败,已选中文本,请手动复制(Ctrl/⌘+C)', 'danger'); };
    if (window.isSecureContext && navigator.clipboard && navigator.clipboard.writeText) {
      navigator.clipboard.writeText(text).then(function () { toast('已复制到剪贴板'); }, failed);
    } else if (copyFallback(text)) {
      toast('已复制到剪贴板');
    } else {
      failed();
    }
  });
})();
