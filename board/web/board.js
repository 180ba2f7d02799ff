// The board page's own script. The pages are complete without it; it adds:
//  - times in the viewer's time zone (the server writes UTC in <time datetime>),
//  - the silence form's end in the viewer's time zone (sent as UTC),
//  - live updates of the page of "/" on screen every few seconds, without a reload: it asks
//    /api/sites for that page's sites changed since the table version it has (nothing at
//    all, 304, when the page did not change); rows change in place (state, address,
//    interval, times, the conflict and silence marks), so the focus and the scroll position
//    stay as they are.
// Client text is only ever set with textContent, never parsed as markup.
(function () {
  'use strict';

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
  // The silence form: without the script its end is read as UTC; with it, the end is the
  // viewer's local time, sent as UTC.
  var silence = document.querySelector('form.silence');
  if (silence) {
    var until = silence.querySelector('input[name="until"]');
    var label = until.parentNode.firstChild;
    if (label.nodeType === Node.TEXT_NODE) label.textContent = 'Until (your time) ';
    silence.addEventListener('submit', function () {
      var end = new Date(until.value);  // a datetime-local value is read as local time
      if (isNaN(end.getTime())) return;
      var sent = silence.querySelector('input[type="hidden"][name="until"]') ||
        silence.appendChild(element('input', { type: 'hidden', name: 'until' }));
      sent.value = end.toISOString();
      until.removeAttribute('name');
    });
  }

  if (body.dataset.page !== 'sites') return;

  var tbody = document.querySelector('table.sites tbody');
  var live = document.getElementById('live');
  var empty = document.querySelector('p.empty');
  // The page's own query (its filter, state and place) and what it has: the table version
  // and the page's tag. A live update asks for changes since that version, and the board
  // answers 304 when nothing on this page changed.
  var query = body.dataset.query || '';
  var version = body.dataset.version || '0';
  var etag = body.dataset.etag || '';

  function cell(tr, selector) { return tr.querySelector(selector); }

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
    // An operator's silence: a mark with its end and reason.
    var quiet = name.querySelector('.silenced');
    if (site.silenced) {
      if (!quiet) {
        name.append(' ');
        quiet = name.appendChild(element('span', { 'class': 'silenced' }));
      }
      quiet.dataset.until = site.silenced.until;
      quiet.replaceChildren('silenced until ', element('time', {}), ', ' + shownText(site.silenced.reason));
      setTime(quiet.querySelector('time'), site.silenced.until);
    } else if (quiet) {
      quiet.previousSibling.remove();
      quiet.remove();
    }
    cell(tr, '.interval').textContent = durationText(site.interval * 60000);
    var times = tr.querySelectorAll('time');
    setTime(times[0], site.last_report);
    setTime(times[1], site.next_expected);
  }

  // A silence ends by itself: its mark goes when its time has come.
  function endSilences() {
    tbody.querySelectorAll('.silenced[data-until]').forEach(function (mark) {
      if (Date.parse(mark.dataset.until) <= now()) {
        mark.previousSibling.remove();
        mark.remove();
      }
    });
  }

  function showCounts(answer) {
    STATES.forEach(function (state) {
      document.querySelector('[data-count="' + state + '"]').textContent = String(answer.counts[state]);
    });
    document.querySelector('[data-count="total"]').textContent = String(answer.total);
  }

  // The link to the page after this one follows the page's last row: it continues after
  // that site, so a site that moved onto or off this page is neither skipped nor repeated.
  function showNext(next) {
    var nav = document.querySelector('nav.pages');
    var link = nav && nav.querySelector('a[rel="next"]');
    if (!next) {
      if (link) link.remove();
      return;
    }
    if (!nav) {
      nav = element('nav', { 'class': 'pages', 'aria-label': 'Pages' });
      empty.after(nav);
    }
    if (!link) link = nav.appendChild(element('a', { rel: 'next' }, 'Next page'));
    var params = new URLSearchParams(query);
    params.set('cursor', next);
    link.setAttribute('href', '/?' + params.toString());
  }

  // Applies an answer: the changed sites' rows, then the page's order from its keys (all
  // its sites when asked without a version). False when a site on the page has neither a
  // row here nor data in the answer: the whole page is asked for then.
  function update(answer) {
    var rows = new Map();
    Array.prototype.forEach.call(tbody.rows, function (tr) { rows.set(tr.dataset.siteKey, tr); });
    var fresh = new Map();
    answer.sites.forEach(function (site) { fresh.set(site.site_key, site); });
    var keys = answer.keys || answer.sites.map(function (site) { return site.site_key; });
    var complete = keys.every(function (key) { return rows.has(key) || fresh.has(key); });
    if (!complete) return false;
    var ordered = keys.map(function (key) {
      var site = fresh.get(key);
      var tr = rows.get(key) || newRow(site);
      if (site) updateRow(tr, site);
      return tr;
    });
    var same = ordered.length === tbody.rows.length && ordered.every(function (tr, i) {
      return tbody.rows[i] === tr;
    });
    // Rows are moved only when the order changed, so a focused link keeps its focus.
    if (!same) tbody.replaceChildren.apply(tbody, ordered);
    showCounts(answer);
    showNext(answer.next);
    empty.hidden = ordered.length > 0;
    empty.textContent = answer.total ? 'No site matches the filter.' : 'No site has reported yet.';
    return true;
  }

  function ask(changesOnly) {
    var target = '/api/sites?' + query + (changesOnly ? (query ? '&' : '') + 'since=' + version : '');
    var headers = changesOnly && etag ? { 'If-None-Match': etag } : {};
    return fetch(target, { cache: 'no-store', headers: headers }).then(function (response) {
      if (response.status === 304) return null;
      if (!response.ok) throw new Error('HTTP ' + response.status);
      var tag = response.headers.get('ETag');
      return response.json().then(function (answer) {
        if (!update(answer)) {
          if (!changesOnly) throw new Error('incomplete page');
          return ask(false);
        }
        version = String(answer.version);
        etag = tag || '';
        body.dataset.version = version;
        return answer;
      });
    });
  }

  function refresh() {
    endSilences();
    return ask(true).then(function (answer) {
      live.textContent = 'updated ' + dateFormat.format(Date.now());
      var counter = answer ? 'updates' : 'unchanged';
      body.dataset[counter] = String((parseInt(body.dataset[counter], 10) || 0) + 1);
    }).catch(function (error) {
      live.textContent = 'not updated: the board did not answer (' + error.message + ')';
    });
  }

  setInterval(function () { if (!document.hidden) refresh(); }, REFRESH_MS);
  document.addEventListener('visibilitychange', function () { if (!document.hidden) refresh(); });
})();
