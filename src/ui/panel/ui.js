// The shell: state, language, header, tabs, requests, toasts and
// confirmations. Renders the whole page from the state after every change.
// Every outside text goes into the page as a text node, never as markup.
(function () {
  'use strict';
  var S = window.CorvantaStrings;
  var LANG_KEY = 'corvanta_lang';
  var TOAST_MS = 3200, CONFIRM_MS = 3200, COPIED_MS = 1600;

  function detectLang() {
    try {
      var saved = window.localStorage.getItem(LANG_KEY);
      if (saved === 'ru' || saved === 'en') return saved;
    } catch (e) { /* storage may be unavailable */ }
    var nav = (navigator.language || '').toLowerCase();
    return nav.indexOf('ru') === 0 ? 'ru' : 'en';
  }

  var state = {
    lang: detectLang(), tab: 'connect', urlMode: 'base', query: '', releaseFilter: 'all',
    renderedLimit: 60, copiedKey: '', toast: '', toastErr: false, dirty: false,
    netInfoOpen: false, portOpen: false, focusTarget: '',
    status: null, sources: null, devices: null, draft: {},
    editingSourceId: '', editSourceDraft: null,
    addSourceOpen: false, addSourceDraft: emptySourceDraft(), savingSources: false
  };

  function emptySourceDraft() { return { name: '', kind: 'torznab', url: '', apiKey: '' }; }

  function t(key) {
    var dict = state.lang === 'ru' ? S.RU : S.EN;
    var v = dict[key];
    if (v === undefined) return key;
    if (typeof v === 'function') return v.apply(null, Array.prototype.slice.call(arguments, 1));
    return v;
  }

  // Element builder. props: class, id, text, on {event: fn}, attrs; other
  // keys are set as properties. Children: nodes, texts (as text nodes),
  // arrays, or null/false (skipped).
  function h(tag, props) {
    var el = document.createElement(tag);
    var p = props || {};
    Object.keys(p).forEach(function (k) {
      var v = p[k];
      if (v === undefined || v === null || v === false) return;
      if (k === 'class') el.className = v;
      else if (k === 'text') el.textContent = String(v);
      else if (k === 'on') Object.keys(v).forEach(function (ev) { el.addEventListener(ev, v[ev]); });
      else if (k === 'attrs') Object.keys(v).forEach(function (a) { if (v[a] !== null && v[a] !== undefined && v[a] !== false) el.setAttribute(a, String(v[a])); });
      else el[k] = v;
    });
    appendKids(el, Array.prototype.slice.call(arguments, 2));
    return el;
  }
  function appendKids(el, kids) {
    kids.forEach(function (c) {
      if (c === null || c === undefined || c === false) return;
      if (Array.isArray(c)) appendKids(el, c);
      else if (typeof c === 'string' || typeof c === 'number') el.appendChild(document.createTextNode(String(c)));
      else el.appendChild(c);
    });
  }
  function icon(name, size) { return S.iconSvg(name, size); }

  // ---- requests ----
  function reqJson(method, url, body) {
    var init = { method: method, headers: {}, credentials: 'same-origin' };
    if (body !== undefined) {
      init.headers['Content-Type'] = 'application/json';
      init.body = JSON.stringify(body);
    }
    return fetch(url, init).then(function (res) {
      return res.text().then(function (text) {
        var data = {};
        try { data = text ? JSON.parse(text) : {}; } catch (e) { data = {}; }
        if (data === null || typeof data !== 'object') data = {};
        if (res.status < 200 || res.status > 299) {
          throw new Error(typeof data.error === 'string' && data.error ? data.error : 'HTTP ' + res.status);
        }
        return data;
      });
    });
  }
  function postJson(url, body) { return reqJson('POST', url, body); }

  function fillDraft(status) {
    var n = status.network || {}, s = status.settings || {};
    var coordUrl = n.coordinatorUrl || S.coordinatorUrl;
    var d = {
      networkMode: n.mode || 'coordinator',
      coordSource: coordUrl.indexOf(S.coordinatorHost) >= 0 ? 'official' : 'custom',
      coordinatorUrl: coordUrl,
      directDomain: n.directDomain || S.directDomain,
      customUrl: n.customUrl || '', tlsCertFile: n.tlsCertFile || '', tlsKeyFile: n.tlsKeyFile || '',
      httpsVia: n.httpsVia || 'proxy',
      listenPort: n.configuredPort || status.port || 8090,
      authUsername: s.authUsername !== undefined ? s.authUsername : 'admin',
      authPassword: '',
      cacheMb: s.CacheSize !== undefined ? Math.max(32, Math.round(s.CacheSize / 1048576)) : 512,
      readAhead: s.ReaderReadAhead !== undefined ? s.ReaderReadAhead : 95,
      dlLimit: s.DownloadRateLimit !== undefined ? s.DownloadRateLimit : 0,
      ulLimit: s.UploadRateLimit !== undefined ? s.UploadRateLimit : 0,
      connsLimit: s.ConnectionsLimit !== undefined ? s.ConnectionsLimit : 100
    };
    if (!d.authUsername) d.authUsername = 'admin';
    return d;
  }

  function refresh() {
    var devicesReq = reqJson('GET', 'api/v1/local/devices').catch(function () {
      return { pending: [], devices: [], groups: [], inactiveDays: 14 };
    });
    return Promise.all([reqJson('GET', 'api/status'), reqJson('GET', 'api/sources'), devicesReq])
      .then(function (r) {
        state.status = r[0];
        state.sources = r[1];
        state.devices = r[2];
        if (!state.dirty) state.draft = fillDraft(r[0]);
        render();
      });
  }

  // Runs a change, then refreshes; an error becomes an error toast.
  function act(promise, okMessage) {
    return promise.then(function (res) {
      if (okMessage) showToast(typeof okMessage === 'function' ? okMessage(res) : okMessage, false);
      return refresh().then(function () { return res; });
    }).catch(function (e) {
      showToast(e && e.message ? e.message : String(e), true);
      render();
    });
  }

  // ---- toasts ----
  var toastTimer = null;
  function showToast(text, isErr) {
    state.toast = text;
    state.toastErr = !!isErr;
    if (toastTimer) clearTimeout(toastTimer);
    toastTimer = setTimeout(function () { state.toast = ''; toastTimer = null; render(); }, TOAST_MS);
    render();
  }

  // ---- confirmations ----
  var armed = { key: '', timer: null };
  // First click arms the button (label becomes "confirm"); a second click
  // within the time runs the action.
  function confirmAction(key, action) {
    if (armed.key === key) {
      clearTimeout(armed.timer);
      armed.key = '';
      action();
      render();
      return;
    }
    if (armed.timer) clearTimeout(armed.timer);
    armed.key = key;
    armed.timer = setTimeout(function () { armed.key = ''; armed.timer = null; render(); }, CONFIRM_MS);
    render();
  }
  function isArmed(key) { return armed.key === key; }

  var dialog = null;  // {title, desc, danger, onConfirm}
  function openDialog(spec) { dialog = spec; render(); }
  function renderDialog() {
    if (!dialog) return null;
    var d = dialog;
    function close() { dialog = null; render(); }
    return h('div', { class: 'cv-dialog-backdrop', on: { click: function (e) { if (e.target === e.currentTarget) close(); } } },
      h('div', { id: 'cv-confirm-dialog', class: 'cv-dialog', attrs: { role: 'dialog', 'aria-modal': 'true' } },
        h('h3', { text: d.title }),
        h('p', { class: 'cv-muted', text: d.desc }),
        h('div', { class: 'cv-dialog-actions' },
          h('button', { class: 'cv-btn', id: 'cv-dialog-cancel', text: t('cancel'), on: { click: close } }),
          h('button', { class: 'cv-btn cv-btn-danger', id: 'cv-dialog-ok', text: d.danger,
            on: { click: function () { dialog = null; d.onConfirm(); render(); } } }))));
  }

  // ---- copy ----
  var copiedTimer = null;
  function copyText(key, text) {
    var done = function () {
      state.copiedKey = key;
      if (copiedTimer) clearTimeout(copiedTimer);
      copiedTimer = setTimeout(function () { state.copiedKey = ''; render(); }, COPIED_MS);
      render();
    };
    if (navigator.clipboard && navigator.clipboard.writeText) {
      navigator.clipboard.writeText(text).then(done, done);
    } else {
      done();
    }
  }

  function setState(patch) { Object.keys(patch).forEach(function (k) { state[k] = patch[k]; }); render(); }
  function setDraft(field, value) { state.draft[field] = value; state.dirty = true; render(); }

  function setLang(lang) {
    state.lang = lang;
    try { window.localStorage.setItem(LANG_KEY, lang); } catch (e) { /* ignored */ }
    render();
  }

  // ---- header and tabs ----
  function versionText() {
    if (!state.status || !state.status.version) return '0.1.8';
    return String(state.status.version).replace(/^corvanta/i, '').replace(/\s+/g, '');
  }
  function networkMode() { return state.status && state.status.network ? state.status.network.mode : 'coordinator'; }

  function renderHeader() {
    var st = state.status || {};
    var insecure = networkMode() === 'ip' || !st.tls;
    return h('header', { class: 'cv-header' },
      h('div', { class: 'cv-brand' }, S.brandSvg(28),
        h('span', { class: 'cv-brand-word', text: 'corvanta' }),
        h('span', { class: 'cv-version', text: versionText() })),
      h('div', { class: 'cv-header-right' },
        h('span', { class: 'cv-pill cv-status-pill', id: 'cv-status-pill' },
          insecure ? h('span', { class: 'cv-dot cv-dot-warn' }) : h('span', { class: 'cv-dot cv-dot-ok' }),
          t('statusPill', !!st.tls, st.readers || 0, state.draft.cacheMb || 0, networkMode())),
        h('div', { class: 'cv-lang', attrs: { role: 'group' } },
          ['ru', 'en'].map(function (l) {
            return h('button', { class: 'cv-lang-btn' + (state.lang === l ? ' is-on' : ''), id: 'cv-lang-' + l,
              text: l.toUpperCase(), attrs: { 'aria-pressed': state.lang === l ? 'true' : 'false' },
              on: { click: function () { setLang(l); } } });
          }))));
  }

  function sourcesOn() {
    var src = state.sources;
    if (!src || !src.sources) return false;
    var off = src.disabledSourceIds || [];
    return src.sources.some(function (s) { return off.indexOf(s.id) < 0 && s.enabled !== false; });
  }

  function renderTabs() {
    var st = state.status || {};
    var devCount = state.devices && state.devices.devices ? state.devices.devices.length : 0;
    var restart = st.network && st.network.restartRequired;
    var tabs = [
      { id: 'connect', label: t('tabConnect'), count: devCount },
      { id: 'releases', label: t('tabReleases'), count: releaseCount() },
      { id: 'search', label: t('tabSearch'), dot: sourcesOn() ? 'ok' : 'warn' },
      { id: 'server', label: t('tabServer'), dot: (state.dirty || restart) ? 'warn' : null }
    ];
    return h('nav', { class: 'cv-tabs', attrs: { role: 'tablist' } }, tabs.map(function (tab) {
      return h('button', { class: 'cv-tab' + (state.tab === tab.id ? ' is-on' : ''), id: 'cv-tab-' + tab.id,
        attrs: { role: 'tab', 'aria-selected': state.tab === tab.id ? 'true' : 'false' },
        on: { click: function () { setState({ tab: tab.id }); } } },
        h('span', { class: 'cv-tab-label', text: tab.label }),
        tab.count !== undefined ? h('span', { class: 'cv-tab-count', text: String(tab.count) }) : null,
        tab.dot ? h('span', { class: 'cv-dot cv-dot-' + tab.dot }) : null);
    }));
  }

  function releaseCount() {
    var st = state.status;
    if (!st) return 0;
    var live = st.live_torrents || [];
    var seen = {};
    live.forEach(function (x) { seen[x.hash] = true; });
    var kept = (st.kept_torrents || []).filter(function (x) { return !seen[x.hash]; });
    return live.length + kept.length;
  }

  function renderToast() {
    if (!state.toast) return h('div', { class: 'cv-toast-slot', attrs: { role: 'status', 'aria-live': 'polite' } });
    return h('div', { class: 'cv-toast-slot', attrs: { role: 'status', 'aria-live': 'polite' } },
      h('div', { class: 'cv-toast' + (state.toastErr ? ' is-err' : ''), id: 'cv-toast' },
        h('span', { class: 'cv-dot ' + (state.toastErr ? 'cv-dot-danger' : 'cv-dot-ok') }),
        h('span', { class: 'cv-toast-text', text: state.toast })));
  }

  var ctx = {
    state: state, t: t, h: h, icon: icon, reqJson: reqJson, postJson: postJson, act: act, refresh: refresh,
    render: function () { render(); }, setState: setState, setDraft: setDraft, showToast: showToast,
    confirmAction: confirmAction, isArmed: isArmed, openDialog: openDialog, copyText: copyText,
    strings: S
  };

  // Keeps the focused field and its caret across a re-render.
  function rememberFocus() {
    var a = document.activeElement;
    if (!a || !a.id || a === document.body) return null;
    var f = { id: a.id };
    try { f.start = a.selectionStart; f.end = a.selectionEnd; } catch (e) { /* not a text field */ }
    return f;
  }
  function restoreFocus(f) {
    if (!f) return;
    var el = document.getElementById(f.id);
    if (!el) return;
    el.focus({ preventScroll: true });
    if (typeof f.start === 'number') { try { el.setSelectionRange(f.start, f.end); } catch (e) { /* ignored */ } }
  }

  var releasesObserver = null;
  function render() {
    var app = document.getElementById('app');
    if (!app) return;
    document.documentElement.lang = state.lang;
    document.title = t('pageTitle');
    var focus = rememberFocus();
    // Disclosures keep the open state the owner gave them.
    var opened = {};
    Array.prototype.forEach.call(app.querySelectorAll('details[id]'), function (d) { opened[d.id] = d.open; });
    var body;
    if (state.tab === 'releases') body = window.CorvantaReleases.renderReleasesTab(ctx);
    else if (state.tab === 'search') body = window.CorvantaViews.renderSearchTab(ctx);
    else if (state.tab === 'server') body = window.CorvantaServer.renderServerTab(ctx);
    else body = window.CorvantaViews.renderConnectTab(ctx);
    var dialogNode = renderDialog();
    app.replaceChildren.apply(app, [
      h('div', { class: 'cv-shell' },
        renderHeader(),
        window.CorvantaDevices.renderSpotlight(ctx),
        renderTabs(),
        h('main', { class: 'cv-main', id: 'cv-tab-panel', attrs: { role: 'tabpanel' } }, body)),
      renderToast()].concat(dialogNode ? [dialogNode] : []));
    Object.keys(opened).forEach(function (id) {
      var d = document.getElementById(id);
      if (d && d.tagName === 'DETAILS') d.open = opened[id];
    });
    restoreFocus(focus);
    // More stored torrents when the marker row nears the visible end.
    if (releasesObserver) { releasesObserver.disconnect(); releasesObserver = null; }
    var marker = document.getElementById('cv-more-marker');
    if (marker && 'IntersectionObserver' in window) {
      releasesObserver = new IntersectionObserver(function (entries) {
        if (entries.some(function (e) { return e.isIntersecting; })) {
          releasesObserver.disconnect();
          releasesObserver = null;
          state.renderedLimit += 60;
          render();
        }
      }, { rootMargin: '0px 0px 120px 0px' });
      releasesObserver.observe(marker);
    }
    if (state.focusTarget) {
      var target = document.getElementById(state.focusTarget);
      state.focusTarget = '';
      if (target) target.scrollIntoView({ block: 'start' });
    }
  }

  document.addEventListener('keydown', function (e) {
    if (e.key !== '/' || state.tab !== 'releases') return;
    var a = document.activeElement;
    if (a && (a.tagName === 'INPUT' || a.tagName === 'TEXTAREA' || a.tagName === 'SELECT')) return;
    var field = document.getElementById('cv-release-filter');
    if (field) { e.preventDefault(); field.focus(); }
  });

  function start() {
    render();
    refresh().catch(function (e) { showToast(e && e.message ? e.message : String(e), true); });
  }
  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', start);
  else start();
})();
