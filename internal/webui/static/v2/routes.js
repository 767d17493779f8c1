// The subnet routes page's two edit dialogs: a device's advertised CIDRs
// and its split-DNS rules. An open dialog holds one count of the shell's
// busy gate (the sections' polls wait), released exactly once however it
// closes; its save button stays disabled while the save is out; the
// answer is swapped into the dialog's error slot; routesChanged closes an
// open dialog with its toast. The edit buttons sit in rows that are
// replaced every 10 s, so clicks are taken on the document.
(function () {
  'use strict';

  var open = null; // {dlg, toast}

  function $(sel, root) { return (root || document).querySelector(sel); }

  function openDialog(dlg, toast, name) {
    var host = $('[data-dlg-host]', dlg);
    if (host) host.textContent = name || '';
    var save = $('[data-routes-save]', dlg);
    if (save) save.disabled = false;
    if (!open || open.dlg !== dlg) v2.busy(+1);
    open = { dlg: dlg, toast: toast };
    if (!dlg.open) dlg.showModal();
  }

  // Every way a dialog closes (cancel, Escape, success) ends here once.
  document.addEventListener('close', function (e) {
    if (open && e.target === open.dlg) {
      open = null;
      v2.busy(-1);
    }
  }, true);

  // ---- Advertised CIDRs --------------------------------------------------
  function openAdvertise(btn) {
    var dlg = document.getElementById('routes-advertise-dialog');
    if (!dlg) return;
    var form = $('form', dlg);
    form.setAttribute('data-device-id', btn.getAttribute('data-device-id') || '');
    $('#routes-advertise-err', dlg).innerHTML = '';
    form.elements.routes.value = btn.getAttribute('data-cidrs') || '';
    openDialog(dlg, '广播路由已保存,下次 sync 生效', btn.getAttribute('data-name'));
    form.elements.routes.focus();
  }

  // ---- Split-DNS rules ---------------------------------------------------
  function ruleRow(rule) {
    var row = document.createElement('div');
    row.className = 'rt-split-row';
    var domain = document.createElement('input');
    domain.type = 'text';
    domain.className = 'rt-split-domain';
    domain.placeholder = 'corp.example';
    domain.setAttribute('aria-label', '域名后缀');
    domain.value = rule && typeof rule.domainSuffix === 'string' ? rule.domainSuffix : '';
    var server = document.createElement('input');
    server.type = 'text';
    server.className = 'rt-split-server';
    server.placeholder = '10.1.1.1';
    server.setAttribute('aria-label', 'DNS server');
    server.value = rule && typeof rule.dnsServerIP === 'string' ? rule.dnsServerIP : '';
    var arrow = document.createElement('span');
    arrow.textContent = '→';
    var del = document.createElement('button');
    del.type = 'button';
    del.className = 'btn sm';
    del.setAttribute('data-split-del', '');
    del.textContent = '删除';
    row.appendChild(domain);
    row.appendChild(arrow);
    row.appendChild(server);
    row.appendChild(del);
    return row;
  }

  function openSplit(btn) {
    var dlg = document.getElementById('routes-splitdns-dialog');
    if (!dlg) return;
    var form = $('form', dlg);
    form.setAttribute('data-device-id', btn.getAttribute('data-device-id') || '');
    $('#routes-splitdns-err', dlg).textContent = '';
    var rules = [];
    try {
      var parsed = JSON.parse(btn.getAttribute('data-rules') || '[]');
      if (Array.isArray(parsed)) rules = parsed;
    } catch (err) { rules = []; }
    if (!rules.length) rules = [null];
    var list = $('[data-split-rows]', dlg);
    list.textContent = '';
    rules.forEach(function (r) { list.appendChild(ruleRow(r)); });
    openDialog(dlg, '分流规则已保存', btn.getAttribute('data-name'));
    var first = $('.rt-split-domain', dlg);
    if (first) first.focus();
  }

  function collectRules(dlg) {
    var out = [];
    Array.prototype.forEach.call(dlg.querySelectorAll('.rt-split-row'), function (row) {
      var d = $('.rt-split-domain', row).value.trim();
      var s = $('.rt-split-server', row).value.trim();
      if (d || s) out.push({ domainSuffix: d, dnsServerIP: s });
    });
    return out;
  }

  // ---- Saving --------------------------------------------------------------
  document.addEventListener('submit', function (e) {
    var form = e.target;
    if (!(form instanceof HTMLFormElement) || !form.hasAttribute('data-routes-form')) return;
    e.preventDefault();
    var save = $('[data-routes-save]', form);
    if (save.disabled) return;
    save.disabled = true;
    var id = encodeURIComponent(form.getAttribute('data-device-id') || '');
    var req;
    if (form.getAttribute('data-routes-form') === 'advertise') {
      req = htmx.ajax('POST', '/ui/admin/routes/' + id + '/advertise', {
        source: form, target: '#routes-advertise-err', swap: 'outerHTML',
      });
    } else {
      req = htmx.ajax('POST', '/ui/admin/routes/' + id + '/split-dns-rules', {
        source: form, target: '#routes-splitdns-err', swap: 'innerHTML',
        values: { rules: JSON.stringify(collectRules(form)) },
      });
    }
    var done = function () { save.disabled = false; };
    Promise.resolve(req).then(done, done);
  });

  document.body.addEventListener('routesChanged', function () {
    if (!open) return;
    var toast = open.toast;
    open.dlg.close();
    v2.toast(toast);
  });

  document.addEventListener('click', function (e) {
    var t = e.target instanceof Element ? e.target : null;
    if (!t) return;
    var edit = t.closest('[data-routes-edit]');
    if (edit) { openAdvertise(edit); return; }
    var split = t.closest('[data-split-edit]');
    if (split) { openSplit(split); return; }
    var dlg = t.closest('#routes-splitdns-dialog');
    if (!dlg) return;
    if (t.closest('[data-split-add]')) {
      var row = ruleRow(null);
      $('[data-split-rows]', dlg).appendChild(row);
      $('.rt-split-domain', row).focus();
      return;
    }
    var del = t.closest('[data-split-del]');
    if (del) del.closest('.rt-split-row').remove();
  });
})();
