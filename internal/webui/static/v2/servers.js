// The servers page: the relays' byte counters in readable units, the rows
// of the coordinator list, and the reconciliation of the settings form
// with the values the live region carries (a form being edited keeps what
// the user typed and shows a banner while the stored values differ from
// those the form was filled with).
(function () {
  'use strict';
  var DRIFT = '这些设置已被改动(可能是另一个管理员,或另一个标签页)。保存会用下面的值覆盖它们 —— 刷新页面可以看到当前值。';
  var settingsEdited = false;
  var coordEdited = false;
  // The stored values the settings form was last filled with: what an
  // edited form is measured against, never the values being typed.
  var filledFrom = null;

  // The same rule as the server's humanBytes.
  function humanBytes(n) {
    if (n < 1024) return Math.trunc(n) + 'B';
    var units = 'KMGTPE';
    var div = 1024, idx = 0;
    while (idx < 5 && n >= 1024 * div) { div *= 1024; idx++; }
    var v = n / div;
    if (idx < 5 && Math.round(v * 10) / 10 >= 1024) { v /= 1024; idx++; }
    return v.toFixed(1) + units.charAt(idx) + 'B';
  }

  function humanise(root) {
    root.querySelectorAll('.v2-srv-bytes[data-bytes]').forEach(function (el) {
      var n = Number(el.getAttribute('data-bytes'));
      if (!isFinite(n)) return;
      el.textContent = humanBytes(n);
      el.title = el.getAttribute('data-bytes') + ' 字节(relay 启动以来的累计值)';
    });
  }

  function coordRow(url) {
    var row = document.createElement('div');
    row.className = 'cs-row';
    var input = document.createElement('input');
    input.name = 'coord_servers';
    input.placeholder = 'https://coord.example:8443';
    input.value = url || '';
    var del = document.createElement('button');
    del.type = 'button';
    del.className = 'btn cs-del';
    del.textContent = '删除';
    row.appendChild(input);
    row.appendChild(document.createTextNode(' '));
    row.appendChild(del);
    return row;
  }

  function coordSig(list) {
    var sig = '';
    list.querySelectorAll('input[name="coord_servers"]').forEach(function (i) {
      var v = i.value.trim();
      if (v) sig += v + '|';
    });
    return sig;
  }

  // The live region's values against the forms.
  function reconcile() {
    var live = document.getElementById('servers-live');
    var form = document.getElementById('srv-settings-form');
    if (!live || !form) return;
    var server = {
      online: live.getAttribute('data-srv-online-threshold') || '',
      retention: live.getAttribute('data-srv-vip-retention') || '',
      open: live.getAttribute('data-srv-open-registration') || '0',
    };
    var banner = document.getElementById('srv-settings-drift');
    if (!settingsEdited) {
      form.elements.online_threshold.value = server.online;
      form.elements.vip_retention.value = server.retention;
      form.elements.open_registration.checked = server.open === '1';
      filledFrom = server;
      if (banner) banner.hidden = true;
    } else if (banner) {
      var was = filledFrom || server;
      var differs = was.online !== server.online || was.retention !== server.retention || was.open !== server.open;
      banner.textContent = differs ? DRIFT : '';
      banner.hidden = !differs;
    }
    var list = document.getElementById('coord-servers-list');
    var sig = live.getAttribute('data-srv-coord-sig');
    if (list && sig != null && !coordEdited && coordSig(list) !== sig) {
      list.replaceChildren();
      sig.split('|').filter(Boolean).forEach(function (u) { list.appendChild(coordRow(u)); });
      if (!list.children.length) list.appendChild(coordRow(''));
    }
  }

  function refresh(root) {
    humanise(root || document);
    reconcile();
  }

  document.addEventListener('input', function (e) {
    if (e.target.closest('#srv-settings-form')) settingsEdited = true;
    if (e.target.closest('#srv-coord-form')) coordEdited = true;
  });
  document.addEventListener('change', function (e) {
    if (e.target.closest('#srv-settings-form')) settingsEdited = true;
    if (e.target.closest('#srv-coord-form')) coordEdited = true;
  });

  document.addEventListener('click', function (e) {
    var add = e.target.closest('#cs-add');
    if (add) {
      var list = document.getElementById('coord-servers-list');
      if (list) { list.appendChild(coordRow('')); coordEdited = true; }
      return;
    }
    var del = e.target.closest('.cs-del');
    if (del) {
      var row = del.closest('.cs-row');
      var parent = row && row.parentNode;
      if (!row || !parent) return;
      row.remove();
      coordEdited = true;
      if (!parent.querySelector('.cs-row')) {
        parent.appendChild(coordRow(''));
        if (window.v2) window.v2.toast('至少要保留 1 个 coord 服务器 —— 已留下一个空行', 'warn');
      }
    }
  });

  document.addEventListener('htmx:afterSwap', function (e) {
    var target = e.detail && e.detail.target;
    if (target && target.id === 'servers-body') {
      // A form's answer: the forms show the stored values again.
      settingsEdited = false;
      coordEdited = false;
      refresh(target);
    }
  });
  // Every piece of content htmx puts in (the live region's outer swap
  // included), and the first paint.
  if (window.htmx) {
    htmx.onLoad(function (elt) { refresh(elt); });
  } else {
    refresh(document);
  }
})();
