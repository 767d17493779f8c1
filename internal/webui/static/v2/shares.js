// The shares page (/ui/shares): the scope switch, the device-terminal
// blocks and dedicated boxes, and one submit interceptor (first match wins:
// the device-terminal confirmation, a newly granted capability that asks,
// a form's own confirmation). Static: it reads the page's data-* attributes.
(function () {
  'use strict';
  var page = document.getElementById('shares-page');
  if (!page) return;
  var create = document.getElementById('share-create');
  var lease = page.getAttribute('data-dt-lease') || '';
  // The forms' confirmations, by the key in their data-confirm.
  var CONFIRMS = {
    'revoke': { title: '撤销共享', ok: '撤销', danger: true,
      text: '确认撤销此共享?这条共享立即结束:双方设备之间的对端条目会在下一次同步后移除,对方在这条共享下打开的网页终端会话会被尽力清扫。撤销后可以在列表里删除这条记录,删除后就能重新邀请同一个人、同一范围。' },
    'revoke-invite': { title: '撤销邀请', ok: '撤销', danger: true,
      text: '确认撤销这条邀请?对方还没有接受。对方接受之前撤销的邀请是终态:记录可以删除,但同一个人、同一范围不能再邀请——出路是换一个范围(单设备 ↔ 整账户,两者各占一个唯一索引槽,另一个槽须还空着),单设备共享还可以先在设备页「彻底删除」该设备再重新加入。' },
    'dismiss-sent': { title: '删除共享记录', ok: '删除', danger: true,
      text: '删除后这条已撤销的记录从你的列表里消失,不能恢复。删除后可以重新邀请同一个人、同一范围。' },
    'dismiss-sent-final': { title: '删除共享记录', ok: '删除', danger: true,
      text: '删除后这条已撤销的记录从你的列表里消失,不能恢复。这条邀请在对方接受之前就撤销了,删除后同一个人、同一范围仍然不能再邀请。' },
    'decline': { title: '拒绝共享邀请', ok: '拒绝', danger: false,
      text: '拒绝是终态:对方无法用【同一共享范围】重新邀请你。他可以换一个范围(单设备 ↔ 整账户,两者各占一个唯一索引槽,另一个槽须还空着);若是单台设备的共享,也可以先「彻底删除」该设备再重新加入。确认拒绝?' },
    'leave': { title: '退出共享', ok: '退出', danger: false,
      text: '退出后这条共享立即结束:对方设备与你账户下设备之间的对端条目会在下一次同步后移除,你在这条共享下打开的网页终端会话会被尽力清扫。退出是终态:对方无法用【同一共享范围】重新邀请你(他可以换一个范围,单设备 ↔ 整账户,另一个槽须还空着)。确认退出?' },
    'dismiss-received': { title: '删除共享记录', ok: '删除', danger: false,
      text: '删除后这条已撤销的记录从你的列表里消失,不能恢复。' },
    'published-remove': { title: '撤下对外服务', ok: '撤下', danger: true,
      text: '撤下后该子域名会被释放，且发布方需要重新登记。确定？' },
    'devterm-end': { title: '结束对方的窗口', ok: '结束', danger: true,
      text: '结束对方在这条共享下、这台设备上的全部设备终端窗口?窗口里的进程会被终止;对方之后仍可重新打开(要切断请取消设备终端或撤销共享)。' },
    'devterm-clear': { title: '取消设备终端', ok: '取消设备终端', danger: true,
      text: '取消这条共享的设备终端?对方已开的窗口会被结束;共享的其余能力不变。以后要再给,得重新授予(重新选用户)。' }
  };
  var LINES = {
    owner: '这是设备当前的默认用户(你自己打开终端时用的)。绑给对方等于把你本人的账号交给对方:对方能看到并操纵你以同一用户开的窗口,能用你的 ssh 密钥与钥匙串。(这个判定不全:Mac 上没人登录时、Linux 处于「需指定用户」时没有默认用户,判不出来。)',
    dedicated: '「专用账号」:撤销 / 到期 / 改用户时,这个账号在设备上的全部进程都会被结束,包括任何人以它运行的东西。',
    plain: '没勾「专用账号」:撤销后这个账号上可能留有对方的东西(定时任务、authorized_keys 等),要你自己上设备处理。'
  };
  // A row's capability boxes and badges name their capability (data-cap);
  // their tooltip and grant confirmation are the invite form's box's.
  var capTexts = {};
  if (create) {
    create.querySelectorAll('label.sh-cap').forEach(function (l) {
      var box = l.querySelector('input[name=caps]');
      if (box) capTexts[box.value] = { note: l.getAttribute('title'), grant: box.getAttribute('data-confirm-grant') };
    });
  }
  page.querySelectorAll('[data-cap]').forEach(function (el) {
    var t = capTexts[el.getAttribute('data-cap')];
    if (!t) return;
    if (t.note) el.setAttribute('title', t.note);
    var box = el.querySelector('input[name=caps]');
    if (box && t.grant) box.setAttribute('data-confirm-grant', t.grant);
  });
  // The owner-user confirmation is the hidden field while scripts run.
  page.querySelectorAll('[data-dt-noscript]').forEach(function (n) { n.remove(); });

  function scope() {
    var r = create && create.querySelector('input[name=scope]:checked');
    return r ? r.value : 'single';
  }
  function selected(sel) { return sel && sel.selectedOptions.length ? sel.selectedOptions[0] : null; }

  // The scope switch and the device-terminal blocks of the invite form.
  function syncCreate() {
    if (!create) return;
    var account = scope() === 'account';
    var devRow = create.querySelector('[data-scope-device]');
    var confirmRow = create.querySelector('[data-scope-confirm]');
    var sel = create.querySelector('select[name=deviceId]');
    if (devRow) devRow.hidden = account;
    if (confirmRow) confirmRow.hidden = !account;
    if (sel) {
      sel.required = !account;
      if (account) sel.value = '';
    }
    var dev = sel ? sel.value : '';
    create.querySelectorAll('.sh-dt-block').forEach(function (blk) {
      var show = !account && dev !== '' && blk.getAttribute('data-dt-device') === dev;
      var grant = blk.querySelector('[data-dt-grant]');
      var on = show && !!grant && grant.checked;
      blk.hidden = !show;
      var inputs = blk.querySelector('.sh-dt-inputs');
      if (inputs) inputs.hidden = !on;
      var user = blk.querySelector('[data-dt-user]');
      if (user) user.required = on && user.hasAttribute('data-dt-required');
    });
    var hint = create.querySelector('[data-dt-hint]');
    if (hint) {
      hint.hidden = !account && dev !== '';
      hint.textContent = account ? '设备终端只能按单台设备共享' : '选定设备后可在这里授予设备终端';
    }
  }

  // The dedicated box follows the chosen user.
  var rendered = new WeakMap();
  function syncDedicated(user) {
    var unit = user.closest('.sh-dt-block') || user.form;
    var box = unit && unit.querySelector('[data-dt-dedicated]');
    if (!box) return;
    var why = unit.querySelector('[data-dt-dedicated-why]');
    if (!rendered.has(box)) rendered.set(box, { checked: box.checked, disabled: box.disabled, why: why ? why.textContent : '' });
    var r = rendered.get(box);
    var opt = selected(user);
    var block = opt ? opt.getAttribute('data-dedicated-block') : '';
    var form = user.form;
    if (block) {
      box.checked = false;
      box.disabled = true;
      if (why) why.textContent = block;
    } else if (form && form.getAttribute('data-dt-form') === 'edit' && user.value === form.getAttribute('data-dt-current-user')) {
      box.checked = r.checked;
      box.disabled = r.disabled;
      if (why) why.textContent = r.why;
    } else {
      box.disabled = false;
      if (why) why.textContent = '';
    }
  }

  page.addEventListener('change', function (e) {
    var t = e.target;
    if (!(t instanceof Element)) return;
    if (create && create.contains(t)) syncCreate();
    if (t.hasAttribute('data-dt-user')) syncDedicated(t);
  });
  syncCreate();
  page.querySelectorAll('[data-dt-user]').forEach(syncDedicated);

  // A capability box that asks before it is granted, ticked now but not as rendered.
  function newlyGranted(form) {
    var boxes = form.querySelectorAll('input[name=caps][data-confirm-grant]');
    for (var i = 0; i < boxes.length; i++) {
      if (boxes[i].checked && !boxes[i].defaultChecked) return boxes[i];
    }
    return null;
  }

  // The one device-terminal confirmation of a submit; null when the form
  // asks none, {skip: true} for an edit that needs no dialog.
  function devtermConfirm(form) {
    var kind = form.getAttribute('data-dt-form');
    if (!kind) return null;
    var unit, peer, label;
    if (kind === 'create') {
      if (scope() !== 'single') return null;
      var sel = form.querySelector('select[name=deviceId]');
      unit = null;
      form.querySelectorAll('.sh-dt-block').forEach(function (blk) {
        if (sel && sel.value && blk.getAttribute('data-dt-device') === sel.value) unit = blk;
      });
      var grant = unit && unit.querySelector('[data-dt-grant]');
      if (!grant || !grant.checked) return null;
      var email = form.querySelector('input[name=granteeEmail]');
      peer = (email && email.value.trim()) || '对方';
      label = unit.getAttribute('data-dt-label') || '';
    } else {
      unit = form;
      peer = form.getAttribute('data-dt-peer') || '对方';
      label = form.getAttribute('data-dt-label') || '';
    }
    var edit = kind === 'edit';
    var current = form.getAttribute('data-dt-current-user') || '';
    var userSel = unit.querySelector('[data-dt-user]');
    var user = userSel && !userSel.disabled ? userSel.value : current;
    var changed = !edit || user !== current;
    var opt = userSel && !userSel.disabled ? selected(userSel) : null;
    var ttlSel = unit.querySelector('[data-dt-ttl]');
    var ttl = ttlSel ? ttlSel.value : '';
    var ded = unit.querySelector('[data-dt-dedicated]');
    var dedOn = !!ded && ded.checked && !ded.disabled;
    var dedNew = dedOn && (!edit || changed || !form.hasAttribute('data-dt-was-dedicated'));
    var lines = [];
    var ownerLine = !!opt && opt.hasAttribute('data-default-user') && changed;
    if (ownerLine) lines.push({ text: LINES.owner, danger: true });
    if (ttl === 'never') lines.push({ text: '「不限」:设备在线时撤销是秒级的;设备离线时,最长要等设备连不上服务器满 ' + lease + ' 之后对方的窗口才自行结束。' });
    var bound = opt ? opt.getAttribute('data-bound-to') : '';
    if (bound && changed) lines.push({ text: '这个用户已共享给 ' + bound + ':你们之间在设备上没有隔离,事后也分不清是谁做的。' });
    if (dedNew) lines.push({ text: LINES.dedicated, warn: true });
    else if (!edit && !dedOn) lines.push({ text: LINES.plain });
    var body;
    if (edit) {
      if (!changed && ttl !== 'never' && !dedNew) return { skip: true };
      if (!changed) body = '保存设备终端的改动?';
      else if (form.hasAttribute('data-dt-accepted')) body = '把对方登录为改成「' + user + '」?对方正在以旧用户「' + current + '」运行的窗口将被结束。';
      else body = '把对方登录为改成「' + user + '」?对方还没有接受,接受时看到的将是新用户。';
    } else {
      var ttlText = ttl === 'never' ? '不限期' : (selected(ttlSel) ? selected(ttlSel).textContent : '');
      body = '将允许 ' + peer + ' 在「' + label + '」上以系统用户「' + user + '」登录 shell,' + ttlText + '。';
    }
    var cap = newlyGranted(form);
    if (cap) lines.push({ text: cap.getAttribute('data-confirm-grant') });
    return { title: edit ? '改设备终端' : '授予设备终端', body: body, ok: '确定', danger: ownerLine, lines: lines,
      onOK: function () {
        var h = unit.querySelector('[data-dt-owner-confirm]');
        if (ownerLine && h) h.value = '1';
      } };
  }

  function ask(opts, onOK) {
    if (window.v2 && window.v2.confirm) {
      window.v2.confirm(opts, onOK);
      return;
    }
    var text = [opts.body].concat((opts.lines || []).map(function (l) { return l.text; })).join('\n\n');
    if (window.confirm(text)) onOK();
  }
  function send(form) { HTMLFormElement.prototype.submit.call(form); }

  // One interceptor for every form of the page; the first match wins.
  page.addEventListener('submit', function (e) {
    var form = e.target;
    if (!(form instanceof HTMLFormElement)) return;
    var dt = devtermConfirm(form);
    if (dt) {
      if (dt.skip) return;
      e.preventDefault();
      ask(dt, function () { dt.onOK(); send(form); });
      return;
    }
    var cap = newlyGranted(form);
    if (cap) {
      e.preventDefault();
      ask({ title: '确认授予', body: cap.getAttribute('data-confirm-grant'), ok: '确认授予', danger: false },
        function () { send(form); });
      return;
    }
    var c = CONFIRMS[form.getAttribute('data-confirm')];
    if (!c) return;
    e.preventDefault();
    ask({ title: c.title, body: c.text, ok: c.ok, danger: c.danger }, function () { send(form); });
  });
})();
