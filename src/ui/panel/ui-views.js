// Connect tab (server address, devices) and Search tab (search sources).
(function () {
  'use strict';
  var KINDS = ['torznab', 'jackett', 'prowlarr', 'auto'];

  function copyField(ctx, key, text, withLock) {
    var h = ctx.h, t = ctx.t, copied = ctx.state.copiedKey === key;
    return h('div', { class: 'cv-copy-field' },
      withLock ? h('span', { class: 'cv-lock' }, ctx.icon('lock', 14)) : null,
      h('code', { class: 'cv-copy-text', text: text }),
      h('button', { class: 'cv-btn cv-btn-small' + (copied ? ' is-done' : ''), attrs: { 'data-action': 'copy' },
        on: { click: function () { ctx.copyText(key, text); } } },
        ctx.icon(copied ? 'check' : 'copy', 14), copied ? t('copiedInline') : t('copy')));
  }

  function modeInfo(ctx) {
    var st = ctx.state.status || {};
    var net = st.network || {};
    var S = ctx.strings;
    if (net.mode === 'custom') return { badge: 'badgeCustomHttps', line: 'trustCustomHttps', cls: 'ok' };
    if (net.mode === 'ip' || !st.tls) return { badge: 'badgeIp', line: 'trustIp', cls: 'warn' };
    if (String(net.coordinatorUrl || '').indexOf(S.coordinatorHost) >= 0) return { badge: 'badgeCoord', line: 'trustCoord', cls: 'ok' };
    return { badge: 'badgeCustomCoord', line: 'trustCustomCoord', cls: 'ok' };
  }

  function renderConnectTab(ctx) {
    var h = ctx.h, t = ctx.t, st = ctx.state;
    var status = st.status || {};
    var urls = status.urls || [];
    var base = urls[0] || window.location.origin;
    var token = status.viewerToken;
    var shown = base;
    if (token && st.urlMode === 'token') shown = base.replace(/\/+$/, '') + '/?token=' + encodeURIComponent(token);
    var info = modeInfo(ctx);
    function toNetwork(e) {
      e.preventDefault();
      ctx.setState({ tab: 'server', focusTarget: 'sec-network' });
    }
    var others = urls.slice(1);
    return [
      h('section', { class: 'cv-section', id: 'sec-address' },
        h('div', { class: 'cv-section-head' },
          h('h2', { text: t('secAddress') }),
          h('p', { class: 'cv-muted', text: t('secAddressHint') })),
        token ? h('div', { class: 'cv-seg' },
          h('button', { class: 'cv-seg-btn' + (st.urlMode !== 'token' ? ' is-on' : ''), text: t('modeBase'),
            on: { click: function () { ctx.setState({ urlMode: 'base' }); } } }),
          h('button', { class: 'cv-seg-btn' + (st.urlMode === 'token' ? ' is-on' : ''), id: 'cv-mode-token', text: t('modeToken'),
            on: { click: function () { ctx.setState({ urlMode: 'token' }); } } })) : null,
        copyField(ctx, 'main', shown, shown.indexOf('https://') === 0),
        h('p', { class: 'cv-muted cv-small', text: st.urlMode === 'token' && token ? t('captionToken') : t('captionBase') }),
        h('div', { class: 'cv-mode-line' },
          h('a', { class: 'cv-badge cv-badge-' + info.cls, href: '#sec-network', text: t(info.badge), on: { click: toNetwork } }),
          h('span', { class: 'cv-small', text: t(info.line) }),
          h('a', { class: 'cv-link cv-small', href: '#sec-network', text: t('configureLink'), on: { click: toNetwork } })),
        others.length ? h('details', { class: 'cv-details', id: 'cv-other-urls' },
          h('summary', { text: t('otherUrls', others.length) }),
          h('p', { class: 'cv-muted cv-small', text: t('otherUrlsNote') }),
          others.map(function (u, i) { return copyField(ctx, 'url' + i, u, u.indexOf('https://') === 0); })) : null),
      window.CorvantaDevices.renderDevicesSection(ctx)
    ];
  }

  function isOn(src, s) {
    return (src.disabledSourceIds || []).indexOf(s.id) < 0 && s.enabled !== false;
  }

  function sourcesRequest(ctx, body, after) {
    var st = ctx.state;
    st.savingSources = true;
    ctx.render();
    return ctx.act(ctx.postJson('api/sources', body).then(function (res) {
      if (after) after();
      return res;
    })).then(function () { st.savingSources = false; ctx.render(); });
  }

  function kindSelect(ctx, id, value, onChange) {
    var h = ctx.h;
    var kinds = KINDS.slice();
    if (value && kinds.indexOf(value) < 0) kinds.push(value);
    return h('select', { class: 'cv-input', id: id, disabled: ctx.state.savingSources,
      on: { change: function (e) { onChange(e.target.value); } } },
      kinds.map(function (k) { return h('option', { value: k, text: k, selected: k === value }); }));
  }

  function field(ctx, label, input) {
    return ctx.h('label', { class: 'cv-field' }, ctx.h('span', { class: 'cv-field-label', text: label }), input);
  }

  function textInput(ctx, id, value, placeholder, onInput, type) {
    return ctx.h('input', { class: 'cv-input', id: id, type: type || 'text', value: value || '', placeholder: placeholder || '',
      disabled: ctx.state.savingSources, autocomplete: 'off',
      on: { input: function (e) { onInput(e.target.value); } } });
  }

  function renderAddForm(ctx) {
    var h = ctx.h, t = ctx.t, st = ctx.state, d = st.addSourceDraft;
    return h('form', { class: 'cv-card cv-source-form', id: 'cv-add-source-form', on: { submit: function (e) {
      e.preventDefault();
      var add = { name: d.name.trim(), kind: d.kind, url: d.url.trim() };
      if (d.apiKey.trim()) add.apiKey = d.apiKey.trim();
      sourcesRequest(ctx, { addSource: add }, function () {
        st.addSourceOpen = false;
        st.addSourceDraft = { name: '', kind: 'torznab', url: '', apiKey: '' };
      });
    } } },
      field(ctx, t('srcNameLabel'), textInput(ctx, 'cv-add-name', d.name, t('srcNamePh'), function (v) { d.name = v; })),
      field(ctx, t('srcKindLabel'), kindSelect(ctx, 'cv-add-kind', d.kind, function (v) { d.kind = v; ctx.render(); })),
      field(ctx, t('srcUrlLabel'), textInput(ctx, 'cv-add-url', d.url, t('srcUrlPh'), function (v) { d.url = v; })),
      field(ctx, t('srcKeyLabel'), textInput(ctx, 'cv-add-key', d.apiKey, t('srcKeyPh'), function (v) { d.apiKey = v; }, 'password')),
      h('div', { class: 'cv-form-actions' },
        h('button', { class: 'cv-btn', type: 'button', text: t('cancel'), disabled: st.savingSources,
          on: { click: function () { ctx.setState({ addSourceOpen: false }); } } }),
        h('button', { class: 'cv-btn cv-btn-primary', type: 'submit', id: 'cv-add-submit', text: t('addBtn'), disabled: st.savingSources })));
  }

  function renderEditForm(ctx, s) {
    var h = ctx.h, t = ctx.t, st = ctx.state, d = st.editSourceDraft;
    return h('form', { class: 'cv-source-form', id: 'cv-edit-source-form', on: { submit: function (e) {
      e.preventDefault();
      var upd = { id: s.id, name: d.name.trim(), kind: d.kind, url: d.url.trim() };
      if (d.clearKey) upd.clearApiKey = true;
      else if (d.apiKey.trim()) upd.apiKey = d.apiKey.trim();
      sourcesRequest(ctx, { updateSource: upd }, function () { st.editingSourceId = ''; st.editSourceDraft = null; });
    } } },
      field(ctx, t('srcNameLabel'), textInput(ctx, 'cv-edit-name', d.name, t('srcNamePh'), function (v) { d.name = v; })),
      field(ctx, t('srcKindLabel'), kindSelect(ctx, 'cv-edit-kind', d.kind, function (v) { d.kind = v; ctx.render(); })),
      field(ctx, t('srcUrlLabel'), textInput(ctx, 'cv-edit-url', d.url, t('srcUrlPh'), function (v) { d.url = v; })),
      h('label', { class: 'cv-field' },
        h('span', { class: 'cv-field-label' }, t('srcKeyLabel'),
          s.hasKey ? h('span', { class: 'cv-badge', text: d.clearKey ? t('stateWillClear') : t('stateSet') }) : null),
        d.clearKey ? null : textInput(ctx, 'cv-edit-key', d.apiKey, s.hasKey ? t('keepEmpty') : t('srcKeyPh'),
          function (v) { d.apiKey = v; }, 'password'),
        s.hasKey ? h('button', { class: 'cv-btn cv-btn-small', type: 'button', text: d.clearKey ? t('undoClear') : t('clearBtn'),
          on: { click: function () { d.clearKey = !d.clearKey; d.apiKey = ''; ctx.render(); } } }) : null),
      h('div', { class: 'cv-form-actions' },
        h('button', { class: 'cv-btn', type: 'button', text: t('cancel'), disabled: st.savingSources,
          on: { click: function () { ctx.setState({ editingSourceId: '', editSourceDraft: null }); } } }),
        h('button', { class: 'cv-btn cv-btn-primary', type: 'submit', id: 'cv-edit-submit', text: t('saveBtn'), disabled: st.savingSources })));
  }

  function renderSource(ctx, src, s) {
    var h = ctx.h, t = ctx.t, st = ctx.state;
    var isDefault = s.origin === 'env' && (s.name === 'Env Indexer' || s.name === 'Default Indexer');
    var on = isOn(src, s);
    var key = 'src:' + s.id;
    var editing = st.editingSourceId === s.id && st.editSourceDraft;
    return h('li', { class: 'cv-source cv-card', attrs: { 'data-source-id': s.id } },
      h('div', { class: 'cv-source-row' },
        h('div', { class: 'cv-source-main' },
          h('div', { class: 'cv-source-name' },
            h('span', { class: 'cv-source-title', text: isDefault ? t('srcDefaultName') : s.name }),
            isDefault ? h('span', { class: 'cv-badge', text: t('srcDefaultBadge'), title: t('srcDefaultHint') }) : null,
            h('span', { class: 'cv-badge cv-badge-kind', text: s.kind }),
            s.hasKey ? h('span', { class: 'cv-badge cv-badge-ok' }, ctx.icon('lock', 12), t('apiKeyBadge')) : null,
            s.unreadable ? h('span', { class: 'cv-badge cv-badge-warn', text: t('srcUnreadable'), title: s.fault }) : null),
          h('div', { class: 'cv-muted cv-small cv-mono cv-break', text: s.url })),
        // A stored source that cannot be read can only be removed.
        s.unreadable ? null : h('label', { class: 'cv-switch', title: s.id },
          h('input', { type: 'checkbox', checked: on, disabled: st.savingSources, attrs: { 'aria-label': s.name, 'data-action': 'toggle-source' },
            on: { change: function () {
              var off = (src.disabledSourceIds || []).filter(function (id) { return id !== s.id; });
              if (on) off.push(s.id);
              sourcesRequest(ctx, { disabledSourceIds: off });
            } } }),
          h('span', { class: 'cv-switch-track' }))),
      s.origin === 'owner' && !editing ? h('div', { class: 'cv-source-actions' },
        s.unreadable ? null : h('button', { class: 'cv-btn cv-btn-small', attrs: { 'data-action': 'edit-source' }, disabled: st.savingSources,
          on: { click: function () {
            ctx.setState({ editingSourceId: s.id, editSourceDraft: { name: s.name, kind: s.kind, url: s.url, apiKey: '', clearKey: false } });
          } } }, ctx.icon('edit', 14), t('edit')),
        h('button', { class: 'cv-btn cv-btn-small' + (ctx.isArmed(key) ? ' cv-btn-danger' : ''), disabled: st.savingSources,
          attrs: { 'data-action': 'remove-source' },
          on: { click: function () {
            ctx.confirmAction(key, function () { sourcesRequest(ctx, { removeSourceId: s.id }); });
          } } }, ctx.icon('trash', 14), ctx.isArmed(key) ? t('confirm') : t('remove'))) : null,
      editing ? renderEditForm(ctx, s) : null);
  }

  function renderSearchTab(ctx) {
    var h = ctx.h, t = ctx.t, st = ctx.state;
    var src = st.sources || { sources: [], disabledSourceIds: [] };
    var list = src.sources || [];
    return h('section', { class: 'cv-section', id: 'sec-indexers' },
      h('div', { class: 'cv-section-head' },
        h('h2', { text: t('secIndexers') }),
        h('p', { class: 'cv-muted', text: t('secIndexersHint') })),
      list.length ? h('ul', { class: 'cv-source-list' }, list.map(function (s) { return renderSource(ctx, src, s); }))
        : h('p', { class: 'cv-empty', text: t('noSources') }),
      st.addSourceOpen ? renderAddForm(ctx)
        : h('button', { class: 'cv-btn cv-btn-primary', id: 'cv-add-source', disabled: st.savingSources,
          on: { click: function () { ctx.setState({ addSourceOpen: true }); } } }, t('addSource')));
  }

  window.CorvantaViews = { renderConnectTab: renderConnectTab, renderSearchTab: renderSearchTab };
})();
