// The device-terminal launch page: probes the chosen relay without cookies,
// asks the console for the window's tickets and replaces itself with the
// relay's terminal page, the tickets in the fragment only. It reads the
// main element's data attributes and never picks another relay.
(function () {
  'use strict';
  var main = document.getElementById('dt-launch');
  if (!main) return;
  var button = document.getElementById('dt-open');
  var msg = document.getElementById('dt-msg');
  function data(name) { return main.getAttribute('data-' + name) || ''; }
  function say(text) { if (msg) msg.textContent = text; }

  var busy = false;
  var guest = data('role') === 'grantee';

  function failText(status, code) {
    switch (status) {
      case 401: return '登录已过期,请回控制台重新登录';
      case 403: return code === 'devterm_denied' ? '无权打开 / 权限已撤销' : '页面已过期,请回控制台重新打开';
      case 409:
        if (guest) {
          if (code === 'devterm_user_pick_unsupported') return '主人的设备暂不可用,请联系主人';
          if (code === 'devterm_user_unavailable') return '主人设定的用户在设备上暂不可用,请联系主人';
          if (code === 'duplicate') return '设备上的共享窗口已满,请稍后再试';
        }
        if (code === 'devterm_user_pick_unsupported') return '这台设备暂不支持选用户,请回列表页用默认用户打开';
        if (code === 'devterm_user_not_eligible') return '所选用户不在这台设备的可选列表里,请回列表页刷新后重选';
        if (code === 'devterm_user_unavailable') return '所选用户在这台设备上不可用,请回列表页换一个用户';
        return '所选中转不可用,请回设备终端列表在这一槽的「中转」格里换一台';
      case 400: return code === 'devterm_bad_user' ? '所选用户名不合法,请回列表页换一个用户' : '请求无效,请回控制台重新打开';
      case 503: return code === 'standby_read_only' ? data('standby') : '签名密钥尚未就绪,请稍后重试';
      default: return '签票失败(' + status + ')';
    }
  }

  function fail(text) {
    busy = false;
    if (button) button.disabled = false;
    say(text);
  }

  // Reachable only when the relay itself answers with its own id: an
  // error page of a proxy in front of it does not count.
  function probe(entry, relayID) {
    var ctl = typeof AbortController === 'function' ? new AbortController() : null;
    var timer = setTimeout(function () { if (ctl) ctl.abort(); }, 3000);
    return fetch(entry + data('ping'), {
      method: 'GET', mode: 'cors', credentials: 'omit', cache: 'no-store', signal: ctl ? ctl.signal : undefined
    }).then(function (res) {
      if (!res.ok) return false;
      return res.json().then(function (body) {
        return !!body && typeof body === 'object' && !Array.isArray(body) && body.relay === relayID;
      }, function () { return false; });
    }, function () { return false; }).then(function (ok) {
      clearTimeout(timer);
      return ok;
    });
  }

  function open() {
    var body = { d: data('device'), slot: parseInt(data('slot'), 10), relay: data('relay-id') };
    if (main.hasAttribute('data-user')) body.user = main.getAttribute('data-user');
    return fetch('/ui/admin/devterm/open', {
      method: 'POST', credentials: 'same-origin', cache: 'no-store',
      headers: { 'Content-Type': 'application/json', 'X-CSRF-Token': data('csrf') },
      body: JSON.stringify(body)
    });
  }

  function run() {
    if (busy || !button || button.disabled) return;
    var relayID = data('relay-id');
    var entry = data('entry');
    if (!relayID || !entry) return;
    var name = data('relay-name');
    busy = true;
    button.disabled = true;
    say('正在探测中转 ' + name + '…');
    probe(entry, relayID).then(function (ok) {
      if (!ok) return fail('中转 ' + name + ' 连不上,请回设备终端列表换一台');
      say('正在签发票据…');
      return open().then(function (res) {
        return res.json().then(function (j) { return j; }, function () { return null; }).then(function (j) {
          if (res.status === 200 && j && j.ticket && j.renew && j.entry) {
            location.replace(j.entry + data('landing') + '#t=' + encodeURIComponent(j.ticket) +
                             '&r=' + encodeURIComponent(j.renew));
            return;
          }
          fail(failText(res.status, j && typeof j.error === 'string' ? j.error : ''));
        });
      }, function () { fail('网络错误,请重试'); });
    });
  }

  if (button) button.addEventListener('click', run);
  if (data('auto') === '1') run();
})();
