// The gateway services page: a service's members editor gets its
// checkboxes when it first opens, from the page's one list of accounts
// (#gw-member-choices), leaving out the service's own account and ticking
// the current members (the form's data-members).
(function () {
  'use strict';
  function fill(details) {
    var list = details.querySelector('.gw-member-list');
    var choices = document.getElementById('gw-member-choices');
    if (!list || list.hasChildNodes() || !choices) return;
    var form = list.closest('form');
    var group = details.closest('.gw-group');
    var own = group ? group.getAttribute('data-account') : '';
    var ticked = (form.getAttribute('data-members') || '').split(' ').filter(Boolean);
    choices.content.querySelectorAll('label').forEach(function (label) {
      var input = label.querySelector('input');
      if (input.value === own) return;
      var copy = label.cloneNode(true);
      var box = copy.querySelector('input');
      box.checked = box.defaultChecked = ticked.indexOf(input.value) >= 0;
      list.appendChild(copy);
    });
  }
  // toggle does not bubble: listen while it is captured.
  document.addEventListener('toggle', function (e) {
    var d = e.target;
    if (d instanceof HTMLDetailsElement && d.open && d.classList.contains('gw-members-ed')) fill(d);
  }, true);
})();
