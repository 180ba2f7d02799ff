// The board page's own script. The pages are complete without it; it adds:
//  - times in the viewer's time zone (the server writes UTC in <time datetime>),
//  - the filter applied as one types (the form also works without the script),
//  - live updates of "/" from /api/sites every few seconds, without a reload: rows change in
//    place (state, address, interval, times, the conflict mark), so the filter, the focus
//    and the scroll position stay as they are.
// Client text is only ever set with textContent, never parsed as markup.
(function () {
  'use strict';

  var RANK = { down: 0, late: 1, up: 2 };
  var STATES = ['down', 'late', 'up'];
  var REFRESH_MS = 5000;
  var body = document.body;
  var skew = 0;  // the board's clock minus ours, from the time the page was rendered
  var dateFormat = new Intl.DateTimeFormat(undefined, {
    year: 'numeric', month: 'short', day: 'numeric', hour: '2-digit', minute: '2-digit',
    second: '2-digit', timeZoneName: 'short'
  });

  function durationText(ms) {
    var s = Math.floor(Math.abs(ms) / 1000);
    if (s < 60) return s + ' s';
    var min = Math.floor(s / 60);
    if (min < 60) return min + ' min';
    var h = Math.floor(min / 60);
    if (h < 24) return h + ' h' + (min % 60 ? ' ' + (min % 60) + ' min' : '');
    var d = Math.floor(h / 24);
    return d + ' d' + (h % 24 ? ' ' + (h % 24) + ' h' : '');
  }

  function relativeText(t, now) {
    var delta = now - t;
    if (delta > -1000 && delta < 1000) return 'just now';
    return delta > 0 ? durationText(delta) + ' ago' : 'in ' + durationText(delta);
  }

  // As the server shows client text: control characters as their visible pictures.
  function shownText(text) {
    return String(text).replace(/[\u0000-\u001f\u007f]/g, function (c) {
      var code = c.charCodeAt(0);
      return String.fromCharCode(code === 0x7f ? 0x2421 : 0x2400 + code);
    });
  }

  function now() { return Date.now() + skew; }

  function showTime(el, t) {
    el.title = dateFormat.format(t);
    el.textContent = el.classList.contains('ago') ? relativeText(t, now()) : dateFormat.format(t);
  }

  function localise(root) {
    root.querySelectorAll('time[datetime]').forEach(function (el) {
      var t = Date.parse(el.getAttribute('datetime'));
      if (!isNaN(t)) showTime(el, t);
    });
  }

  function setTime(el, stamp) {
    el.setAttribute('datetime', stamp);
    var t = Date.parse(stamp);
    if (!isNaN(t)) showTime(el, t);
  }

  var stamp = document.querySelector('time.stamp');
  if (stamp) {
    var rendered = Date.parse(stamp.getAttribute('datetime'));
    if (!isNaN(rendered)) skew = rendered - Date.now();
  }
  localise(document);
  if (body.dataset.page !== 'sites') return;

  var tbody = document.querySelector('table.sites tbody');
  var filter = document.getElementById('filter');
  var form = document.querySelector('form.filter');
  var live = document.getElementById('live');
  var empty = document.querySelector('p.empty');

  function cell(tr, selector) { return tr.querySelector(selector); }

  function applyFilter() {
    var needle = filter.value.trim().toLowerCase();
    var shown = 0;
    Array.prototype.forEach.call(tbody.rows, function (tr) {
      var text = [cell(tr, '.site-name').textContent, cell(tr, '.address').textContent,
        tr.dataset.state].join('\n').toLowerCase();
      tr.hidden = needle !== '' && text.indexOf(needle) < 0;
      if (!tr.hidden) shown++;
    });
    empty.hidden = shown > 0;
    empty.textContent = tbody.rows.length ? 'No site matches the filter.' : 'No site has reported yet.';
  }

  filter.addEventListener('input', applyFilter);
  form.addEventListener('submit', function (event) {
    event.preventDefault();
    applyFilter();
    var q = filter.value.trim();
    history.replaceState(null, '', q ? '/?q=' + encodeURIComponent(q) : '/');
  });

  function element(tag, attributes, text) {
    var el = document.createElement(tag);
    Object.keys(attributes || {}).forEach(function (name) { el.setAttribute(name, attributes[name]); });
    if (text !== undefined) el.textContent = text;
    return el;
  }

  function newRow(site) {
    var tr = element('tr', { 'class': 'site', 'data-site-key': site.site_key });
    var state = element('td', { 'data-label': 'State' });
    state.appendChild(element('span', { 'class': 'state' }));
    var name = element('th', { scope: 'row', 'data-label': 'Site' });
    name.appendChild(element('a', { 'class': 'site-name', href: '/sites/' + site.site_key },
      shownText(site.site)));
    var last = element('td', { 'data-label': 'Last report' });
    last.appendChild(element('time', { 'class': 'ago last' }));
    var next = element('td', { 'data-label': 'Next expected' });
    next.appendChild(element('time', { 'class': 'ago next' }));
    tr.append(state, name, element('td', { 'data-label': 'Address', 'class': 'address' }), last,
      element('td', { 'data-label': 'Interval', 'class': 'interval' }), next,
      element('td', { 'data-label': 'Address changes (30 days)', 'class': 'changes' }, '0'));
    return tr;
  }

  function updateRow(tr, site) {
    tr.dataset.state = site.state;
    var badge = cell(tr, '.state');
    badge.className = 'state state-' + site.state;
    badge.textContent = site.state;
    var address = cell(tr, '.address');
    var shown = shownText(site.address);
    if (address.textContent !== shown) {
      // A new address since the page was drawn: one more change within the 30 days.
      if (address.textContent !== '') {
        var changes = cell(tr, '.changes');
        changes.textContent = String((parseInt(changes.textContent, 10) || 0) + 1);
      }
      address.textContent = shown;
    }
    // Two senders under one identifier: a mark beside the name with their addresses.
    var name = cell(tr, '.site-name').parentNode;
    var mark = name.querySelector('.conflict');
    if (site.conflict) {
      if (!mark) {
        name.append(' ');
        mark = name.appendChild(element('span', { 'class': 'conflict' }));
      }
      mark.textContent = 'conflict: ' + site.conflict.addresses.map(shownText).join(', ');
    } else if (mark) {
      mark.previousSibling.remove();  // the space before it
      mark.remove();
    }
    cell(tr, '.interval').textContent = durationText(site.interval * 60000);
    var times = tr.querySelectorAll('time');
    setTime(times[0], site.last_report);
    setTime(times[1], site.next_expected);
  }

  function update(sites) {
    var rows = new Map();
    Array.prototype.forEach.call(tbody.rows, function (tr) { rows.set(tr.dataset.siteKey, tr); });
    var ordered = sites.map(function (site) {
      var tr = rows.get(site.site_key) || newRow(site);
      updateRow(tr, site);
      return tr;
    });
    ordered.sort(function (a, b) { return RANK[a.dataset.state] - RANK[b.dataset.state]; });
    var same = ordered.length === tbody.rows.length && ordered.every(function (tr, i) {
      return tbody.rows[i] === tr;
    });
    // Rows are moved only when the order changed, so a focused link keeps its focus.
    if (!same) tbody.replaceChildren.apply(tbody, ordered);
    var counts = { down: 0, late: 0, up: 0 };
    sites.forEach(function (site) { counts[site.state]++; });
    STATES.forEach(function (state) {
      document.querySelector('[data-count="' + state + '"]').textContent = String(counts[state]);
    });
    document.querySelector('[data-count="total"]').textContent = String(sites.length);
    applyFilter();
  }

  function refresh() {
    return fetch('/api/sites', { cache: 'no-store' }).then(function (response) {
      if (!response.ok) throw new Error('HTTP ' + response.status);
      return response.json();
    }).then(function (sites) {
      update(sites);
      live.textContent = 'updated ' + dateFormat.format(Date.now());
      body.dataset.updates = String((parseInt(body.dataset.updates, 10) || 0) + 1);
    }).catch(function (error) {
      live.textContent = 'not updated: the board did not answer (' + error.message + ')';
    });
  }

  applyFilter();
  setInterval(function () { if (!document.hidden) refresh(); }, REFRESH_MS);
  document.addEventListener('visibilitychange', function () { if (!document.hidden) refresh(); });
})();
